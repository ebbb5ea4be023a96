// Controls of the platform stand-in for tests: drive the host clock and its timebase, wait for
// dispatched work, register bundles, read the system log, make Mach memory calls fail and count
// what is mapped. Only tests include this; the driver sees the platform's own interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QuorvaleStandIn {

// Host clock: a driven clock stays at the ticks set until set again; the real clock follows the
// monotonic system clock. Setting the driven clock wakes dispatched work that has become due.
void setHostTime(uint64_t ticks);
void advanceHostTime(uint64_t ticks);
void useRealHostTime();
void setTimebase(uint32_t numer, uint32_t denom);

// Blocks until no submitted work is due (by the host clock) or running.
void waitForDispatchIdle();
// Number of submitted functions that have not run yet, due or not.
size_t pendingDispatchCount();

// Bundles: identifier -> bundle folder (resources in Contents/Resources).
void registerBundle(const std::string& identifier, const std::string& bundlePath);
void unregisterBundles();

struct LogEntry {
  int priority;
  std::string message;
};
std::vector<LogEntry> systemLog();
void clearSystemLog();

// The next `count` calls of the named Mach operation fail with KERN_RESOURCE_SHORTAGE (allocate,
// remap) or KERN_INVALID_ADDRESS (deallocate).
void failVmAllocate(int count);
void failVmDeallocate(int count);
void failVmRemap(int count);
// The next `count` remaps of a fixed address succeed but land elsewhere.
void misplaceVmRemap(int count);
// Bytes currently mapped through vm_allocate and vm_remap.
size_t mappedBytes();

// Number of live reference-counted objects (constants excluded).
size_t liveObjectCount();

}  // namespace QuorvaleStandIn
