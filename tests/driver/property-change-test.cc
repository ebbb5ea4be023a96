// SetPropertyData: the checks of every settable property, the stored values, the storage write of
// the acquired flag, the reports to the host and the dispatched work (the identify notification
// two seconds later by the driven host clock, the device list, the sample-rate change round trip).
#include <gtest/gtest.h>

#include <syslog.h>

#include <map>

#include "DriverHarness.h"

namespace {

using namespace DriverTesting;
using Selectors = std::vector<AudioObjectPropertySelector>;

// A device property selector that takes a CFBoolean. Setting it to true is reported as IsHidden
// and makes both default-device properties read 1 in both scopes.
constexpr AudioObjectPropertySelector kCanBeDefault = QUORVALE_FOUR_CC('d', 'd', 'e', 'f');

// The fixture adds checks on the fake host's recorded notifications to the driver tests.
class PropertyChangeTest : public DriverTest {
 protected:
  // The one report since the last call, checked to name `object` with global scope and element 0.
  Selectors onlyReport(AudioObjectID object) {
    // Takes the notifications and clears them, so the next call sees only newer reports. On a
    // wrong count it returns an empty list, which fails the caller's comparison instead of
    // indexing past the end.
    const auto notifications = host.notifications();
    host.clearNotifications();
    EXPECT_EQ(notifications.size(), 1u);
    if (notifications.size() != 1) return {};
    EXPECT_EQ(notifications[0].object, object);
    for (const auto& a : notifications[0].addresses) {
      EXPECT_EQ(a.mScope, kAudioObjectPropertyScopeGlobal);
      EXPECT_EQ(a.mElement, kAudioObjectPropertyElementMain);
    }
    return notifications[0].selectors();
  }
  // Unlike onlyReport, this leaves the recorded notifications in place.
  bool nothingReported() { return host.notifications().empty(); }
};

// A driver ref pointing at an unrelated int is rejected as a bad object before the null address is
// even looked at. Null address and null data are illegal operations. Objects 10 and 0 are bad
// objects, although each call carries valid 4-byte data.
TEST_F(PropertyChangeTest, CommonChecksComeInTheirOrder) {
  const UInt32 one = 1;
  const auto where = address(kAudioBoxPropertyAcquired);
  int foreignObject = 0;
  auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&foreignObject);
  EXPECT_EQ(driver->SetPropertyData(foreign, 2, 0, &where, 0, nullptr, 4, &one), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->SetPropertyData(driver.ref(), 2, 0, nullptr, 0, nullptr, 4, &one),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver->SetPropertyData(driver.ref(), 2, 0, &where, 0, nullptr, 4, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver->SetPropertyData(driver.ref(), 10, 0, &where, 0, nullptr, 4, &one), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->SetPropertyData(driver.ref(), 0, 0, &where, 0, nullptr, 4, &one), kAudioHardwareBadObjectError);

  // Properties that exist but cannot be set, on every kind of object.
  const struct {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
  } fixed[] = {{1, kAudioPlugInPropertyDeviceList}, {1, kAudioObjectPropertyClass},
               {2, kAudioBoxPropertyHasAudio},      {3, kAudioObjectPropertyName},
               {3, kAudioDevicePropertyIsHidden},   {4, kAudioStreamPropertyDirection},
               {5, kAudioLevelControlPropertyDecibelRange}, {6, kAudioControlPropertyScope},
               {7, kAudioObjectPropertyName},       {9, QUORVALE_FOUR_CC('z', 'z', 'z', 'z')}};
  // Every listed property gives the unknown-property error, even the made-up selector on object 9,
  // and none of the sets reports anything. The 4-byte size covers only part of the UInt64.
  for (const auto& f : fixed) {
    const auto at = address(f.selector);
    const UInt64 data = 1;
    EXPECT_EQ(driver->SetPropertyData(driver.ref(), f.object, 0, &at, 0, nullptr, 4, &data),
              kAudioHardwareUnknownPropertyError)
        << f.object << fourCC(f.selector);
  }
  // Letting the queued work run first means a report dispatched late would still show up in the
  // check below.
  settle();
  EXPECT_TRUE(nothingReported());
}

// The box is acquired at the start, so 5 counts as unchanged: there is no report and no storage
// write. A 2-byte value is refused on size.
TEST_F(PropertyChangeTest, AcquiredFlagIsStoredPersistedAndReported) {
  EXPECT_EQ(set<UInt32>(2, kAudioBoxPropertyAcquired, 5), kAudioHardwareNoError);
  settle();
  EXPECT_TRUE(nothingReported()) << "any non-zero value means acquired";
  EXPECT_EQ(host.storageWrites(), 0);
  EXPECT_EQ(set<UInt16>(2, kAudioBoxPropertyAcquired, 0), kAudioHardwareBadPropertySizeError);

  // The box reports at once; the plug-in's device list follows from the queue (in either order
  // with the box's report, since the queue runs on its own thread).
  for (UInt32 acquired : {0u, 1u}) {
    // The loop goes from released to acquired. Storage writes are cumulative, 1 then 2, and the
    // stored value is a CFBoolean. Keying the reports by object accepts either arrival order but
    // rejects an object reported twice.
    EXPECT_EQ(set<UInt32>(2, kAudioBoxPropertyAcquired, acquired), kAudioHardwareNoError);
    EXPECT_EQ(value<UInt32>(2, kAudioBoxPropertyAcquired), acquired);
    EXPECT_EQ(host.storageWrites(), acquired == 0 ? 1 : 2);
    EXPECT_EQ(host.stored("box acquired"), acquired == 0 ? kCFBooleanFalse : kCFBooleanTrue);
    settle();
    std::map<AudioObjectID, Selectors> reports;
    for (const auto& n : host.notifications()) {
      EXPECT_EQ(reports.count(n.object), 0u) << "object " << n.object << " reported twice";
      reports[n.object] = n.selectors();
    }
    host.clearNotifications();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[2], (Selectors{kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList}));
    EXPECT_EQ(reports[1], Selectors{kAudioPlugInPropertyDeviceList});
  }
}

