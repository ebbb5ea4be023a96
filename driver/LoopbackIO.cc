// The real-time half of the loopback device: its clock (zero time stamps from the host clock) and
// the copy of every output mix into a mirrored ring at the output sample time, from which input
// requests are answered at the input sample time plus a read offset. The IO path takes no lock:
// the writer publishes the end of its last write, the reader moves its offset by compare-and-swap.
#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <cstdint>
#include <cstring>

#include "QuorvaleLoopbackAudio.h"

namespace {

constexpr uint32_t kRingBufferBytes = 131072;

bool isOwnDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceID) {
  return driver == gDriverRef && deviceID == DeviceObjectID;
}

// A sample time's frame position in a ring of `capacity` frames, for negative times as well.
int64_t ringPosition(int64_t sampleTime, int64_t capacity) {
  const int64_t position = sampleTime % capacity;
  return position < 0 ? position + capacity : position;
}

// Copies the output mix into the ring; one copy even across the ring's end, thanks to the mirror.
// Allocates nothing and takes no lock.
void writeMix(int64_t outputTime, UInt32 frames, const void* mix, unsigned char* ring, int64_t capacity) {
  const int64_t position = ringPosition(outputTime, capacity);
  std::memcpy(ring + position * kBytesPerFrame, mix, size_t{frames} * kBytesPerFrame);
  gLastWriteEndInFrames.store(outputTime + frames, std::memory_order_release);
}

// Answers an input request from the ring so that the window never ends after the newest frame
// written. Allocates nothing and takes no lock.
void readInput(int64_t inputTime, UInt32 frames, void* input, const unsigned char* ring, int64_t capacity) {
  const size_t bytes = size_t{frames} * kBytesPerFrame;
  const int64_t writeEnd = gLastWriteEndInFrames.load(std::memory_order_acquire);
  if (writeEnd == 0) {
    std::memset(input, 0, bytes);
    return;
  }

  int64_t offset = gReadOffsetInFrames.load();
  if (offset <= 0) {
    const int64_t aligned = writeEnd - (inputTime + frames);
    if (gReadOffsetInFrames.compare_exchange_strong(offset, aligned)) offset = aligned;
    if (offset < 0) {
      std::memset(input, 0, bytes);
      return;
    }
  }

  int64_t start = inputTime + offset;
  while (start + frames > writeEnd) {
    const int64_t pulledBack = writeEnd - frames - inputTime;
    if (gReadOffsetInFrames.compare_exchange_strong(offset, pulledBack)) offset = pulledBack;
    start = inputTime + offset;
  }
  std::memcpy(input, ring + ringPosition(start, capacity) * kBytesPerFrame, bytes);
}

}  // namespace

extern "C" {
QUORVALE_EXPORT TPCircularBuffer gRingBuffer;
QUORVALE_EXPORT std::atomic<int64_t> gLastWriteEndInFrames{0};
QUORVALE_EXPORT std::atomic<int64_t> gReadOffsetInFrames{0};
}

OSStatus QuorvaleLoopbackAudio_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  MutexLock lock(gStateMutex);
  if (gIORunningCount == UINT64_MAX) return kAudioHardwareIllegalOperationError;
  if (gIORunningCount > 0) {
    ++gIORunningCount;
    return kAudioHardwareNoError;
  }
  if (!TPCircularBufferInit(&gRingBuffer, kRingBufferBytes)) return kAudioHardwareUnspecifiedError;
  std::memset(gRingBuffer.buffer, 0, gRingBuffer.length);
  gLastWriteEndInFrames.store(0);
  gReadOffsetInFrames.store(0);
  gIORunningCount = 1;
  gTimeStampCount = 0;
  gAnchorHostTime = mach_absolute_time();
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  MutexLock lock(gStateMutex);
  if (gIORunningCount == 0) return kAudioHardwareIllegalOperationError;
  if (--gIORunningCount == 0) TPCircularBufferCleanup(&gRingBuffer);
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                UInt32, Float64* outSampleTime, UInt64* outHostTime,
                                                UInt64* outSeed) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
    return kAudioHardwareIllegalOperationError;
  MutexLock lock(gIOMutex);
  const UInt64 now = mach_absolute_time();
  const Float64 ticksPerPeriod = gHostTicksPerFrame.load(std::memory_order_relaxed) * kZeroTimeStampPeriodInFrames;
  const UInt64 count = gTimeStampCount;
  const UInt64 nextPeriod = gAnchorHostTime + static_cast<UInt64>(static_cast<Float64>(count + 1) * ticksPerPeriod);
  // The time line advances by at most one period per call.
  Float64 offset = static_cast<Float64>(count) * ticksPerPeriod;
  if (nextPeriod <= now) {
    gTimeStampCount = count + 1;
    offset = static_cast<Float64>(count + 1) * ticksPerPeriod;
  }
  *outSampleTime = static_cast<Float64>(gTimeStampCount * kZeroTimeStampPeriodInFrames);
  *outHostTime = static_cast<UInt64>(static_cast<Float64>(gAnchorHostTime) + offset);
  *outSeed = 1;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_WillDoIOOperation(AudioServerPlugInDriverRef inDriver,
                                                 AudioObjectID inDeviceObjectID, UInt32, UInt32 inOperationID,
                                                 Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (outWillDo != nullptr)
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                 inOperationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             AudioObjectID inStreamObjectID, UInt32, UInt32 inOperationID,
                                             UInt32 inIOBufferFrameSize,
                                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                                             void*) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (inStreamObjectID != InputStreamObjectID && inStreamObjectID != OutputStreamObjectID)
    return kAudioHardwareBadObjectError;
  const bool write = inOperationID == kAudioServerPlugInIOOperationWriteMix;
  const bool read = inOperationID == kAudioServerPlugInIOOperationReadInput;
  if (!write && !read) return kAudioHardwareNoError;
  if (inIOCycleInfo == nullptr || ioMainBuffer == nullptr) return kAudioHardwareIllegalOperationError;

  // One mirrored copy covers at most the ring's capacity; a larger buffer, or a call while the
  // ring is absent (no IO started), cannot be served: input becomes silence, output is dropped.
  auto* ring = static_cast<unsigned char*>(gRingBuffer.buffer);
  const int64_t capacity = gRingBuffer.length / kBytesPerFrame;
  if (ring == nullptr || capacity == 0 || inIOBufferFrameSize > capacity) {
    if (read) std::memset(ioMainBuffer, 0, size_t{inIOBufferFrameSize} * kBytesPerFrame);
    return kAudioHardwareIllegalOperationError;
  }

  if (write) {
    writeMix(static_cast<int64_t>(inIOCycleInfo->mOutputTime.mSampleTime), inIOBufferFrameSize, ioMainBuffer, ring,
             capacity);
  } else {
    readInput(static_cast<int64_t>(inIOCycleInfo->mInputTime.mSampleTime), inIOBufferFrameSize, ioMainBuffer, ring,
              capacity);
  }
  return kAudioHardwareNoError;
}

OSStatus QuorvaleLoopbackAudio_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                              UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) {
  if (!isOwnDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}
