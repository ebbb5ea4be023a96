// Kaldi's error and logging conventions. KALDI_ERR writes one line
// "ERROR (function():file:line) message" to standard error and then throws KaldiFatalError,
// whose own text is fixed; callers learn what failed from that line. Warnings and logs go to
// standard error too.
#ifndef KALDI_BASE_KALDI_ERROR_H_
#define KALDI_BASE_KALDI_ERROR_H_

#include <sstream>
#include <stdexcept>
#include <string>

namespace kaldi {

class KaldiFatalError : public std::runtime_error {
 public:
  explicit KaldiFatalError(const std::string& message)
      : std::runtime_error("kaldi::KaldiFatalError"), message_(message) {}
  // The text of the ERROR line, for tests and diagnostics.
  const std::string& KaldiMessage() const { return message_; }

 private:
  std::string message_;
};

int GetVerboseLevel();
void SetVerboseLevel(int level);

enum class LogSeverity { kError = -2, kWarning = -1, kInfo = 0 };

// Collects one message through operator<< and emits it when destroyed: errors throw from the
// destructor, so the object must be a temporary of a full expression (the macros make sure).
class MessageLogger {
 public:
  MessageLogger(int severity, const char* func, const char* file, int line);
  ~MessageLogger() noexcept(false);
  template <typename T>
  MessageLogger& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  int severity_;
  const char* func_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

[[noreturn]] void KaldiAssertFailure(const char* func, const char* file, int line,
                                     const char* condition);

}  // namespace kaldi

#define KALDI_ERR \
  ::kaldi::MessageLogger(static_cast<int>(::kaldi::LogSeverity::kError), __func__, __FILE__, __LINE__)
#define KALDI_WARN \
  ::kaldi::MessageLogger(static_cast<int>(::kaldi::LogSeverity::kWarning), __func__, __FILE__, __LINE__)
#define KALDI_LOG \
  ::kaldi::MessageLogger(static_cast<int>(::kaldi::LogSeverity::kInfo), __func__, __FILE__, __LINE__)
#define KALDI_VLOG(v) \
  if ((v) <= ::kaldi::GetVerboseLevel()) ::kaldi::MessageLogger((v), __func__, __FILE__, __LINE__)

#define KALDI_ASSERT(cond)                                                       \
  do {                                                                           \
    if (!(cond)) ::kaldi::KaldiAssertFailure(__func__, __FILE__, __LINE__, #cond); \
  } while (0)

#ifdef KALDI_PARANOID
#define KALDI_PARANOID_ASSERT(cond) KALDI_ASSERT(cond)
#else
#define KALDI_PARANOID_ASSERT(cond) \
  do {                              \
  } while (0)
#endif

#endif  // KALDI_BASE_KALDI_ERROR_H_
