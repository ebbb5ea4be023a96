// The reference count at its upper end. 2^32 - 1 references are out of reach through the loaded
// module's interface, so this program is linked with the driver's own sources and sets the count
// just below the limit before it calls the interface as the audio server does.
#include <gtest/gtest.h>

#include <cstdint>

#include "QuorvaleLoopbackAudio.h"

namespace {

void setReferenceCount(UInt32 count) {
  MutexLock lock(gStateMutex);
  gRefCount = count;
}

TEST(DriverReferenceCountTest, AddingStopsAtTheLargestCount) {
  auto driver = static_cast<AudioServerPlugInDriverRef>(NullAudio_Create(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_EQ(driver, gDriverRef);

  setReferenceCount(UINT32_MAX - 1);
  EXPECT_EQ((*driver)->AddRef(driver), UINT32_MAX);
  EXPECT_EQ((*driver)->AddRef(driver), UINT32_MAX) << "AddRef wrapped past the largest count";
  EXPECT_EQ((*driver)->Release(driver), UINT32_MAX - 1);

  // A successful query adds a reference in the same way.
  setReferenceCount(UINT32_MAX);
  void* out = nullptr;
  EXPECT_EQ((*driver)->QueryInterface(driver, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
  EXPECT_EQ(out, driver);
  EXPECT_EQ((*driver)->Release(driver), UINT32_MAX - 1) << "QueryInterface wrapped past the largest count";
}

}  // namespace
