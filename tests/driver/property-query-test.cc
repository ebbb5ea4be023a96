// The read side of every property of the nine objects: a table of expected values and sizes, then
// the rules a table cannot show (list truncation, '!siz', scope and element rules, the UID
// qualifiers, the acquired flag, the volume curve, the icon and the name's reference).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "DriverHarness.h"

namespace {

using namespace DriverTesting;
using Bytes = std::vector<unsigned char>;

// The three scope shorthands keep table rows short; kGlobal is also the default scope that single
// and list use when a row names none.
constexpr UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kInput = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOutput = kAudioObjectPropertyScopeOutput;

// Copies the object's bytes one for one, so an expected value compares directly with what the
// driver writes into a plain buffer.
template <typename T>
Bytes raw(const T& value) {
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}
Bytes u32(UInt32 v) { return raw(v); }
Bytes f32(Float32 v) { return raw(v); }
Bytes f64(Float64 v) { return raw(v); }
// Concatenates 4-byte IDs in the given order; ids({}) is an empty vector, which the value-and-size
// check reads as size zero and so skips its one-byte-short read.
Bytes ids(std::initializer_list<AudioObjectID> list) {
  Bytes b;
  for (AudioObjectID id : list) {
    Bytes one = u32(id);
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}
// One AudioValueRange is two Float64 values, 16 bytes, which is why the sample-rate list row uses
// an entry size of 16.
Bytes range(Float64 low, Float64 high) { return raw(AudioValueRange{low, high}); }
// Two entries, 44100 then 48000, each with its range pinned to that one rate; each entry is a
// 40-byte stream description plus a 16-byte range, the 56 the format rows use as their entry size.
Bytes rangedFormats() {
  Bytes b;
  for (Float64 rate : {44100.0, 48000.0}) {
    Bytes one = raw(AudioStreamRangedDescription{loopbackFormat(rate), {rate, rate}});
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}
// Two single-rate ranges, 32 bytes in all; a 31-byte read must return only the first 16.
Bytes rates() {
  Bytes b = range(44100, 44100), second = range(48000, 48000);
  b.insert(b.end(), second.begin(), second.end());
  return b;
}
// A layout header of three UInt32 fields (tag, bitmap 0, description count 2) followed by one
// 20-byte description per channel, 52 bytes; the row is a single value, so 51 bytes must be
// refused.
Bytes stereoLayout() {
  Bytes b = ids({kAudioChannelLayoutTag_UseChannelDescriptions, 0, 2});
  for (UInt32 label : {kAudioChannelLabel_Left, kAudioChannelLabel_Right}) {
    Bytes one = raw(AudioChannelDescription{label, 0, {0, 0, 0}});
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}
// One 12-byte entry of selector, data type and qualifier type 0; as a list with entry size 12, a
// read one byte short yields no entries.
Bytes customProperties() {
  return raw(AudioServerPlugInCustomPropertyInfo{QUORVALE_FOUR_CC('d', 'd', 'e', 'f'),
                                                 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0});
}

// One property query: the expected bytes, or the expected text for a string reference; lists
// are truncated to whole entries of `entry` bytes, single values (entry 0) need their full size.
struct Row {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  Bytes expected;
  // Zero marks a single value that must be read whole; otherwise the byte size of one list
  // element, used to work out what a one-byte-short read returns.
  UInt32 entry;
  // Compared with the Boolean from IsPropertySettable for every row.
  bool settable;
  // When set, the reply is a CFStringRef compared by its text, and expected only supplies the
  // pointer-sized byte count.
  const char* text = nullptr;
};

// Entry size 0, so any buffer smaller than the value must be refused with a size error.
Row single(AudioObjectID o, AudioObjectPropertySelector s, Bytes v, bool settable = false,
           AudioObjectPropertyScope scope = kGlobal) {
  return {o, s, scope, std::move(v), 0, settable};
}
// Entry size defaults to 4 for AudioObjectID lists, and list rows are always unsettable.
Row list(AudioObjectID o, AudioObjectPropertySelector s, Bytes v, UInt32 entry = 4,
         AudioObjectPropertyScope scope = kGlobal) {
  return {o, s, scope, std::move(v), entry, false};
}
// Eight zero bytes stand for the pointer size only; the bytes themselves are never compared
// because text is set.
Row string(AudioObjectID o, AudioObjectPropertySelector s, const char* text, bool settable = false) {
  return {o, s, kGlobal, Bytes(8), 0, settable, text};
}

// Rows cover IDs 1 to 9: plug-in 1 owns box 2 and device 3, and the device owns input stream,
// volume and mute 4, 5, 6 and output stream, volume and mute 7, 8, 9, matching the device's scoped
// owned-object rows.
std::vector<Row> propertyTable() {
  std::vector<Row> rows = {
      // Plug-in.
      single(1, kAudioObjectPropertyBaseClass, u32(kAudioObjectClassID)),
      single(1, kAudioObjectPropertyClass, u32(kAudioPlugInClassID)),
      single(1, kAudioObjectPropertyOwner, u32(0)),
      string(1, kAudioObjectPropertyManufacturer, "Apple Inc."),
      list(1, kAudioObjectPropertyOwnedObjects, ids({2, 3})),
      list(1, kAudioPlugInPropertyBoxList, ids({2})),
      list(1, kAudioPlugInPropertyDeviceList, ids({3})),
      string(1, kAudioPlugInPropertyResourceBundle, ""),
      // Box.
      single(2, kAudioObjectPropertyBaseClass, u32(kAudioObjectClassID)),
      single(2, kAudioObjectPropertyClass, u32(kAudioBoxClassID)),
      single(2, kAudioObjectPropertyOwner, u32(1)),
      string(2, kAudioObjectPropertyName, "Null Box", true),
      string(2, kAudioObjectPropertyModelName, "Null Model"),
      string(2, kAudioObjectPropertyManufacturer, "Apple Inc."),
      list(2, kAudioObjectPropertyOwnedObjects, ids({})),
      single(2, kAudioObjectPropertyIdentify, u32(0), true),
      string(2, kAudioObjectPropertySerialNumber, "00000001"),
      string(2, kAudioObjectPropertyFirmwareVersion, "1.0"),
      string(2, kAudioBoxPropertyBoxUID, "QuorvaleLoopbackAudioBox_UID"),
      single(2, kAudioBoxPropertyTransportType, u32(kAudioDeviceTransportTypeVirtual)),
      single(2, kAudioBoxPropertyHasAudio, u32(1)),
      single(2, kAudioBoxPropertyHasVideo, u32(0)),
      single(2, kAudioBoxPropertyHasMIDI, u32(0)),
      single(2, kAudioBoxPropertyIsProtected, u32(0)),
      single(2, kAudioBoxPropertyAcquired, u32(1), true),
      single(2, kAudioBoxPropertyAcquisitionFailed, u32(0)),
      single(2, kAudioBoxPropertyDeviceList, ids({3})),
      // Device.
      single(3, kAudioObjectPropertyBaseClass, u32(kAudioObjectClassID)),
      single(3, kAudioObjectPropertyClass, u32(kAudioDeviceClassID)),
      single(3, kAudioObjectPropertyOwner, u32(1)),
      string(3, kAudioObjectPropertyName, "Quorvale Loopback Recorder"),
      string(3, kAudioObjectPropertyManufacturer, "Quorvale"),
      list(3, kAudioObjectPropertyOwnedObjects, ids({4, 5, 6, 7, 8, 9})),
      list(3, kAudioObjectPropertyOwnedObjects, ids({4, 5, 6}), 4, kInput),
      list(3, kAudioObjectPropertyOwnedObjects, ids({7, 8, 9}), 4, kOutput),
      list(3, kAudioObjectPropertyOwnedObjects, ids({}), 4, kAudioObjectPropertyScopePlayThrough),
      string(3, kAudioDevicePropertyDeviceUID, "com.quorvale.audio.loopback"),
      string(3, kAudioDevicePropertyModelUID, "QuorvaleLoopbackAudioDevice_ModelUID"),
      single(3, kAudioDevicePropertyTransportType, u32(kAudioDeviceTransportTypeVirtual)),
      list(3, kAudioDevicePropertyRelatedDevices, ids({3})),
      single(3, kAudioDevicePropertyClockDomain, u32(0)),
      single(3, kAudioDevicePropertyDeviceIsAlive, u32(1)),
      single(3, kAudioDevicePropertyDeviceIsRunning, u32(0)),
      single(3, kAudioDevicePropertyDeviceCanBeDefaultDevice, u32(0), false, kInput),
      single(3, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, u32(0), false, kOutput),
      single(3, kAudioDevicePropertyLatency, u32(0), false, kInput),
      single(3, kAudioDevicePropertySafetyOffset, u32(0), false, kOutput),
      list(3, kAudioDevicePropertyStreams, ids({4, 7})),
      list(3, kAudioDevicePropertyStreams, ids({4}), 4, kInput),
      list(3, kAudioDevicePropertyStreams, ids({7}), 4, kOutput),
      list(3, kAudioDevicePropertyStreams, ids({}), 4, kAudioObjectPropertyScopePlayThrough),
      list(3, kAudioObjectPropertyControlList, ids({5, 6, 8, 9})),
      single(3, kAudioDevicePropertyNominalSampleRate, f64(44100.0), true),
      list(3, kAudioDevicePropertyAvailableNominalSampleRates, rates(), 16),
      single(3, kAudioDevicePropertyIsHidden, u32(0)),
      single(3, kAudioDevicePropertyPreferredChannelsForStereo, ids({1, 2}), false, kOutput),
      single(3, kAudioDevicePropertyPreferredChannelLayout, stereoLayout(), false, kInput),
      single(3, kAudioDevicePropertyZeroTimeStampPeriod, u32(16384)),
      list(3, kAudioObjectPropertyCustomPropertyInfoList, customProperties(), 12),
  };
  // Stream 4 is the input side and stream 7 the output side; direction is 1 for input and 0 for
  // output, and both start at the 44100 format.
  for (AudioObjectID stream : {4u, 7u}) {
    const bool input = stream == 4;
    std::vector<Row> more = {
        single(stream, kAudioObjectPropertyBaseClass, u32(kAudioObjectClassID)),
        single(stream, kAudioObjectPropertyClass, u32(kAudioStreamClassID)),
        single(stream, kAudioObjectPropertyOwner, u32(3)),
        string(stream, kAudioObjectPropertyName, input ? "Input Stream" : "Output Stream"),
        list(stream, kAudioObjectPropertyOwnedObjects, ids({})),
        single(stream, kAudioStreamPropertyIsActive, u32(1), true),
        single(stream, kAudioStreamPropertyDirection, u32(input ? 1 : 0)),
        single(stream, kAudioStreamPropertyTerminalType,
               u32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker)),
        single(stream, kAudioStreamPropertyStartingChannel, u32(1)),
        single(stream, kAudioStreamPropertyLatency, u32(0)),
        single(stream, kAudioStreamPropertyVirtualFormat, raw(loopbackFormat(44100)), true),
        single(stream, kAudioStreamPropertyPhysicalFormat, raw(loopbackFormat(44100)), true),
        list(stream, kAudioStreamPropertyAvailableVirtualFormats, rangedFormats(), 56),
        list(stream, kAudioStreamPropertyAvailablePhysicalFormats, rangedFormats(), 56),
    };
    rows.insert(rows.end(), more.begin(), more.end());
  }
  // Volume 5 sits in input scope and 8 in output scope; a scalar of 0 pairs with -96 dB, the
  // bottom of the -96 to 6 dB range.
  for (AudioObjectID volume : {5u, 8u}) {
    std::vector<Row> more = {
        single(volume, kAudioObjectPropertyBaseClass, u32(kAudioLevelControlClassID)),
        single(volume, kAudioObjectPropertyClass, u32(kAudioVolumeControlClassID)),
        single(volume, kAudioObjectPropertyOwner, u32(3)),
        list(volume, kAudioObjectPropertyOwnedObjects, ids({})),
        single(volume, kAudioControlPropertyScope, u32(volume == 5 ? kInput : kOutput)),
        single(volume, kAudioControlPropertyElement, u32(0)),
        single(volume, kAudioLevelControlPropertyScalarValue, f32(0.0f), true),
        single(volume, kAudioLevelControlPropertyDecibelValue, f32(-96.0f), true),
        single(volume, kAudioLevelControlPropertyDecibelRange, range(-96.0, 6.0)),
    };
    rows.insert(rows.end(), more.begin(), more.end());
  }
  // Mute 6 sits in input scope and 9 in output scope, both starting unmuted (0).
  for (AudioObjectID mute : {6u, 9u}) {
    std::vector<Row> more = {
        single(mute, kAudioObjectPropertyBaseClass, u32(kAudioBooleanControlClassID)),
        single(mute, kAudioObjectPropertyClass, u32(kAudioMuteControlClassID)),
        single(mute, kAudioObjectPropertyOwner, u32(3)),
        list(mute, kAudioObjectPropertyOwnedObjects, ids({})),
        single(mute, kAudioControlPropertyScope, u32(mute == 6 ? kInput : kOutput)),
        single(mute, kAudioControlPropertyElement, u32(0)),
        single(mute, kAudioBooleanControlPropertyValue, u32(0), true),
    };
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

using PropertyQueryTest = DriverTest;

// For each row: the property exists, its settable flag matches, its reported size equals the
// expected bytes, a generous read returns exactly those bytes, and a read one byte short is
// refused or truncated by the row's entry rule.
TEST_F(PropertyQueryTest, EveryPropertyAnswersItsValueAndSize) {
  for (const Row& row : propertyTable()) {
    const AudioObjectPropertyAddress where = address(row.selector, row.scope);
    SCOPED_TRACE("object " + std::to_string(row.object) + " " + fourCC(row.selector) + " scope " + fourCC(row.scope));
    EXPECT_TRUE(driver->HasProperty(driver.ref(), row.object, 0, &where));
    // Starting at 99, which is neither true nor false, makes a call that leaves the flag unwritten
    // fail the comparison.
    Boolean settable = 99;
    EXPECT_EQ(driver->IsPropertySettable(driver.ref(), row.object, 0, &where, &settable), kAudioHardwareNoError);
    EXPECT_EQ(settable, row.settable);
    UInt32 size = 0;
    // String rows expect 8, the size of the reference, not the length of the text.
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), row.object, 0, &where, 0, nullptr, &size), 0);
    EXPECT_EQ(size, row.expected.size());

    Bytes data;
    // 200 bytes exceeds every row's data (the largest, the ranged format lists, are 112 bytes), so
    // this read is never truncated.
    ASSERT_EQ(get(row.object, where, 200, data), kAudioHardwareNoError);
    if (row.text != nullptr) {
      ASSERT_EQ(data.size(), sizeof(CFStringRef));
      CFStringRef value;
      std::memcpy(&value, data.data(), sizeof value);
      EXPECT_EQ(text(value), row.text);
      CFRelease(value);  // the box name is retained for the caller; constants ignore this
    } else {
      EXPECT_EQ(data, row.expected);
    }

    // One byte short: a single value is refused, a list gives the whole entries that fit.
    if (row.expected.empty()) continue;
    // For example, the device's 24-byte owned-object list read with 23 bytes gives IDs 4 to 8, and
    // a 112-byte format list read with 111 gives its first 56-byte entry.
    const OSStatus status = get(row.object, where, static_cast<UInt32>(row.expected.size() - 1), data);
    if (row.entry == 0) {
      EXPECT_EQ(status, kAudioHardwareBadPropertySizeError);
    } else {
      EXPECT_EQ(status, kAudioHardwareNoError);
      // Dropping exactly one entry from the end is right because one missing byte can only cost
      // the last whole entry.
      EXPECT_EQ(data, Bytes(row.expected.begin(), row.expected.end() - row.entry));
    }
  }
}

// Each pair must fail all four calls the same way: HasProperty false, the other three the unknown
// property error.
TEST_F(PropertyQueryTest, PropertiesOfOtherKindsOfObjectsAreUnknown) {
  // A selector that no object answers, and properties that belong to other kinds of objects.
  const struct {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
  } absent[] = {{1, QUORVALE_FOUR_CC('x', 'x', 'x', 'x')}, {1, kAudioObjectPropertyName},
                {2, kAudioDevicePropertyDeviceUID},       {3, kAudioBoxPropertyAcquired},
                {4, kAudioLevelControlPropertyScalarValue}, {5, kAudioBooleanControlPropertyValue},
                {6, kAudioLevelControlPropertyScalarValue}, {9, kAudioObjectPropertyName}};
  // Object 1 has no name, object 4 is a stream rather than a level control, and so on; nothing is
  // read into data when the property is unknown.
  for (const auto& a : absent) {
    const AudioObjectPropertyAddress where = address(a.selector);
    UInt32 size = 0;
    Boolean settable = false;
    Bytes data;
    EXPECT_FALSE(driver->HasProperty(driver.ref(), a.object, 0, &where)) << a.object << fourCC(a.selector);
    EXPECT_EQ(driver->IsPropertySettable(driver.ref(), a.object, 0, &where, &settable), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), a.object, 0, &where, 0, nullptr, &size),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(get(a.object, where, 64, data), kAudioHardwareUnknownPropertyError);
  }
}

// Bad driver references, null pointers and bad object IDs each get their own error, and the null
// address wins over a bad object.
TEST_F(PropertyQueryTest, CommonChecksComeInTheirOrder) {
  const AudioObjectPropertyAddress where = address(kAudioObjectPropertyClass);
  UInt32 size = 0, out = 0;
  Boolean settable = false;
  int foreignObject = 0;
  // A driver reference pointing at an unrelated int; every call must reject it before touching
  // object 3.
  auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&foreignObject);
  EXPECT_FALSE(driver->HasProperty(foreign, 3, 0, &where));
  EXPECT_EQ(driver->IsPropertySettable(foreign, 3, 0, &where, &settable), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->GetPropertyDataSize(foreign, 3, 0, &where, 0, nullptr, &size), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver->GetPropertyData(foreign, 3, 0, &where, 0, nullptr, 4, &size, &out), kAudioHardwareBadObjectError);

