// The CoreFoundation subset of the platform stand-in: every object carries a type and an atomic
// retain count; constants (CFSTR strings, booleans, constant UUIDs) are immortal and ignore retain
// and release. Bundles are the ones tests register under an identifier.
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "QuorvaleStandIn.h"

namespace {

// Distinct type tags, returned by the *GetTypeID functions and stored in every object; each equals
// override checks the tag before downcasting the other object.
enum TypeID : CFTypeID { kStringType = 7, kBooleanType = 21, kNumberType = 22, kUUIDType = 29, kURLType = 30, kBundleType = 31 };

// Count of objects created without the immortal flag that are still alive; the base constructor
// adds one, the destructor subtracts one, and liveObjectCount reads it so tests can see leaks.
std::atomic<size_t> gLiveObjects{0};

}  // namespace

// Every reference handed out points at this base, so CFRetain, CFRelease, CFGetTypeID and CFEqual
// work on any kind without knowing it. A new object starts with one retain, owned by whoever
// created it.
struct QuorvaleCFObject {
  explicit QuorvaleCFObject(CFTypeID type, bool isImmortal = false) : typeID(type), immortal(isImmortal) {
    if (!immortal) ++gLiveObjects;
  }
  virtual ~QuorvaleCFObject() {
    if (!immortal) --gLiveObjects;
  }
  // Identity by default: booleans and bundles keep this, so two of them are equal only when they
  // are the same object.
  virtual bool equals(const QuorvaleCFObject& other) const { return this == &other; }

  const CFTypeID typeID;
  const bool immortal;
  // Mutable because references are pointers to const, yet retain and release must still change the
  // count; immortal objects never touch it.
  mutable std::atomic<long> retainCount{1};
};

struct QuorvaleCFString : QuorvaleCFObject {
  // The text is copied into the object, and equality compares its bytes.
  QuorvaleCFString(std::string t, bool isImmortal) : QuorvaleCFObject(kStringType, isImmortal), text(std::move(t)) {}
  bool equals(const QuorvaleCFObject& other) const override {
    return other.typeID == kStringType && static_cast<const QuorvaleCFString&>(other).text == text;
  }
  const std::string text;
};

struct QuorvaleCFBoolean : QuorvaleCFObject {
  explicit QuorvaleCFBoolean(bool v) : QuorvaleCFObject(kBooleanType, true), value(v) {}
  const bool value;
};

struct QuorvaleCFNumber : QuorvaleCFObject {
  // Only one of integer and real is meaningful, chosen by floating; the creator passes 0 for the
  // other.
  QuorvaleCFNumber(bool isFloat, int64_t i, double f)
      : QuorvaleCFObject(kNumberType), floating(isFloat), integer(i), real(f) {}
  bool equals(const QuorvaleCFObject& other) const override {
    if (other.typeID != kNumberType) return false;
    const auto& n = static_cast<const QuorvaleCFNumber&>(other);
    // Both sides are compared as doubles, so an integer 3 equals a floating 3.0.
    return (floating ? real : static_cast<double>(integer)) == (n.floating ? n.real : static_cast<double>(n.integer));
  }
  const bool floating;
  const int64_t integer;
  const double real;
};

struct QuorvaleCFUUID : QuorvaleCFObject {
  // Equality compares all 16 bytes, so two separately created UUIDs with the same bytes are equal.
  QuorvaleCFUUID(const CFUUIDBytes& b, bool isImmortal) : QuorvaleCFObject(kUUIDType, isImmortal), bytes(b) {}
  bool equals(const QuorvaleCFObject& other) const override {
    return other.typeID == kUUIDType &&
           std::memcmp(&static_cast<const QuorvaleCFUUID&>(other).bytes, &bytes, sizeof bytes) == 0;
  }
  const CFUUIDBytes bytes;
};

struct QuorvaleCFURL : QuorvaleCFObject {
  // Holds a plain file path; equality compares it byte for byte.
  explicit QuorvaleCFURL(std::string p) : QuorvaleCFObject(kURLType), path(std::move(p)) {}
  bool equals(const QuorvaleCFObject& other) const override {
    return other.typeID == kURLType && static_cast<const QuorvaleCFURL&>(other).path == path;
  }
  const std::string path;
};

struct QuorvaleCFBundle : QuorvaleCFObject {
  // Immortal, so the path of the bundle folder stays readable through any reference handed out,
  // even after the bundle is retired.
  explicit QuorvaleCFBundle(std::string p) : QuorvaleCFObject(kBundleType, true), path(std::move(p)) {}
  const std::string path;
};

