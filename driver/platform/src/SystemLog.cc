// The system log of the platform stand-in: messages are kept for tests and echoed to standard
// error with their priority.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "QuorvaleStandIn.h"

namespace {

std::mutex gMutex;
std::vector<QuorvaleStandIn::LogEntry>& entries() {
  static auto* log = new std::vector<QuorvaleStandIn::LogEntry>;
  return *log;
}

}  // namespace

extern "C" void QuorvaleStandInSyslog(int priority, const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(gMutex);
  entries().push_back({priority, text});
  fprintf(stderr, "syslog <%d>: %s\n", priority, text);
}

namespace QuorvaleStandIn {

std::vector<LogEntry> systemLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  return entries();
}

void clearSystemLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  entries().clear();
}

}  // namespace QuorvaleStandIn