  // A null address, settable flag, size or size-out pointer is an illegal operation, not a bad
  // object.
  EXPECT_FALSE(driver->HasProperty(driver.ref(), 3, 0, nullptr));
  EXPECT_EQ(driver->IsPropertySettable(driver.ref(), 3, 0, nullptr, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver->IsPropertySettable(driver.ref(), 3, 0, &where, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), 3, 0, &where, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver->GetPropertyData(driver.ref(), 3, 0, &where, 0, nullptr, 4, nullptr, &out),
            kAudioHardwareIllegalOperationError);
  // Object 99 does not exist and the address is null, so the returned error shows which check runs
  // first.
  EXPECT_EQ(driver->GetPropertyData(driver.ref(), 99, 0, nullptr, 0, nullptr, 4, &size, &out),
            kAudioHardwareIllegalOperationError)
      << "a null address is reported before a bad object";

  // Zero, one past the last ID 9, and the largest UInt32 all fall outside the nine objects.
  for (AudioObjectID object : {0u, 10u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(driver->HasProperty(driver.ref(), object, 0, &where));
    EXPECT_EQ(driver->IsPropertySettable(driver.ref(), object, 0, &where, &settable), kAudioHardwareBadObjectError);
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), object, 0, &where, 0, nullptr, &size),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(driver->GetPropertyData(driver.ref(), object, 0, &where, 0, nullptr, 4, &size, &out),
              kAudioHardwareBadObjectError);
  }
}

