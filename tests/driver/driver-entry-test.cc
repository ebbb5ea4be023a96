// Driver entry and lifecycle: the factory, the COM-style interface and reference counting,
// Initialize with what the host's storage holds, the host clock factor, device clients, sample-rate
// configuration changes, and the bundle's registration of the factory.
#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <sstream>

#include "DriverHarness.h"

namespace {

using namespace DriverTesting;

// Turns a UUID object into the byte form that QueryInterface takes.
CFUUIDBytes bytesOf(CFUUIDRef uuid) { return CFUUIDGetUUIDBytes(uuid); }

// The factory gives the module's one driver reference only for the plug-in type. Even the driver
// interface UUID gets null.
TEST(DriverFactoryTest, AnswersOnlyTheAudioServerPlugInType) {
  LoadedDriver driver;
  using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);
  auto factory = reinterpret_cast<Factory>(driver.symbol("NullAudio_Create"));
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), driver.ref());
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(driver->AddRef(driver.ref()), 1u) << "the factory hands out no reference";
}

// The first module's count of 2 must not survive. The destructor's dlclose is expected to discard
// the static state, so the second load counts from 1 again.
TEST(DriverFactoryTest, ReloadStartsFromTheInitialState) {
  {
    LoadedDriver driver;
    EXPECT_EQ(driver->AddRef(driver.ref()), 1u);
    EXPECT_EQ(driver->AddRef(driver.ref()), 2u);
  }
  LoadedDriver driver;
  EXPECT_EQ(driver->AddRef(driver.ref()), 1u);
}

