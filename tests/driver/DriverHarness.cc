// The loopback driver's test harness: module loading through the factory and the fake host.
#include "DriverHarness.h"

#include <dlfcn.h>

#include <cstring>

namespace DriverTesting {

// Loads a private copy of the module with RTLD_NOW | RTLD_LOCAL, finds the exported factory and
// asks it for the plug-in type. Each failure adds a gtest failure and leaves ref_ null.
// DriverTest::SetUp checks ref_ before it uses the driver.
LoadedDriver::LoadedDriver() {
  handle_ = dlopen(QUORVALE_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    ADD_FAILURE() << "cannot load the driver: " << dlerror();
    return;
  }
  using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);
  auto factory = reinterpret_cast<Factory>(symbol("NullAudio_Create"));
  if (factory == nullptr) {
    ADD_FAILURE() << "the driver exports no NullAudio_Create";
    return;
  }
  ref_ = static_cast<AudioServerPlugInDriverRef>(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  if (ref_ == nullptr) ADD_FAILURE() << "the factory refused the audio-server plug-in type";
}

// Only a successful dlopen is closed. No Release is made because the factory gives no reference,
// as the entry tests show with the first AddRef returning 1.
LoadedDriver::~LoadedDriver() {
  if (handle_ != nullptr) dlclose(handle_);
}

// Gives null when the module did not load, so a test needs only one null check to learn whether a
// symbol exists.
void* LoadedDriver::symbol(const char* name) const { return handle_ == nullptr ? nullptr : dlsym(handle_, name); }

std::vector<AudioObjectPropertySelector> Notification::selectors() const {
  std::vector<AudioObjectPropertySelector> result;
  for (const auto& a : addresses) result.push_back(a.mSelector);
  return result;
}

// Points each host callback at a static function and records this object as the owner. ref() hands
// out the address of interface, which is the first member of Box, so from() can cast the host
// reference back to the Box.
FakeHost::FakeHost() {
  box_.interface = {PropertiesChanged, CopyFromStorage, WriteToStorage, DeleteFromStorage,
                    RequestDeviceConfigurationChange};
  box_.owner = this;
}

// Gives back the one reference that store or WriteToStorage took for each value still held.
FakeHost::~FakeHost() {
  for (auto& entry : storage_) CFRelease(entry.second);
}

FakeHost& FakeHost::from(AudioServerPlugInHostRef host) {
  return *reinterpret_cast<const Box*>(host)->owner;
}

// Takes the queue under the lock and calls the driver without it. That way a change that calls
// back into the host can take the mutex, and requests made meanwhile wait for the next call. The
// statuses come back in request order, one per action, with the device fixed at 3.
std::vector<OSStatus> FakeHost::performPendingChanges() {
  std::vector<UInt64> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(pending_);
  }
  std::vector<OSStatus> statuses;
  for (UInt64 action : pending)
    statuses.push_back((*driver_)->PerformDeviceConfigurationChange(driver_, 3, action, nullptr));
  return statuses;
}

void FakeHost::store(const std::string& key, CFPropertyListRef value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The new value is retained before the old one is released. If the same object is stored again,
  // releasing the old entry cannot drop it to zero before the new reference exists.
  CFRetain(value);
  auto found = storage_.find(key);
  if (found != storage_.end()) {
    CFRelease(found->second);
    found->second = value;
  } else {
    storage_[key] = value;
  }
}

// The value is borrowed and stays valid only until its key is replaced or deleted.
CFPropertyListRef FakeHost::stored(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = storage_.find(key);
  return found == storage_.end() ? nullptr : found->second;
}

int FakeHost::storageWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storageWrites_;
}

std::vector<Notification> FakeHost::notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

void FakeHost::clearNotifications() {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.clear();
}

std::vector<UInt64> FakeHost::configurationRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

OSStatus FakeHost::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                     const AudioObjectPropertyAddress* addresses) {
  FakeHost& self = from(host);
  std::lock_guard<std::mutex> lock(self.mutex_);
  // The addresses are copied because the caller's array is only lent for the length of the call.
  self.notifications_.push_back({object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)});
  return kAudioHardwareNoError;
}

OSStatus FakeHost::CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
  FakeHost& self = from(host);
  std::lock_guard<std::mutex> lock(self.mutex_);
  auto found = self.storage_.find(text(key));
  *out = found == self.storage_.end() ? nullptr : CFRetain(found->second);
  return kAudioHardwareNoError;
}

