// The mirrored ring as the plug-in exports it: page rounding, the mirror in both directions,
// copies across the end, cleanup and re-initialisation, clearing, and the kernel-failure paths
// (retries, the report lines, nothing left mapped).
#include <gtest/gtest.h>

#include <mach/mach.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "DriverHarness.h"
#include "TPCircularBuffer.h"

namespace {

using DriverTesting::LoadedDriver;

// Each test gets its own fixture, and so its own LoadedDriver. The four ring functions are looked
// up in it by symbol, and mapped memory is measured against QuorvaleStandIn's count as it stood at
// SetUp.
class RingBufferTest : public ::testing::Test {
 protected:
  // If any symbol is missing, ASSERT_TRUE ends the test before any call is made through a null
  // pointer. mappedBefore is the baseline, so TearDown and the tests compare deltas and not
  // absolute counts.
  void SetUp() override {
    init = reinterpret_cast<decltype(init)>(driver.symbol("_TPCircularBufferInit"));
    cleanup = reinterpret_cast<decltype(cleanup)>(driver.symbol("TPCircularBufferCleanup"));
    clear = reinterpret_cast<decltype(clear)>(driver.symbol("TPCircularBufferClear"));
    setAtomic = reinterpret_cast<decltype(setAtomic)>(driver.symbol("TPCircularBufferSetAtomic"));
    ASSERT_TRUE(init && cleanup && clear && setAtomic) << "the ring functions are not exported";
    mappedBefore = QuorvaleStandIn::mappedBytes();
  }
  // Cleanup runs only while a buffer is still held. After a test's own cleanup or a failed init,
  // buffer is null and nothing is released twice.
  void TearDown() override {
    if (ring.buffer != nullptr) cleanup(&ring);
    EXPECT_EQ(QuorvaleStandIn::mappedBytes(), mappedBefore) << "the ring left memory mapped";
  }

  // Byte view of the ring. Index length + k aliases index k, and several tests write through one
  // half and read through the other.
  unsigned char* bytes() { return static_cast<unsigned char*>(ring.buffer); }

  // Runs an initialisation that is expected to fail and returns what it wrote to standard output.
  std::string failingInit() {
    // Output is flushed before it is read, so buffered report text lands in the capture. The
    // request is 131072, already a whole number of pages, so only the injected failures decide the
    // outcome.
    testing::internal::CaptureStdout();
    const bool ok = init(&ring, 131072, sizeof ring);
    fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ring.buffer, nullptr);
    return output;
  }

  LoadedDriver driver;
  bool (*init)(TPCircularBuffer*, uint32_t, size_t) = nullptr;
  void (*cleanup)(TPCircularBuffer*) = nullptr;
  void (*clear)(TPCircularBuffer*) = nullptr;
  void (*setAtomic)(TPCircularBuffer*, bool) = nullptr;
  // Value-initialised: buffer starts null, which clear on an untouched ring and TearDown both
  // depend on.
  TPCircularBuffer ring{};
  size_t mappedBefore = 0;
};

TEST_F(RingBufferTest, LengthGrowsToWholePages) {
  const uint32_t page = static_cast<uint32_t>(vm_page_size);
  const struct {
    uint32_t requested, expected;
  } cases[] = {{1, page}, {page - 1, page}, {page, page}, {page + 1, 2 * page}, {131072, 131072}};
  for (const auto& c : cases) {
    ASSERT_TRUE(init(&ring, c.requested, sizeof ring)) << c.requested;
    EXPECT_EQ(ring.length, c.expected) << c.requested;
    // Twice the length: the lower half plus its mirror.
    EXPECT_EQ(QuorvaleStandIn::mappedBytes() - mappedBefore, 2u * c.expected);
    EXPECT_EQ(ring.head, 0u);
    EXPECT_EQ(ring.tail, 0u);
    EXPECT_EQ(ring.fillCount.load(), 0);
    EXPECT_TRUE(ring.atomic);
    // Each case is cleaned up, so the next one measures only its own mapping.
    cleanup(&ring);
  }
}

TEST_F(RingBufferTest, UpperHalfMirrorsLowerHalf) {
  ASSERT_TRUE(init(&ring, 131072, sizeof ring));
  const uint32_t length = ring.length;
  // Covers the first and last byte and a page boundary, checking the mirror in both directions at
  // each offset.
  for (uint32_t k : {0u, 1u, 4095u, 4096u, length / 2, length - 1}) {
    bytes()[length + k] = static_cast<unsigned char>(k * 7 + 1);
    EXPECT_EQ(bytes()[k], static_cast<unsigned char>(k * 7 + 1)) << "upper write at " << k;
    bytes()[k] = static_cast<unsigned char>(k * 3 + 2);
    EXPECT_EQ(bytes()[length + k], static_cast<unsigned char>(k * 3 + 2)) << "lower write at " << k;
  }
}

