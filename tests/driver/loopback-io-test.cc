// The loopback device's IO operations with direct calls: starts and stops with the ring's life,
// writes at output sample times read back at input sample times through the read offset (first
// read, steady state, writes stopping, zero and negative positions, the ring's end), the
// operations' checks, and zero time stamps on a driven host clock.
#include <gtest/gtest.h>

#include <cmath>

#include "DriverHarness.h"
#include "TPCircularBuffer.h"

namespace {

using namespace DriverTesting;
using Frames = std::vector<Float32>;  // interleaved left, right

// Frames per IO cycle in the read and write helpers.
constexpr UInt32 N = 512;
// 16384 frames × 8 bytes is 131072 bytes, or 32 pages of 4096.
constexpr int64_t C = 16384;  // ring capacity in frames with 4096-byte pages

// The frames a writer at sample time `first` plays: left is the time, right its negative less a half.
Frames frames(int64_t first, UInt32 count) {
  // frames(10, 2) is {10, -10.5, 11, -11.5}. Each frame carries its own sample time, so a wrong
  // position or a swapped channel shows in the comparison.
  Frames f;
  for (int64_t t = first; t < first + count; ++t) {
    f.push_back(static_cast<Float32>(t));
    f.push_back(-static_cast<Float32>(t) - 0.5f);
  }
  return f;
}

// Two zero floats per frame.
Frames silence(UInt32 count) { return Frames(2 * count, 0.0f); }

class LoopbackTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // These reads and checks go straight to the module's exported globals: the write end W in
    // frames, the read offset and the ring. The lookups follow DriverTest::SetUp so the module is
    // loaded and initialised.
    writeEnd = static_cast<std::atomic<int64_t>*>(driver.symbol("gLastWriteEndInFrames"));
    readOffset = static_cast<std::atomic<int64_t>*>(driver.symbol("gReadOffsetInFrames"));
    ring = static_cast<TPCircularBuffer*>(driver.symbol("gRingBuffer"));
    ASSERT_TRUE(writeEnd && readOffset && ring) << "the ring's data is not exported";
  }

  AudioServerPlugInIOCycleInfo cycle(int64_t inputTime, int64_t outputTime, UInt32 count) {
    // Only the buffer size and the two sample times are set. The time not in use stays 0.
    AudioServerPlugInIOCycleInfo info = {};
    info.mNominalIOBufferFrameSize = count;
    info.mInputTime.mSampleTime = static_cast<Float64>(inputTime);
    info.mOutputTime.mSampleTime = static_cast<Float64>(outputTime);
    return info;
  }
  // Plays frames(outputTime, count) through stream 7 by default. It returns the status so refusals
  // can be checked.
  OSStatus write(int64_t outputTime, UInt32 count = N, AudioObjectID stream = 7) {
    Frames mix = frames(outputTime, count);
    const auto info = cycle(0, outputTime, count);
    return driver->DoIOOperation(driver.ref(), 3, stream, 0, kAudioServerPlugInIOOperationWriteMix, count, &info,
                                 mix.data(), nullptr);
  }
  // Reads through stream 4 by default into a buffer filled with 123, so any frame the driver
  // leaves untouched shows.
  Frames read(int64_t inputTime, UInt32 count = N, AudioObjectID stream = 4) {
    Frames input(2 * count, 123.0f);  // garbage the read must replace
    const auto info = cycle(inputTime, 0, count);
    EXPECT_EQ(driver->DoIOOperation(driver.ref(), 3, stream, 0, kAudioServerPlugInIOOperationReadInput, count,
                                    &info, input.data(), nullptr),
              kAudioHardwareNoError);
    return input;
  }
  OSStatus start() { return driver->StartIO(driver.ref(), 3, 1); }
  OSStatus stop() { return driver->StopIO(driver.ref(), 3, 1); }
  // The left sample of ring slot position, since each slot holds an interleaved stereo frame.
  Float32 ringFrameLeft(int64_t position) { return static_cast<Float32*>(ring->buffer)[2 * position]; }

  struct Stamp {
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
  };
  Stamp zeroTimeStamp() {
    // sampleTime starts at -1 so a call that writes nothing is caught.
    Stamp s = {-1, 0, 0};
    EXPECT_EQ(driver->GetZeroTimeStamp(driver.ref(), 3, 1, &s.sampleTime, &s.hostTime, &s.seed), 0);
    return s;
  }

  std::atomic<int64_t>* writeEnd = nullptr;
  std::atomic<int64_t>* readOffset = nullptr;
  TPCircularBuffer* ring = nullptr;
};

