// Entry and lifecycle of the QuorvaleLoopbackAudio plug-in: the factory the audio server calls,
// the COM-style reference counting, Initialize with the stored "box acquired" setting and the
// host clock factor, device clients, sample-rate configuration changes and the notification
// blocks that report changes to the host from the dispatch queue.
#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <cstdint>

#include "QuorvaleLoopbackAudio.h"

namespace {

// The host reaches the driver through this table, and the order of its members must match the
// plug-in interface struct. The leading null fills the interface's reserved first slot.
AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    QuorvaleLoopbackAudio_QueryInterface,
    QuorvaleLoopbackAudio_AddRef,
    QuorvaleLoopbackAudio_Release,
    QuorvaleLoopbackAudio_Initialize,
    QuorvaleLoopbackAudio_CreateDevice,
    QuorvaleLoopbackAudio_DestroyDevice,
    QuorvaleLoopbackAudio_AddDeviceClient,
    QuorvaleLoopbackAudio_RemoveDeviceClient,
    QuorvaleLoopbackAudio_PerformDeviceConfigurationChange,
    QuorvaleLoopbackAudio_AbortDeviceConfigurationChange,
    QuorvaleLoopbackAudio_HasProperty,
    QuorvaleLoopbackAudio_IsPropertySettable,
    QuorvaleLoopbackAudio_GetPropertyDataSize,
    QuorvaleLoopbackAudio_GetPropertyData,
    QuorvaleLoopbackAudio_SetPropertyData,
    QuorvaleLoopbackAudio_StartIO,
    QuorvaleLoopbackAudio_StopIO,
    QuorvaleLoopbackAudio_GetZeroTimeStamp,
    QuorvaleLoopbackAudio_WillDoIOOperation,
    QuorvaleLoopbackAudio_BeginIOOperation,
    QuorvaleLoopbackAudio_DoIOOperation,
    QuorvaleLoopbackAudio_EndIOOperation,
};

// gDriverRef points at this pointer, so the host gets to the table through two indirections. Every
// entry point compares its driver argument against that same reference.
AudioServerPlugInDriverInterface* gDriverInterfacePtr = &gDriverInterface;

// This is the only storage key the driver uses. The acquired setter writes it, and both startup
// readers below read it.
const CFStringRef kBoxAcquiredStorageKey = CFSTR("box acquired");

// Each entry point calls this before touching shared state, so a call made with any other driver
// reference is refused at once.
bool isOwnDriver(const void* driver) { return driver == gDriverRef; }

// Called once from Initialize. A stored boolean is used as it is, and a stored number counts as
// acquired when it is nonzero (0 gives false, 1 or 7 give true). A missing value or any other type
// keeps the default of true.
void readBoxAcquiredFromStorage() {
  CFPropertyListRef stored = nullptr;
  gHost->CopyFromStorage(gHost, kBoxAcquiredStorageKey, &stored);
  if (stored == nullptr) return;
  if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
    gBoxAcquired = CFBooleanGetValue(static_cast<CFBooleanRef>(stored));
  } else if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
    SInt32 value = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &value);
    gBoxAcquired = value != 0;
  }
  // CopyFromStorage hands back a copy that the caller owns, so the value is released once it has
  // been read.
  CFRelease(stored);
}

// The box name is not persisted: the driver stores only the acquired flag under its one key, so
// a string is found there only if something else put it there.
void readBoxNameFromStorage() {
  CFPropertyListRef stored = nullptr;
  gHost->CopyFromStorage(gHost, kBoxAcquiredStorageKey, &stored);
  CFStringRef name = CFSTR("Null Box");
  if (stored != nullptr && CFGetTypeID(stored) == CFStringGetTypeID()) name = static_cast<CFStringRef>(stored);
  // The name is retained before the stored value is released at the end. When the name came from
  // storage, this retain is what keeps it alive after that release.
  CFRetain(name);
  CFStringRef previous = gBoxName;
  gBoxName = name;
  // The new name is installed before the old one is released, so gBoxName never holds a released
  // string.
  if (previous != nullptr) CFRelease(previous);
  if (stored != nullptr) CFRelease(stored);
}

}  // namespace

