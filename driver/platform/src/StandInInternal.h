// What the parts of the platform stand-in share among themselves: the host clock in nanoseconds
// for dispatch deadlines, and the wake-up of the dispatch worker when a test moves the clock.
#pragma once

#include <cstdint>

namespace QuorvaleStandIn {

uint64_t hostNanoseconds();
bool hostClockIsDriven();
void wakeDispatchWorker();

}  // namespace QuorvaleStandIn
