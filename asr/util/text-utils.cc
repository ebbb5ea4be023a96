// See text-utils.h.
#include "util/text-utils.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kaldi {

// Each pass takes the text from start up to the next delimiter. On the last pass found is npos, so
// substr takes the rest of the string and the loop ends. With omit_empty_strings, "a,,b" split on
// "," gives "a","b"; without it, it gives "a","","b". The empty tail after a trailing delimiter is
// dropped by the start != end test.
void SplitStringToVector(const std::string& full, const char* delim, bool omit_empty_strings,
                         std::vector<std::string>* out) {
  out->clear();
  size_t start = 0, found = 0, end = full.size();
  while (found != std::string::npos) {
    found = full.find_first_of(delim, start);
    if (!omit_empty_strings || (found != start && start != end))
      out->push_back(full.substr(start, found - start));
    start = found + 1;
  }
}

// strtoll skips leading white space and takes a sign. errno is reset first because strtoll sets it
// only on overflow, so a stale ERANGE would otherwise reject a good number.
template <class Int>
bool ConvertStringToInteger(const std::string& str, Int* out) {
  const char* begin = str.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) end++;
  if (*end != '\0') return false;
  // The range check is done in long long, so "70000" fails for int16 and "-1" fails for uint32.
  if (value < static_cast<long long>(std::numeric_limits<Int>::min()) ||
      value > static_cast<long long>(std::numeric_limits<Int>::max()))
    return false;
  *out = static_cast<Int>(value);
  return true;
}

// out is sized first and filled in place; one bad field clears all of it. Without
// omit_empty_strings, a doubled delimiter makes an empty field, which fails to convert.
template <class I>
bool SplitStringToIntegers(const std::string& full, const char* delim, bool omit_empty_strings,
                           std::vector<I>* out) {
  std::vector<std::string> fields;
  SplitStringToVector(full, delim, omit_empty_strings, &fields);
  out->resize(fields.size());
  for (size_t i = 0; i < fields.size(); i++) {
    if (!ConvertStringToInteger(fields[i], &(*out)[i])) {
      out->clear();
      return false;
    }
  }
  return true;
}

// A finite value beyond Real's range is rejected, so "1e39" fails for float. Infinities and NaN
// read by strtod are not range-checked and are passed through.
template <class Real>
bool ConvertStringToReal(const std::string& str, Real* out) {
  const char* begin = str.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (end == begin) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) end++;
  if (*end != '\0') return false;
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<Real>::max()) return false;
  *out = static_cast<Real>(value);
  return true;
}

// "  ab \n" keeps positions 2..3 and becomes "ab"; a string that is only white space becomes
// empty.
void Trim(std::string* str) {
  const char* white = " \t\n\r\f\v";
  size_t first = str->find_first_not_of(white);
  if (first == std::string::npos) {
    str->clear();
    return;
  }
  size_t last = str->find_last_not_of(white);
  *str = str->substr(first, last - first + 1);
}

bool IsToken(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token) {
    unsigned char uc = static_cast<unsigned char>(c);
    // Only ASCII control bytes are refused, so bytes 128 and above pass and UTF-8 text can be a
    // token.
    if (std::isspace(uc) || (std::iscntrl(uc) && uc < 128)) return false;
  }
  return true;
}

// The templates are defined only in this file, so other files can link only these types.
template bool ConvertStringToInteger(const std::string&, int32*);
template bool ConvertStringToInteger(const std::string&, int64*);
template bool ConvertStringToInteger(const std::string&, uint32*);
template bool ConvertStringToInteger(const std::string&, int16*);
template bool SplitStringToIntegers(const std::string&, const char*, bool, std::vector<int32>*);
template bool SplitStringToIntegers(const std::string&, const char*, bool, std::vector<int64>*);
template bool ConvertStringToReal(const std::string&, float*);
template bool ConvertStringToReal(const std::string&, double*);

}  // namespace kaldi