AudioServerPlugInDriverRef gDriverRef = &gDriverInterfacePtr;
AudioServerPlugInHostRef gHost = nullptr;

// gStateMutex guards the configuration, the reference count and the stream, volume and mute
// settings. gIOMutex guards the zero-time-stamp counters and gCanBeDefault.
pthread_mutex_t gStateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gIOMutex = PTHREAD_MUTEX_INITIALIZER;

UInt32 gRefCount = 0;
// This is atomic and starts as true, so the box counts as acquired unless storage says otherwise.
std::atomic<bool> gBoxAcquired{true};
CFStringRef gBoxName = nullptr;
// Initialize converts this starting rate into ticks per frame. PerformDeviceConfigurationChange
// later replaces the rate with 44100 or 48000.
Float64 gSampleRate = 44100.0;
UInt64 gIORunningCount = 0;
Float32 gInputVolumeScalar = 0.0f;
Float32 gOutputVolumeScalar = 0.0f;
bool gInputMute = false;
bool gOutputMute = false;
bool gInputStreamActive = true;
bool gOutputStreamActive = true;
// This is atomic because the time-stamp path reads it under gIOMutex, while the configuration path
// writes it under gStateMutex.
std::atomic<Float64> gHostTicksPerFrame{0.0};
UInt64 gAnchorHostTime = 0;
UInt64 gTimeStampCount = 0;
UInt32 gCanBeDefault = 0;

// mach_timebase_info gives nanoseconds per tick as numer/denom, so ticks per nanosecond is
// denom/numer. With a 125/3 timebase at 48000 Hz, 0.024 × 1e9 / 48000 gives 500 ticks per frame.
// With a 1/1 timebase the same rate gives about 20833.33.
Float64 hostTicksPerFrameAt(Float64 sampleRate) {
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  const Float64 ticksPerNanosecond = static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer);
  return ticksPerNanosecond * 1000000000.0 / sampleRate;
}

// The factory hands out the single shared driver reference only for the plug-in type UUID, and
// returns null for any other type or a null one. It does not change gRefCount.
extern "C" QUORVALE_EXPORT void* NullAudio_Create(CFAllocatorRef, CFUUIDRef inRequestedTypeUUID) {
  if (inRequestedTypeUUID == nullptr || !CFEqual(inRequestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  return gDriverRef;
}

namespace {

// Under gStateMutex. The count stops at its largest value instead of wrapping to zero.
void addReference() {
  if (gRefCount < UINT32_MAX) ++gRefCount;
}

}  // namespace

// The REFIID bytes are turned into a CFUUID and compared. IUnknown and the driver interface both
// get the same reference plus one added reference. Any other UUID gets E_NOINTERFACE and leaves
// outInterface untouched.
HRESULT QuorvaleLoopbackAudio_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  if (!isOwnDriver(inDriver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  // The created UUID is owned here and released on every path past this point.
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, inUUID);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;

  HRESULT result = E_NOINTERFACE;
  if (CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID)) {
    {
      MutexLock lock(gStateMutex);
      addReference();
    }
    *outInterface = gDriverRef;
    result = S_OK;
  }
  CFRelease(requested);
  return result;
}

// Returns the count after the increment, or 0 for a foreign driver.
ULONG QuorvaleLoopbackAudio_AddRef(void* inDriver) {
  if (!isOwnDriver(inDriver)) return 0;
  MutexLock lock(gStateMutex);
  addReference();
  return gRefCount;
}

ULONG QuorvaleLoopbackAudio_Release(void* inDriver) {
  if (!isOwnDriver(inDriver)) return 0;
  MutexLock lock(gStateMutex);
  // The count never drops below zero. Nothing is freed when it reaches zero, because the driver's
  // table is static.
  if (gRefCount > 0) --gRefCount;
  return gRefCount;
}

OSStatus QuorvaleLoopbackAudio_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
  if (!isOwnDriver(inDriver)) return kAudioHardwareBadObjectError;
  // The audio server calls nothing else before this returns, so no lock is needed.
  gHost = inHost;
  // gHost must be set first, because both storage readers call through it.
  readBoxAcquiredFromStorage();
  readBoxNameFromStorage();
  // The tick factor is derived from the starting rate here, so time stamps use a valid factor from
  // the first IO cycle onward.
  gHostTicksPerFrame = hostTicksPerFrameAt(gSampleRate);
  return kAudioHardwareNoError;
}