// An empty buffer on a list succeeds with nothing, while an 8-byte sample rate with zero bytes is
// refused; 31 bytes hold one 16-byte range, 111 one 56-byte format, 23 five IDs.
TEST_F(PropertyQueryTest, ListsGiveWholeEntriesAndSingleValuesTheirFullSize) {
  Bytes data;
  EXPECT_EQ(get(3, address(kAudioDevicePropertyStreams), 0, data), kAudioHardwareNoError);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(get(3, address(kAudioDevicePropertyNominalSampleRate), 0, data), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(get(3, address(kAudioDevicePropertyAvailableNominalSampleRates), 31, data), kAudioHardwareNoError);
  EXPECT_EQ(data, range(44100, 44100));
  EXPECT_EQ(get(4, address(kAudioStreamPropertyAvailableVirtualFormats), 111, data), kAudioHardwareNoError);
  EXPECT_EQ(data, raw(AudioStreamRangedDescription{loopbackFormat(44100), {44100, 44100}}));
  EXPECT_EQ(get(3, address(kAudioObjectPropertyOwnedObjects), 23, data), kAudioHardwareNoError);
  EXPECT_EQ(data, ids({4, 5, 6, 7, 8}));
}

// Six device selectors exist only in input and output scope, not global or play-through.
TEST_F(PropertyQueryTest, DeviceScopeAndElementRules) {
  const AudioObjectPropertySelector inOut[] = {
      kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
      kAudioDevicePropertyLatency, kAudioDevicePropertySafetyOffset, kAudioDevicePropertyPreferredChannelsForStereo,
      kAudioDevicePropertyPreferredChannelLayout};
  // Each selector is checked in all four scopes, two where it must exist and two where it must
  // not.
  for (AudioObjectPropertySelector selector : inOut) {
    for (UInt32 scope : {kInput, kOutput}) {
      const auto where = address(selector, scope);
      EXPECT_TRUE(driver->HasProperty(driver.ref(), 3, 0, &where)) << fourCC(selector);
    }
    for (UInt32 scope : {kGlobal, UInt32{kAudioObjectPropertyScopePlayThrough}}) {
      const auto where = address(selector, scope);
      EXPECT_FALSE(driver->HasProperty(driver.ref(), 3, 0, &where)) << fourCC(selector) << fourCC(scope);
    }
  }
  // The data query still answers in global scope.
  EXPECT_EQ(value<UInt32>(3, kAudioDevicePropertyDeviceCanBeDefaultDevice, kGlobal), 0u);

  // Element 0 is the main element and 1 and 2 the stereo channels; reads of higher elements still
  // succeed but answer "unknown".
  const char* names[] = {"Main", "Left", "Right", "unknown", "unknown"};
  for (UInt32 element = 0; element < 5; ++element) {
    const auto where = address(kAudioObjectPropertyElementName, kGlobal, element);
    // HasProperty is true only for elements 0 to 2, while the read below succeeds for all five.
    EXPECT_EQ(driver->HasProperty(driver.ref(), 3, 0, &where), element <= 2) << element;
    Bytes data;
    ASSERT_EQ(get(3, where, 8, data), kAudioHardwareNoError);
    CFStringRef name;
    std::memcpy(&name, data.data(), sizeof name);
    EXPECT_EQ(text(name), names[element]);
  }
}

// The qualifier must be exactly one CFStringRef; a UID that matches nothing translates to object 0
// with no error.
TEST_F(PropertyQueryTest, UIDTranslationNeedsOneStringQualifier) {
  const struct {
    AudioObjectPropertySelector selector;
    const char* uid;
    AudioObjectID expected;
  } cases[] = {{kAudioPlugInPropertyTranslateUIDToBox, "QuorvaleLoopbackAudioBox_UID", 2},
               {kAudioPlugInPropertyTranslateUIDToBox, "com.quorvale.audio.loopback", 0},
               {kAudioPlugInPropertyTranslateUIDToDevice, "com.quorvale.audio.loopback", 3},
               {kAudioPlugInPropertyTranslateUIDToDevice, "com.quorvale.audio.loopbacks", 0},
               {kAudioPlugInPropertyTranslateUIDToDevice, "", 0}};
  for (const auto& c : cases) {
    // Cases include a box UID asked of the device translation, a UID with one extra trailing
    // character and an empty UID, all expected to give 0.
    CFStringRef uid = CFStringCreateWithCString(nullptr, c.uid, kCFStringEncodingUTF8);
    Bytes data;
    ASSERT_EQ(get(1, address(c.selector), 4, data, sizeof uid, &uid), kAudioHardwareNoError) << c.uid;
    EXPECT_EQ(data, u32(c.expected)) << fourCC(c.selector) << " " << c.uid;
    UInt32 size = 0;
    const auto where = address(c.selector);
    // The size is 4 whether or not the UID matches.
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), 1, 0, &where, sizeof uid, &uid, &size), 0);
    EXPECT_EQ(size, 4u);
    CFRelease(uid);
  }

  // Qualifier sizes of 4 and 16, a null qualifier pointer and a 3-byte output buffer are each
  // refused with a size error.
  CFStringRef uid = constantString("QuorvaleLoopbackAudioBox_UID");
  const unsigned char wide[16] = {};
  Bytes data;
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToBox), 4, data, 4, &uid),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToBox), 4, data, 16, wide),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToDevice), 4, data, 8, nullptr),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToBox), 3, data, 8, &uid),
            kAudioHardwareBadPropertySizeError);

  // A qualifier that holds no string names nothing.
  CFStringRef none = nullptr;
  // A null CFStringRef in a correctly sized qualifier succeeds and answers 0.
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToDevice), 4, data, 8, &none), kAudioHardwareNoError);
  EXPECT_EQ(data, u32(0));
  // A CF object that is not a string also answers 0 rather than failing.
  CFBooleanRef notAString = kCFBooleanTrue;
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToDevice), 4, data, 8, &notAString), 0);
  EXPECT_EQ(data, u32(0));
}