namespace {

const QuorvaleCFObject* object(CFTypeRef ref) { return static_cast<const QuorvaleCFObject*>(ref); }

template <typename T>
CFTypeRef asRef(const T* o) {
  return static_cast<const QuorvaleCFObject*>(o);
}

// Interned constants are kept for the life of the process (never destroyed, so they outlive
// every static destructor that might still hand them out).
struct Constants {
  // Guards all four containers; every function that reads or changes them takes it first.
  std::mutex mutex;
  // Keyed by text, so CFSTR with the same text twice yields the same pointer.
  std::map<std::string, std::unique_ptr<QuorvaleCFString>> strings;
  // Keyed by the 16 raw UUID bytes held in a string.
  std::map<std::string, std::unique_ptr<QuorvaleCFUUID>> uuids;
  std::map<std::string, std::unique_ptr<QuorvaleCFBundle>> bundles;
  // Bundle references handed out stay valid for the life of the process, as on the platform.
  std::vector<std::unique_ptr<QuorvaleCFBundle>> retiredBundles;
};

// Created on the first call, so it exists before any use, even from another static initialiser.
Constants& constants() {
  static Constants* c = new Constants;
  return *c;
}

// Immortal, so retain and release on kCFBooleanTrue and kCFBooleanFalse do nothing.
const QuorvaleCFBoolean gTrue(true);
const QuorvaleCFBoolean gFalse(false);

template <typename T>
bool convert(const QuorvaleCFNumber& n, void* out) {
  T value;
  bool exact;
  if (n.floating) {
    value = static_cast<T>(n.real);
    exact = static_cast<double>(value) == n.real;
  } else {
    value = static_cast<T>(n.integer);
    exact = static_cast<int64_t>(value) == n.integer;
  }
  // Writes exactly sizeof(T) bytes, inexact or not, so the caller's buffer must hold the requested
  // type.
  std::memcpy(out, &value, sizeof value);
  return exact;
}

}  // namespace

extern "C" {

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeRef CFRetain(CFTypeRef ref) {
  if (ref == nullptr) abort();  // as on the platform: retaining nothing is a programming error
  // Relaxed is enough for an increment: the caller already holds a reference, so the object cannot
  // vanish meanwhile.
  if (!object(ref)->immortal) object(ref)->retainCount.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

void CFRelease(CFTypeRef ref) {
  if (ref == nullptr) abort();
  const QuorvaleCFObject* o = object(ref);
  if (o->immortal) return;
  // The thread that drops the count from 1 to 0 deletes the object; acq_rel makes the other
  // threads' earlier writes visible before the delete.
  if (o->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef ref) {
  const QuorvaleCFObject* o = object(ref);
  // Immortal objects report LONG_MAX, since their count is never changed.
  return o->immortal ? LONG_MAX : o->retainCount.load();
}

CFTypeID CFGetTypeID(CFTypeRef ref) { return object(ref)->typeID; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  // The left object's override decides; its type check makes objects of different kinds unequal.
  return object(a)->equals(*object(b));
}

CFTypeID CFStringGetTypeID(void) { return kStringType; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  if (text == nullptr) return nullptr;
  // Allocator and encoding are ignored; the caller owns the one retain of the new string.
  return new QuorvaleCFString(text, false);
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags) {
  // Plain byte order; the compare flags are ignored.
  const int c = a->text.compare(b->text);
  return c < 0 ? kCFCompareLessThan : c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// Counts bytes, not characters.
CFIndex CFStringGetLength(CFStringRef string) { return static_cast<CFIndex>(string->text.size()); }

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding) {
  // The buffer must hold the text plus its terminator: "abc" needs a size of at least 4, and with
  // 3 the call returns false and leaves the buffer untouched.
  if (bufferSize <= 0 || static_cast<size_t>(bufferSize) <= string->text.size()) return false;
  std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return true;
}

CFStringRef QuorvaleCFSTR(const char* text) {
  Constants& c = constants();
  std::lock_guard<std::mutex> lock(c.mutex);
  // operator[] inserts an empty slot on first use, which is filled right after; later calls find
  // the filled slot.
  auto& slot = c.strings[text];
  if (!slot) slot.reset(new QuorvaleCFString(text, true));
  return slot.get();
}

CFTypeID CFBooleanGetTypeID(void) { return kBooleanType; }
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean->value; }

CFTypeID CFNumberGetTypeID(void) { return kNumberType; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  // Copies sizeof(sample) bytes into a local of the requested type, so the value pointer need not
  // be aligned for that type.
  auto load = [value](auto sample) {
    std::memcpy(&sample, value, sizeof sample);
    return sample;
  };
  switch (type) {
    // Every integer type is widened into the int64_t field and every floating type into the double
    // field.
    case kCFNumberSInt8Type: case kCFNumberCharType: return new QuorvaleCFNumber(false, load(int8_t()), 0);
    case kCFNumberSInt16Type: case kCFNumberShortType: return new QuorvaleCFNumber(false, load(int16_t()), 0);
    case kCFNumberSInt32Type: case kCFNumberIntType: return new QuorvaleCFNumber(false, load(int32_t()), 0);
    case kCFNumberSInt64Type: case kCFNumberLongType: case kCFNumberLongLongType:
      return new QuorvaleCFNumber(false, load(int64_t()), 0);
    case kCFNumberFloat32Type: case kCFNumberFloatType: return new QuorvaleCFNumber(true, 0, load(float()));
    case kCFNumberFloat64Type: case kCFNumberDoubleType: return new QuorvaleCFNumber(true, 0, load(double()));
    // An unknown type creates nothing and returns null.
    default: return nullptr;
  }
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  switch (type) {
    case kCFNumberSInt8Type: case kCFNumberCharType: return convert<int8_t>(*number, value);
    case kCFNumberSInt16Type: case kCFNumberShortType: return convert<int16_t>(*number, value);
    case kCFNumberSInt32Type: case kCFNumberIntType: return convert<int32_t>(*number, value);
    case kCFNumberSInt64Type: case kCFNumberLongType: case kCFNumberLongLongType:
      return convert<int64_t>(*number, value);
    case kCFNumberFloat32Type: case kCFNumberFloatType: return convert<float>(*number, value);
    case kCFNumberFloat64Type: case kCFNumberDoubleType: return convert<double>(*number, value);
    // An unknown type writes nothing.
    default: return false;
  }
}

CFTypeID CFUUIDGetTypeID(void) { return kUUIDType; }

// Always a new object with one retain owned by the caller, even for bytes that already have a
// constant UUID.
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new QuorvaleCFUUID(bytes, false); }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                         UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                         UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  const CFUUIDBytes bytes = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  // The 16 bytes become the map key, so the same bytes always return the same immortal object.
  const std::string key(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  Constants& c = constants();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto& slot = c.uuids[key];
  if (!slot) slot.reset(new QuorvaleCFUUID(bytes, true));
  return slot.get();
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid->bytes; }

CFTypeID CFURLGetTypeID(void) { return kURLType; }

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufferLength) {
  // The base flag is ignored; the buffer needs room for the path plus its terminator, as in
  // CFStringGetCString.
  if (maxBufferLength <= 0 || static_cast<size_t>(maxBufferLength) <= url->path.size()) return false;
  std::memcpy(buffer, url->path.c_str(), url->path.size() + 1);
  return true;
}

