// The audio-server plug-in interface as the loopback driver uses it, for building and testing the
// driver off macOS: basic audio types, the property-address model, the status and selector codes,
// and the driver and host tables with the audio server's calling conventions.
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

extern "C" {

// OSStatus is signed, which is why each status code below casts its four-character value from
// UInt32.
typedef SInt32 OSStatus;
// Object IDs are plain integers, and 0 is kAudioObjectUnknown.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

// The macro counterpart of fourCharCode, for C-compatible enum initializers. For example, ('a',
// 'o', 'b', 'j') gives 0x616F626A.
#define QUORVALE_FOUR_CC(a, b, c, d) \
  ((UInt32)(((UInt32)(a) << 24) | ((UInt32)(b) << 16) | ((UInt32)(c) << 8) | (UInt32)(d)))

// A property is named by all three fields; kAudioObjectPropertyElementWildcard in mElement matches
// every element.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Both bounds are inclusive, and a single fixed rate is written as a range whose minimum equals
// its maximum.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// For packed interleaved PCM, mBytesPerPacket = mBytesPerFrame × mFramesPerPacket. Two Float32
// channels give 8 × 1 = 8 bytes, with mBitsPerChannel 32.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

// Pairs a format with the sample rates it accepts, as listed by the available-format selectors.
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};

// mCoordinates are read only when mChannelFlags asks for them; a label such as
// kAudioChannelLabel_Left alone is enough to place a channel.
struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
};

// Variable length: mNumberChannelDescriptions entries follow the header.
struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};

// Carried inside every AudioTimeStamp.
struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};

// mFlags tells which of the time fields are valid; the others are left unset.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

// Object, class and scope constants.
enum : UInt32 {
  kAudioObjectUnknown = 0,
  kAudioObjectPlugInObject = 1,
  kAudioObjectClassID = QUORVALE_FOUR_CC('a', 'o', 'b', 'j'),
  kAudioPlugInClassID = QUORVALE_FOUR_CC('a', 'p', 'l', 'g'),
  kAudioBoxClassID = QUORVALE_FOUR_CC('a', 'b', 'o', 'x'),
  kAudioDeviceClassID = QUORVALE_FOUR_CC('a', 'd', 'e', 'v'),
  kAudioStreamClassID = QUORVALE_FOUR_CC('a', 's', 't', 'r'),
  kAudioLevelControlClassID = QUORVALE_FOUR_CC('l', 'e', 'v', 'l'),
  kAudioVolumeControlClassID = QUORVALE_FOUR_CC('v', 'l', 'm', 'e'),
  kAudioBooleanControlClassID = QUORVALE_FOUR_CC('t', 'o', 'g', 'l'),
  kAudioMuteControlClassID = QUORVALE_FOUR_CC('m', 'u', 't', 'e'),

  // Element 0 is the main element. The wildcard has all 32 bits set, so it can never collide with
  // a real element number.
  kAudioObjectPropertyScopeGlobal = QUORVALE_FOUR_CC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = QUORVALE_FOUR_CC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = QUORVALE_FOUR_CC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = QUORVALE_FOUR_CC('p', 't', 'r', 'u'),
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
};

// Status codes.
enum : OSStatus {
  // Every code except kAudioHardwareNoError is a four-character value cast to OSStatus; 0 alone
  // means success.
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = (OSStatus) QUORVALE_FOUR_CC('s', 't', 'o', 'p'),
  kAudioHardwareUnspecifiedError = (OSStatus) QUORVALE_FOUR_CC('w', 'h', 'a', 't'),
  kAudioHardwareUnknownPropertyError = (OSStatus) QUORVALE_FOUR_CC('w', 'h', 'o', '?'),
  kAudioHardwareBadPropertySizeError = (OSStatus) QUORVALE_FOUR_CC('!', 's', 'i', 'z'),
  kAudioHardwareIllegalOperationError = (OSStatus) QUORVALE_FOUR_CC('n', 'o', 'p', 'e'),
  kAudioHardwareBadObjectError = (OSStatus) QUORVALE_FOUR_CC('!', 'o', 'b', 'j'),
  kAudioHardwareBadDeviceError = (OSStatus) QUORVALE_FOUR_CC('!', 'd', 'e', 'v'),
  kAudioHardwareBadStreamError = (OSStatus) QUORVALE_FOUR_CC('!', 's', 't', 'r'),
  kAudioHardwareUnsupportedOperationError = (OSStatus) QUORVALE_FOUR_CC('u', 'n', 'o', 'p'),
  kAudioDeviceUnsupportedFormatError = (OSStatus) QUORVALE_FOUR_CC('!', 'd', 'a', 't'),
  kAudioDevicePermissionsError = (OSStatus) QUORVALE_FOUR_CC('!', 'h', 'o', 'g'),
};

