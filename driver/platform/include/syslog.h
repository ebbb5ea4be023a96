// The system log for building and testing off macOS: the priorities come from the C library, the
// messages go to the stand-in, which keeps them for tests and echoes them to standard error.
#pragma once

#include_next <syslog.h>

extern "C" void QuorvaleStandInSyslog(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#define syslog QuorvaleStandInSyslog