TEST_F(LoopbackTest, ReadBeforeAnyWriteIsSilence) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // With nothing written, W stays 0 and reads at any input time are silent.
  EXPECT_EQ(read(0), silence(N));
  EXPECT_EQ(read(5000), silence(N));
  EXPECT_EQ(readOffset->load(), 0) << "nothing written, no offset chosen";
}

TEST_F(LoopbackTest, FirstReadEndsAtTheNewestFrameThenStaysInStep) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  for (int64_t t = 0; t < 3 * N; t += N) ASSERT_EQ(write(t), kAudioHardwareNoError);
  // Three writes of N from 0 put W at 1536.
  EXPECT_EQ(writeEnd->load(), 3 * N);
  // The first read chooses offset = W - (input + N) = 1536 - 612 = 924. Its window, 1024 to 1535,
  // is exactly the third write.
  EXPECT_EQ(read(100), frames(2 * N, N));
  EXPECT_EQ(readOffset->load(), 3 * N - (100 + N));

  // Both streams advancing together: the offset stays and each read ends at the newest frame.
  const int64_t offset = readOffset->load();
  for (int cycleIndex = 0; cycleIndex < 40; ++cycleIndex) {  // past the ring's end twice
    // For cycle i the input time 100 + (1 + i) × 512 plus 924 equals (3 + i) × 512. So each read
    // lands on the write just made.
    const int64_t outputTime = (3 + cycleIndex) * N, inputTime = 100 + (1 + cycleIndex) * N;
    ASSERT_EQ(write(outputTime), kAudioHardwareNoError);
    ASSERT_EQ(read(inputTime), frames(outputTime, N)) << "cycle " << cycleIndex;
    EXPECT_EQ(readOffset->load(), offset);
  }
}

TEST_F(LoopbackTest, WritesStoppingRepeatTheNewestFramesThenGoSilent) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  ASSERT_EQ(write(0), 0);
  ASSERT_EQ(write(N), 0);
  ASSERT_EQ(write(2 * N), 0);  // W = 1536
  ASSERT_EQ(read(100), frames(2 * N, N));
  ASSERT_EQ(write(3 * N), 0);  // W = 2048
  ASSERT_EQ(read(100 + N), frames(3 * N, N));

  // No more writes: each read is pulled back to end at W.
  EXPECT_EQ(read(100 + 2 * N), frames(3 * N, N));
  EXPECT_EQ(readOffset->load(), 4 * N - N - (100 + 2 * N));
  // 2048 - 512 - 1636 = -100, so the read still ends at W but the stored offset goes negative.
  EXPECT_EQ(read(100 + 3 * N), frames(3 * N, N));
  EXPECT_LT(readOffset->load(), 0) << "pulled back below zero";
  // The stored offset is no longer set and a fresh one would start after W: silence.
  EXPECT_EQ(read(100 + 4 * N), silence(N));
  EXPECT_EQ(read(100 + 5 * N), silence(N));

  // Writing again resumes with a fresh offset.
  ASSERT_EQ(write(20 * N), 0);
  EXPECT_EQ(read(10 * N), frames(20 * N, N));
}

TEST_F(LoopbackTest, WritePositionZeroReadsAsNothingWritten) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // A write at -512 ends exactly at 0. A W of 0 is the same as nothing written, so the read is
  // silent.
  ASSERT_EQ(write(-static_cast<int64_t>(N)), 0);
  EXPECT_EQ(writeEnd->load(), 0);
  EXPECT_EQ(read(-3000), silence(N));
}

TEST_F(LoopbackTest, OffsetOfZeroIsUsedOnceAndComputedAgain) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  ASSERT_EQ(write(0), 0);
  // W = 512 and the input time is 0, so the first offset is 512 - 512 = 0.
  EXPECT_EQ(read(0), frames(0, N)) << "offset 0: the window is exactly the written frames";
  EXPECT_EQ(readOffset->load(), 0);
  ASSERT_EQ(write(N), 0);
  // The stored 0 counts as not set, so the offset is worked out again: W 1024 - (256 + 512) = 256.
  EXPECT_EQ(read(N / 2), frames(N, N)) << "a stored 0 counts as not set";
  EXPECT_EQ(readOffset->load(), N / 2);
}

