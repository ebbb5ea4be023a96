// The word-alignment lexicon reader: the reference lexicon, and the line rules that stop it.
#include "lat/word-align-lexicon-io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kaldi {
namespace {

typedef std::vector<std::vector<int32>> Lexicon;

TEST(ReadLexiconForWordAlignTest, ReadsTheReferenceLexicon) {
  const std::string path =
      std::string(QUORVALE_SHARED_DIR) + "/reference/model/OBRTAA_Alignment_v2/OBRTAA_align_lexicon.int";
  std::ifstream is(path);
  ASSERT_TRUE(is.is_open()) << path;
  Lexicon lexicon;
  EXPECT_TRUE(ReadLexiconForWordAlign(is, &lexicon));
  EXPECT_EQ(lexicon.size(), 5994u);
  for (const auto &entry : lexicon) {
    ASSERT_GE(entry.size(), 3u);
    ASSERT_EQ(entry[0], entry[1]);
  }
}

TEST(ReadLexiconForWordAlignTest, StopsAtTheFirstInvalidLine) {
  struct Case {
    std::string text;
    bool ok;
    Lexicon expected;
  };
  const std::vector<Case> cases = {
      {"1 1 5\n4 4 30 31\n", true, {{1, 1, 5}, {4, 4, 30, 31}}},
      {"1 1 5\n4\t4\t30", true, {{1, 1, 5}, {4, 4, 30}}},  // tabs; no final line feed
      {"7 7\n", true, {{7, 7}}},                         // a word without phones
      {"1 1 5\n\n4 4 30\n", false, {{1, 1, 5}}},          // empty line
      {"1 1 5\n4 4 x\n5 5 6\n", false, {{1, 1, 5}}},      // not a number
      {"1 1 5\n4  4 30\n", false, {{1, 1, 5}}},           // doubled separator
      {"1 1 5\r\n4 4 30\r\n", false, {}},                 // CRLF leaves an empty last field
      {"1 1 5\n4\n", false, {{1, 1, 5}}},                 // fewer than two integers
      {"1 1 5\n 4 4 30\n", false, {{1, 1, 5}}},           // leading space
      {"1 1 99999999999\n", false, {}},                   // outside int32
      {"1 1 5.0\n", false, {}},
      {"", false, {}},
  };
  for (const Case &c : cases) {
    std::istringstream is(c.text);
    Lexicon lexicon = {{9, 9, 9}};  // replaced, never appended to
    EXPECT_EQ(ReadLexiconForWordAlign(is, &lexicon), c.ok) << c.text;
    EXPECT_EQ(lexicon, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kaldi
