// See matrix-io-helpers.h.
#include "matrix/matrix-io-helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <limits>

#include "base/kaldi-error.h"

namespace kaldi {
namespace internal {

// Measures the bytes between the read position and the end by seeking to the end and back: with
// the position at 100 and the end at 1100, a claim of 4000 bytes gives false and one of 1000 gives
// true.
bool StreamMayHold(std::istream& is, unsigned long long num_bytes) {
  std::streampos here = is.tellg();
  // A stream that cannot report its position, such as a pipe, cannot be measured, so the claim is
  // let through and the failure flag is cleared for the caller's later reads.
  if (here == std::streampos(-1)) {
    is.clear();
    return true;
  }
  is.seekg(0, std::ios::end);
  std::streampos end = is.tellg();
  is.seekg(here);
  // Seeking to the end failed, and the flag it set also blocks the seek back above, so clearing
  // first lets the second seek restore the position.
  if (end == std::streampos(-1)) {
    is.clear();
    is.seekg(here);
    return true;
  }
  return static_cast<unsigned long long>(end - here) >= num_bytes;
}

namespace {
template <typename Real>
bool ParseSpecialValue(const std::string& word, Real* value) {
  std::string lower = word;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // One leading sign is stripped, so "-INF" becomes negative infinity, while a sign on "nan" is
  // dropped.
  bool negative = !lower.empty() && lower[0] == '-';
  std::string body = negative || (!lower.empty() && lower[0] == '+') ? lower.substr(1) : lower;
  if (body == "inf" || body == "infinity") {
    *value = negative ? -std::numeric_limits<Real>::infinity() : std::numeric_limits<Real>::infinity();
    KALDI_WARN << "Reading infinite value into matrix.";
    return true;
  }
  if (body == "nan") {
    *value = std::numeric_limits<Real>::quiet_NaN();
    KALDI_WARN << "Reading NaN value into matrix.";
    return true;
  }
  return false;
}

inline bool ParseDecimal(const char* text, char** end, float* value) {
  *value = std::strtof(text, end);
  return true;
}
inline bool ParseDecimal(const char* text, char** end, double* value) {
  *value = std::strtod(text, end);
  return true;
}
}  // namespace

void ConsumeClosingBracket(std::istream& is) {
  is.get();
  int next = is.peek();
  if (next == '\r') {
    is.get();
    is.get();
  } else if (next == '\n') {
    is.get();
  }
  is.clear();  // a closing bracket at the very end of the stream is fine
}

template <typename Real>
bool ReadTextNumber(std::istream& is, Real* value, std::string* word) {
  word->clear();
  // The word stops at white space, ']', ';' or the end of the stream; leading white space is not
  // skipped, so a stream positioned on a space or ']' yields an empty word and false.
  for (int c = is.peek(); c != -1 && !std::isspace(c) && c != ']' && c != ';'; c = is.peek())
    word->push_back(static_cast<char>(is.get()));
  if (word->empty()) return false;
  char* end = nullptr;
  ParseDecimal(word->c_str(), &end, value);
  // The number counts only when the parse consumed the whole word; "1.5x" or "abc" falls through
  // to the inf and nan spellings.
  if (end != word->c_str() && *end == '\0') return true;
  return ParseSpecialValue(*word, value);
}

template bool ReadTextNumber(std::istream&, float*, std::string*);
template bool ReadTextNumber(std::istream&, double*, std::string*);

}  // namespace internal
}  // namespace kaldi
