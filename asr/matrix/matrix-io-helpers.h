// Helpers shared by the vector and matrix readers: number parsing with Kaldi's inf/nan rules
// and a guard against sizes a damaged header claims but the stream cannot hold.
#ifndef KALDI_MATRIX_MATRIX_IO_HELPERS_H_
#define KALDI_MATRIX_MATRIX_IO_HELPERS_H_

#include <istream>
#include <string>

namespace kaldi {
namespace internal {

// True when the stream is not seekable or still holds at least num_bytes.
bool StreamMayHold(std::istream& is, unsigned long long num_bytes);

// Reads one number of a text vector or matrix: the characters up to white space, ']' or ';',
// as a decimal number or as inf, -inf or nan (any case, with a warning). False when the word
// is not a number.
// Consumes the closing ']' of a text vector or matrix and the line end after it.
void ConsumeClosingBracket(std::istream& is);

template <typename Real>
bool ReadTextNumber(std::istream& is, Real* value, std::string* word);

}  // namespace internal
}  // namespace kaldi

#endif  // KALDI_MATRIX_MATRIX_IO_HELPERS_H_
