// The platform stand-in on its own: dispatch order and deadlines on the driven and the real host
// clock, reference counting and value semantics of the CoreFoundation subset, and Mach memory
// released in pieces.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <mach/mach.h>
#include <mach/mach_time.h>

#include <mutex>
#include <string>
#include <vector>

#include "QuorvaleStandIn.h"

namespace {

// The log of dispatched contexts is shared by every test here, and both record and order take
// gOrderMutex, so callbacks appending from the dispatch side never race with the test reading the
// log.
std::mutex gOrderMutex;
std::vector<std::string> gOrder;

// Used as the dispatch callback: the context is one of the string literals passed below, and it is
// copied into a std::string, so the log holds no pointer into the caller.
void record(void* context) {
  std::lock_guard<std::mutex> lock(gOrderMutex);
  gOrder.push_back(static_cast<const char*>(context));
}

// Returns a copy taken under the lock, so a comparison sees one consistent snapshot even if work
// is still appending.
std::vector<std::string> order() {
  std::lock_guard<std::mutex> lock(gOrderMutex);
  return gOrder;
}

// With a 1:1 timebase, host ticks and dispatch nanoseconds are equal, so from host time 1000
// "soon" is due at 1100 and "late" at 1300. The two async items run at once in submission order.
// The delayed ones stay pending until the driven clock reaches their deadlines.
TEST(DispatchStandInTest, RunsDueWorkInDeadlineOrderOnTheDrivenClock) {
  // gOrder is global and outlives each test, so it must be emptied first.
  gOrder.clear();
  QuorvaleStandIn::setTimebase(1, 1);
  QuorvaleStandIn::setHostTime(1000);
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  ASSERT_NE(queue, nullptr);
  // Under the 1:1 timebase set above, 1000 + 500 gives 1500.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, 500), 1500u);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 300), queue, const_cast<char*>("late"), record);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 100), queue, const_cast<char*>("soon"), record);
  dispatch_async_f(queue, const_cast<char*>("now 1"), record);
  dispatch_async_f(queue, const_cast<char*>("now 2"), record);
  // Only due work counts here: the idle wait returns with both delayed items still queued, which
  // the pending count of 2 confirms.
  QuorvaleStandIn::waitForDispatchIdle();
  EXPECT_EQ(order(), (std::vector<std::string>{"now 1", "now 2"}));
  EXPECT_EQ(QuorvaleStandIn::pendingDispatchCount(), 2u);
  // 1100 is exactly the deadline of "soon", so a deadline is due when reached, not only once
  // passed; "late" at 1300 still waits.
  QuorvaleStandIn::setHostTime(1100);
  QuorvaleStandIn::waitForDispatchIdle();
  EXPECT_EQ(order().back(), "soon");
  QuorvaleStandIn::setHostTime(5000);
  QuorvaleStandIn::waitForDispatchIdle();
  EXPECT_EQ(order(), (std::vector<std::string>{"now 1", "now 2", "soon", "late"}));
  EXPECT_EQ(QuorvaleStandIn::pendingDispatchCount(), 0u);
}

// On the real clock, one idle wait can return before the 20 ms deadline, so the loop keeps waiting
// while anything is pending. The elapsed check compares host ticks with nanoseconds directly,
// which holds only under a 1:1 timebase.
TEST(DispatchStandInTest, DelayedWorkRunsOnTheRealClock) {
  gOrder.clear();
  QuorvaleStandIn::useRealHostTime();
  const uint64_t before = mach_absolute_time();
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC),
                   dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), const_cast<char*>("real"), record);
  while (QuorvaleStandIn::pendingDispatchCount() > 0) QuorvaleStandIn::waitForDispatchIdle();
  EXPECT_EQ(order(), std::vector<std::string>{"real"});
  EXPECT_GE(mach_absolute_time() - before, 20 * NSEC_PER_MSEC) << "ran before its deadline";
}

TEST(HostTimeStandInTest, TimebaseScalesTheRealClock) {
  QuorvaleStandIn::useRealHostTime();
  QuorvaleStandIn::setTimebase(125, 3);
  mach_timebase_info_data_t timebase;
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 125u);
  EXPECT_EQ(timebase.denom, 3u);
  const uint64_t a = mach_absolute_time(), b = mach_absolute_time();
  EXPECT_LE(a, b);
  QuorvaleStandIn::setTimebase(1, 1);
}