// Both drivers share one FakeHost and its storage. The inner scope waits for dispatched work and
// then unloads the first driver. The reload must read 0 from storage, and the 9 preset in acquired
// shows whether anything was written.
TEST(PropertyPersistenceTest, AcquiredFlagSurvivesAReloadThroughStorage) {
  FakeHost host;
  const auto where = address(kAudioBoxPropertyAcquired);
  {
    LoadedDriver driver;
    ASSERT_EQ(driver->Initialize(driver.ref(), host.ref()), kAudioHardwareNoError);
    const UInt32 released = 0;
    ASSERT_EQ(driver->SetPropertyData(driver.ref(), 2, 0, &where, 0, nullptr, 4, &released), kAudioHardwareNoError);
    QuorvaleStandIn::waitForDispatchIdle();
  }
  LoadedDriver reloaded;
  ASSERT_EQ(reloaded->Initialize(reloaded.ref(), host.ref()), kAudioHardwareNoError);
  UInt32 acquired = 9, size = 0;
  ASSERT_EQ(reloaded->GetPropertyData(reloaded.ref(), 2, 0, &where, 0, nullptr, 4, &size, &acquired), 0);
  EXPECT_EQ(acquired, 0u);
}

// The notice is logged before the size check, so even a refused 2-byte set logs once. Advancing
// five seconds then shows it scheduled nothing. A valid set logs again whatever its value and
// reports exactly at 2,000,000,000 host-time units, not one earlier.
TEST_F(PropertyChangeTest, IdentifyIsLoggedAndReportedTwoSecondsLater) {
  QuorvaleStandIn::clearSystemLog();
  const char* notice = "The identify property has been set on the Box implemented by the NullAudio driver.";

  EXPECT_EQ(set<UInt16>(2, kAudioObjectPropertyIdentify, 1, 3), kAudioHardwareBadPropertySizeError);
  auto log = QuorvaleStandIn::systemLog();
  ASSERT_EQ(log.size(), 1u) << "the notice comes before the size check";
  EXPECT_EQ(log[0].priority, LOG_NOTICE);
  EXPECT_EQ(log[0].message, notice);
  QuorvaleStandIn::advanceHostTime(5000000000ull);
  settle();
  EXPECT_TRUE(nothingReported()) << "a refused identify schedules nothing";

  EXPECT_EQ(set<UInt32>(2, kAudioObjectPropertyIdentify, 0), kAudioHardwareNoError);
  EXPECT_EQ(QuorvaleStandIn::systemLog().size(), 2u);
  settle();
  EXPECT_TRUE(nothingReported());
  QuorvaleStandIn::advanceHostTime(1999999999ull);
  settle();
  EXPECT_TRUE(nothingReported()) << "reported before two seconds had passed";
  QuorvaleStandIn::advanceHostTime(1);
  settle();
  EXPECT_EQ(onlyReport(2), Selectors{kAudioObjectPropertyIdentify});
}

