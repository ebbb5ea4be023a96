// SetPropertyData: validates a new value, stores it, persists the box's acquired flag, starts the
// asynchronous work a change needs (notifications, sample-rate change requests) and reports the
// changed properties to the host once the driver's locks are released.
#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "QuorvaleLoopbackAudio.h"

namespace {

// Two seconds, in the nanosecond units that dispatch_time expects.
constexpr int64_t kIdentifyDelayNanoseconds = 2000000000;

// Up to two changed properties of one object, reported with global scope and element 0.
struct Changes {
  UInt32 count = 0;
  // Room for two addresses is enough, because no setter adds more than two (acquired and volume
  // add two each, the others at most one).
  AudioObjectPropertyAddress addresses[2];

  void add(AudioObjectPropertySelector selector) {
    addresses[count++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  }
};

dispatch_queue_t defaultQueue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

// The rate is truncated to an integer and carried as the pointer value itself: 48000.0 becomes the
// pointer value 48000, which the request blocks turn back into a UInt64. Any fractional part is
// lost.
void* rateContext(Float64 rate) { return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<UInt64>(rate))); }

template <typename T>
T load(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

OSStatus setBoxProperty(AudioObjectPropertySelector selector, UInt32 size, const void* data, Changes& changes) {
  switch (selector) {
    case kAudioBoxPropertyAcquired: {
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      const bool acquired = load<UInt32>(data) != 0;
      MutexLock lock(gStateMutex);
      // When the value is unchanged, the setter returns with no storage write, no notification and
      // nothing reported.
      if (gBoxAcquired.load() == acquired) return kAudioHardwareNoError;
      gBoxAcquired = acquired;
      // The flag is written under the key that Initialize reads back, so the setting lasts beyond
      // this process. This runs while gStateMutex is held.
      gHost->WriteToStorage(gHost, CFSTR("box acquired"), acquired ? kCFBooleanTrue : kCFBooleanFalse);
      dispatch_async_f(defaultQueue(), nullptr, DeviceListNotificationBlock);
      changes.add(kAudioBoxPropertyAcquired);
      changes.add(kAudioBoxPropertyDeviceList);
      return kAudioHardwareNoError;
    }
    // Identify stores nothing. It logs, then schedules the notification block two seconds later,
    // and reports no change now.
    case kAudioObjectPropertyIdentify:
      syslog(LOG_NOTICE, "The identify property has been set on the Box implemented by the NullAudio driver.");
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, kIdentifyDelayNanoseconds), defaultQueue(), nullptr,
                       IdentifyNotificationBlock);
      return kAudioHardwareNoError;
    case kAudioObjectPropertyName: {
      // The data must be exactly one CFStringRef.
      if (size != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // Only a string can become the name: the name is handed out as a string and retained.
      CFStringRef name = load<CFStringRef>(data);
      if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
      {
        MutexLock lock(gStateMutex);
        // The retain and the swap happen under gStateMutex, so no reader sees a name that has
        // already been released.
        CFRetain(name);
        CFStringRef previous = gBoxName;
        gBoxName = name;
        if (previous != nullptr) CFRelease(previous);
      }
      changes.add(kAudioObjectPropertyName);
      return kAudioHardwareNoError;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus setDeviceProperty(AudioObjectPropertySelector selector, UInt32 size, const void* data, Changes& changes) {
  switch (selector) {
    case CanBeDefaultCustomProperty: {
      // Only a lower bound on size is checked, and just the first pointer-sized value is read.
      if (size < sizeof(CFPropertyListRef)) return kAudioHardwareBadPropertySizeError;
      // Anything but a boolean would be misread as one, so it is refused.
      CFPropertyListRef value = load<CFPropertyListRef>(data);
      if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) return kAudioHardwareIllegalOperationError;
      const UInt32 canBeDefault = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0;
      {
        MutexLock lock(gIOMutex);
        // gCanBeDefault is guarded by gIOMutex rather than gStateMutex. The change is then
        // reported to the host as IsHidden.
        if (gCanBeDefault == canBeDefault) return kAudioHardwareNoError;
        gCanBeDefault = canBeDefault;
      }
      changes.add(kAudioDevicePropertyIsHidden);
      return kAudioHardwareNoError;
    }
    // The rate is not stored here. A configuration change is requested from the host on the queue,
    // and the host then calls PerformDeviceConfigurationChange, which stores it. The host is told
    // of the change right away.
    case kAudioDevicePropertyNominalSampleRate: {
      if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
      const Float64 rate = load<Float64>(data);
      if (!isSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
      {
        MutexLock lock(gStateMutex);
        // The lock is held only to compare with the current rate. It is released before anything
        // is queued.
        if (gSampleRate == rate) return kAudioHardwareNoError;
      }
      dispatch_async_f(defaultQueue(), rateContext(rate), SampleRateChangeRequestBlock);
      changes.add(kAudioDevicePropertyNominalSampleRate);
      return kAudioHardwareNoError;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Only interleaved, packed 32-bit float linear PCM with kChannelCount channels and one frame per
// packet is accepted. The sample rate is checked separately by the caller.
bool isLoopbackFormat(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM &&
         format.mFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) &&
         format.mBytesPerPacket == kBytesPerFrame && format.mFramesPerPacket == 1 &&
         format.mBytesPerFrame == kBytesPerFrame && format.mChannelsPerFrame == kChannelCount &&
         format.mBitsPerChannel == 32;
}

OSStatus setStreamProperty(AudioObjectID objectID, AudioObjectPropertySelector selector, UInt32 size,
                           const void* data, Changes& changes) {
  switch (selector) {
    // Both format selectors go through the same host request as a nominal-rate change. They report
    // no change themselves, so the host hears of it only once the change has been performed.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
      if (size != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
      const auto format = load<AudioStreamBasicDescription>(data);
      if (!isLoopbackFormat(format)) return kAudioDeviceUnsupportedFormatError;
      if (!isSupportedSampleRate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
      {
        MutexLock lock(gStateMutex);
        if (gSampleRate == format.mSampleRate) return kAudioHardwareNoError;
      }
      dispatch_async_f(defaultQueue(), rateContext(format.mSampleRate), StreamFormatChangeRequestBlock);
      return kAudioHardwareNoError;
    }
    case kAudioStreamPropertyIsActive: {
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      const bool active = load<UInt32>(data) != 0;
      {
        MutexLock lock(gStateMutex);
        // Any stream ID other than the input stream selects the output flag. setProperty only
        // passes the two stream IDs.
        bool& stored = objectID == InputStreamObjectID ? gInputStreamActive : gOutputStreamActive;
        if (stored == active) return kAudioHardwareNoError;
        stored = active;
      }
      changes.add(kAudioStreamPropertyIsActive);
      return kAudioHardwareNoError;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// A scalar value is clamped to the range 0 to 1, so 1.5 becomes 1 and -0.2 becomes 0. A decibel
// value is converted by volumeDecibelsToScalar. Both selectors are reported, because one stored
// scalar backs both.
OSStatus setVolumeProperty(AudioObjectID objectID, AudioObjectPropertySelector selector, UInt32 size,
                           const void* data, Changes& changes) {
  if (selector != kAudioLevelControlPropertyScalarValue && selector != kAudioLevelControlPropertyDecibelValue)
    return kAudioHardwareUnknownPropertyError;
  if (size != sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  const Float32 given = load<Float32>(data);
  const Float32 scalar = selector == kAudioLevelControlPropertyScalarValue ? std::min(1.0f, std::max(0.0f, given))
                                                                           : volumeDecibelsToScalar(given);
  {
    MutexLock lock(gStateMutex);
    Float32& stored = objectID == InputVolumeControlID ? gInputVolumeScalar : gOutputVolumeScalar;
    if (stored == scalar) return kAudioHardwareNoError;
    stored = scalar;
  }
  changes.add(kAudioLevelControlPropertyScalarValue);
  changes.add(kAudioLevelControlPropertyDecibelValue);
  return kAudioHardwareNoError;
}

OSStatus setMuteProperty(AudioObjectID objectID, AudioObjectPropertySelector selector, UInt32 size,
                         const void* data, Changes& changes) {
  if (selector != kAudioBooleanControlPropertyValue) return kAudioHardwareUnknownPropertyError;
  if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  const bool mute = load<UInt32>(data) != 0;
  {
    MutexLock lock(gStateMutex);
    // The input mute ID selects gInputMute, and every other ID that reaches here selects
    // gOutputMute.
    bool& stored = objectID == InputMuteControlID ? gInputMute : gOutputMute;
    if (stored == mute) return kAudioHardwareNoError;
    stored = mute;
  }
  changes.add(kAudioBooleanControlPropertyValue);
  return kAudioHardwareNoError;
}

// Routes by object ID to the setter for that kind of object. Each setter validates size and value
// before it takes a lock.
OSStatus setProperty(AudioObjectID objectID, AudioObjectPropertySelector selector, UInt32 size, const void* data,
                     Changes& changes) {
  switch (objectID) {
    case BoxObjectID: return setBoxProperty(selector, size, data, changes);
    case DeviceObjectID: return setDeviceProperty(selector, size, data, changes);
    case InputStreamObjectID: case OutputStreamObjectID: return setStreamProperty(objectID, selector, size, data, changes);
    case InputVolumeControlID: case OutputVolumeControlID: return setVolumeProperty(objectID, selector, size, data, changes);
    case InputMuteControlID: case OutputMuteControlID: return setMuteProperty(objectID, selector, size, data, changes);
    default: return kAudioHardwareUnknownPropertyError;  // the plug-in has no settable property
  }
}

}  // namespace

OSStatus QuorvaleLoopbackAudio_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                                               const AudioObjectPropertyAddress* inAddress, UInt32, const void*,
                                               UInt32 inDataSize, const void* inData) {
  if (inDriver != gDriverRef) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
  // IDs outside this range are refused as bad objects. IDs inside it that no case matches fall
  // through to the unknown-property error.
  if (inObjectID < PlugInObjectID || inObjectID > OutputMuteControlID) return kAudioHardwareBadObjectError;

  Changes changes;
  const OSStatus status = setProperty(inObjectID, inAddress->mSelector, inDataSize, inData, changes);
  // The host is notified only after the setter has returned, with every lock released, and only
  // when something actually changed. An unchanged value leaves the count at zero.
  if (status == kAudioHardwareNoError && changes.count > 0)
    gHost->PropertiesChanged(gHost, inObjectID, changes.count, changes.addresses);
  return status;
}
