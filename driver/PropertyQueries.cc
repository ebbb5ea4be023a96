// The read side of the nine objects' properties: which exist (HasProperty), which can be set,
// their sizes and their values. One function describes every value; the size query and the data
// query both use it, so a size can never disagree with the data it announces.
#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "QuorvaleLoopbackAudio.h"

namespace {

// How HasProperty narrows a table row by the address. Only HasProperty reads it, so
// IsPropertySettable and both data queries answer for any scope or element once the selector is in
// the object's table.
enum class Rule {
  any,             // every scope and element
  inOutScopeOnly,  // exists in input and output scope only
  elementsUpToTwo  // exists for elements 0, 1 and 2 only
};

// One row of an object's table. A selector's presence means the object has the property, settable
// is returned as is by IsPropertySettable, and rule refines HasProperty.
struct PropertyInfo {
  AudioObjectPropertySelector selector;
  bool settable;
  Rule rule;
};

// find searches these tables front to back, so a selector listed twice resolves to its first row.
// A selector listed here but given no case in the matching ...Property function passes checkQuery
// and then fails in readProperty with kAudioHardwareUnknownPropertyError.
const PropertyInfo kPlugInProperties[] = {
    {kAudioObjectPropertyBaseClass, false, Rule::any},
    {kAudioObjectPropertyClass, false, Rule::any},
    {kAudioObjectPropertyOwner, false, Rule::any},
    {kAudioObjectPropertyManufacturer, false, Rule::any},
    {kAudioObjectPropertyOwnedObjects, false, Rule::any},
    {kAudioPlugInPropertyBoxList, false, Rule::any},
    {kAudioPlugInPropertyTranslateUIDToBox, false, Rule::any},
    {kAudioPlugInPropertyDeviceList, false, Rule::any},
    {kAudioPlugInPropertyTranslateUIDToDevice, false, Rule::any},
    {kAudioPlugInPropertyResourceBundle, false, Rule::any},
};

const PropertyInfo kBoxProperties[] = {
    {kAudioObjectPropertyBaseClass, false, Rule::any},
    {kAudioObjectPropertyClass, false, Rule::any},
    {kAudioObjectPropertyOwner, false, Rule::any},
    {kAudioObjectPropertyName, true, Rule::any},
    {kAudioObjectPropertyModelName, false, Rule::any},
    {kAudioObjectPropertyManufacturer, false, Rule::any},
    {kAudioObjectPropertyOwnedObjects, false, Rule::any},
    {kAudioObjectPropertyIdentify, true, Rule::any},
    {kAudioObjectPropertySerialNumber, false, Rule::any},
    {kAudioObjectPropertyFirmwareVersion, false, Rule::any},
    {kAudioBoxPropertyBoxUID, false, Rule::any},
    {kAudioBoxPropertyTransportType, false, Rule::any},
    {kAudioBoxPropertyHasAudio, false, Rule::any},
    {kAudioBoxPropertyHasVideo, false, Rule::any},
    {kAudioBoxPropertyHasMIDI, false, Rule::any},
    {kAudioBoxPropertyIsProtected, false, Rule::any},
    {kAudioBoxPropertyAcquired, true, Rule::any},
    {kAudioBoxPropertyAcquisitionFailed, false, Rule::any},
    {kAudioBoxPropertyDeviceList, false, Rule::any},
};

// The five inOutScopeOnly rows exist for HasProperty only in input and output scope. ElementName
// exists only for elements 0 to 2. CanBeDefaultCustomProperty is the one settable row besides the
// nominal sample rate.
const PropertyInfo kDeviceProperties[] = {
    {kAudioObjectPropertyBaseClass, false, Rule::any},
    {kAudioObjectPropertyClass, false, Rule::any},
    {kAudioObjectPropertyOwner, false, Rule::any},
    {kAudioObjectPropertyName, false, Rule::any},
    {kAudioObjectPropertyManufacturer, false, Rule::any},
    {kAudioObjectPropertyOwnedObjects, false, Rule::any},
    {kAudioDevicePropertyDeviceUID, false, Rule::any},
    {kAudioDevicePropertyModelUID, false, Rule::any},
    {kAudioDevicePropertyTransportType, false, Rule::any},
    {kAudioDevicePropertyRelatedDevices, false, Rule::any},
    {kAudioDevicePropertyClockDomain, false, Rule::any},
    {kAudioDevicePropertyDeviceIsAlive, false, Rule::any},
    {kAudioDevicePropertyDeviceIsRunning, false, Rule::any},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, false, Rule::inOutScopeOnly},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, false, Rule::inOutScopeOnly},
    {kAudioDevicePropertyLatency, false, Rule::inOutScopeOnly},
    {kAudioDevicePropertySafetyOffset, false, Rule::inOutScopeOnly},
    {kAudioDevicePropertyStreams, false, Rule::any},
    {kAudioObjectPropertyControlList, false, Rule::any},
    {kAudioDevicePropertyNominalSampleRate, true, Rule::any},
    {kAudioDevicePropertyAvailableNominalSampleRates, false, Rule::any},
    {kAudioDevicePropertyIsHidden, false, Rule::any},
    {kAudioDevicePropertyPreferredChannelsForStereo, false, Rule::inOutScopeOnly},
    {kAudioDevicePropertyPreferredChannelLayout, false, Rule::inOutScopeOnly},
    {kAudioDevicePropertyZeroTimeStampPeriod, false, Rule::any},
    {kAudioDevicePropertyIcon, false, Rule::any},
    {kAudioObjectPropertyCustomPropertyInfoList, false, Rule::any},
    {CanBeDefaultCustomProperty, true, Rule::any},
    {kAudioObjectPropertyElementName, false, Rule::elementsUpToTwo},
};

