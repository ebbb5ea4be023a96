// Kaldi's object-file conventions: the "\0B" binary header, tokens, and basic types with their
// size bytes (binary) or as space-separated text. Readers report bad input through KALDI_ERR.
#ifndef KALDI_BASE_IO_FUNCS_H_
#define KALDI_BASE_IO_FUNCS_H_

#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"
#include "base/kaldi-types.h"

namespace kaldi {

// Integers: a size byte (+size signed, -size unsigned), then the raw value.
template <class T>
void WriteBasicType(std::ostream& os, bool binary, T t) {
  static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value, "integer types only");
  if (binary) {
    char len_c = (std::numeric_limits<T>::is_signed ? 1 : -1) * static_cast<char>(sizeof(t));
    os.put(len_c);
    os.write(reinterpret_cast<const char*>(&t), sizeof(t));
  } else {
    if (sizeof(t) == 1)
      os << static_cast<int16>(t) << " ";
    else
      os << t << " ";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteBasicType.";
}

template <class T>
void ReadBasicType(std::istream& is, bool binary, T* t) {
  static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value, "integer types only");
  KALDI_PARANOID_ASSERT(t != nullptr);
  if (binary) {
    int len_c_in = is.get();
    if (len_c_in == -1) KALDI_ERR << "ReadBasicType: encountered end of stream.";
    char len_c = static_cast<char>(len_c_in);
    char len_c_expected = (std::numeric_limits<T>::is_signed ? 1 : -1) * static_cast<char>(sizeof(*t));
    if (len_c != len_c_expected) {
      KALDI_ERR << "ReadBasicType: did not get expected integer type, " << static_cast<int>(len_c)
                << " vs. " << static_cast<int>(len_c_expected)
                << ".  You can change this code to successfully"
                << " read it later, if needed.";
    }
    is.read(reinterpret_cast<char*>(t), sizeof(*t));
  } else {
    if (sizeof(*t) == 1) {
      int16 i;
      is >> i;
      *t = static_cast<T>(i);
    } else {
      is >> *t;
    }
  }
  if (is.fail()) {
    KALDI_ERR << "Read failure in ReadBasicType, file position is " << is.tellg()
              << ", next char is " << is.peek();
  }
}

void WriteBasicType(std::ostream& os, bool binary, bool b);
void ReadBasicType(std::istream& is, bool binary, bool* b);
void WriteBasicType(std::ostream& os, bool binary, float f);
void WriteBasicType(std::ostream& os, bool binary, double d);
// A float reader takes a double (size byte 8) and narrows it, and the reverse.
void ReadBasicType(std::istream& is, bool binary, float* f);
void ReadBasicType(std::istream& is, bool binary, double* d);

// Integer vectors: binary is a size byte, the raw int32 count, then the raw elements;
// text is "[ a b c ]\n".
template <class T>
void WriteIntegerVector(std::ostream& os, bool binary, const std::vector<T>& v) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    char sz = sizeof(T);
    os.write(&sz, 1);
    int32 vecsz = static_cast<int32>(v.size());
    os.write(reinterpret_cast<const char*>(&vecsz), sizeof(vecsz));
    if (vecsz != 0) os.write(reinterpret_cast<const char*>(v.data()), sizeof(T) * vecsz);
  } else {
    os << "[ ";
    for (const T& t : v) {
      if (sizeof(T) == 1)
        os << static_cast<int16>(t) << " ";
      else
        os << t << " ";
    }
    os << "]\n";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteIntegerVector.";
}

// Reads raw elements in bounded chunks, so that a damaged count cannot make the reader
// allocate more than the stream actually holds.
template <class T>
bool ReadRawInChunks(std::istream& is, int32 count, std::vector<T>* v) {
  const int32 kChunk = 1 << 16;
  v->clear();
  for (int32 done = 0; done < count;) {
    int32 n = std::min(kChunk, count - done);
    v->resize(static_cast<size_t>(done) + n);
    is.read(reinterpret_cast<char*>(v->data() + done), sizeof(T) * n);
    if (is.fail()) return false;
    done += n;
  }
  return true;
}