TEST_F(LoopbackTest, NegativeSampleTimesMapIntoTheRing) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // W is -1000 + 512 = -488. The read at -2000 takes offset -488 - (-1488) = 1000, giving frames
  // -1000 to -489.
  ASSERT_EQ(write(-1000), 0);
  EXPECT_EQ(writeEnd->load(), -1000 + int64_t{N});
  EXPECT_EQ(read(-2000), frames(-1000, N));
  // Negative times wrap into 0 to C - 1: time -1000 lands in slot C - 1000, and -3C - 5 lands in
  // slot C - 5.
  EXPECT_EQ(ringFrameLeft(C - 1000), -1000.0f);
  ASSERT_EQ(write(-3 * C - 5), 0);  // far below: still inside 0 ... C - 1
  EXPECT_EQ(ringFrameLeft(C - 5), static_cast<Float32>(-3 * C - 5));
}

TEST_F(LoopbackTest, CopiesRunAcrossTheRingsEndInOnePiece) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // The ring holds C stereo float frames, which is C × 8 bytes.
  ASSERT_EQ(ring->length, static_cast<uint32_t>(C * 8));
  ASSERT_EQ(write(C - 100), 0);  // frames C-100 ... C+411, wrapping after 100
  EXPECT_EQ(ringFrameLeft(C - 1), static_cast<Float32>(C - 1));
  EXPECT_EQ(ringFrameLeft(0), static_cast<Float32>(C));
  EXPECT_EQ(ringFrameLeft(411), static_cast<Float32>(C + 411));
  // W is C + 412, so the first offset is W - N = C - 100, and the window again wraps at the ring's
  // end.
  EXPECT_EQ(read(0), frames(C - 100, N));
  ASSERT_EQ(write(2 * C - 50), 0);
  // The stored offset would end the window at 2C + 512, past W = 2C + 462. It is pulled back to 2C
  // + 462 - 512 - (C + 100) = C - 150.
  EXPECT_EQ(read(C + 100), frames(2 * C - 50, N)) << "a pulled-back read across the end";
  EXPECT_EQ(readOffset->load(), C - 150);
}