// Clearing the box's acquired flag removes the device from the plug-in's and box's published lists
// but not from UID translation.
TEST_F(PropertyQueryTest, UnacquiredBoxPublishesNoDevice) {
  ASSERT_EQ(set<UInt32>(2, kAudioBoxPropertyAcquired, 0), kAudioHardwareNoError);
  const struct {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    Bytes expected;
  } cases[] = {{1, kAudioObjectPropertyOwnedObjects, ids({2})},
               {1, kAudioPlugInPropertyDeviceList, ids({})},
               {2, kAudioBoxPropertyDeviceList, ids({})},
               {2, kAudioBoxPropertyAcquired, u32(0)}};
  for (const auto& c : cases) {
    const auto where = address(c.selector);
    // Starting at 99 makes a zero-size answer visible.
    UInt32 size = 99;
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), c.object, 0, &where, 0, nullptr, &size), 0);
    EXPECT_EQ(size, c.expected.size()) << fourCC(c.selector);
    Bytes data;
    EXPECT_EQ(get(c.object, where, 16, data), kAudioHardwareNoError);
    EXPECT_EQ(data, c.expected) << fourCC(c.selector);
  }
  Bytes data;
  // A zero-byte read of the now empty device list succeeds.
  EXPECT_EQ(get(2, address(kAudioBoxPropertyDeviceList), 0, data), kAudioHardwareNoError);
  CFStringRef uid = constantString("com.quorvale.audio.loopback");
  EXPECT_EQ(get(1, address(kAudioPlugInPropertyTranslateUIDToDevice), 4, data, 8, &uid), kAudioHardwareNoError);
  EXPECT_EQ(data, u32(3)) << "the UID still translates";

  // The box's device list is a whole ID or nothing, and its lock is released on every path.
  ASSERT_EQ(set<UInt32>(2, kAudioBoxPropertyAcquired, 1), kAudioHardwareNoError);
  // With the device back, 3 bytes cannot hold its one ID and are refused, while 4 bytes return it.
  EXPECT_EQ(get(2, address(kAudioBoxPropertyDeviceList), 3, data), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(get(2, address(kAudioBoxPropertyDeviceList), 4, data), kAudioHardwareNoError);
  EXPECT_EQ(data, ids({3}));
}