template <class T>
void ReadIntegerVector(std::istream& is, bool binary, std::vector<T>* v) {
  static_assert(std::is_integral<T>::value, "integer types only");
  KALDI_ASSERT(v != nullptr);
  if (binary) {
    int sz = is.peek();
    if (sz == static_cast<int>(sizeof(T))) {
      is.get();
    } else {
      KALDI_ERR << "ReadIntegerVector: expected to see type of size " << sizeof(T)
                << ", saw instead " << sz << ", at file position " << is.tellg();
    }
    int32 vecsz;
    is.read(reinterpret_cast<char*>(&vecsz), sizeof(vecsz));
    if (is.fail() || vecsz < 0 || !ReadRawInChunks(is, vecsz, v))
      KALDI_ERR << "ReadIntegerVector: read failure at file position " << is.tellg();
  } else {
    std::vector<T> tmp;
    is >> std::ws;
    if (is.peek() != static_cast<int>('['))
      KALDI_ERR << "ReadIntegerVector: expected to see [, saw " << is.peek()
                << ", at file position " << is.tellg();
    is.get();
    is >> std::ws;
    while (is.peek() != static_cast<int>(']')) {
      T next;
      if (sizeof(T) == 1) {
        int16 i;
        is >> i;
        next = static_cast<T>(i);
      } else {
        is >> next;
      }
      if (is.fail()) KALDI_ERR << "ReadIntegerVector: read failure at file position " << is.tellg();
      tmp.push_back(next);
      is >> std::ws;
    }
    is.get();
    *v = std::move(tmp);
  }
}

// Pairs: binary as above with raw pairs; text "[ 1,2 3,4 ]\n".
template <class T>
void WriteIntegerPairVector(std::ostream& os, bool binary, const std::vector<std::pair<T, T>>& v) {
  if (binary) {
    char sz = sizeof(T);
    os.write(&sz, 1);
    int32 vecsz = static_cast<int32>(v.size());
    os.write(reinterpret_cast<const char*>(&vecsz), sizeof(vecsz));
    for (const auto& p : v) {
      os.write(reinterpret_cast<const char*>(&p.first), sizeof(T));
      os.write(reinterpret_cast<const char*>(&p.second), sizeof(T));
    }
  } else {
    os << "[ ";
    for (const auto& p : v) os << p.first << ',' << p.second << ' ';
    os << "]\n";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteIntegerPairVector.";
}

template <class T>
void ReadIntegerPairVector(std::istream& is, bool binary, std::vector<std::pair<T, T>>* v) {
  KALDI_ASSERT(v != nullptr);
  if (binary) {
    int sz = is.peek();
    if (sz != static_cast<int>(sizeof(T)))
      KALDI_ERR << "ReadIntegerPairVector: expected to see type of size " << sizeof(T)
                << ", saw instead " << sz << ", at file position " << is.tellg();
    is.get();
    int32 vecsz;
    is.read(reinterpret_cast<char*>(&vecsz), sizeof(vecsz));
    std::vector<T> flat;
    if (is.fail() || vecsz < 0 || vecsz > std::numeric_limits<int32>::max() / 2 ||
        !ReadRawInChunks(is, vecsz * 2, &flat))
      KALDI_ERR << "ReadIntegerPairVector: read failure at file position " << is.tellg();
    v->resize(vecsz);
    for (int32 i = 0; i < vecsz; i++) (*v)[i] = std::make_pair(flat[2 * i], flat[2 * i + 1]);
  } else {
    std::vector<std::pair<T, T>> tmp;
    is >> std::ws;
    if (is.peek() != static_cast<int>('['))
      KALDI_ERR << "ReadIntegerPairVector: expected to see [, saw " << is.peek()
                << ", at file position " << is.tellg();
    is.get();
    is >> std::ws;
    while (is.peek() != static_cast<int>(']')) {
      T first, second;
      char comma;
      is >> first >> comma >> second;
      if (is.fail() || comma != ',')
        KALDI_ERR << "ReadIntegerPairVector: read failure at file position " << is.tellg();
      tmp.emplace_back(first, second);
      is >> std::ws;
    }
    is.get();
    *v = std::move(tmp);
  }
}

// A token is written as its characters and one space; it must be non-empty, without spaces.
void WriteToken(std::ostream& os, bool binary, const char* token);
void WriteToken(std::ostream& os, bool binary, const std::string& token);
void ReadToken(std::istream& is, bool binary, std::string* token);
// Reads a token and raises unless it is the expected one (or the same without its leading '<').
void ExpectToken(std::istream& is, bool binary, const char* token);
void ExpectToken(std::istream& is, bool binary, const std::string& token);
// Reads token1 then token2, or only token2 when token1 is absent.
void ExpectOneOrTwoTokens(std::istream& is, bool binary, const std::string& token1,
                          const std::string& token2);
// The next character (after white space in text mode).
int Peek(std::istream& is, bool binary);
// The character after a leading '<' of the next token, which stays unread.
int PeekToken(std::istream& is, bool binary);

// Writes the binary header "\0B" when binary, and raises the precision to 7.
void InitKaldiOutputStream(std::ostream& os, bool binary);
// Detects the binary header; false when a "\0" is not followed by "B".
bool InitKaldiInputStream(std::istream& is, bool* binary);

}  // namespace kaldi

#endif  // KALDI_BASE_IO_FUNCS_H_
