// Mach host time of the platform stand-in: the monotonic system clock scaled by a timebase that
// tests may choose, or a clock that only moves when a test sets it.
#include <mach/mach_time.h>

#include <atomic>
#include <ctime>

#include "QuorvaleStandIn.h"
#include "StandInInternal.h"

namespace {

std::atomic<bool> gDriven{false};
std::atomic<uint64_t> gDrivenTicks{0};
std::atomic<uint32_t> gNumer{1}, gDenom{1};

uint64_t monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

extern "C" {

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  info->numer = gNumer.load();
  info->denom = gDenom.load();
  return KERN_SUCCESS;
}

uint64_t mach_absolute_time(void) {
  if (gDriven.load(std::memory_order_acquire)) return gDrivenTicks.load(std::memory_order_acquire);
  return static_cast<uint64_t>(static_cast<unsigned __int128>(monotonicNanoseconds()) * gDenom.load() / gNumer.load());
}

}  // extern "C"

namespace QuorvaleStandIn {

uint64_t hostNanoseconds() {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(mach_absolute_time()) * gNumer.load() / gDenom.load());
}

bool hostClockIsDriven() { return gDriven.load(); }

void setHostTime(uint64_t ticks) {
  gDrivenTicks.store(ticks, std::memory_order_release);
  gDriven.store(true, std::memory_order_release);
  wakeDispatchWorker();
}

void advanceHostTime(uint64_t ticks) { setHostTime(mach_absolute_time() + ticks); }

void useRealHostTime() {
  gDriven.store(false, std::memory_order_release);
  wakeDispatchWorker();
}

void setTimebase(uint32_t numer, uint32_t denom) {
  gNumer = numer == 0 ? 1 : numer;
  gDenom = denom == 0 ? 1 : denom;
  wakeDispatchWorker();
}

}  // namespace QuorvaleStandIn