// Counting against a baseline taken at the start detects leaks no matter what earlier tests left
// alive. Because the count returns to that baseline, the CFSTR constants used in between do not
// add to it.
TEST(CoreFoundationStandInTest, ObjectsCountReferencesAndCompareByValue) {
  const size_t live = QuorvaleStandIn::liveObjectCount();
  CFStringRef a = CFStringCreateWithCString(nullptr, "alpha", kCFStringEncodingUTF8);
  CFStringRef b = CFStringCreateWithCString(nullptr, "beta", kCFStringEncodingUTF8);
  EXPECT_EQ(QuorvaleStandIn::liveObjectCount(), live + 2);
  EXPECT_EQ(CFStringCompare(a, b, 0), kCFCompareLessThan);
  EXPECT_EQ(CFStringCompare(b, a, 0), kCFCompareGreaterThan);
  EXPECT_EQ(CFStringCompare(a, CFSTR("alpha"), 0), kCFCompareEqualTo);
  EXPECT_TRUE(CFEqual(a, CFSTR("alpha")));
  EXPECT_EQ(CFSTR("alpha"), CFSTR("alpha")) << "constant strings are interned";
  EXPECT_EQ(CFGetTypeID(a), CFStringGetTypeID());
  // CFRetain returns the same object and raises its count to 2, so two releases are needed to
  // balance the create and the retain.
  EXPECT_EQ(CFRetain(a), a);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFRelease(a);
  CFRelease(a);
  CFRelease(b);
  EXPECT_EQ(QuorvaleStandIn::liveObjectCount(), live);

  // Seven stored as SInt32 widens losslessly to SInt64. Reading 0.5 as SInt32 reports failure, yet
  // it still writes the truncated 0 over the 9.
  const SInt32 seven = 7;
  const Float64 half = 0.5;
  CFNumberRef integer = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
  CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
  SInt64 wide = 0;
  SInt32 truncated = 9;
  EXPECT_TRUE(CFNumberGetValue(integer, kCFNumberSInt64Type, &wide));
  EXPECT_EQ(wide, 7);
  EXPECT_FALSE(CFNumberGetValue(real, kCFNumberSInt32Type, &truncated)) << "0.5 is no integer";
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(CFGetTypeID(real), CFNumberGetTypeID());
  CFRelease(integer);
  CFRelease(real);

  // A UUID created from bytes and the constant UUID with the same 16 bytes are equal by value.
  // Only the created one is released, and the live count still returns to the baseline.
  const CFUUIDBytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CFUUIDRef created = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_TRUE(CFEqual(created, constant));
  EXPECT_FALSE(CFEqual(created, CFUUIDGetConstantUUIDWithBytes(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)));
  CFRelease(created);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(QuorvaleStandIn::liveObjectCount(), live);
}

// Four pages are mapped, then the second one alone is released, leaving three. A remap of the hole
// fails. The fourth page, remapped with copy false, shows the byte written through the original
// address. Releasing the whole four-page range, hole included, brings the mapped total back to its
// start.
TEST(MachMemoryStandInTest, DeallocationInPiecesUnmapsExactlyThosePieces) {
  const size_t before = QuorvaleStandIn::mappedBytes();
  vm_address_t address = 0;
  ASSERT_EQ(vm_allocate(mach_task_self(), &address, 4 * vm_page_size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
  EXPECT_EQ(QuorvaleStandIn::mappedBytes() - before, 4 * vm_page_size);
  ASSERT_EQ(vm_deallocate(mach_task_self(), address + vm_page_size, vm_page_size), KERN_SUCCESS);
  EXPECT_EQ(QuorvaleStandIn::mappedBytes() - before, 3 * vm_page_size);
  vm_address_t copy = 0;
  vm_prot_t current, maximum;
  EXPECT_EQ(vm_remap(mach_task_self(), &copy, vm_page_size, 0, VM_FLAGS_ANYWHERE, mach_task_self(),
                     address + vm_page_size, false, &current, &maximum, VM_INHERIT_COPY),
            KERN_INVALID_ADDRESS)
      << "the released page is no longer there to remap";
  // The last page is still the allocation's: a remap of it shows the same bytes.
  reinterpret_cast<char*>(address)[3 * vm_page_size] = 'q';
  ASSERT_EQ(vm_remap(mach_task_self(), &copy, vm_page_size, 0, VM_FLAGS_ANYWHERE, mach_task_self(),
                     address + 3 * vm_page_size, false, &current, &maximum, VM_INHERIT_COPY),
            KERN_SUCCESS);
  EXPECT_EQ(reinterpret_cast<char*>(copy)[0], 'q');
  vm_deallocate(mach_task_self(), copy, vm_page_size);
  vm_deallocate(mach_task_self(), address, 4 * vm_page_size);
  EXPECT_EQ(QuorvaleStandIn::mappedBytes(), before);
  EXPECT_STREQ(mach_error_string(KERN_NO_SPACE), "(os/kern) no space available");
}

}  // namespace
