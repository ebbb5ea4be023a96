// Grapheme splitting: characters, delimiters, the NUL cut-off and invalid UTF-8.
#include "Utf8Tokenize.h"

#include <string>
#include <vector>

#include <fst/symbol-table.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utf8.h>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One row: the text, the delimiter, and the tokens expected back in order.
struct TokenizeCase {
  std::string text;
  std::string delimiter;
  std::vector<std::string> tokens;
};

// An empty delimiter splits the text into single characters, each multi-byte sequence kept whole
// and spaces kept as tokens, and an embedded NUL ends the text, so the five-byte string gives only
// "a" and "b"; a non-empty delimiter, even a multi-byte one, splits on its exact bytes and keeps
// empty fields, so " a  b " yields five tokens, empty text yields one empty token, and a delimiter
// that never occurs returns the whole text.
TEST(TokenizeUtf8String, SplitsAsThePronunciationModelExpects) {
  const std::vector<TokenizeCase> cases = {
      {"", "", {}},
      {"abc", "", {"a", "b", "c"}},
      {"caf\xC3\xA9", "", {"c", "a", "f", "\xC3\xA9"}},
      {"\xE2\x80\x99s", "", {"\xE2\x80\x99", "s"}},
      {"\xF0\x9F\x98\x80!", "", {"\xF0\x9F\x98\x80", "!"}},
      {"a b", "", {"a", " ", "b"}},
      {std::string("ab\0cd", 5), "", {"a", "b"}},
      {"a b", " ", {"a", "b"}},
      {" a  b ", " ", {"", "a", "", "b", ""}},
      {"", " ", {""}},
      {"o|u|gh", "|", {"o", "u", "gh"}},
      {"x\xC2\xB7yz", "\xC2\xB7", {"x", "yz"}},
      {"a b", "ab", {"a b"}},
  };
  for (const TokenizeCase& c : cases) {
    SCOPED_TRACE("text '" + c.text + "' delimiter '" + c.delimiter + "'");
    EXPECT_THAT(tokenize_utf8_string(&c.text, &c.delimiter), ElementsAreArray(c.tokens));
  }
}

// Each malformed sequence in broken raises utf8::invalid_utf8, the surrogate raises the separate
// type utf8::invalid_code_point, and the message of the first is checked through std::exception.
TEST(TokenizeUtf8String, InvalidUtf8RaisesTheDecodersException) {
  const std::string empty;
  const std::vector<std::string> broken = {
      "ab\xC3",          // sequence cut short by the end of the text
      "\xFF",            // byte that never starts a character
      "a\x80z",          // continuation byte without a lead
      "\xC0\xAF",        // overlong form of '/'
      "\xE2\x28\xA1",    // lead followed by a non-continuation byte
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_THROW(tokenize_utf8_string(&text, &empty), utf8::invalid_utf8);
  }
  const std::string surrogate = "\xED\xA0\x80";
  EXPECT_THROW(tokenize_utf8_string(&surrogate, &empty), utf8::invalid_code_point);
  try {
    tokenize_utf8_string(&broken[0], &empty);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8");
  }
}

// Each token is looked up in the table and left out when missing, with no placeholder value, so
// the last character of "caf\xC3\xA9" disappears and, since the table holds only lowercase
// letters, "XYZ" maps to nothing; with a space delimiter the tokens "f", "a" and "c" map to 5, 4
// and 3.
TEST(Tokenize2Ints, LeavesOutTokensTheTableLacks) {
  fst::SymbolTable symbols;
  symbols.AddSymbol("<eps>", 0);
  symbols.AddSymbol("|", 1);
  symbols.AddSymbol("_", 2);
  symbols.AddSymbol("c", 3);
  symbols.AddSymbol("a", 4);
  symbols.AddSymbol("f", 5);
  const std::string empty;
  const std::string cafe = "caf\xC3\xA9";
  EXPECT_THAT(tokenize2ints(&cafe, &empty, &symbols), ElementsAre(3, 4, 5));
  const std::string unknown = "XYZ";
  EXPECT_TRUE(tokenize2ints(&unknown, &empty, &symbols).empty());
  const std::string spaced = "f a c";
  const std::string space = " ";
  EXPECT_THAT(tokenize2ints(&spaced, &space, &symbols), ElementsAre(5, 4, 3));
}

}  // namespace