// The expected pairs fit a curve where the scalar is squared and spread over the 102 dB span from
// -96 to 6: 0.5 squared is 0.25, and -96 + 0.25 × 102 = -70.5; inputs outside 0 to 1 or -96 to 6
// dB clamp to the ends.
TEST_F(PropertyQueryTest, VolumeCurveConvertsInPlaceWithClamping) {
  const struct {
    AudioObjectPropertySelector selector;
    Float32 in, out;
  } cases[] = {{kAudioLevelControlPropertyConvertScalarToDecibels, 0.0f, -96.0f},
               {kAudioLevelControlPropertyConvertScalarToDecibels, 0.5f, -70.5f},
               {kAudioLevelControlPropertyConvertScalarToDecibels, 1.0f, 6.0f},
               {kAudioLevelControlPropertyConvertScalarToDecibels, 2.0f, 6.0f},
               {kAudioLevelControlPropertyConvertScalarToDecibels, -1.0f, -96.0f},
               {kAudioLevelControlPropertyConvertDecibelsToScalar, -200.0f, 0.0f},
               {kAudioLevelControlPropertyConvertDecibelsToScalar, -70.5f, 0.5f},
               {kAudioLevelControlPropertyConvertDecibelsToScalar, 0.0f, std::sqrt(96.0f / 102.0f)},
               {kAudioLevelControlPropertyConvertDecibelsToScalar, 20.0f, 1.0f}};
  for (AudioObjectID control : {5u, 8u}) {
    for (const auto& c : cases) {
      const auto where = address(c.selector);
      Float32 inOut = c.in;
      UInt32 size = 0;
      // The same Float32 carries the input and receives the result, and the reported size is 4.
      ASSERT_EQ(driver->GetPropertyData(driver.ref(), control, 0, &where, 0, nullptr, 4, &size, &inOut), 0);
      EXPECT_EQ(size, 4u);
      EXPECT_FLOAT_EQ(inOut, c.out) << fourCC(c.selector) << " of " << c.in;
    }
    // A 3-byte buffer is refused and the value in it stays 0.5.
    Float32 tooSmall = 0.5f;
    UInt32 size = 0;
    const auto where = address(kAudioLevelControlPropertyConvertScalarToDecibels);
    EXPECT_EQ(driver->GetPropertyData(driver.ref(), control, 0, &where, 0, nullptr, 3, &size, &tooSmall),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(tooSmall, 0.5f);
    // Neither conversion changes the stored scalar, which stays 0.
    EXPECT_EQ(value<Float32>(control, kAudioLevelControlPropertyScalarValue), 0.0f) << "conversions store nothing";
  }
  Float32 decibels = 0.0f;
  UInt32 size = 0;
  const auto where = address(kAudioLevelControlPropertyConvertDecibelsToScalar);
  // 0 dB maps to sqrt(96 / 102), about 0.9701; the status of this call is not checked.
  driver->GetPropertyData(driver.ref(), 5, 0, &where, 0, nullptr, 4, &size, &decibels);
  EXPECT_NEAR(decibels, 0.9701f, 0.0001f);
}

TEST_F(PropertyQueryTest, IconComesFromTheRegisteredBundle) {
  // With no bundle registered the icon query fails with the unspecified error.
  QuorvaleStandIn::unregisterBundles();
  Bytes data;
  EXPECT_EQ(get(3, address(kAudioDevicePropertyIcon), 8, data), kAudioHardwareUnspecifiedError) << "no bundle";

  // mkdtemp replaces the XXXXXX suffix to give a fresh directory that is removed below.
  char folder[] = "/tmp/quorvale-driver-bundle-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string bundle = std::string(folder) + "/QuorvaleLoopbackAudio.driver";
  const std::string resources = bundle + "/Contents/Resources";
  std::filesystem::create_directories(resources);
  // The bundle is registered but holds no icon file yet, so the query still fails.
  QuorvaleStandIn::registerBundle("com.quorvale.LoopbackAudio", bundle);
  EXPECT_EQ(get(3, address(kAudioDevicePropertyIcon), 8, data), kAudioHardwareUnspecifiedError) << "no icon";

  // Only the path of the returned URL is checked here, so the file's content is a placeholder.
  std::ofstream(resources + "/DeviceIcon.icns") << "icns";
  UInt32 size = 0;
  const auto where = address(kAudioDevicePropertyIcon);
  EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), 3, 0, &where, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);
  // Comparing the live object count before and after a refused 7-byte read shows whether that read
  // left a URL behind.
  const size_t liveBefore = QuorvaleStandIn::liveObjectCount();
  EXPECT_EQ(get(3, where, 7, data), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(QuorvaleStandIn::liveObjectCount(), liveBefore) << "a refused icon query leaks its URL";
  ASSERT_EQ(get(3, where, 8, data), kAudioHardwareNoError);
  CFURLRef url;
  std::memcpy(&url, data.data(), sizeof url);
  ASSERT_NE(url, nullptr);
  // A retain count of 1 means the driver keeps no reference and the caller's CFRelease frees the
  // URL.
  EXPECT_EQ(CFGetRetainCount(url), 1) << "the caller owns the new URL";
  UInt8 path[1024];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, path, sizeof path));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(path)), resources + "/DeviceIcon.icns");
  CFRelease(url);

  // The temporary bundle is deleted before the icon that ships in the built bundle is checked.
  std::filesystem::remove_all(folder);

  // The icon the build puts into the bundle.
  QuorvaleStandIn::registerBundle("com.quorvale.LoopbackAudio", QUORVALE_DRIVER_BUNDLE_DIR);
  // The built bundle's icon must start with the four bytes of the icns signature; magic has a
  // fifth zero byte so it reads as a C string.
  ASSERT_EQ(get(3, where, 8, data), kAudioHardwareNoError);
  std::memcpy(&url, data.data(), sizeof url);
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, path, sizeof path));
  CFRelease(url);
  char magic[5] = {};
  std::ifstream(reinterpret_cast<char*>(path), std::ios::binary).read(magic, 4);
  EXPECT_EQ(std::string(magic), "icns");
  // Unregistering keeps later tests from seeing this bundle.
  QuorvaleStandIn::unregisterBundles();
}