// Property selectors.
enum : UInt32 {
  // Several selectors share a code: box and device transport type are both 'tran', and device and
  // stream latency are both 'ltnc'. The object's class, not the selector, decides which one is
  // meant, which this unnamed enum allows.
  kAudioObjectPropertyBaseClass = QUORVALE_FOUR_CC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = QUORVALE_FOUR_CC('c', 'l', 'a', 's'),
  kAudioObjectPropertyOwner = QUORVALE_FOUR_CC('s', 't', 'd', 'v'),
  kAudioObjectPropertyName = QUORVALE_FOUR_CC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyModelName = QUORVALE_FOUR_CC('l', 'm', 'o', 'd'),
  kAudioObjectPropertyManufacturer = QUORVALE_FOUR_CC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyElementName = QUORVALE_FOUR_CC('l', 'c', 'h', 'n'),
  kAudioObjectPropertyOwnedObjects = QUORVALE_FOUR_CC('o', 'w', 'n', 'd'),
  kAudioObjectPropertyIdentify = QUORVALE_FOUR_CC('i', 'd', 'e', 'n'),
  kAudioObjectPropertySerialNumber = QUORVALE_FOUR_CC('s', 'n', 'u', 'm'),
  kAudioObjectPropertyFirmwareVersion = QUORVALE_FOUR_CC('f', 'w', 'v', 'n'),
  kAudioObjectPropertyCustomPropertyInfoList = QUORVALE_FOUR_CC('c', 'u', 's', 't'),
  kAudioObjectPropertyControlList = QUORVALE_FOUR_CC('c', 't', 'r', 'l'),

  // The two translate selectors take a CFString UID as qualifier data and answer with an
  // AudioObjectID, which is kAudioObjectUnknown when the UID does not match.
  kAudioPlugInPropertyBoxList = QUORVALE_FOUR_CC('b', 'o', 'x', '#'),
  kAudioPlugInPropertyTranslateUIDToBox = QUORVALE_FOUR_CC('u', 'i', 'd', 'b'),
  kAudioPlugInPropertyDeviceList = QUORVALE_FOUR_CC('d', 'e', 'v', '#'),
  kAudioPlugInPropertyTranslateUIDToDevice = QUORVALE_FOUR_CC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyResourceBundle = QUORVALE_FOUR_CC('r', 's', 'r', 'c'),

  // Acquired is the selector that gBoxAcquired answers; AcquisitionFailed is a notification-only
  // companion.
  kAudioBoxPropertyBoxUID = QUORVALE_FOUR_CC('b', 'u', 'i', 'd'),
  kAudioBoxPropertyTransportType = QUORVALE_FOUR_CC('t', 'r', 'a', 'n'),
  kAudioBoxPropertyHasAudio = QUORVALE_FOUR_CC('b', 'h', 'a', 'u'),
  kAudioBoxPropertyHasVideo = QUORVALE_FOUR_CC('b', 'h', 'v', 'i'),
  kAudioBoxPropertyHasMIDI = QUORVALE_FOUR_CC('b', 'h', 'm', 'i'),
  kAudioBoxPropertyIsProtected = QUORVALE_FOUR_CC('b', 'p', 'r', 'o'),
  kAudioBoxPropertyAcquired = QUORVALE_FOUR_CC('b', 'x', 'o', 'n'),
  kAudioBoxPropertyAcquisitionFailed = QUORVALE_FOUR_CC('b', 'x', 'o', 'f'),
  kAudioBoxPropertyDeviceList = QUORVALE_FOUR_CC('b', 'd', 'v', '#'),

