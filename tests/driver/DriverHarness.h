// Test harness for the loopback driver: loads the plug-in module the way the audio server does
// (dlopen, then the factory), plays the host (storage, a record of PropertiesChanged calls, and
// configuration-change requests answered by PerformDeviceConfigurationChange), and offers small
// helpers for property queries and IO cycles.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvaleStandIn.h"

namespace DriverTesting {

// One loaded copy of the plug-in module; unloading it discards all of its static state.
class LoadedDriver {
 public:
  LoadedDriver();
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  AudioServerPlugInDriverRef ref() const { return ref_; }
  AudioServerPlugInDriverInterface& operator*() const { return **ref_; }
  AudioServerPlugInDriverInterface* operator->() const { return *ref_; }
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  AudioServerPlugInDriverRef ref_ = nullptr;
};

struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
  std::vector<AudioObjectPropertySelector> selectors() const;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  AudioServerPlugInHostRef ref() const { return &box_.interface; }
  // The driver whose PerformDeviceConfigurationChange answers configuration-change requests.
  void attach(AudioServerPlugInDriverRef driver) { driver_ = driver; }
  // When off, requests are only recorded until performPendingChanges.
  void setPerformChangesAtOnce(bool atOnce) { performAtOnce_ = atOnce; }
  std::vector<OSStatus> performPendingChanges();

  void store(const std::string& key, CFPropertyListRef value);  // retains
  CFPropertyListRef stored(const std::string& key) const;       // not retained; null when absent
  int storageWrites() const;
  std::vector<Notification> notifications() const;
  void clearNotifications();
  std::vector<UInt64> configurationRequests() const;

 private:
  struct Box {
    AudioServerPlugInHostInterface interface;
    FakeHost* owner;
  };
  static FakeHost& from(AudioServerPlugInHostRef host);
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*);
  static OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*);
  static OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
  static OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
  static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*);

  Box box_;
  AudioServerPlugInDriverRef driver_ = nullptr;
  bool performAtOnce_ = true;
  mutable std::mutex mutex_;
  std::map<std::string, CFPropertyListRef> storage_;
  int storageWrites_ = 0;
  std::vector<Notification> notifications_;
  std::vector<UInt64> requests_;
  std::vector<UInt64> pending_;
};

std::string text(CFStringRef string);
CFStringRef constantString(const char* text);
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                   AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);
std::string fourCC(UInt32 code);
// The one stream format of the loopback device (interleaved stereo 32-bit float) at `rate`.
AudioStreamBasicDescription loopbackFormat(Float64 rate);

// A loaded and initialised driver on a fresh host, with a driven host clock (timebase 1/1).
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reads a property into `data` with `available` bytes of room; returns the status.
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& where, UInt32 available,
               std::vector<unsigned char>& data, UInt32 qualifierSize = 0, const void* qualifier = nullptr);
  template <typename T>
  T value(AudioObjectID object, AudioObjectPropertySelector selector,
          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    std::vector<unsigned char> data;
    EXPECT_EQ(get(object, address(selector, scope), sizeof(T), data), kAudioHardwareNoError) << fourCC(selector);
    T result{};
    EXPECT_EQ(data.size(), sizeof(T)) << fourCC(selector);
    if (data.size() == sizeof(T)) std::memcpy(&result, data.data(), sizeof(T));
    return result;
  }
  template <typename T>
  OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, const T& newValue,
               UInt32 size = sizeof(T)) {
    const AudioObjectPropertyAddress where = address(selector);
    return driver->SetPropertyData(driver.ref(), object, 0, &where, 0, nullptr, size, &newValue);
  }
  Float64 sampleRate() { return value<Float64>(3, kAudioDevicePropertyNominalSampleRate); }
  // Runs every dispatched function that is due by the host clock.
  void settle() { QuorvaleStandIn::waitForDispatchIdle(); }

  static constexpr UInt64 kStartHostTime = 1000000000;

  FakeHost host;
  LoadedDriver driver;
};

}  // namespace DriverTesting