// The box takes its own reference to a name it is given, adds one for each successful read, and
// drops its reference when the name is replaced.
TEST_F(PropertyQueryTest, BoxNameIsRetainedForTheCaller) {
  CFStringRef name = CFStringCreateWithCString(nullptr, "Desk Box", kCFStringEncodingUTF8);
  ASSERT_EQ(set(2, kAudioObjectPropertyName, name), kAudioHardwareNoError);
  // Two references: the one from creation here and the one the box took on set.
  EXPECT_EQ(CFGetRetainCount(name), 2);
  Bytes data;
  UInt32 size = 0;
  const auto where = address(kAudioObjectPropertyName);
  EXPECT_EQ(driver->GetPropertyDataSize(driver.ref(), 2, 0, &where, 0, nullptr, &size), 0);
  EXPECT_EQ(get(2, where, 7, data), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(CFGetRetainCount(name), 2) << "size queries and refused reads take no reference";
  ASSERT_EQ(get(2, where, 8, data), kAudioHardwareNoError);
  CFStringRef got;
  std::memcpy(&got, data.data(), sizeof got);
  EXPECT_EQ(got, name);
  // The successful read added one reference for the caller, released just below.
  EXPECT_EQ(CFGetRetainCount(name), 3);
  CFRelease(got);
  ASSERT_EQ(set(2, kAudioObjectPropertyName, constantString("Null Box")), kAudioHardwareNoError);
  // After the box lets go of the old name, only the creation reference is left, released on the
  // next line.
  EXPECT_EQ(CFGetRetainCount(name), 1) << "the replaced name is released";
  CFRelease(name);
}

}  // namespace