// Shared by both stream objects. Whether an object is the input or the output stream is decided in
// streamProperty from the object ID.
const PropertyInfo kStreamProperties[] = {
    {kAudioObjectPropertyBaseClass, false, Rule::any},
    {kAudioObjectPropertyClass, false, Rule::any},
    {kAudioObjectPropertyOwner, false, Rule::any},
    {kAudioObjectPropertyName, false, Rule::any},
    {kAudioObjectPropertyOwnedObjects, false, Rule::any},
    {kAudioStreamPropertyIsActive, true, Rule::any},
    {kAudioStreamPropertyDirection, false, Rule::any},
    {kAudioStreamPropertyTerminalType, false, Rule::any},
    {kAudioStreamPropertyStartingChannel, false, Rule::any},
    {kAudioStreamPropertyLatency, false, Rule::any},
    {kAudioStreamPropertyVirtualFormat, true, Rule::any},
    {kAudioStreamPropertyPhysicalFormat, true, Rule::any},
    {kAudioStreamPropertyAvailableVirtualFormats, false, Rule::any},
    {kAudioStreamPropertyAvailablePhysicalFormats, false, Rule::any},
};

// Shared by the input and output volume controls. Only the scalar and decibel values are settable.
const PropertyInfo kVolumeProperties[] = {
    {kAudioObjectPropertyBaseClass, false, Rule::any},
    {kAudioObjectPropertyClass, false, Rule::any},
    {kAudioObjectPropertyOwner, false, Rule::any},
    {kAudioObjectPropertyOwnedObjects, false, Rule::any},
    {kAudioControlPropertyScope, false, Rule::any},
    {kAudioControlPropertyElement, false, Rule::any},
    {kAudioLevelControlPropertyScalarValue, true, Rule::any},
    {kAudioLevelControlPropertyDecibelValue, true, Rule::any},
    {kAudioLevelControlPropertyDecibelRange, false, Rule::any},
    {kAudioLevelControlPropertyConvertScalarToDecibels, false, Rule::any},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, false, Rule::any},
};

// Shared by the input and output mute controls. Only the boolean value is settable.
const PropertyInfo kMuteProperties[] = {
    {kAudioObjectPropertyBaseClass, false, Rule::any},
    {kAudioObjectPropertyClass, false, Rule::any},
    {kAudioObjectPropertyOwner, false, Rule::any},
    {kAudioObjectPropertyOwnedObjects, false, Rule::any},
    {kAudioControlPropertyScope, false, Rule::any},
    {kAudioControlPropertyElement, false, Rule::any},
    {kAudioBooleanControlPropertyValue, true, Rule::any},
};

// N is deduced from the array, so no table needs a separate count. Returns a pointer into the
// static table, valid for the program's life.
template <size_t N>
const PropertyInfo* find(const PropertyInfo (&table)[N], AudioObjectPropertySelector selector) {
  for (const PropertyInfo& info : table)
    if (info.selector == selector) return &info;
  return nullptr;
}

// The object's entry for `selector`, or null when the object (1 ... 9) has no such property.
const PropertyInfo* findProperty(AudioObjectID objectID, AudioObjectPropertySelector selector) {
  switch (objectID) {
    case PlugInObjectID: return find(kPlugInProperties, selector);
    case BoxObjectID: return find(kBoxProperties, selector);
    case DeviceObjectID: return find(kDeviceProperties, selector);
    case InputStreamObjectID: case OutputStreamObjectID: return find(kStreamProperties, selector);
    case InputVolumeControlID: case OutputVolumeControlID: return find(kVolumeProperties, selector);
    case InputMuteControlID: case OutputMuteControlID: return find(kMuteProperties, selector);
    default: return nullptr;
  }
}