OSStatus FakeHost::WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef value) {
  FakeHost& self = from(host);
  // store locks by itself, so the count is raised under a second lock afterwards. Calls a test
  // makes to store directly are not counted, so storageWrites counts only the driver's writes.
  self.store(text(key), value);
  std::lock_guard<std::mutex> lock(self.mutex_);
  ++self.storageWrites_;
  return kAudioHardwareNoError;
}

OSStatus FakeHost::DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  FakeHost& self = from(host);
  std::lock_guard<std::mutex> lock(self.mutex_);
  auto found = self.storage_.find(text(key));
  // Deleting a key that is not there still reports success.
  if (found != self.storage_.end()) {
    CFRelease(found->second);
    self.storage_.erase(found);
  }
  return kAudioHardwareNoError;
}

OSStatus FakeHost::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                    UInt64 action, void*) {
  // Each request goes into requests_ for inspection and into pending_ for performing. In at-once
  // mode the request is performed only after the lock is released, because performPendingChanges
  // locks and calls into the driver, which may call back here.
  FakeHost& self = from(host);
  EXPECT_EQ(device, 3u);
  bool atOnce;
  {
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.requests_.push_back(action);
    self.pending_.push_back(action);
    atOnce = self.performAtOnce_;
  }
  if (atOnce) self.performPendingChanges();
  return kAudioHardwareNoError;
}

std::string text(CFStringRef string) {
  if (string == nullptr) return "<null>";
  char buffer[512];
  // Converts through a 512-byte UTF-8 buffer. A string that does not fit with its terminator gives
  // "<too long>", and null gives "<null>", so assertion messages always print something.
  return CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "<too long>";
}

CFStringRef constantString(const char* value) { return QuorvaleCFSTR(value); }

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                                   AudioObjectPropertyElement element) {
  return {selector, scope, element};
}

std::string fourCC(UInt32 code) {
  std::string result = "'";
  // Takes the bytes most significant first, so 0x41424344 prints as 'ABCD'. Bytes that cannot be
  // printed are copied as they are.
  for (int shift = 24; shift >= 0; shift -= 8) result += static_cast<char>((code >> shift) & 0xFF);
  return result + "'";
}

AudioStreamBasicDescription loopbackFormat(Float64 rate) {
  AudioStreamBasicDescription f = {};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Two 4-byte float channels, packed, make 8 bytes per frame, and each one-frame packet is also 8
  // bytes.
  f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 8;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 32;
  return f;
}

void DriverTest::SetUp() {
  // A timebase of 1/1 makes host ticks equal nanoseconds, and the clock starts at kStartHostTime,
  // which is not zero. attach must come before Initialize because a configuration request made
  // during Initialize is performed at once through driver_.
  QuorvaleStandIn::setTimebase(1, 1);
  QuorvaleStandIn::setHostTime(kStartHostTime);
  ASSERT_NE(driver.ref(), nullptr);
  host.attach(driver.ref());
  ASSERT_EQ(driver->Initialize(driver.ref(), host.ref()), kAudioHardwareNoError);
}

void DriverTest::TearDown() {
  // Stops only when the module loaded. StopIO is repeated until it fails, which undoes every
  // StartIO the test left open.
  if (driver.ref() == nullptr) return;
  // Run what is still queued (the identify notification waits for the clock) while the module
  // and the host are alive, and give the ring back.
  QuorvaleStandIn::advanceHostTime(10ull * 1000000000ull);
  QuorvaleStandIn::waitForDispatchIdle();
  while (driver->StopIO(driver.ref(), 3, 0) == kAudioHardwareNoError) {
  }
}

OSStatus DriverTest::get(AudioObjectID object, const AudioObjectPropertyAddress& where, UInt32 available,
                         std::vector<unsigned char>& data, UInt32 qualifierSize, const void* qualifier) {
  // written starts at a marker so that an unset size also shows. On success the data is trimmed to
  // the bytes written, and on failure it is cleared.
  data.assign(available + 1, 0xEE);  // one guard byte past the room offered
  UInt32 written = 0xDEADBEEF;
  const OSStatus status =
      driver->GetPropertyData(driver.ref(), object, 0, &where, qualifierSize, qualifier, available, &written, data.data());
  EXPECT_EQ(data[available], 0xEE) << "wrote past the available size for " << fourCC(where.mSelector);
  if (status == kAudioHardwareNoError) {
    EXPECT_LE(written, available);
    data.resize(written);
  } else {
    data.clear();
  }
  return status;
}

}  // namespace DriverTesting
