// The loopback path under real concurrency: an output thread writes mixes and an input thread reads
// them back, both paced in real time for a few seconds, as the audio server's IO does. The input
// must receive every frame once, in order. Pacing only spreads the calls over time; correctness
// never depends on it, because each side waits for the other where the device's timing would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DriverHarness.h"

namespace {

using namespace DriverTesting;
using Clock = std::chrono::steady_clock;

constexpr UInt32 kFrames = 512;
constexpr int64_t kCapacity = 16384;
constexpr int kCycles = 260;  // about three seconds at 44100 Hz
constexpr double kSampleRate = 44100.0;

// Frame t carries t on the left and -t - 0.5 on the right.
void fill(std::vector<Float32>& buffer, int64_t first) {
  for (UInt32 i = 0; i < kFrames; ++i) {
    buffer[2 * i] = static_cast<Float32>(first + i);
    buffer[2 * i + 1] = -static_cast<Float32>(first + i) - 0.5f;
  }
}

Clock::time_point cycleStart(Clock::time_point origin, int cycle) {
  return origin + std::chrono::microseconds(static_cast<int64_t>(cycle * kFrames * 1e6 / kSampleRate));
}

using LoopbackRealTimeTest = DriverTest;

TEST_F(LoopbackRealTimeTest, ConcurrentWriterAndReaderLoseAndReorderNothing) {
  auto* writeEnd = static_cast<std::atomic<int64_t>*>(driver.symbol("gLastWriteEndInFrames"));
  auto* readOffset = static_cast<std::atomic<int64_t>*>(driver.symbol("gReadOffsetInFrames"));
  ASSERT_TRUE(writeEnd && readOffset);
  QuorvaleStandIn::useRealHostTime();
  ASSERT_EQ(driver->StartIO(driver.ref(), 3, 1), kAudioHardwareNoError);
  ASSERT_EQ(driver->StartIO(driver.ref(), 3, 2), kAudioHardwareNoError);  // one client per direction

  std::atomic<int64_t> readEnd{0};  // end of the input window last delivered, for flow control
  std::atomic<bool> failed{false};
  std::atomic<bool> outputDone{false};
  const Clock::time_point origin = Clock::now();

  std::thread output([&] {
    std::vector<Float32> mix(2 * kFrames);
    Float64 lastSampleTime = -1;
    for (int cycle = 0; cycle < kCycles && !failed; ++cycle) {
      std::this_thread::sleep_until(cycleStart(origin, cycle));
      // The device never lets its output run a whole ring ahead of its input.
      while (cycle * int64_t{kFrames} - readEnd.load(std::memory_order_acquire) > kCapacity / 2 && !failed)
        std::this_thread::yield();
      Float64 sampleTime;
      UInt64 hostTime, seed;
      if (driver->GetZeroTimeStamp(driver.ref(), 3, 1, &sampleTime, &hostTime, &seed) != 0 || sampleTime < lastSampleTime)
        failed = true;
      lastSampleTime = sampleTime;
      AudioServerPlugInIOCycleInfo info = {};
      info.mOutputTime.mSampleTime = static_cast<Float64>(cycle * int64_t{kFrames});
      fill(mix, cycle * int64_t{kFrames});
      if (driver->DoIOOperation(driver.ref(), 3, 7, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &info,
                                mix.data(), nullptr) != 0)
        failed = true;
    }
    outputDone = true;
  });

  int mismatches = 0, silentReads = 0, reads = 0;
  int64_t firstFrame = 0;
  std::thread input([&] {
    std::vector<Float32> got(2 * kFrames), expected(2 * kFrames);
    // The input starts once a few output cycles exist; its first window ends at the newest frame.
    while (writeEnd->load(std::memory_order_acquire) < 4 * int64_t{kFrames} && !failed) std::this_thread::yield();
    int64_t windowEnd = 0;
    for (int cycle = 0; !failed; ++cycle) {
      std::this_thread::sleep_until(cycleStart(origin, cycle + 4));
      // The device reads only what its clock says has been played; it stops when the output has.
      bool more = true;
      while (reads > 0 && writeEnd->load(std::memory_order_acquire) < windowEnd + kFrames && !failed) {
        if (outputDone.load()) {
          more = writeEnd->load(std::memory_order_acquire) >= windowEnd + kFrames;
          break;
        }
        std::this_thread::yield();
      }
      if (!more) break;
      AudioServerPlugInIOCycleInfo info = {};
      info.mInputTime.mSampleTime = static_cast<Float64>(cycle * int64_t{kFrames});
      if (driver->DoIOOperation(driver.ref(), 3, 4, 2, kAudioServerPlugInIOOperationReadInput, kFrames, &info,
                                got.data(), nullptr) != 0)
        failed = true;
      const int64_t start = cycle * int64_t{kFrames} + readOffset->load();
      if (reads == 0) firstFrame = start;
      fill(expected, firstFrame + reads * int64_t{kFrames});
      if (got == expected) {
        windowEnd = start + kFrames;
      } else {
        ++mismatches;
        if (got == std::vector<Float32>(2 * kFrames, 0.0f)) ++silentReads;
        windowEnd += kFrames;
      }
      ++reads;
      readEnd.store(windowEnd, std::memory_order_release);
    }
  });

  output.join();
  input.join();
  EXPECT_FALSE(failed);
  EXPECT_GE(reads, kCycles / 2) << "the input started too late to test much";
  EXPECT_EQ(firstFrame + reads * int64_t{kFrames}, kCycles * int64_t{kFrames}) << "the input stopped short of the output";
  EXPECT_EQ(mismatches, 0) << silentReads << " of them silent";
  EXPECT_EQ(firstFrame % kFrames, 0) << "the first window ends at a written block's end";
  EXPECT_EQ(driver->StopIO(driver.ref(), 3, 2), kAudioHardwareNoError);
  EXPECT_EQ(driver->StopIO(driver.ref(), 3, 1), kAudioHardwareNoError);
}

}  // namespace
