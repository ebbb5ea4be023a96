// The non-template readers and writers of io-funcs.h.
#include "base/io-funcs.h"

#include <cctype>
#include <cstring>

namespace kaldi {

namespace {
// -1, which peek() gives at end of stream, prints as "EOF", a printable byte is quoted, and any
// other byte shows its code, so a newline reads "[character 10]".
std::string CharToString(int c) {
  if (c == -1) return "EOF";
  unsigned char uc = static_cast<unsigned char>(c);
  if (std::isprint(uc)) return std::string("'") + static_cast<char>(uc) + "'";
  return "[character " + std::to_string(static_cast<int>(uc)) + "]";
}

// ReadToken splits on white space, so an empty token or one holding a space could not round-trip:
// "a b" would read back as "a" then "b".
bool IsValidToken(const char* token) {
  if (*token == '\0') return false;
  for (const char* c = token; *c != '\0'; c++)
    if (std::isspace(static_cast<unsigned char>(*c))) return false;
  return true;
}

// Binary form is a size byte (4 or 8) and then the raw bytes in host order; text form is the value
// and a space, at the stream's precision.
template <class Real>
void WriteFloatType(std::ostream& os, bool binary, Real value) {
  if (binary) {
    char c = sizeof(value);
    os.put(c);
    os.write(reinterpret_cast<const char*>(&value), sizeof(value));
  } else {
    os << value << " ";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteBasicType.";
}

// Other is the width also accepted, converted into Real: a float reader meeting size byte 8 reads
// eight bytes and narrows them.
template <class Real, class Other>
void ReadFloatType(std::istream& is, bool binary, Real* value) {
  KALDI_PARANOID_ASSERT(value != nullptr);
  if (binary) {
    int c = is.peek();
    if (c == static_cast<int>(sizeof(Real))) {
      is.get();
      is.read(reinterpret_cast<char*>(value), sizeof(*value));
    } else if (c == static_cast<int>(sizeof(Other))) {
      Other other;
      is.get();
      is.read(reinterpret_cast<char*>(&other), sizeof(other));
      *value = static_cast<Real>(other);
    } else {
      KALDI_ERR << "ReadBasicType: expected float, saw " << is.peek() << ", at file position "
                << is.tellg();
    }
  } else {
    is >> *value;
  }
  if (is.fail()) KALDI_ERR << "ReadBasicType: failed to read, at file position " << is.tellg();
}
}  // namespace

// A bool has no size byte: it is 'T' or 'F' in both modes, with a trailing space only in text, so
// in binary it must be the very next byte.
void WriteBasicType(std::ostream& os, bool binary, bool b) {
  os << (b ? "T" : "F");
  if (!binary) os << " ";
  if (os.fail()) KALDI_ERR << "Write failure in WriteBasicType<bool>";
}

void ReadBasicType(std::istream& is, bool binary, bool* b) {
  KALDI_PARANOID_ASSERT(b != nullptr);
  if (!binary) is >> std::ws;
  int c = is.peek();
  if (c == 'T') {
    *b = true;
    is.get();
  } else if (c == 'F') {
    *b = false;
    is.get();
  } else {
    KALDI_ERR << "Read failure in ReadBasicType<bool>, file position is " << is.tellg()
              << ", next char is " << CharToString(c);
  }
}

void WriteBasicType(std::ostream& os, bool binary, float f) { WriteFloatType(os, binary, f); }
void WriteBasicType(std::ostream& os, bool binary, double d) { WriteFloatType(os, binary, d); }
void ReadBasicType(std::istream& is, bool binary, float* f) { ReadFloatType<float, double>(is, binary, f); }
void ReadBasicType(std::istream& is, bool binary, double* d) { ReadFloatType<double, float>(is, binary, d); }

void WriteToken(std::ostream& os, bool binary, const char* token) {
  (void)binary;
  KALDI_ASSERT(token != nullptr);
  if (!IsValidToken(token)) KALDI_ERR << "Attempting to write invalid token \"" << token << "\".";
  os << token << " ";
  if (os.fail()) KALDI_ERR << "Write failure in WriteToken.";
}

void WriteToken(std::ostream& os, bool binary, const std::string& token) {
  WriteToken(os, binary, token.c_str());
}

void ReadToken(std::istream& is, bool binary, std::string* token) {
  KALDI_ASSERT(token != nullptr);
  if (!binary) is >> std::ws;
  is >> *token;
  if (is.fail()) KALDI_ERR << "ReadToken, failed to read token at file position " << is.tellg();
  // Exactly one white-space character after the token is consumed, matching the space WriteToken
  // writes; a token that ends the stream fails because peek() gives -1.
  if (!std::isspace(is.peek())) {
    KALDI_ERR << "ReadToken, expected space after token, saw instead " << CharToString(is.peek())
              << ", at file position " << is.tellg();
  }
  is.get();
}

void ExpectToken(std::istream& is, bool binary, const char* token) {
  std::streamoff pos_at_start = is.tellg();
  KALDI_ASSERT(token != nullptr);
  if (!binary) is >> std::ws;
  std::string str;
  is >> str;
  // The separator is consumed before the failure test and without checking that it is white space.
  is.get();
  if (is.fail()) {
    KALDI_ERR << "Failed to read token [started at file position " << pos_at_start
              << "], expected " << token;
  }
  // Expecting "<Foo>" accepts both "<Foo>" and "Foo>".
  if (std::strcmp(str.c_str(), token) != 0 &&
      !(token[0] == '<' && std::strcmp(str.c_str(), token + 1) == 0)) {
    KALDI_ERR << "Expected token \"" << token << "\", got instead \"" << str << "\".";
  }
}

void ExpectToken(std::istream& is, bool binary, const std::string& token) {
  ExpectToken(is, binary, token.c_str());
}

// With token1 "<A>" and token2 "<B>", both "<A> <B>" and "<B>" alone succeed; this first
// comparison is exact.
void ExpectOneOrTwoTokens(std::istream& is, bool binary, const std::string& token1,
                          const std::string& token2) {
  std::string temp;
  ReadToken(is, binary, &temp);
  if (temp == token1) {
    ExpectToken(is, binary, token2);
  } else if (temp != token2) {
    KALDI_ERR << "Expecting token " << token1 << " or " << token2 << " but got " << temp;
  }
}

int Peek(std::istream& is, bool binary) {
  if (!binary) is >> std::ws;
  return is.peek();
}

// For "<Foo>" this returns 'F' and puts the '<' back, so a following ReadToken still sees the
// whole token.
int PeekToken(std::istream& is, bool binary) {
  if (!binary) is >> std::ws;
  bool read_bracket = false;
  if (static_cast<char>(is.peek()) == '<') {
    read_bracket = true;
    is.get();
  }
  int ans = is.peek();
  if (read_bracket && !is.unget()) is.clear();
  return ans;
}

// The header must precede every object; precision is only raised, never lowered.
void InitKaldiOutputStream(std::ostream& os, bool binary) {
  if (binary) {
    os.put('\0');
    os.put('B');
  }
  if (os.precision() < 7) os.precision(7);
}

// Any other first byte means text and nothing is consumed; "\0" not followed by "B" returns false
// with the "\0" already consumed.
bool InitKaldiInputStream(std::istream& is, bool* binary) {
  if (is.peek() == '\0') {
    is.get();
    if (is.peek() != 'B') return false;
    is.get();
    *binary = true;
    return true;
  }
  *binary = false;
  return true;
}

}  // namespace kaldi
