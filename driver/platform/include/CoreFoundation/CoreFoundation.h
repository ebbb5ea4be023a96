// CoreFoundation as the loopback driver uses it, for building and testing the driver off macOS.
// Reference-counted immutable objects (strings, booleans, numbers, UUIDs, URLs, bundles) behind
// the usual opaque references; property lists are any of these. Not a general CoreFoundation.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;

typedef const void* CFTypeRef;
typedef const struct QuorvaleCFAllocator* CFAllocatorRef;
typedef const struct QuorvaleCFString* CFStringRef;
typedef const struct QuorvaleCFBoolean* CFBooleanRef;
typedef const struct QuorvaleCFNumber* CFNumberRef;
typedef const struct QuorvaleCFUUID* CFUUIDRef;
typedef const struct QuorvaleCFURL* CFURLRef;
typedef const struct QuorvaleCFDictionary* CFDictionaryRef;
typedef struct QuorvaleCFBundle* CFBundleRef;
typedef CFTypeRef CFPropertyListRef;

#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)
#define kCFAllocatorSystemDefault ((CFAllocatorRef) nullptr)

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Strings (UTF-8 inside; comparison is by bytes, which equals the real order for ASCII).
typedef UInt32 CFStringEncoding;
enum { kCFStringEncodingUTF8 = 0x08000100 };
typedef CFOptionFlags CFStringCompareFlags;
typedef CFIndex CFComparisonResult;
enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };

CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);
CFIndex CFStringGetLength(CFStringRef string);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// Constant strings live for the whole process and ignore retain and release.
CFStringRef QuorvaleCFSTR(const char* text);
#define CFSTR(text) QuorvaleCFSTR("" text "")

// Booleans: two constants.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Numbers keep either an integer or a floating-point value.
typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt8Type = 1, kCFNumberSInt16Type = 2, kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5, kCFNumberFloat64Type = 6, kCFNumberCharType = 7, kCFNumberShortType = 8,
  kCFNumberIntType = 9, kCFNumberLongType = 10, kCFNumberLongLongType = 11, kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13
};
CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// False when the value does not fit the requested type exactly (it is still converted).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// UUIDs.
typedef struct {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;
CFTypeID CFUUIDGetTypeID(void);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
// One process-wide object per value; it ignores retain and release.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// File URLs.
CFTypeID CFURLGetTypeID(void);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufferLength);

// Bundles are found by identifier among those registered with QuorvaleStandIn::registerBundle.
CFTypeID CFBundleGetTypeID(void);
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName);

}  // extern "C"
