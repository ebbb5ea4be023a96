// The text of a Mach status, for the stand-in of Mach virtual memory.
#pragma once

extern "C" {
typedef int mach_error_t;
const char* mach_error_string(mach_error_t error);
}