// The plug-in has one fixed device, so creating or destroying devices is refused for the driver's
// own reference.
OSStatus QuorvaleLoopbackAudio_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef,
                                            const AudioServerPlugInClientInfo*, AudioObjectID*) {
  if (!isOwnDriver(inDriver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus QuorvaleLoopbackAudio_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID) {
  if (!isOwnDriver(inDriver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

// Clients are accepted without any bookkeeping, but only for the one device ID.
OSStatus QuorvaleLoopbackAudio_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               const AudioServerPlugInClientInfo*) {
  if (!isOwnDriver(inDriver) || inDeviceObjectID != DeviceObjectID) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver,
                                                  AudioObjectID inDeviceObjectID,
                                                  const AudioServerPlugInClientInfo*) {
  if (!isOwnDriver(inDriver) || inDeviceObjectID != DeviceObjectID) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                                AudioObjectID inDeviceObjectID,
                                                                UInt64 inChangeAction, void*) {
  if (!isOwnDriver(inDriver) || inDeviceObjectID != DeviceObjectID) return kAudioHardwareBadObjectError;
  // The change action carries the requested rate as an integer, as packed by the change-request
  // blocks. Only 44100 and 48000 are taken.
  if (inChangeAction != 44100 && inChangeAction != 48000) return kAudioHardwareBadObjectError;
  MutexLock lock(gStateMutex);
  // The rate and its tick factor are updated together under one lock, so they always match each
  // other.
  gSampleRate = static_cast<Float64>(inChangeAction);
  gHostTicksPerFrame = hostTicksPerFrameAt(gSampleRate);
  return kAudioHardwareNoError;
}

// Nothing changes before Perform runs, so an aborted change leaves nothing to undo.
OSStatus QuorvaleLoopbackAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                              AudioObjectID inDeviceObjectID, UInt64, void*) {
  if (!isOwnDriver(inDriver) || inDeviceObjectID != DeviceObjectID) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

// This runs on the dispatch queue, and the identify setter schedules it two seconds after the
// property was set.
void IdentifyNotificationBlock(void*) {
  const AudioObjectPropertyAddress address = {kAudioObjectPropertyIdentify, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
  gHost->PropertiesChanged(gHost, BoxObjectID, 1, &address);
}

// Queued when the box's acquired flag changes, because the plug-in's device list depends on it.
void DeviceListNotificationBlock(void*) {
  const AudioObjectPropertyAddress address = {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
  gHost->PropertiesChanged(gHost, PlugInObjectID, 1, &address);
}

// The change-request blocks carry the requested rate in their context pointer.
void SampleRateChangeRequestBlock(void* context) {
  gHost->RequestDeviceConfigurationChange(gHost, DeviceObjectID, static_cast<UInt64>(reinterpret_cast<uintptr_t>(context)),
                                          nullptr);
}

void StreamFormatChangeRequestBlock(void* context) {
  gHost->RequestDeviceConfigurationChange(gHost, DeviceObjectID, static_cast<UInt64>(reinterpret_cast<uintptr_t>(context)),
                                          nullptr);
}
