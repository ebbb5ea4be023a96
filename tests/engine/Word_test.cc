// Tokens and flags of transcript words: the normalisation table, the punctuation set, the two
// inserted tokens and the output-token rule.
#include "engine/Word.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace QuorvaleTextAudioAlignment {
namespace {

// One row of the normalisation table: the text as written, the token WordFromString must derive
// from it, and whether a token is left at all; in every row below, hasToken is false exactly where
// the expected token is empty.
struct TokenCase {
  std::string text;
  std::string token;
  bool hasToken;
};

// Rows show the order of steps: punctuation goes first ("U.S.A." becomes "USA"), then one
// apostrophe at each end ("'''" keeps a single "'", "''" keeps nothing), then ASCII white space is
// trimmed, and ASCII letters are uppercased while bytes from 128 up are kept as they are.
TEST(WordFromStringTest, NormalisesTokens) {
  const std::vector<TokenCase> cases = {
      {"Hello,", "HELLO", true},
      {"don't", "DON'T", true},
      {"'tis", "TIS", true},
      {"rock'n'roll", "ROCK'N'ROLL", true},
      {"U.S.A.", "USA", true},
      {"e-mail", "EMAIL", true},
      {"(laughs)", "LAUGHS", true},
      {"$5", "$5", true},
      {"<unk>", "<UNK>", true},
      {"!sil", "!SIL", true},
      {"!SIL", "!SIL", true},
      {"<spoken_noise>", "<SPOKEN_NOISE>", true},
      {"<Spoken_Noise>", "<SPOKEN_NOISE>", true},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"&--", "", false},
      {"'", "", false},
      {"''", "", false},
      {"'''", "'", true},
      {"?!", "", false},
      {"", "", false},
      // Only one apostrophe goes at each end, after punctuation is gone.
      {"''quoted''", "'QUOTED'", true},
      {"(\"'quote'\")", "QUOTE", true},
      // White space is trimmed only after the apostrophes, and only ASCII white space.
      {"' x '", "X", true},
      {"\t\v\f\r\n", "", false},
      {"\xC2\xA0word\xC2\xA0", "\xC2\xA0WORD\xC2\xA0", true},
      // Near-misses of the inserted tokens are normalised like any word.
      {"!sil.", "SIL", true},
      {"<spoken-noise>", "<SPOKENNOISE>", true},
  };
  // Each case also checks that word still holds the unchanged input, so only token and hasToken
  // carry the normalised form.
  for (const TokenCase &c : cases) {
    Word w = WordFromString(c.text);
    EXPECT_EQ(w.word, c.text) << c.text;
    EXPECT_EQ(w.token, c.token) << c.text;
    EXPECT_EQ(w.hasToken, c.hasToken) << c.text;
  }
}

// Puts every byte value from 1 to 255 between two letters, so no byte is left out of the check:
// the 22 listed characters vanish and every other byte survives, with only a to z uppercased, so
// inner white space such as "A B" stays.
TEST(WordFromStringTest, RemovesExactlyTheTwentyTwoPunctuationCharacters) {
  const std::string removed = "!\"#%&()*,-./:;?@[\\]_{}";
  // Guards the list itself, so a typo that drops or repeats a character fails here instead of
  // quietly shrinking the set the sweep checks.
  ASSERT_EQ(removed.size(), 22u);
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (ch == '\'') continue;  // trimmed only at the ends
    Word w = WordFromString(std::string("A") + ch + "B");
    const bool isRemoved = removed.find(ch) != std::string::npos;
    // Uppercases only ASCII a to z, matching the table rows where bytes from 128 up pass through
    // unchanged.
    char upper = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    const std::string expected = isRemoved ? "AB" : std::string("A") + upper + "B";
    EXPECT_EQ(w.token, expected) << "byte " << c;
  }
}

// Fields that alignment fills in later start at zero or false.
TEST(WordFromStringTest, NewWordHasNeutralTimesAndPosition) {
  Word w = WordFromString("Hello");
  EXPECT_EQ(w.startTime, 0.0);
  EXPECT_EQ(w.endTime, 0.0);
  EXPECT_EQ(w.textPosition, 0);
  EXPECT_EQ(w.textLength, 0);
  EXPECT_FALSE(w.hasFailedAlignment);
}

// The rule reads word, not token: "!sil" and "<unk>" normalise to the same tokens as "!SIL" and
// "<UNK>" yet count as valid, and empty text and "<SPOKEN_NOISE>" are valid too.
TEST(WordTest, ValidOutputTokenLooksAtTheWordAsWritten) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"!SIL", false}, {"<UNK>", false}, {"!sil", true}, {"<unk>", true},
      {"<SPOKEN_NOISE>", true}, {"hello", true}, {"", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WordFromString(c.first).hasValidOutputToken(), c.second) << c.first;
  }
}

TEST(WordTest, TokenConstants) {
  EXPECT_EQ(SpokenNoiseToken, "<SPOKEN_NOISE>");
  EXPECT_EQ(SilenceToken, "!SIL");
  EXPECT_EQ(UnknownToken, "<UNK>");
}

// The move target starts from "?", which has no token, so the hasToken check after the move shows
// the flag is carried over and not left as it was.
TEST(WordTest, CopyAndMoveAreMemberwise) {
  Word w = WordFromString("Hello,");
  w.startTime = 1.5;
  w.endTime = 2.25;
  w.textPosition = 7;
  w.textLength = 6;
  w.hasFailedAlignment = true;
  Word copy(w);
  EXPECT_EQ(copy.word, "Hello,");
  EXPECT_EQ(copy.token, "HELLO");
  EXPECT_EQ(copy.startTime, 1.5);
  EXPECT_EQ(copy.endTime, 2.25);
  EXPECT_EQ(copy.textPosition, 7);
  EXPECT_EQ(copy.textLength, 6);
  EXPECT_TRUE(copy.hasToken);
  EXPECT_TRUE(copy.hasFailedAlignment);

  Word target = WordFromString("?");
  target = std::move(copy);
  EXPECT_EQ(target.word, "Hello,");
  EXPECT_EQ(target.token, "HELLO");
  EXPECT_EQ(target.endTime, 2.25);
  EXPECT_TRUE(target.hasToken);
  EXPECT_TRUE(target.hasFailedAlignment);
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
