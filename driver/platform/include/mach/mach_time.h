// Mach host time for building and testing off macOS. The clock follows the monotonic system clock
// unless a test drives it (QuorvaleStandIn::setHostTime), and its timebase can be chosen by tests.
#pragma once

#include <cstdint>

#include <mach/mach.h>

extern "C" {

struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

kern_return_t mach_timebase_info(mach_timebase_info_t info);
uint64_t mach_absolute_time(void);

}  // extern "C"
