// Shared inside the QuorvaleLoopbackAudio plug-in: the nine fixed objects, the process-wide
// state with its two locks, and the driver operations that make up the audio server's table.
// There is one plug-in, one box and one device; nothing is allocated per client.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "TPCircularBuffer.h"

// Gives the marked symbols default visibility, so they stay exported by name even when the rest of
// the plug-in is built with hidden visibility.
#define QUORVALE_EXPORT __attribute__((visibility("default")))

// Object IDs are compile-time constants. The plug-in takes 1, the same value as
// kAudioObjectPlugInObject in the platform header, and the box, device, streams and controls
// follow in ownership order.
enum : AudioObjectID {
  PlugInObjectID = 1,
  BoxObjectID = 2,
  DeviceObjectID = 3,
  InputStreamObjectID = 4,
  InputVolumeControlID = 5,
  InputMuteControlID = 6,
  OutputStreamObjectID = 7,
  OutputVolumeControlID = 8,
  OutputMuteControlID = 9,
};

// A four-character code from its text, without multi-character literals.
constexpr UInt32 fourCharCode(const char (&code)[5]) {
  // Each character passes through UInt8 before widening, so a char above 0x7F on a signed-char
  // platform cannot sign-extend into the higher bytes. For example, "ddef" is 0x64, 0x64, 0x65,
  // 0x66, which gives 0x64646566.
  return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) | (UInt32(UInt8(code[2])) << 8) |
         UInt32(UInt8(code[3]));
}

// The device's own property: may it become a default device (a property-list boolean).
enum : AudioObjectPropertySelector { CanBeDefaultCustomProperty = fourCharCode("ddef") };

// Frames between successive zero time stamps. At 48000 Hz one period is 16384 / 48000 ≈ 0.341 s,
// and at 44100 Hz it is about 0.372 s.
constexpr UInt32 kZeroTimeStampPeriodInFrames = 16384;
constexpr UInt32 kChannelCount = 2;
// One Float32 per channel, so a frame is 2 × 4 = 8 bytes, and a 512-frame IO buffer is 4096 bytes.
constexpr UInt32 kBytesPerFrame = kChannelCount * sizeof(Float32);
// isSupportedSampleRate reads exactly indices 0 and 1, so adding a rate here also needs a change
// there.
constexpr Float64 kSupportedSampleRates[] = {44100.0, 48000.0};
// The 102 dB span from −96 to +6 is the factor in the level curve declared below.
constexpr Float32 kVolumeMinDecibels = -96.0f;
constexpr Float32 kVolumeMaxDecibels = 6.0f;

extern AudioServerPlugInDriverRef gDriverRef;
// Points at the audio server's host table, which holds PropertiesChanged, the storage calls and
// RequestDeviceConfigurationChange.
extern AudioServerPlugInHostRef gHost;

// There are two locks, one for each group of globals below: gStateMutex guards object state and
// gIOMutex guards the clock counters.
extern pthread_mutex_t gStateMutex;
extern pthread_mutex_t gIOMutex;

// Under gStateMutex (gBoxAcquired is also read alone, atomically, by the plug-in's lists).
extern UInt32 gRefCount;
// Atomic so that the plug-in's box and device lists can test acquisition without taking
// gStateMutex; every other access still holds the lock.
extern std::atomic<bool> gBoxAcquired;
extern CFStringRef gBoxName;
// The nominal rate that hostTicksPerFrameAt turns into gHostTicksPerFrame.
extern Float64 gSampleRate;
// The clock values below may only be rewritten while this count is zero.
extern UInt64 gIORunningCount;
// On the level curve, scalar 0 maps to −96 dB and scalar 1 maps to +6 dB.
extern Float32 gInputVolumeScalar;
extern Float32 gOutputVolumeScalar;
extern bool gInputMute;
extern bool gOutputMute;
extern bool gInputStreamActive;
extern bool gOutputStreamActive;
// Written under gStateMutex while no IO runs, read by the clock without it.
extern std::atomic<Float64> gHostTicksPerFrame;
extern UInt64 gAnchorHostTime;

// Under gIOMutex.
extern UInt64 gTimeStampCount;
extern UInt32 gCanBeDefault;

// Locks a pthread mutex for one scope.
class MutexLock {
 public:
  // Locks in the constructor and unlocks in the destructor, so every return or exception out of
  // the scope releases the mutex. The results of pthread_mutex_lock and pthread_mutex_unlock are
  // not checked.
  explicit MutexLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexLock() { pthread_mutex_unlock(&mutex_); }
  // Copying is deleted because a copy would unlock the same mutex a second time when it was
  // destroyed.
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // Only a reference is held, so the mutex must outlive every lock made on it.
  pthread_mutex_t& mutex_;
};

inline bool isSupportedSampleRate(Float64 rate) {
  // Uses exact floating-point equality: 48000.0 is accepted, while 47999.9 or any rate outside the
  // table is refused.
  return rate == kSupportedSampleRates[0] || rate == kSupportedSampleRates[1];
}