TEST(DriverInterfaceTest, QueryInterfaceHandsOutTheDriverForItsTwoInterfaces) {
  LoadedDriver driver;
  void* out = nullptr;
  // A query for IUnknown and one for the driver interface both yield the same reference and add
  // one each, so the AddRef that follows returns 3.
  EXPECT_EQ(driver->QueryInterface(driver.ref(), bytesOf(IUnknownUUID), &out), S_OK);
  EXPECT_EQ(out, driver.ref());
  out = nullptr;
  EXPECT_EQ(driver->QueryInterface(driver.ref(), bytesOf(kAudioServerPlugInDriverInterfaceUUID), &out), S_OK);
  EXPECT_EQ(out, driver.ref());
  EXPECT_EQ(driver->AddRef(driver.ref()), 3u) << "each successful query adds one reference";

  out = nullptr;
  // An unknown interface gives E_NOINTERFACE and nulls out. A null out pointer is refused as
  // illegal, and a pointer that is not the driver is refused as a bad object. The Release going
  // from 3 to 2 shows that none of these added a reference.
  EXPECT_EQ(driver->QueryInterface(driver.ref(), bytesOf(kAudioServerPlugInTypeUUID), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(driver->QueryInterface(driver.ref(), bytesOf(IUnknownUUID), nullptr),
            kAudioHardwareIllegalOperationError);
  int foreign = 0;
  EXPECT_EQ(driver->QueryInterface(&foreign, bytesOf(IUnknownUUID), &out), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->Release(driver.ref()), 2u) << "failed queries add nothing";
}

TEST(DriverInterfaceTest, ReferenceCountStopsAtZeroAndIgnoresForeignReferences) {
  LoadedDriver driver;
  // A Release at zero stays at zero rather than wrapping. A foreign pointer gets 0 back from
  // AddRef and Release and leaves the driver's own count alone, which then goes 1, 0, 0.
  EXPECT_EQ(driver->Release(driver.ref()), 0u);
  EXPECT_EQ(driver->AddRef(driver.ref()), 1u);
  int foreign = 0;
  EXPECT_EQ(driver->AddRef(&foreign), 0u);
  EXPECT_EQ(driver->Release(&foreign), 0u);
  EXPECT_EQ(driver->Release(driver.ref()), 0u);
  EXPECT_EQ(driver->Release(driver.ref()), 0u);
}

TEST(DriverInterfaceTest, OperationsRefuseAForeignDriverReference) {
  LoadedDriver driver;
  FakeHost host;
  // The host object is passed off as a driver. Each entry point shown must refuse it with a
  // bad-object status.
  auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&host);
  EXPECT_EQ(driver->Initialize(foreign, host.ref()), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->AddDeviceClient(foreign, 3, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->PerformDeviceConfigurationChange(foreign, 3, 48000, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->StartIO(foreign, 3, 0), kAudioHardwareBadObjectError);
}

// What the storage holds under "box acquired" decides the box's state at load.
struct StoredSetting {
  // The parameter's label in test names, printed by PrintTo and used by the name generator.
  const char* name;
  // Gives the value to store, or null to store nothing. A value it creates is owned by the test.
  CFPropertyListRef (*make)();
  // The acquired flag object 2 must report after Initialize.
  UInt32 acquired;
  // The name object 2 must report after Initialize.
  const char* boxName;
};

// Lets gtest print a parameter by its label instead of dumping its bytes.
void PrintTo(const StoredSetting& setting, std::ostream* out) { *out << setting.name; }

class InitializeTest : public ::testing::TestWithParam<StoredSetting> {};

TEST_P(InitializeTest, RestoresTheAcquiredFlagFromStorage) {
  const StoredSetting& setting = GetParam();
  // Comparing the live-object count before and after the scope checks that every stored value was
  // released. That covers the copies the driver took and the host's own references dropped in
  // FakeHost's destructor.
  const size_t liveBefore = QuorvaleStandIn::liveObjectCount();
  {
    FakeHost host;
    if (CFPropertyListRef value = setting.make()) {
      host.store("box acquired", value);
      // store retained its own reference, so the test drops the one from make.
      CFRelease(value);
    }
    LoadedDriver driver;
    ASSERT_EQ(driver->Initialize(driver.ref(), host.ref()), kAudioHardwareNoError);
    const AudioObjectPropertyAddress acquired = address(kAudioBoxPropertyAcquired);
    // value starts at 99, so a call that writes nothing fails the comparison.
    UInt32 value = 99, size = 0;
    ASSERT_EQ(driver->GetPropertyData(driver.ref(), 2, 0, &acquired, 0, nullptr, 4, &size, &value), 0);
    EXPECT_EQ(value, setting.acquired);

    const AudioObjectPropertyAddress name = address(kAudioObjectPropertyName);
    CFStringRef boxName = nullptr;
    // The name comes back as a retained CFStringRef filling the 8 bytes offered, and it is
    // released below.
    ASSERT_EQ(driver->GetPropertyData(driver.ref(), 2, 0, &name, 0, nullptr, 8, &size, &boxName), 0);
    EXPECT_EQ(text(boxName), setting.boxName);
    CFRelease(boxName);
    // Unloading drops the driver's own reference to a stored name without releasing it.
    const AudioObjectPropertyAddress nameAddress = address(kAudioObjectPropertyName);
    CFStringRef constantName = constantString("Null Box");
    driver->SetPropertyData(driver.ref(), 2, 0, &nameAddress, 0, nullptr, 8, &constantName);
  }
  EXPECT_EQ(QuorvaleStandIn::liveObjectCount(), liveBefore) << "storage values were not released";
}

CFPropertyListRef nothing() { return nullptr; }
CFPropertyListRef booleanFalse() { return kCFBooleanFalse; }
CFPropertyListRef booleanTrue() { return kCFBooleanTrue; }
CFPropertyListRef number(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }
CFPropertyListRef numberZero() { return number(0); }
CFPropertyListRef numberSeven() { return number(7); }
CFPropertyListRef name() { return CFStringCreateWithCString(nullptr, "Studio Box", kCFStringEncodingUTF8); }

// With nothing stored, the flag is 1. A boolean or number sets it by zero or not zero: false and 0
// give 0, while true and 7 give 1. A string leaves the flag at 1 and becomes the box's name
// instead.
INSTANTIATE_TEST_SUITE_P(StoredValues, InitializeTest,
                         ::testing::Values(StoredSetting{"Nothing", nothing, 1, "Null Box"},
                                           StoredSetting{"False", booleanFalse, 0, "Null Box"},
                                           StoredSetting{"True", booleanTrue, 1, "Null Box"},
                                           StoredSetting{"NumberZero", numberZero, 0, "Null Box"},
                                           StoredSetting{"NumberSeven", numberSeven, 1, "Null Box"},
                                           // Another type leaves the flag; a string there names the box.
                                           StoredSetting{"String", name, 1, "Studio Box"}),
                         [](const auto& info) { return std::string(info.param.name); });

using DriverLifecycleTest = DriverTest;

TEST_F(DriverLifecycleTest, DeviceCreationIsUnsupportedAndClientsNeedTheDevice) {
  AudioObjectID created = 77;
  EXPECT_EQ(driver->CreateDevice(driver.ref(), nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(driver->DestroyDevice(driver.ref(), 3), kAudioHardwareUnsupportedOperationError);
  const AudioServerPlugInClientInfo client = {5, 1234, true, nullptr};
  // Only object 3 takes clients. Objects 1, 2, 4 and 10 are each refused for both adding and
  // removing.
  for (AudioObjectID object : {1u, 2u, 4u, 10u}) {
    EXPECT_EQ(driver->AddDeviceClient(driver.ref(), object, &client), kAudioHardwareBadObjectError) << object;
    EXPECT_EQ(driver->RemoveDeviceClient(driver.ref(), object, &client), kAudioHardwareBadObjectError) << object;
  }
  EXPECT_EQ(driver->AddDeviceClient(driver.ref(), 3, &client), kAudioHardwareNoError);
  EXPECT_EQ(driver->RemoveDeviceClient(driver.ref(), 3, &client), kAudioHardwareNoError);
}

TEST_F(DriverLifecycleTest, ConfigurationChangeAppliesOnlySupportedRatesToTheDevice) {
  const struct {
    AudioObjectID device;
    UInt64 action;
    OSStatus status;
    Float64 rateAfter;
  } cases[] = {{3, 32000, kAudioHardwareBadObjectError, 44100.0},
               {2, 48000, kAudioHardwareBadObjectError, 44100.0},
               {3, 48000, kAudioHardwareNoError, 48000.0},
               {3, 96000, kAudioHardwareBadObjectError, 48000.0},
               {3, 44100, kAudioHardwareNoError, 44100.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(driver->PerformDeviceConfigurationChange(driver.ref(), c.device, c.action, nullptr), c.status)
        << c.device << " " << c.action;
    EXPECT_EQ(sampleRate(), c.rateAfter) << c.action;
  }
  EXPECT_TRUE(host.notifications().empty()) << "a performed change reports nothing itself";

  // Aborting succeeds for the device without touching the rate, and is refused for object 4.
  EXPECT_EQ(driver->AbortDeviceConfigurationChange(driver.ref(), 3, 48000, nullptr), kAudioHardwareNoError);
  EXPECT_EQ(driver->AbortDeviceConfigurationChange(driver.ref(), 4, 48000, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(sampleRate(), 44100.0);
}

// The device clock follows the timebase: 125/3 ns per tick at 48000 Hz is 500 ticks per frame,
// so one zero-time-stamp period of 16384 frames is 8192000 ticks.
TEST_F(DriverLifecycleTest, HostTicksPerFrameFollowTheTimebase) {
  QuorvaleStandIn::setTimebase(125, 3);
  ASSERT_EQ(driver->PerformDeviceConfigurationChange(driver.ref(), 3, 48000, nullptr), kAudioHardwareNoError);
  ASSERT_EQ(driver->StartIO(driver.ref(), 3, 0), kAudioHardwareNoError);
  // The clock moves exactly one period past the start: 16384 frames × 500 ticks = 8192000. The
  // stamp therefore advances once.
  QuorvaleStandIn::setHostTime(kStartHostTime + 8192000);
  Float64 sampleTime = -1;
  UInt64 hostTime = 0, seed = 0;
  ASSERT_EQ(driver->GetZeroTimeStamp(driver.ref(), 3, 0, &sampleTime, &hostTime, &seed), kAudioHardwareNoError);
  EXPECT_EQ(sampleTime, 16384.0);
  EXPECT_EQ(hostTime, kStartHostTime + 8192000);
  QuorvaleStandIn::setTimebase(1, 1);
}

TEST(DriverBundleTest, InformationListRegistersTheFactoryForThePlugInType) {
  // The source path is joined to the file name by string-literal concatenation at compile time.
  std::ifstream file(QUORVALE_SOURCE_DIR "/driver/Info.plist");
  ASSERT_TRUE(file) << "no Info.plist";
  std::stringstream contents;
  contents << file.rdbuf();
  std::string plist;
  // Whitespace is stripped so the matches below hold however the file is indented or broken into
  // lines.
  for (char c : contents.str())
    if (!std::isspace(static_cast<unsigned char>(c))) plist += c;

  EXPECT_NE(plist.find("<key>CFBundleIdentifier</key><string>com.quorvale.LoopbackAudio</string>"), std::string::npos);
  const std::string factories = "<key>CFPlugInFactories</key><dict><key>";
  const size_t factory = plist.find(factories);
  ASSERT_NE(factory, std::string::npos);
  // Takes the first key of the factories dictionary as the factory's UUID, 36 characters in
  // canonical form. The 46 characters after it must map that UUID to NullAudio_Create and close
  // the dictionary, so there is exactly one factory.
  const std::string factoryUUID = plist.substr(factory + factories.size(), 36);
  EXPECT_EQ(plist.substr(factory + factories.size() + 36, 46), "</key><string>NullAudio_Create</string></dict>");
  // The types dictionary must list that same factory UUID under the plug-in type key.
  EXPECT_NE(plist.find("<key>CFPlugInTypes</key><dict><key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><array><string>" +
                       factoryUUID + "</string></array></dict>"),
            std::string::npos);
}

}  // namespace
