// Formats and emits Kaldi's log lines; see kaldi-error.h.
#include "base/kaldi-error.h"

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>

namespace kaldi {

namespace {

// Relaxed ordering is enough because only the level itself is read; no other data is published
// through it.
std::atomic<int> g_verbose_level{0};

// Log lines from several threads must not interleave within a line.
std::mutex& LogMutex() {
  // A function-local static is built on first use, so logging works even from other static
  // initializers.
  static std::mutex mutex;
  return mutex;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// -2 gives ERROR, -1 WARNING, 0 LOG and any other value VLOG[n], so KALDI_VLOG(2) prefixes
// "VLOG[2] (Foo():bar.cc:12) ".
std::string Prefix(int severity, const char* func, const char* file, int line) {
  std::ostringstream prefix;
  if (severity == static_cast<int>(LogSeverity::kError)) {
    prefix << "ERROR";
  } else if (severity == static_cast<int>(LogSeverity::kWarning)) {
    prefix << "WARNING";
  } else if (severity == 0) {
    prefix << "LOG";
  } else {
    prefix << "VLOG[" << severity << "]";
  }
  prefix << " (" << func << "():" << BaseName(file) << ':' << line << ") ";
  return prefix.str();
}

void EmitLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(LogMutex());
  // std::endl flushes while the lock is still held, so each line is complete before another thread
  // writes.
  std::cerr << text << std::endl;
}

}  // namespace

int GetVerboseLevel() { return g_verbose_level.load(std::memory_order_relaxed); }
void SetVerboseLevel(int level) { g_verbose_level.store(level, std::memory_order_relaxed); }

MessageLogger::MessageLogger(int severity, const char* func, const char* file, int line)
    : severity_(severity), func_(func), file_(file), line_(line) {}

// Trailing newlines are dropped to keep one line; an error is written out before it is thrown, so
// the text reaches standard error even if the exception is caught.
MessageLogger::~MessageLogger() noexcept(false) {
  std::string message = stream_.str();
  while (!message.empty() && message.back() == '\n') message.pop_back();
  EmitLine(Prefix(severity_, func_, file_, line_) + message);
  if (severity_ == static_cast<int>(LogSeverity::kError)) throw KaldiFatalError(message);
}

void KaldiAssertFailure(const char* func, const char* file, int line, const char* condition) {
  std::string message = std::string("Assertion failed: (") + condition + ")";
  EmitLine(Prefix(static_cast<int>(LogSeverity::kError), func, file, line) + message);
  throw KaldiFatalError(message);
}

}  // namespace kaldi