CFTypeID CFBundleGetTypeID(void) { return kBundleType; }

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier) {
  if (identifier == nullptr) return nullptr;
  Constants& c = constants();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto found = c.bundles.find(identifier->text);
  // Only bundles registered by tests are found; the reference is not retained for the caller.
  return found == c.bundles.end() ? nullptr : found->second.get();
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName) {
  if (bundle == nullptr || resourceName == nullptr) return nullptr;
  // Builds bundle/Contents/Resources/[sub/]name[.type]; for example, subdirectory "Presets", name
  // "a" and type "json" give .../Contents/Resources/Presets/a.json. An empty subdirectory or type
  // adds nothing.
  std::string path = bundle->path + "/Contents/Resources/";
  if (subDirName != nullptr && !subDirName->text.empty()) path += subDirName->text + "/";
  path += resourceName->text;
  if (resourceType != nullptr && !resourceType->text.empty()) path += "." + resourceType->text;
  struct stat info;
  // Anything but an existing regular file gives null; on success the caller owns the new URL.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  return new QuorvaleCFURL(path);
}

}  // extern "C"

namespace QuorvaleStandIn {

void registerBundle(const std::string& identifier, const std::string& bundlePath) {
  Constants& c = constants();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto& slot = c.bundles[identifier];
  // Registering the same path again keeps the existing object.
  if (slot && slot->path == bundlePath) return;
  // A bundle that is replaced is moved to the retired list rather than deleted, so references to
  // it stay valid while still naming the old path.
  if (slot) c.retiredBundles.push_back(std::move(slot));
  slot.reset(new QuorvaleCFBundle(bundlePath));
}

void unregisterBundles() {
  Constants& c = constants();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Bundles are retired, not freed, so earlier lookups stay usable while new lookups fail.
  for (auto& entry : c.bundles) c.retiredBundles.push_back(std::move(entry.second));
  c.bundles.clear();
}

size_t liveObjectCount() { return gLiveObjects.load(); }

}  // namespace QuorvaleStandIn