  // Device-scope selectors. Several of them, such as latency and safety offset, are asked per
  // scope, input or output.
  kAudioDevicePropertyDeviceUID = QUORVALE_FOUR_CC('u', 'i', 'd', ' '),
  kAudioDevicePropertyModelUID = QUORVALE_FOUR_CC('m', 'u', 'i', 'd'),
  kAudioDevicePropertyTransportType = QUORVALE_FOUR_CC('t', 'r', 'a', 'n'),
  kAudioDevicePropertyRelatedDevices = QUORVALE_FOUR_CC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = QUORVALE_FOUR_CC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyDeviceIsAlive = QUORVALE_FOUR_CC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyDeviceIsRunning = QUORVALE_FOUR_CC('g', 'o', 'i', 'n'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = QUORVALE_FOUR_CC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = QUORVALE_FOUR_CC('s', 'f', 'l', 't'),
  kAudioDevicePropertyLatency = QUORVALE_FOUR_CC('l', 't', 'n', 'c'),
  kAudioDevicePropertySafetyOffset = QUORVALE_FOUR_CC('s', 'a', 'f', 't'),
  kAudioDevicePropertyStreams = QUORVALE_FOUR_CC('s', 't', 'm', '#'),
  // The nominal rate is a Float64; the available rates come back as an array of AudioValueRange,
  // one entry per rate.
  kAudioDevicePropertyNominalSampleRate = QUORVALE_FOUR_CC('n', 's', 'r', 't'),
  kAudioDevicePropertyAvailableNominalSampleRates = QUORVALE_FOUR_CC('n', 's', 'r', '#'),
  kAudioDevicePropertyIsHidden = QUORVALE_FOUR_CC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyPreferredChannelsForStereo = QUORVALE_FOUR_CC('d', 'c', 'h', '2'),
  kAudioDevicePropertyPreferredChannelLayout = QUORVALE_FOUR_CC('s', 'r', 'n', 'd'),
  // Answered with a UInt32 frame count, which is what kZeroTimeStampPeriodInFrames provides.
  kAudioDevicePropertyZeroTimeStampPeriod = QUORVALE_FOUR_CC('r', 'i', 'n', 'g'),
  kAudioDevicePropertyIcon = QUORVALE_FOUR_CC('i', 'c', 'o', 'n'),

  // Stream selectors. The virtual format is what clients see, and the physical format is what the
  // stream carries.
  kAudioStreamPropertyIsActive = QUORVALE_FOUR_CC('s', 'a', 'c', 't'),
  kAudioStreamPropertyDirection = QUORVALE_FOUR_CC('s', 'd', 'i', 'r'),
  kAudioStreamPropertyTerminalType = QUORVALE_FOUR_CC('t', 'e', 'r', 'm'),
  kAudioStreamPropertyStartingChannel = QUORVALE_FOUR_CC('s', 'c', 'h', 'n'),
  kAudioStreamPropertyLatency = QUORVALE_FOUR_CC('l', 't', 'n', 'c'),
  kAudioStreamPropertyVirtualFormat = QUORVALE_FOUR_CC('s', 'f', 'm', 't'),
  kAudioStreamPropertyAvailableVirtualFormats = QUORVALE_FOUR_CC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyPhysicalFormat = QUORVALE_FOUR_CC('p', 'f', 't', ' '),
  kAudioStreamPropertyAvailablePhysicalFormats = QUORVALE_FOUR_CC('p', 'f', 't', 'a'),

  // The two Convert selectors pass one Float32 in and out through the same data pointer,
  // translating along the control's curve without changing its value.
  kAudioControlPropertyScope = QUORVALE_FOUR_CC('c', 's', 'c', 'p'),
  kAudioControlPropertyElement = QUORVALE_FOUR_CC('c', 'e', 'l', 'm'),
  kAudioLevelControlPropertyScalarValue = QUORVALE_FOUR_CC('l', 'c', 's', 'v'),
  kAudioLevelControlPropertyDecibelValue = QUORVALE_FOUR_CC('l', 'c', 'd', 'v'),
  kAudioLevelControlPropertyDecibelRange = QUORVALE_FOUR_CC('l', 'c', 'd', 'r'),
  kAudioLevelControlPropertyConvertScalarToDecibels = QUORVALE_FOUR_CC('l', 'c', 's', 'd'),
  kAudioLevelControlPropertyConvertDecibelsToScalar = QUORVALE_FOUR_CC('l', 'c', 'd', 's'),
  // A UInt32 that is 0 or 1, as the mute controls report it.
  kAudioBooleanControlPropertyValue = QUORVALE_FOUR_CC('b', 'c', 'v', 'l'),
};

// Values of properties.
enum : UInt32 {
  // Transport type and terminal types are values returned by selectors above, not selectors
  // themselves.
  kAudioDeviceTransportTypeVirtual = QUORVALE_FOUR_CC('v', 'i', 'r', 't'),
  kAudioStreamTerminalTypeMicrophone = QUORVALE_FOUR_CC('m', 'i', 'c', 'r'),
  kAudioStreamTerminalTypeSpeaker = QUORVALE_FOUR_CC('s', 'p', 'k', 'r'),
  kAudioFormatLinearPCM = QUORVALE_FOUR_CC('l', 'p', 'c', 'm'),
  // Flags combine by OR: float and packed together give 0x1 | 0x8 = 0x9. Bit 4 has no name in this
  // header.
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  // Tag 0 means the layout is described only by its trailing AudioChannelDescription entries.
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
  // None is for a custom property without qualifier data. The property-list type is the one
  // CanBeDefaultCustomProperty declares.
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = QUORVALE_FOUR_CC('c', 'f', 's', 't'),
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = QUORVALE_FOUR_CC('p', 'l', 's', 't'),
  // IO operation IDs, each one offered to WillDoIOOperation and then run through Begin, Do and End
  // when accepted.
  kAudioServerPlugInIOOperationThread = QUORVALE_FOUR_CC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = QUORVALE_FOUR_CC('c', 'y', 'c', 'l'),
  kAudioServerPlugInIOOperationReadInput = QUORVALE_FOUR_CC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = QUORVALE_FOUR_CC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = QUORVALE_FOUR_CC('p', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessOutput = QUORVALE_FOUR_CC('p', 'o', 'u', 't'),
  kAudioServerPlugInIOOperationMixOutput = QUORVALE_FOUR_CC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = QUORVALE_FOUR_CC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = QUORVALE_FOUR_CC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = QUORVALE_FOUR_CC('r', 'i', 't', 'e'),
};

// The entries returned by kAudioObjectPropertyCustomPropertyInfoList, one for each custom
// selector.
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
};

// mClientID is the same ID later passed to StartIO, StopIO and the IO operations.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
};

// The input and output times locate the cycle on the device's time line; the two ticks-per-frame
// fields let the driver compare its clock with the main device's clock.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
};

// A forward declaration, so the host table's function pointers can take the const pointer type
// defined next.
struct AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// PropertiesChanged is how the driver tells the server that values changed. Storage calls are
// keyed by CFString, and RequestDeviceConfigurationChange starts the perform-or-abort sequence.
struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses);
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

struct AudioServerPlugInDriverInterface;
// A pointer to a pointer to the table, as in COM: the driver object's first field is the table
// pointer.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// _reserved and the three IUnknown slots must come first and in this order. Every later slot is
// matched by position, so reordering a member breaks the audio server's calls.
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
  ULONG (*AddRef)(void* inDriver);
  ULONG (*Release)(void* inDriver);
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void* inChangeInfo);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                         const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                              UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                              const void* inData);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

// The plug-in type the factory is asked for, and the interface it hands out.
#define kAudioServerPlugInTypeUUID                                                                     \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// CFUUIDGetConstantUUIDWithBytes returns the same constant object on every call, so the result is
// compared, never released.
#define kAudioServerPlugInDriverInterfaceUUID                                                          \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

}  // extern "C"