// The level controls' curve: decibels = scalar² × 102 − 96.
Float32 volumeScalarToDecibels(Float32 scalar);
// Inverting the curve gives scalar = √((dB + 96) / 102), so −70.5 dB gives √(25.5 / 102) = 0.5.
Float32 volumeDecibelsToScalar(Float32 decibels);

// Host clock ticks per frame at `sampleRate`, from the current timebase.
Float64 hostTicksPerFrameAt(Float64 sampleRate);

// Notification blocks, run on the default-priority global dispatch queue.
void IdentifyNotificationBlock(void* context);
void DeviceListNotificationBlock(void* context);
// These two blocks carry change requests that go through the host table's
// RequestDeviceConfigurationChange. The host then answers through PerformDeviceConfigurationChange
// or AbortDeviceConfigurationChange.
void SampleRateChangeRequestBlock(void* context);
void StreamFormatChangeRequestBlock(void* context);

// The driver operations, in table order.
HRESULT QuorvaleLoopbackAudio_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface);
ULONG QuorvaleLoopbackAudio_AddRef(void* inDriver);
ULONG QuorvaleLoopbackAudio_Release(void* inDriver);
OSStatus QuorvaleLoopbackAudio_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
// With a single fixed device, CreateDevice and DestroyDevice only have DeviceObjectID to work
// with.
OSStatus QuorvaleLoopbackAudio_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                                            const AudioServerPlugInClientInfo* inClientInfo,
                                            AudioObjectID* outDeviceObjectID);
OSStatus QuorvaleLoopbackAudio_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
OSStatus QuorvaleLoopbackAudio_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               const AudioServerPlugInClientInfo* inClientInfo);
OSStatus QuorvaleLoopbackAudio_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver,
                                                  AudioObjectID inDeviceObjectID,
                                                  const AudioServerPlugInClientInfo* inClientInfo);
// The host calls this after a requested change, with the same action and info pointer that the
// request carried.
OSStatus QuorvaleLoopbackAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                                AudioObjectID inDeviceObjectID,
                                                                UInt64 inChangeAction, void* inChangeInfo);
OSStatus QuorvaleLoopbackAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                              AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                                              void* inChangeInfo);
// The answer is the return value itself, not a status code.
Boolean QuorvaleLoopbackAudio_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                          pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
OSStatus QuorvaleLoopbackAudio_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                                  pid_t inClientProcessID,
                                                  const AudioObjectPropertyAddress* inAddress,
                                                  Boolean* outIsSettable);
// Callers size a buffer with this first and then pass that size to GetPropertyData as inDataSize.
OSStatus QuorvaleLoopbackAudio_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                                   pid_t inClientProcessID,
                                                   const AudioObjectPropertyAddress* inAddress,
                                                   UInt32 inQualifierDataSize, const void* inQualifierData,
                                                   UInt32* outDataSize);
OSStatus QuorvaleLoopbackAudio_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                               UInt32 inQualifierDataSize, const void* inQualifierData,
                                               UInt32 inDataSize, UInt32* outDataSize, void* outData);
OSStatus QuorvaleLoopbackAudio_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                               UInt32 inQualifierDataSize, const void* inQualifierData,
                                               UInt32 inDataSize, const void* inData);
OSStatus QuorvaleLoopbackAudio_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                       UInt32 inClientID);
OSStatus QuorvaleLoopbackAudio_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                      UInt32 inClientID);
// The sample time and host time form one anchor point on the device's time line; outSeed must
// change whenever that line jumps.
OSStatus QuorvaleLoopbackAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                                                UInt64* outSeed);
// Asked once for each operation ID, so the server skips any operation the driver declines.
OSStatus QuorvaleLoopbackAudio_WillDoIOOperation(AudioServerPlugInDriverRef inDriver,
                                                 AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                                 UInt32 inOperationID, Boolean* outWillDo,
                                                 Boolean* outWillDoInPlace);
// Brackets each operation of a cycle; DoIOOperation runs between the two calls once for each
// stream, named by inStreamObjectID.
OSStatus QuorvaleLoopbackAudio_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                                const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
OSStatus QuorvaleLoopbackAudio_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             AudioObjectID inStreamObjectID, UInt32 inClientID,
                                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                                             void* ioSecondaryBuffer);
OSStatus QuorvaleLoopbackAudio_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                              UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo);

// The loopback ring and its two positions, exported for inspection.
extern "C" {
// Declared with C linkage and exported so these names can be found unmangled.
extern QUORVALE_EXPORT TPCircularBuffer gRingBuffer;
// Positions count frames, not bytes, in 64 bits: at 48000 Hz, 2⁶³ frames would take millions of
// years to overflow.
extern QUORVALE_EXPORT std::atomic<int64_t> gLastWriteEndInFrames;
extern QUORVALE_EXPORT std::atomic<int64_t> gReadOffsetInFrames;
// The factory the plug-in bundle names, looked up under this unmangled C symbol.
QUORVALE_EXPORT void* NullAudio_Create(CFAllocatorRef inAllocator, CFUUIDRef inRequestedTypeUUID);
}