TEST_F(RingBufferTest, WholeLengthCopyWrapsSeamlessly) {
  ASSERT_TRUE(init(&ring, 8192, sizeof ring));
  const uint32_t length = ring.length;
  std::vector<unsigned char> pattern(length);
  for (uint32_t i = 0; i < length; ++i) pattern[i] = static_cast<unsigned char>((i * 31 + 5) % 251);
  for (uint32_t start : {0u, 1u, length / 3, length - 1}) {
    // The copy runs past the lower half into the mirror. With start = length - 1, the first byte
    // lands at the last lower byte and the rest at offsets 0 to length - 2, hence the modulo read.
    std::memcpy(bytes() + start, pattern.data(), length);
    for (uint32_t i = 0; i < length; ++i)
      ASSERT_EQ(bytes()[(start + i) % length], pattern[i]) << "start " << start << " byte " << i;
    std::vector<unsigned char> back(length);
    // A contiguous read across the end returns the pattern unchanged.
    std::memcpy(back.data(), bytes() + start, length);
    EXPECT_EQ(back, pattern);
  }
}

TEST_F(RingBufferTest, CleanupZeroesAndReinitialisationMapsAfresh) {
  ASSERT_TRUE(init(&ring, 4096, sizeof ring));
  bytes()[10] = 42;
  cleanup(&ring);
  EXPECT_EQ(ring.buffer, nullptr);
  EXPECT_EQ(ring.length, 0u);
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.tail, 0u);
  EXPECT_EQ(ring.fillCount.load(), 0);
  // Cleanup clears atomic too, even though init sets it.
  EXPECT_FALSE(ring.atomic);
  EXPECT_EQ(QuorvaleStandIn::mappedBytes(), mappedBefore);

  ASSERT_TRUE(init(&ring, 4096, sizeof ring));
  // The 42 written before cleanup is gone, so the second init mapped new memory.
  EXPECT_EQ(bytes()[10], 0) << "fresh memory starts zeroed";
  bytes()[ring.length + 10] = 9;
  EXPECT_EQ(bytes()[10], 9);
}

TEST_F(RingBufferTest, ClearConsumesWhatIsFilledAndNothingElse) {
  clear(&ring);  // a zeroed structure stays zeroed
  EXPECT_EQ(ring.buffer, nullptr);
  EXPECT_EQ(ring.tail, 0u);

  ASSERT_TRUE(init(&ring, 4096, sizeof ring));
  ring.tail = 100;
  // With fillCount zero, clear leaves tail where it was.
  clear(&ring);  // empty: nothing moves
  EXPECT_EQ(ring.tail, 100u);

  for (bool atomic : {true, false}) {
    setAtomic(&ring, atomic);
    EXPECT_EQ(ring.atomic, atomic);
    ring.tail = ring.length - 4;
    ring.fillCount = 10;
    clear(&ring);
    // Tail advances by fillCount modulo length: (length - 4) + 10 wraps to 6, the same in both
    // modes.
    EXPECT_EQ(ring.tail, 6u);
    EXPECT_EQ(ring.fillCount.load(), 0);
  }
}

// Up to three injected failures still end in a working, mirrored ring.
TEST_F(RingBufferTest, KernelFailuresAreRetriedThreeTimes) {
  QuorvaleStandIn::failVmAllocate(3);
  ASSERT_TRUE(init(&ring, 4096, sizeof ring));
  bytes()[ring.length] = 5;
  EXPECT_EQ(bytes()[0], 5);
  cleanup(&ring);

  QuorvaleStandIn::failVmDeallocate(1);
  ASSERT_TRUE(init(&ring, 4096, sizeof ring));
  cleanup(&ring);

  QuorvaleStandIn::failVmRemap(2);
  // Two failed remaps and one remap at the wrong address still end in a mirror.
  QuorvaleStandIn::misplaceVmRemap(1);
  ASSERT_TRUE(init(&ring, 4096, sizeof ring));
  bytes()[ring.length + 1] = 6;
  EXPECT_EQ(bytes()[1], 6);
}

// Four failures end the attempts: init returns false, prints one line, and leaves buffer null.
TEST_F(RingBufferTest, FourthFailureIsReportedAndLeavesNothingMapped) {
  QuorvaleStandIn::failVmAllocate(4);
  EXPECT_EQ(failingInit(), "TPCircularBuffer:71: Buffer allocation: (os/kern) resource shortage\n");
  // Length already holds the rounded size when allocation fails.
  EXPECT_EQ(ring.length, 131072u) << "the page multiple is kept";

  QuorvaleStandIn::failVmRemap(4);
  EXPECT_EQ(failingInit(), "TPCircularBuffer:108: Remap buffer memory: (os/kern) resource shortage\n");
  // The allocation that succeeded before the remap failed has been released.
  EXPECT_EQ(QuorvaleStandIn::mappedBytes(), mappedBefore);

  QuorvaleStandIn::misplaceVmRemap(4);
  EXPECT_EQ(failingInit(), "Couldn't map buffer memory to end of buffer\n");
  EXPECT_EQ(QuorvaleStandIn::mappedBytes(), mappedBefore);
}

// A size argument that differs from the structure's size ends the process with the mismatch
// message; init does not return false.
TEST_F(RingBufferTest, StructureSizeMismatchStopsTheProcess) {
  EXPECT_DEATH(init(&ring, 4096, sizeof ring + 8), "TPCircularBuffer: Header version mismatch");
}

}  // namespace