TEST_F(LoopbackTest, NestedStartsShareTheRingUntilTheLastStop) {
  const size_t mappedBefore = QuorvaleStandIn::mappedBytes();
  // StopIO without a running start is refused as illegal.
  EXPECT_EQ(stop(), kAudioHardwareIllegalOperationError);
  ASSERT_EQ(start(), kAudioHardwareNoError);
  EXPECT_EQ(value<UInt32>(3, kAudioDevicePropertyDeviceIsRunning), 1u);
  // The first start maps twice the ring's size, the mirrored mapping that lets copies run across
  // the end in one piece.
  EXPECT_EQ(QuorvaleStandIn::mappedBytes() - mappedBefore, 2u * C * 8);
  ASSERT_EQ(write(0), 0);
  ASSERT_EQ(read(0), frames(0, N));

  // A nested start at a later host time resets neither the positions nor the time anchor. The
  // first stop keeps the ring mapped, and only the second unmaps it.
  QuorvaleStandIn::advanceHostTime(5000000);
  ASSERT_EQ(start(), kAudioHardwareNoError);
  EXPECT_EQ(writeEnd->load(), N) << "a nested start resets nothing";
  EXPECT_EQ(zeroTimeStamp().hostTime, kStartHostTime) << "a nested start keeps the anchor";
  ASSERT_EQ(stop(), kAudioHardwareNoError);
  EXPECT_NE(ring->buffer, nullptr);
  ASSERT_EQ(write(N), 0);
  EXPECT_EQ(read(N), frames(N, N)) << "the positions carry on";

  ASSERT_EQ(stop(), kAudioHardwareNoError);
  EXPECT_EQ(ring->buffer, nullptr);
  EXPECT_EQ(QuorvaleStandIn::mappedBytes(), mappedBefore);
  EXPECT_EQ(value<UInt32>(3, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(stop(), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(writeEnd->load(), 2 * N) << "the positions stay until the next first start";

  QuorvaleStandIn::advanceHostTime(7);
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // After the last stop, a new first start resets W and the offset, clears the ring and anchors at
  // the host time of that moment.
  EXPECT_EQ(writeEnd->load(), 0);
  EXPECT_EQ(readOffset->load(), 0);
  for (int64_t p = 0; p < C; p += 997) EXPECT_EQ(ringFrameLeft(p), 0.0f) << "the ring starts silent";
  EXPECT_EQ(zeroTimeStamp().hostTime, kStartHostTime + 5000000 + 7) << "the first start anchors anew";
}

TEST_F(LoopbackTest, FailedRingAllocationLeavesTheDeviceStopped) {
  // The failed start prints, so stdout is captured to keep the test output clean.
  QuorvaleStandIn::failVmAllocate(4);
  testing::internal::CaptureStdout();
  EXPECT_NE(start(), kAudioHardwareNoError);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  // A failed start leaves the device stopped, so a stop is refused, and the next start tries the
  // allocation again.
  EXPECT_EQ(value<UInt32>(3, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(stop(), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(start(), kAudioHardwareNoError) << "the next start tries again";
  ASSERT_EQ(write(0), 0);
  EXPECT_EQ(read(0), frames(0, N));
}

TEST_F(LoopbackTest, OperationsCheckDeviceAndStream) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // StartIO, StopIO, GetZeroTimeStamp and Begin/EndIOOperation accept only device 3.
  EXPECT_EQ(driver->StartIO(driver.ref(), 2, 1), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->StopIO(driver.ref(), 4, 1), kAudioHardwareBadObjectError);
  Float64 sampleTime;
  UInt64 hostTime, seed;
  EXPECT_EQ(driver->GetZeroTimeStamp(driver.ref(), 1, 1, &sampleTime, &hostTime, &seed), kAudioHardwareBadObjectError);
  const auto info = cycle(0, 0, N);
  EXPECT_EQ(driver->BeginIOOperation(driver.ref(), 3, 1, kAudioServerPlugInIOOperationReadInput, N, &info), 0);
  EXPECT_EQ(driver->EndIOOperation(driver.ref(), 3, 1, kAudioServerPlugInIOOperationReadInput, N, &info), 0);
  EXPECT_EQ(driver->BeginIOOperation(driver.ref(), 9, 1, kAudioServerPlugInIOOperationReadInput, N, &info),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->EndIOOperation(driver.ref(), 0, 1, kAudioServerPlugInIOOperationReadInput, N, &info),
            kAudioHardwareBadObjectError);

  Frames buffer = frames(0, N);
  // DoIOOperation accepts only streams 4 and 7 on device 3, and a valid stream on another device
  // is refused too. Refused writes leave W at 0.
  for (AudioObjectID stream : {1u, 3u, 5u, 8u}) {
    EXPECT_EQ(driver->DoIOOperation(driver.ref(), 3, stream, 1, kAudioServerPlugInIOOperationWriteMix, N, &info,
                                    buffer.data(), nullptr),
              kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(driver->DoIOOperation(driver.ref(), 4, 7, 1, kAudioServerPlugInIOOperationWriteMix, N, &info,
                                  buffer.data(), nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(writeEnd->load(), 0) << "refused writes publish nothing";

  // Other operations succeed and touch nothing; either stream carries either operation.
  EXPECT_EQ(driver->DoIOOperation(driver.ref(), 3, 4, 1, kAudioServerPlugInIOOperationMixOutput, N, &info,
                                  buffer.data(), nullptr),
            kAudioHardwareNoError);
  EXPECT_EQ(buffer, frames(0, N));
  EXPECT_EQ(write(1000, N, 4), kAudioHardwareNoError);
  EXPECT_EQ(read(0, N, 7), frames(1000, N));
}

TEST_F(LoopbackTest, OversizedBuffersAreRefused) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  ASSERT_EQ(write(0), 0);
  // More than C frames is refused, and W stays at the previous write's end.
  EXPECT_EQ(write(N, C + 1), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(writeEnd->load(), N);
  Frames input(2 * (C + 1), 5.0f);
  const auto info = cycle(0, 0, C + 1);
  EXPECT_EQ(driver->DoIOOperation(driver.ref(), 3, 4, 1, kAudioServerPlugInIOOperationReadInput, C + 1, &info,
                                  input.data(), nullptr),
            kAudioHardwareIllegalOperationError);
  // A refused read still silences the whole buffer, so no garbage reaches the client.
  EXPECT_EQ(input, silence(C + 1));
  EXPECT_EQ(write(N, C), kAudioHardwareNoError) << "a whole ring is one mirrored copy";
}

TEST_F(LoopbackTest, WillDoOnlyReadAndWriteAlwaysInPlace) {
  const struct {
    UInt32 operation;
    bool willDo;
  } cases[] = {{kAudioServerPlugInIOOperationReadInput, true},     {kAudioServerPlugInIOOperationWriteMix, true},
               {kAudioServerPlugInIOOperationThread, false},       {kAudioServerPlugInIOOperationCycle, false},
               {kAudioServerPlugInIOOperationConvertInput, false}, {kAudioServerPlugInIOOperationProcessInput, false},
               {kAudioServerPlugInIOOperationProcessOutput, false}, {kAudioServerPlugInIOOperationMixOutput, false},
               {kAudioServerPlugInIOOperationProcessMix, false},   {kAudioServerPlugInIOOperationConvertMix, false}};
  // Only ReadInput and WriteMix are performed, and every operation reports in place. Null
  // out-pointers are accepted, and any device other than 3 is refused.
  for (const auto& c : cases) {
    Boolean willDo = 7, inPlace = 7;
    EXPECT_EQ(driver->WillDoIOOperation(driver.ref(), 3, 1, c.operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo, c.willDo) << fourCC(c.operation);
    EXPECT_EQ(inPlace, true) << fourCC(c.operation);
  }
  EXPECT_EQ(driver->WillDoIOOperation(driver.ref(), 3, 1, kAudioServerPlugInIOOperationReadInput, nullptr, nullptr), 0);
  Boolean willDo;
  EXPECT_EQ(driver->WillDoIOOperation(driver.ref(), 7, 1, kAudioServerPlugInIOOperationReadInput, &willDo, nullptr),
            kAudioHardwareBadObjectError);
}

TEST_F(LoopbackTest, ZeroTimeStampsAdvanceOnePeriodPerCallAtMost) {
  ASSERT_EQ(start(), kAudioHardwareNoError);
  // 1e9 / 44100 × 16384 is about 371519274.4 ticks per period. hostTimeOf truncates the multiple
  // to whole ticks.
  const Float64 period = 1e9 / 44100.0 * 16384;  // host ticks at timebase 1/1
  auto hostTimeOf = [&](UInt64 count) {
    return static_cast<UInt64>(static_cast<Float64>(kStartHostTime) + static_cast<Float64>(count) * period);
  };

  Stamp s = zeroTimeStamp();
  EXPECT_EQ(s.sampleTime, 0.0);
  EXPECT_EQ(s.hostTime, kStartHostTime);
  // The first stamp is the start's anchor, with sample time 0, and the seed stays 1 throughout.
  EXPECT_EQ(s.seed, 1u);

  QuorvaleStandIn::setHostTime(hostTimeOf(1) - 1);
  EXPECT_EQ(zeroTimeStamp().sampleTime, 0.0) << "one tick before the next period";
  QuorvaleStandIn::setHostTime(hostTimeOf(1));
  s = zeroTimeStamp();
  EXPECT_EQ(s.sampleTime, 16384.0);
  EXPECT_EQ(s.hostTime, hostTimeOf(1));
  EXPECT_EQ(s.seed, 1u);

  // After a long pause the time line catches up one period per call.
  QuorvaleStandIn::setHostTime(hostTimeOf(5) + 10);
  for (UInt64 count = 2; count <= 5; ++count) {
    s = zeroTimeStamp();
    EXPECT_EQ(s.sampleTime, 16384.0 * count);
    EXPECT_EQ(s.hostTime, hostTimeOf(count));
  }
  EXPECT_EQ(zeroTimeStamp().sampleTime, 5 * 16384.0) << "caught up";

  // At 48000 Hz a period is shorter.
  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(driver->PerformDeviceConfigurationChange(driver.ref(), 3, 48000, nullptr), 0);
  // The clock still reads hostTimeOf(5) + 10, so that becomes the next start's anchor.
  const UInt64 anchor = hostTimeOf(5) + 10;
  ASSERT_EQ(start(), 0);
  // 1e9 / 48000 × 16384 is about 341333333.3 ticks per period.
  const Float64 shortPeriod = 1e9 / 48000.0 * 16384;
  QuorvaleStandIn::setHostTime(anchor + static_cast<UInt64>(shortPeriod));
  s = zeroTimeStamp();
  EXPECT_EQ(s.sampleTime, 16384.0) << "a new first start resets the time line";
  EXPECT_EQ(s.hostTime, static_cast<UInt64>(static_cast<Float64>(anchor) + shortPeriod));
}

}  // namespace