// A range test that relies on the nine IDs running from PlugInObjectID to OutputMuteControlID. An
// ID inside that range that findProperty's switch does not name still ends as an unknown property
// there.
bool isKnownObject(AudioObjectID objectID) { return objectID >= PlugInObjectID && objectID <= OutputMuteControlID; }

// A property's answer: its bytes, the size of one entry for lists (0 for single values), and
// the reference the caller receives with a retain or as a new object.
struct PropertyValue {
  // Sized for the largest value built here: the two ranged descriptions of the available stream
  // formats. single checks its type against this size at compile time.
  unsigned char bytes[2 * sizeof(AudioStreamRangedDescription)];
  UInt32 size = 0;
  // Nonzero marks a list. GetPropertyData then truncates a list to whole entries instead of
  // refusing a short buffer.
  UInt32 entrySize = 0;
  // Set only by a data query. GetPropertyData releases it when the value does not fit; otherwise
  // ownership passes to the caller through the copied pointer.
  CFTypeRef retainForCaller = nullptr;
  CFTypeRef createdForCaller = nullptr;

  // Copies the value's own bytes. For a reference that is the pointer, not the object, which is
  // why ownership is tracked separately in the two reference fields.
  template <typename T>
  void single(const T& value) {
    static_assert(sizeof(T) <= sizeof(bytes), "property value too large");
    std::memcpy(bytes, &value, sizeof value);
    size = sizeof value;
    entrySize = 0;
  }
  void u32(UInt32 value) { single(value); }
  void reference(CFTypeRef value) { single(value); }
  // An empty list, as from objectList({}), skips the memcpy and leaves size 0.
  // objectList({BoxObjectID, DeviceObjectID}) gives size 8 and entrySize 4.
  template <typename T>
  void list(const T* entries, size_t count) {
    if (count > 0) std::memcpy(bytes, entries, count * sizeof(T));
    size = static_cast<UInt32>(count * sizeof(T));
    entrySize = sizeof(T);
  }
  void objectList(std::initializer_list<AudioObjectID> ids) { list(ids.begin(), ids.size()); }
};

// What a data query asks besides the address: the qualifier, the caller's buffer (which the
// conversion properties read their input from), and whether the caller gets the value (a size
// query takes no references and runs no lookups).
struct Query {
  // Passed through from GetPropertyDataSize and GetPropertyData. Only translateUID reads the
  // qualifier.
  UInt32 qualifierSize;
  const void* qualifier;
  // For a data query, this is the size of the caller's output buffer and that buffer itself. For a
  // size query it is 0 and null.
  UInt32 bufferSize;
  const void* buffer;
  // False for a size query. Code that would take a reference, search a bundle or read the buffer
  // then fills in a placeholder of the correct size instead.
  bool forCaller;
};

// Describes packed, interleaved 32-bit float linear PCM with kChannelCount channels per frame. The
// same description serves the current format and each available format, differing only in rate.
AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
  AudioStreamBasicDescription format = {};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Each packet holds exactly one frame, so bytes per packet equals bytes per frame.
  format.mBytesPerPacket = kBytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = kBytesPerFrame;
  format.mChannelsPerFrame = kChannelCount;
  format.mBitsPerChannel = 32;
  format.mReserved = 0;
  return format;
}

// Takes gStateMutex only for the read and returns a copy, so the lock is released before callers
// such as streamFormat use the rate.
Float64 currentSampleRate() {
  MutexLock lock(gStateMutex);
  return gSampleRate;
}

// Guarded by gIOMutex rather than gStateMutex. The lock is held only while the flag is copied.
UInt32 canBeDefault() {
  MutexLock lock(gIOMutex);
  return gCanBeDefault;
}

// 'uidb' and 'uidd': the qualifier is one string reference. A null or non-string reference
// names nothing, so it translates to no object rather than reaching the string comparison.
OSStatus translateUID(const Query& query, CFStringRef uid, AudioObjectID match, PropertyValue& value) {
  // A size query answers a placeholder object ID. The result is always one AudioObjectID, so the
  // size is right without the qualifier being examined.
  if (!query.forCaller) {
    value.u32(kAudioObjectUnknown);
    return kAudioHardwareNoError;
  }
  // The length must be exactly one reference. A missing qualifier or one of any other length is a
  // size error, not a miss.
  if (query.qualifierSize != sizeof(CFStringRef) || query.qualifier == nullptr) return kAudioHardwareBadPropertySizeError;
  CFStringRef requested;
  // Copies the reference out without assuming the qualifier's bytes are aligned for a pointer.
  std::memcpy(&requested, query.qualifier, sizeof requested);
  // The type is checked before CFStringCompare runs. With option flags 0 the comparison is exact
  // and case-sensitive, so any other string yields kAudioObjectUnknown with success.
  const bool matches = requested != nullptr && CFGetTypeID(requested) == CFStringGetTypeID() &&
                       CFStringCompare(requested, uid, 0) == kCFCompareEqualTo;
  value.u32(matches ? match : kAudioObjectUnknown);
  return kAudioHardwareNoError;
}