// Setting a name reports it even when the name is the same. The name is not written to storage. A
// wrong size, a null string and a non-string CFBoolean are all refused, and each leaves "Desk" in
// place with nothing reported.
TEST_F(PropertyChangeTest, BoxNameIsReplacedAndAlwaysReported) {
  EXPECT_EQ(set(2, kAudioObjectPropertyName, constantString("Null Box")), kAudioHardwareNoError);
  EXPECT_EQ(onlyReport(2), Selectors{kAudioObjectPropertyName}) << "the same name is reported too";
  EXPECT_EQ(set(2, kAudioObjectPropertyName, constantString("Desk")), kAudioHardwareNoError);
  EXPECT_EQ(onlyReport(2), Selectors{kAudioObjectPropertyName});
  EXPECT_EQ(text(value<CFStringRef>(2, kAudioObjectPropertyName)), "Desk");
  EXPECT_EQ(host.storageWrites(), 0) << "the name is not persisted";

  EXPECT_EQ(set<UInt32>(2, kAudioObjectPropertyName, 0), kAudioHardwareBadPropertySizeError);
  // Only a string can be a name.
  EXPECT_EQ(set<CFStringRef>(2, kAudioObjectPropertyName, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(set<CFBooleanRef>(2, kAudioObjectPropertyName, kCFBooleanTrue), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(text(value<CFStringRef>(2, kAudioObjectPropertyName)), "Desk");
  EXPECT_TRUE(nothingReported());
}

// False is the current value, so setting it reports nothing. A wrong size, a CFNumber and null are
// refused before anything changes.
TEST_F(PropertyChangeTest, CanBeDefaultTakesABooleanAndReportsHidden) {
  EXPECT_EQ(set(3, kCanBeDefault, kCFBooleanFalse), kAudioHardwareNoError);
  EXPECT_TRUE(nothingReported()) << "unchanged";
  EXPECT_EQ(set(3, kCanBeDefault, kCFBooleanTrue, 7), kAudioHardwareBadPropertySizeError);
  CFNumberRef number = nullptr;
  {
    SInt32 one = 1;
    number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
  }
  EXPECT_EQ(set(3, kCanBeDefault, number), kAudioHardwareIllegalOperationError);
  CFRelease(number);
  EXPECT_EQ(set<CFBooleanRef>(3, kCanBeDefault, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(nothingReported());

  EXPECT_EQ(set(3, kCanBeDefault, kCFBooleanTrue), kAudioHardwareNoError);
  EXPECT_EQ(onlyReport(3), Selectors{kAudioDevicePropertyIsHidden});
  for (UInt32 scope : {UInt32{kAudioObjectPropertyScopeInput}, UInt32{kAudioObjectPropertyScopeOutput}}) {
    EXPECT_EQ(value<UInt32>(3, kAudioDevicePropertyDeviceCanBeDefaultDevice, scope), 1u);
    EXPECT_EQ(value<UInt32>(3, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, scope), 1u);
  }
  EXPECT_EQ(value<CFBooleanRef>(3, kCanBeDefault), kCFBooleanTrue);
}

// With the host holding changes, setting the current 44100 is a no-op. An unsupported rate is an
// illegal operation, and a Float32 fails on size. Setting 48000 reports the selector at once and
// queues one configuration request. The rate, and both streams' formats, change only when the host
// performs it.
TEST_F(PropertyChangeTest, NominalSampleRateChangeGoesThroughTheHost) {
  host.setPerformChangesAtOnce(false);
  EXPECT_EQ(set<Float64>(3, kAudioDevicePropertyNominalSampleRate, 44100.0), kAudioHardwareNoError);
  settle();
  EXPECT_TRUE(nothingReported());
  EXPECT_TRUE(host.configurationRequests().empty());
  EXPECT_EQ(set<Float64>(3, kAudioDevicePropertyNominalSampleRate, 32000.0), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(set<Float32>(3, kAudioDevicePropertyNominalSampleRate, 48000.0f), kAudioHardwareBadPropertySizeError);

  EXPECT_EQ(set<Float64>(3, kAudioDevicePropertyNominalSampleRate, 48000.0), kAudioHardwareNoError);
  EXPECT_EQ(onlyReport(3), Selectors{kAudioDevicePropertyNominalSampleRate});
  settle();
  EXPECT_EQ(host.configurationRequests(), std::vector<UInt64>{48000});
  EXPECT_EQ(sampleRate(), 44100.0) << "the rate changes only when the host performs the change";
  EXPECT_EQ(host.performPendingChanges(), std::vector<OSStatus>{kAudioHardwareNoError});
  EXPECT_EQ(sampleRate(), 48000.0);
  EXPECT_EQ(value<AudioStreamBasicDescription>(4, kAudioStreamPropertyVirtualFormat).mSampleRate, 48000.0);
  EXPECT_EQ(value<AudioStreamBasicDescription>(7, kAudioStreamPropertyPhysicalFormat).mSampleRate, 48000.0);

  // The whole round trip, with a host that performs at once from the queue.
  host.setPerformChangesAtOnce(true);
  EXPECT_EQ(set<Float64>(3, kAudioDevicePropertyNominalSampleRate, 44100.0), kAudioHardwareNoError);
  settle();
  EXPECT_EQ(sampleRate(), 44100.0);
  EXPECT_EQ(host.configurationRequests(), (std::vector<UInt64>{48000, 44100}));
}

// Each case alters a 44100 loopback format. A bad format field wins over a bad rate, 32000 is an
// illegal operation, and a nonzero reserved field at the current rate is accepted with no request
// made. Every case runs on both streams and both format selectors.
TEST_F(PropertyChangeTest, StreamFormatIsCheckedAndItsRateRequested) {
  host.setPerformChangesAtOnce(false);
  struct Case {
    const char* name;
    void (*change)(AudioStreamBasicDescription&);
    OSStatus status;
  };
  const Case cases[] = {
      {"flags 41", [](AudioStreamBasicDescription& f) { f.mFormatFlags = 41; }, kAudioDeviceUnsupportedFormatError},
      {"one channel", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 1; }, kAudioDeviceUnsupportedFormatError},
      {"integer", [](AudioStreamBasicDescription& f) { f.mFormatID = QUORVALE_FOUR_CC('a', 'a', 'c', ' '); },
       kAudioDeviceUnsupportedFormatError},
      {"16 bits", [](AudioStreamBasicDescription& f) { f.mBitsPerChannel = 16; }, kAudioDeviceUnsupportedFormatError},
      {"two frames per packet", [](AudioStreamBasicDescription& f) { f.mFramesPerPacket = 2; },
       kAudioDeviceUnsupportedFormatError},
      {"bad format and bad rate", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 4; f.mSampleRate = 1; },
       kAudioDeviceUnsupportedFormatError},
      {"32000 Hz", [](AudioStreamBasicDescription& f) { f.mSampleRate = 32000; }, kAudioHardwareIllegalOperationError},
      {"reserved 5 at the current rate", [](AudioStreamBasicDescription& f) { f.mReserved = 5; }, kAudioHardwareNoError},
  };
  for (AudioObjectID stream : {4u, 7u}) {
    for (AudioObjectPropertySelector selector :
         {UInt32{kAudioStreamPropertyVirtualFormat}, UInt32{kAudioStreamPropertyPhysicalFormat}}) {
      for (const Case& c : cases) {
        AudioStreamBasicDescription f = loopbackFormat(44100);
        c.change(f);
        EXPECT_EQ(set(stream, selector, f), c.status) << c.name;
      }
      // 39 bytes is one short of an AudioStreamBasicDescription.
      EXPECT_EQ(set(stream, selector, loopbackFormat(48000), 39), kAudioHardwareBadPropertySizeError);
    }
  }
  settle();
  EXPECT_TRUE(host.configurationRequests().empty());

  // A valid format at a new rate only queues a configuration request. The rate takes effect once
  // the host performs it, and the format change is not reported by itself.
  EXPECT_EQ(set(7, kAudioStreamPropertyVirtualFormat, loopbackFormat(48000)), kAudioHardwareNoError);
  settle();
  EXPECT_EQ(host.configurationRequests(), std::vector<UInt64>{48000});
  EXPECT_TRUE(nothingReported()) << "a format change reports nothing itself";
  host.performPendingChanges();
  EXPECT_EQ(sampleRate(), 48000.0);
}

// The stream starts active, so 3 counts as unchanged and reports nothing. Clearing the flag
// reports it on stream 7 only, and stream 4 keeps its own flag at 1.
TEST_F(PropertyChangeTest, StreamActivityIsStoredAndReported) {
  EXPECT_EQ(set<UInt32>(7, kAudioStreamPropertyIsActive, 3), kAudioHardwareNoError);
  EXPECT_TRUE(nothingReported());
  EXPECT_EQ(set<UInt64>(7, kAudioStreamPropertyIsActive, 0), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(set<UInt32>(7, kAudioStreamPropertyIsActive, 0), kAudioHardwareNoError);
  EXPECT_EQ(onlyReport(7), Selectors{kAudioStreamPropertyIsActive});
  EXPECT_EQ(value<UInt32>(7, kAudioStreamPropertyIsActive), 0u);
  EXPECT_EQ(value<UInt32>(4, kAudioStreamPropertyIsActive), 1u) << "each stream has its own flag";
}

// Scalar -1 clamps to the stored 0.0, so nothing changes. 10 dB clamps to 6 dB, which is scalar
// 1.0. Scalar 0.5 reads back as -70.5 dB, and setting that decibel value is the same scalar, so
// nothing is reported. Every real change reports both forms, and the other control is untouched.
TEST_F(PropertyChangeTest, VolumeIsClampedStoredAndReportedInBothForms) {
  for (AudioObjectID control : {5u, 8u}) {
    const AudioObjectID other = control == 5 ? 8 : 5;
    EXPECT_EQ(set<Float32>(control, kAudioLevelControlPropertyScalarValue, -1.0f), kAudioHardwareNoError);
    EXPECT_TRUE(nothingReported()) << "clamped to the stored 0.0";
    EXPECT_EQ(set<Float64>(control, kAudioLevelControlPropertyScalarValue, 0.5), kAudioHardwareBadPropertySizeError);

    EXPECT_EQ(set<Float32>(control, kAudioLevelControlPropertyDecibelValue, 10.0f), kAudioHardwareNoError);
    EXPECT_EQ(onlyReport(control),
              (Selectors{kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}));
    EXPECT_EQ(value<Float32>(control, kAudioLevelControlPropertyScalarValue), 1.0f);
    EXPECT_EQ(value<Float32>(control, kAudioLevelControlPropertyDecibelValue), 6.0f);
    EXPECT_EQ(value<Float32>(other, kAudioLevelControlPropertyScalarValue), 0.0f);

    EXPECT_EQ(set<Float32>(control, kAudioLevelControlPropertyScalarValue, 0.5f), kAudioHardwareNoError);
    EXPECT_EQ(onlyReport(control),
              (Selectors{kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}));
    EXPECT_EQ(value<Float32>(control, kAudioLevelControlPropertyDecibelValue), -70.5f);
    EXPECT_EQ(set<Float32>(control, kAudioLevelControlPropertyDecibelValue, -70.5f), kAudioHardwareNoError);
    EXPECT_TRUE(nothingReported()) << "the same scalar in decibels";
    // Resetting to 0.0 and clearing its report returns this control to its starting state before
    // the other one is tested.
    EXPECT_EQ(set<Float32>(control, kAudioLevelControlPropertyScalarValue, 0.0f), kAudioHardwareNoError);
    host.clearNotifications();
  }
}

// Mute starts at 0, so setting 0 reports nothing, and a 1-byte value fails on size. 7 is stored
// and read back as 1 without touching the other control. The final reset to 0 prepares for the
// next control.
TEST_F(PropertyChangeTest, MuteIsStoredAndReported) {
  for (AudioObjectID control : {6u, 9u}) {
    EXPECT_EQ(set<UInt32>(control, kAudioBooleanControlPropertyValue, 0), kAudioHardwareNoError);
    EXPECT_TRUE(nothingReported());
    EXPECT_EQ(set<UInt8>(control, kAudioBooleanControlPropertyValue, 1), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set<UInt32>(control, kAudioBooleanControlPropertyValue, 7), kAudioHardwareNoError);
    EXPECT_EQ(onlyReport(control), Selectors{kAudioBooleanControlPropertyValue});
    EXPECT_EQ(value<UInt32>(control, kAudioBooleanControlPropertyValue), 1u);
    EXPECT_EQ(value<UInt32>(control == 6 ? 9 : 6, kAudioBooleanControlPropertyValue), 0u);
    EXPECT_EQ(set<UInt32>(control, kAudioBooleanControlPropertyValue, 0), kAudioHardwareNoError);
    host.clearNotifications();
  }
}

}  // namespace
