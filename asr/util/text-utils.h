// Kaldi's string helpers for text formats: splitting, trimming, and strict number parsing.
#ifndef KALDI_UTIL_TEXT_UTILS_H_
#define KALDI_UTIL_TEXT_UTILS_H_

#include <string>
#include <vector>

#include "base/kaldi-types.h"

namespace kaldi {

// Splits at any of the delimiter characters; omit_empty_strings drops empty fields.
void SplitStringToVector(const std::string& full, const char* delim, bool omit_empty_strings,
                         std::vector<std::string>* out);

// Parses every field as an integer of type I; false (and out cleared) on any bad field.
template <class I>
bool SplitStringToIntegers(const std::string& full, const char* delim, bool omit_empty_strings,
                           std::vector<I>* out);

// The whole string must be the number (surrounding white space allowed) and fit the type.
template <class Int>
bool ConvertStringToInteger(const std::string& str, Int* out);
template <class Real>
bool ConvertStringToReal(const std::string& str, Real* out);

// Removes leading and trailing white space in place.
void Trim(std::string* str);

// Non-empty, printable, no white space.
bool IsToken(const std::string& token);

}  // namespace kaldi

#endif  // KALDI_UTIL_TEXT_UTILS_H_