OSStatus plugInProperty(const AudioObjectPropertyAddress& address, const Query& query, PropertyValue& value) {
  // Loaded once without gStateMutex, so OwnedObjects and DeviceList within one call agree on the
  // acquired state.
  const bool acquired = gBoxAcquired.load();
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: value.u32(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: value.u32(kAudioPlugInClassID); break;
    case kAudioObjectPropertyOwner: value.u32(kAudioObjectUnknown); break;
    case kAudioObjectPropertyManufacturer: value.reference(CFSTR("Apple Inc.")); break;
    // Acquired: two IDs, 8 bytes. Not acquired: the box alone, 4 bytes.
    case kAudioObjectPropertyOwnedObjects:
      if (acquired) value.objectList({BoxObjectID, DeviceObjectID});
      else value.objectList({BoxObjectID});
      break;
    case kAudioPlugInPropertyBoxList: value.objectList({BoxObjectID}); break;
    case kAudioPlugInPropertyTranslateUIDToBox:
      return translateUID(query, CFSTR("QuorvaleLoopbackAudioBox_UID"), BoxObjectID, value);
    // The device is listed only while the box is acquired. Otherwise the list is empty, with size
    // 0, which a data query copies successfully.
    case kAudioPlugInPropertyDeviceList:
      if (acquired) value.objectList({DeviceObjectID});
      else value.objectList({});
      break;
    case kAudioPlugInPropertyTranslateUIDToDevice:
      return translateUID(query, CFSTR("com.quorvale.audio.loopback"), DeviceObjectID, value);
    case kAudioPlugInPropertyResourceBundle: value.reference(CFSTR("")); break;
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus boxProperty(const AudioObjectPropertyAddress& address, const Query& query, PropertyValue& value) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: value.u32(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: value.u32(kAudioBoxClassID); break;
    case kAudioObjectPropertyOwner: value.u32(PlugInObjectID); break;
    case kAudioObjectPropertyName: {
      MutexLock lock(gStateMutex);
      // The pointer is copied under gStateMutex. A size query copies it too but takes no retain,
      // since only its size is used.
      value.reference(gBoxName);
      // Retained while the name cannot be replaced and released by a setter.
      if (query.forCaller && gBoxName != nullptr) value.retainForCaller = CFRetain(gBoxName);
      break;
    }
    case kAudioObjectPropertyModelName: value.reference(CFSTR("Null Model")); break;
    case kAudioObjectPropertyManufacturer: value.reference(CFSTR("Apple Inc.")); break;
    case kAudioObjectPropertyOwnedObjects: value.objectList({}); break;
    case kAudioObjectPropertyIdentify: value.u32(0); break;
    case kAudioObjectPropertySerialNumber: value.reference(CFSTR("00000001")); break;
    case kAudioObjectPropertyFirmwareVersion: value.reference(CFSTR("1.0")); break;
    case kAudioBoxPropertyBoxUID: value.reference(CFSTR("QuorvaleLoopbackAudioBox_UID")); break;
    case kAudioBoxPropertyTransportType: value.u32(kAudioDeviceTransportTypeVirtual); break;
    case kAudioBoxPropertyHasAudio: value.u32(1); break;
    case kAudioBoxPropertyHasVideo: value.u32(0); break;
    case kAudioBoxPropertyHasMIDI: value.u32(0); break;
    case kAudioBoxPropertyIsProtected: value.u32(0); break;
    // Unlike plugInProperty's lock-free load, this one is read under gStateMutex.
    case kAudioBoxPropertyAcquired: {
      MutexLock lock(gStateMutex);
      value.u32(gBoxAcquired.load() ? 1 : 0);
      break;
    }
    case kAudioBoxPropertyAcquisitionFailed: value.u32(0); break;
    case kAudioBoxPropertyDeviceList: {
      // Answered as one whole ID when acquired (too small a buffer is '!siz'), as nothing otherwise.
      MutexLock lock(gStateMutex);
      // When not acquired, size 0 with entrySize 0 makes GetPropertyData copy nothing and report
      // success.
      if (gBoxAcquired.load()) value.u32(DeviceObjectID);
      else value.size = 0;
      break;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus deviceIcon(const Query& query, PropertyValue& value) {
  // A size query answers a null reference, which has the same size as the URL. It does not search
  // for the bundle.
  if (!query.forCaller) {
    value.reference(nullptr);
    return kAudioHardwareNoError;
  }
  // Returned under the get rule: the bundle is not owned here and is not released.
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("com.quorvale.LoopbackAudio"));
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  // Returned under the copy rule and owned here. It goes into createdForCaller so GetPropertyData
  // can release it if the caller's buffer is too small.
  CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR("DeviceIcon.icns"), nullptr, nullptr);
  if (url == nullptr) return kAudioHardwareUnspecifiedError;
  value.reference(url);
  value.createdForCaller = url;
  return kAudioHardwareNoError;
}

OSStatus deviceProperty(const AudioObjectPropertyAddress& address, const Query& query, PropertyValue& value) {
  const AudioObjectPropertyScope scope = address.mScope;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: value.u32(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: value.u32(kAudioDeviceClassID); break;
    case kAudioObjectPropertyOwner: value.u32(PlugInObjectID); break;
    case kAudioObjectPropertyName: value.reference(CFSTR("Quorvale Loopback Recorder")); break;
    case kAudioObjectPropertyManufacturer: value.reference(CFSTR("Quorvale")); break;
    // Split by scope. Global scope gives all six IDs, 24 bytes. Input or output scope gives that
    // side's three IDs. Any other scope gives an empty list.
    case kAudioObjectPropertyOwnedObjects:
      if (scope == kAudioObjectPropertyScopeGlobal)
        value.objectList({InputStreamObjectID, InputVolumeControlID, InputMuteControlID, OutputStreamObjectID,
                          OutputVolumeControlID, OutputMuteControlID});
      else if (scope == kAudioObjectPropertyScopeInput)
        value.objectList({InputStreamObjectID, InputVolumeControlID, InputMuteControlID});
      else if (scope == kAudioObjectPropertyScopeOutput)
        value.objectList({OutputStreamObjectID, OutputVolumeControlID, OutputMuteControlID});
      else
        value.objectList({});
      break;
    case kAudioDevicePropertyDeviceUID: value.reference(CFSTR("com.quorvale.audio.loopback")); break;
    case kAudioDevicePropertyModelUID: value.reference(CFSTR("QuorvaleLoopbackAudioDevice_ModelUID")); break;
    case kAudioDevicePropertyTransportType: value.u32(kAudioDeviceTransportTypeVirtual); break;
    case kAudioDevicePropertyRelatedDevices: value.objectList({DeviceObjectID}); break;
    case kAudioDevicePropertyClockDomain: value.u32(0); break;
    case kAudioDevicePropertyDeviceIsAlive: value.u32(1); break;
    // The device reports running whenever the IO running count is above zero, read under
    // gStateMutex.
    case kAudioDevicePropertyDeviceIsRunning: {
      MutexLock lock(gStateMutex);
      value.u32(gIORunningCount > 0 ? 1 : 0);
      break;
    }
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    // Both selectors answer the same flag, so the device is offered as a default and as a system
    // default together.
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: value.u32(canBeDefault() ? 1 : 0); break;
    case kAudioDevicePropertyLatency: value.u32(0); break;
    case kAudioDevicePropertySafetyOffset: value.u32(0); break;
    // Split by scope like OwnedObjects: both streams in global scope, one in input or output
    // scope, none otherwise.
    case kAudioDevicePropertyStreams:
      if (scope == kAudioObjectPropertyScopeGlobal) value.objectList({InputStreamObjectID, OutputStreamObjectID});
      else if (scope == kAudioObjectPropertyScopeInput) value.objectList({InputStreamObjectID});
      else if (scope == kAudioObjectPropertyScopeOutput) value.objectList({OutputStreamObjectID});
      else value.objectList({});
      break;
    // Not split by scope: every scope receives all four controls.
    case kAudioObjectPropertyControlList:
      value.objectList({InputVolumeControlID, InputMuteControlID, OutputVolumeControlID, OutputMuteControlID});
      break;
    case kAudioDevicePropertyNominalSampleRate: value.single(currentSampleRate()); break;
    // Each supported rate is a range with equal bounds, so the device offers two discrete rates
    // rather than a span. As a list, it can be truncated to whole ranges.
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      const AudioValueRange rates[] = {{kSupportedSampleRates[0], kSupportedSampleRates[0]},
                                       {kSupportedSampleRates[1], kSupportedSampleRates[1]}};
      value.list(rates, 2);
      break;
    }
    case kAudioDevicePropertyIsHidden: value.u32(0); break;
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Stored as a single value, so a buffer smaller than both channel numbers is refused rather
      // than cut to one.
      const UInt32 channels[2] = {1, 2};
      value.single(channels);
      break;
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      // Lays out the fixed header of AudioChannelLayout followed by exactly two channel
      // descriptions, because the platform type declares room for only one.
      struct {
        AudioChannelLayoutTag tag;
        AudioChannelBitmap bitmap;
        UInt32 count;
        AudioChannelDescription descriptions[2];
      } layout = {kAudioChannelLayoutTag_UseChannelDescriptions,
                  0,
                  2,
                  {{kAudioChannelLabel_Left, 0, {0, 0, 0}}, {kAudioChannelLabel_Right, 0, {0, 0, 0}}}};
      // Makes the copied bytes byte-for-byte the platform's variable-length layout with a count of
      // 2. A mismatch in padding stops the build.
      static_assert(sizeof layout == offsetof(AudioChannelLayout, mChannelDescriptions) + 2 * sizeof(AudioChannelDescription),
                    "channel layout must match the platform's variable-length layout");
      value.single(layout);
      break;
    }
    case kAudioDevicePropertyZeroTimeStampPeriod: value.u32(kZeroTimeStampPeriodInFrames); break;
    case kAudioDevicePropertyIcon: return deviceIcon(query, value);
    // One entry declares CanBeDefaultCustomProperty as a property-list value that takes no
    // qualifier.
    case kAudioObjectPropertyCustomPropertyInfoList: {
      const AudioServerPlugInCustomPropertyInfo info = {CanBeDefaultCustomProperty,
                                                        kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
                                                        kAudioServerPlugInCustomPropertyDataTypeNone};
      value.list(&info, 1);
      break;
    }
    // These are constant booleans, so no retain is recorded for the caller.
    case CanBeDefaultCustomProperty: value.reference(canBeDefault() ? kCFBooleanTrue : kCFBooleanFalse); break;
    case kAudioObjectPropertyElementName: {
      // HasProperty admits only elements 0 to 2, but this case answers for every element and gives
      // "unknown" beyond 2.
      const AudioObjectPropertyElement element = address.mElement;
      value.reference(element == 0   ? CFSTR("Main")
                      : element == 1 ? CFSTR("Left")
                      : element == 2 ? CFSTR("Right")
                                     : CFSTR("unknown"));
      break;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus streamProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, PropertyValue& value) {
  // Anything that is not the input stream is treated as the output stream. Only Name, IsActive,
  // Direction and TerminalType differ between the two.
  const bool input = objectID == InputStreamObjectID;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: value.u32(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: value.u32(kAudioStreamClassID); break;
    case kAudioObjectPropertyOwner: value.u32(DeviceObjectID); break;
    case kAudioObjectPropertyName: value.reference(input ? CFSTR("Input Stream") : CFSTR("Output Stream")); break;
    case kAudioObjectPropertyOwnedObjects: value.objectList({}); break;
    case kAudioStreamPropertyIsActive: {
      MutexLock lock(gStateMutex);
      value.u32((input ? gInputStreamActive : gOutputStreamActive) ? 1 : 0);
      break;
    }
    // 1 marks the input stream and 0 the output stream.
    case kAudioStreamPropertyDirection: value.u32(input ? 1 : 0); break;
    case kAudioStreamPropertyTerminalType:
      value.u32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
      break;
    case kAudioStreamPropertyStartingChannel: value.u32(1); break;
    case kAudioStreamPropertyLatency: value.u32(0); break;
    case kAudioStreamPropertyVirtualFormat:
    // Virtual and physical formats are the same description at the current nominal rate.
    case kAudioStreamPropertyPhysicalFormat: value.single(streamFormat(currentSampleRate())); break;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      // One entry per supported rate. Two entries fill the value's byte buffer exactly, 2 *
      // sizeof(AudioStreamRangedDescription).
      AudioStreamRangedDescription formats[2];
      for (int i = 0; i < 2; ++i) {
        formats[i].mFormat = streamFormat(kSupportedSampleRates[i]);
        formats[i].mSampleRateRange = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
      }
      value.list(formats, 2);
      break;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

// Reads the 32-bit float input of the conversion properties from the caller's buffer.
OSStatus conversionInput(const Query& query, Float32& input) {
  // For a size query the buffer is not read and the input stays 0.0. That is enough, because only
  // the size of the converted result is used.
  if (!query.forCaller) return kAudioHardwareNoError;
  // The input is read from the same buffer the result will be written to, so that buffer must
  // already hold a full Float32.
  if (query.bufferSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&input, query.buffer, sizeof input);
  return kAudioHardwareNoError;
}

OSStatus volumeProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, const Query& query,
                        PropertyValue& value) {
  // Anything that is not the input volume control is treated as the output control.
  const bool input = objectID == InputVolumeControlID;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: value.u32(kAudioLevelControlClassID); break;
    case kAudioObjectPropertyClass: value.u32(kAudioVolumeControlClassID); break;
    case kAudioObjectPropertyOwner: value.u32(DeviceObjectID); break;
    case kAudioObjectPropertyOwnedObjects: value.objectList({}); break;
    case kAudioControlPropertyScope:
      value.u32(input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
      break;
    case kAudioControlPropertyElement: value.u32(kAudioObjectPropertyElementMain); break;
    // Both scalar values are read under gStateMutex.
    case kAudioLevelControlPropertyScalarValue: {
      MutexLock lock(gStateMutex);
      value.single(input ? gInputVolumeScalar : gOutputVolumeScalar);
      break;
    }
    case kAudioLevelControlPropertyDecibelValue: {
      MutexLock lock(gStateMutex);
      // Decibels are derived from the stored scalar under the same lock, so the two values always
      // correspond.
      value.single(volumeScalarToDecibels(input ? gInputVolumeScalar : gOutputVolumeScalar));
      break;
    }
    case kAudioLevelControlPropertyDecibelRange:
      // A single AudioValueRange, so a short buffer is refused rather than truncated.
      value.single(AudioValueRange{kVolumeMinDecibels, kVolumeMaxDecibels});
      break;
    case kAudioLevelControlPropertyConvertScalarToDecibels: {
      Float32 scalar = 0.0f;
      // A nonzero status, such as a too-small buffer, returns before any value is built.
      if (OSStatus status = conversionInput(query, scalar)) return status;
      value.single(volumeScalarToDecibels(scalar));
      break;
    }
    case kAudioLevelControlPropertyConvertDecibelsToScalar: {
      Float32 decibels = 0.0f;
      if (OSStatus status = conversionInput(query, decibels)) return status;
      value.single(volumeDecibelsToScalar(decibels));
      break;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus muteProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, PropertyValue& value) {
  // Anything that is not the input mute control is treated as the output control.
  const bool input = objectID == InputMuteControlID;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: value.u32(kAudioBooleanControlClassID); break;
    case kAudioObjectPropertyClass: value.u32(kAudioMuteControlClassID); break;
    case kAudioObjectPropertyOwner: value.u32(DeviceObjectID); break;
    case kAudioObjectPropertyOwnedObjects: value.objectList({}); break;
    case kAudioControlPropertyScope:
      value.u32(input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
      break;
    case kAudioControlPropertyElement: value.u32(kAudioObjectPropertyElementMain); break;
    case kAudioBooleanControlPropertyValue: {
      MutexLock lock(gStateMutex);
      // The flag is read under gStateMutex and answered as a UInt32 of 0 or 1.
      value.u32((input ? gInputMute : gOutputMute) ? 1 : 0);
      break;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus readProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, const Query& query,
                      PropertyValue& value) {
  // The same dispatch as findProperty. Each object's property function must cover every selector
  // in its table for the data queries to agree with HasProperty.
  switch (objectID) {
    case PlugInObjectID: return plugInProperty(address, query, value);
    case BoxObjectID: return boxProperty(address, query, value);
    case DeviceObjectID: return deviceProperty(address, query, value);
    case InputStreamObjectID: case OutputStreamObjectID: return streamProperty(objectID, address, value);
    case InputVolumeControlID: case OutputVolumeControlID: return volumeProperty(objectID, address, query, value);
    case InputMuteControlID: case OutputMuteControlID: return muteProperty(objectID, address, value);
    default: return kAudioHardwareBadObjectError;
  }
}

// The checks every query but HasProperty starts with, in their order.
OSStatus checkQuery(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                    const AudioObjectPropertyAddress* address, const void* out) {
  // The order matters: the driver is checked first, so a foreign driver gets BadObject even with
  // null pointers, then the pointers, then the object, then the selector. out is the size or
  // settable pointer; GetPropertyData checks its data buffer itself.
  if (driver != gDriverRef) return kAudioHardwareBadObjectError;
  if (address == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  if (!isKnownObject(objectID)) return kAudioHardwareBadObjectError;
  if (findProperty(objectID, address->mSelector) == nullptr) return kAudioHardwareUnknownPropertyError;
  return kAudioHardwareNoError;
}

}  // namespace

// Clamps to 0...1, then squares, so decibels grow with the square of the scalar. 0 gives
// kVolumeMinDecibels, 1 gives kVolumeMaxDecibels, and 0.5 gives the minimum plus a quarter of the
// range.
Float32 volumeScalarToDecibels(Float32 scalar) {
  scalar = std::min(1.0f, std::max(0.0f, scalar));
  return scalar * scalar * (kVolumeMaxDecibels - kVolumeMinDecibels) + kVolumeMinDecibels;
}

// Clamps into the decibel range and takes the square root of the value's position within it,
// inverting volumeScalarToDecibels for in-range values. The minimum plus a quarter of the range
// gives sqrt(0.25) = 0.5.
Float32 volumeDecibelsToScalar(Float32 decibels) {
  decibels = std::min(kVolumeMaxDecibels, std::max(kVolumeMinDecibels, decibels));
  return std::sqrt((decibels - kVolumeMinDecibels) / (kVolumeMaxDecibels - kVolumeMinDecibels));
}

Boolean QuorvaleLoopbackAudio_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                                          const AudioObjectPropertyAddress* inAddress) {
  // Answers false, not an error, for a wrong driver, a null address or an unknown object.
  if (inDriver != gDriverRef || inAddress == nullptr || !isKnownObject(inObjectID)) return false;
  const PropertyInfo* info = findProperty(inObjectID, inAddress->mSelector);
  if (info == nullptr) return false;
  // For a listed selector the row's rule decides. For example, the device's latency exists in
  // input scope but not in global scope, and ElementName exists for element 2 but not for element
  // 3.
  switch (info->rule) {
    case Rule::any: return true;
    case Rule::inOutScopeOnly:
      return inAddress->mScope == kAudioObjectPropertyScopeInput || inAddress->mScope == kAudioObjectPropertyScopeOutput;
    case Rule::elementsUpToTwo: return inAddress->mElement <= 2;
  }
  // Reached only if rule holds a value outside the enum.
  return false;
}

OSStatus QuorvaleLoopbackAudio_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                                  pid_t, const AudioObjectPropertyAddress* inAddress,
                                                  Boolean* outIsSettable) {
  // Once checkQuery succeeds, the table lookup on the next line cannot return null, so the
  // dereference depends on this check coming first.
  if (OSStatus status = checkQuery(inDriver, inObjectID, inAddress, outIsSettable)) return status;
  *outIsSettable = findProperty(inObjectID, inAddress->mSelector)->settable;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                                   pid_t, const AudioObjectPropertyAddress* inAddress,
                                                   UInt32 inQualifierDataSize, const void* inQualifierData,
                                                   UInt32* outDataSize) {
  // Runs the same readProperty as GetPropertyData with forCaller false, so the size comes from the
  // code that builds the data. No reference is taken, so nothing needs releasing afterwards.
  if (OSStatus status = checkQuery(inDriver, inObjectID, inAddress, outDataSize)) return status;
  PropertyValue value;
  // The qualifier is passed on, but translateUID does not examine it for a size query. The size is
  // 4 even for a qualifier GetPropertyData would reject.
  const Query query = {inQualifierDataSize, inQualifierData, 0, nullptr, false};
  if (OSStatus status = readProperty(inObjectID, *inAddress, query, value)) return status;
  *outDataSize = value.size;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                               pid_t, const AudioObjectPropertyAddress* inAddress,
                                               UInt32 inQualifierDataSize, const void* inQualifierData,
                                               UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  if (OSStatus status = checkQuery(inDriver, inObjectID, inAddress, outDataSize)) return status;
  // Checked separately because checkQuery only sees outDataSize.
  if (outData == nullptr) return kAudioHardwareIllegalOperationError;
  PropertyValue value;
  // The caller's output buffer also carries the input of the two conversion properties.
  const Query query = {inQualifierDataSize, inQualifierData, inDataSize, outData, true};
  if (OSStatus status = readProperty(inObjectID, *inAddress, query, value)) return status;

  UInt32 written = value.size;
  // Single values are all or nothing. A buffer too small for the whole value is an error, and any
  // reference taken for the caller is released first.
  if (value.entrySize == 0) {
    if (inDataSize < value.size) {
      // Nothing reaches the caller, so the reference taken for it goes back.
      if (value.retainForCaller != nullptr) CFRelease(value.retainForCaller);
      if (value.createdForCaller != nullptr) CFRelease(value.createdForCaller);
      return kAudioHardwareBadPropertySizeError;
    }
  } else {
    // Lists are cut to whole entries. AvailableNominalSampleRates is 32 bytes with 16-byte
    // entries, so a 20-byte buffer receives 20 / 16 * 16 = 16 bytes, one range. Lists carry no
    // references, so truncating them releases nothing.
    written = std::min(value.size, inDataSize / value.entrySize * value.entrySize);
  }
  // On success, any retained or created reference now sits in the caller's buffer and is owned by
  // the caller.
  std::memcpy(outData, value.bytes, written);
  *outDataSize = written;
  return kAudioHardwareNoError;
}
