// Result assembly on hand-made word lists: aligned words keep their times on the file's time
// line, the words before and after the aligned part share the time beside it and are marked
// failed, and a job that aligned no transcript word fails as a whole.
#include "engine/ResultAssembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QuorvaleTextAudioAlignment {
namespace {

struct Timed {
  std::string word;
  double start, end;
  bool failed;
};

std::vector<Word> wordsOf(const std::vector<std::string> &texts) {
  std::vector<Word> words;
  for (const std::string &text : texts) words.push_back(WordFromString(text));
  return words;
}

// Copies of word list entries first .. first + times.size() - 1, with the given times.
std::vector<Word> alignedPart(const std::vector<Word> &list, size_t first,
                              const std::vector<std::pair<double, double>> &times) {
  std::vector<Word> part;
  for (size_t j = 0; j < times.size(); j++) {
    part.push_back(list[first + j]);
    part.back().startTime = times[j].first;
    part.back().endTime = times[j].second;
  }
  return part;
}

void expectWords(const std::vector<Word> &got, const std::vector<Timed> &expected, const std::string &name) {
  ASSERT_EQ(got.size(), expected.size()) << name;
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(got[i].word, expected[i].word) << name << " " << i;
    EXPECT_NEAR(got[i].startTime, expected[i].start, 1e-12) << name << " " << expected[i].word;
    EXPECT_NEAR(got[i].endTime, expected[i].end, 1e-12) << name << " " << expected[i].word;
    EXPECT_EQ(got[i].hasFailedAlignment, expected[i].failed) << name << " " << expected[i].word;
  }
}

// One leading and one trailing padding token around "a b c. d e"; the window is 10 to 14 s.
const std::vector<Word> kList = wordsOf({"<SPOKEN_NOISE>", "a", "b", "c.", "!SIL", "d", "e", "<SPOKEN_NOISE>"});
const AlignedWordList kPadded{kList, 1, 1};

TEST(ResultAssemblyTest, AlignedWordsKeepTheirTimesAndTheOthersShareTheTimeBeside) {
  const struct {
    const char *name;
    Range range;
    std::vector<std::pair<double, double>> times;  // of the entries from range.start on
    std::vector<Timed> expected;
  } cases[] = {
      {"everything aligned", {0, 8},
       {{0.0, 0.3}, {0.3, 0.5}, {0.5, 0.9}, {0.9, 1.01}, {1.01, 1.2}, {1.2, 1.7}, {1.7, 2.0}, {2.0, 4.0}},
       {{"a", 10.3, 10.5, false}, {"b", 10.5, 10.9, false}, {"c.", 10.9, 11.01, false},
        {"d", 11.2, 11.7, false}, {"e", 11.7, 12.0, false}}},
      {"words before and after", {3, 3}, {{1.0, 1.5}, {1.5, 2.0}, {2.0, 2.5}},
       {{"a", 10.0, 10.5, true}, {"b", 10.5, 11.0, true}, {"c.", 11.0, 11.5, false},
        {"d", 12.0, 12.5, false}, {"e", 12.5, 14.0, true}}},
      {"silence at the part's start goes to the words before", {4, 3}, {{1.0, 2.0}, {2.0, 2.2}, {2.2, 3.0}},
       {{"a", 10.0, 10.0 + 2.0 / 3, true}, {"b", 10.0 + 2.0 / 3, 10.0 + 4.0 / 3, true},
        {"c.", 10.0 + 4.0 / 3, 12.0, true}, {"d", 12.0, 12.2, false}, {"e", 12.2, 13.0, false}}},
      {"part with the leading padding", {0, 3}, {{0.0, 0.4}, {0.4, 0.6}, {0.6, 1.0}},
       {{"a", 10.4, 10.6, false}, {"b", 10.6, 11.0, false}, {"c.", 11.0, 12.0, true},
        {"d", 12.0, 13.0, true}, {"e", 13.0, 14.0, true}}},
      {"fewer times than words in the range", {1, 6}, {{0.0, 0.2}, {0.2, 0.5}},
       {{"a", 10.0, 10.2, false}, {"b", 10.2, 10.5, false}, {"c.", 10.5, 10.5 + 3.5 / 3, true},
        {"d", 10.5 + 3.5 / 3, 10.5 + 7.0 / 3, true}, {"e", 10.5 + 7.0 / 3, 14.0, true}}},
  };
  for (const auto &c : cases) {
    bool failed = false;
    const auto words = assembleResult(kPadded, alignedPart(kList, c.range.start, c.times), c.range, 10.0, 14.0, failed);
    EXPECT_FALSE(failed) << c.name;
    expectWords(words, c.expected, c.name);
  }
}

TEST(ResultAssemblyTest, NoTranscriptWordAlignedFailsTheWholeJob) {
  const std::vector<Timed> spread = {{"a", 10.0, 10.8, true}, {"b", 10.8, 11.6, true}, {"c.", 11.6, 12.4, true},
                                     {"d", 12.4, 13.2, true}, {"e", 13.2, 14.0, true}};
  const struct {
    const char *name;
    Range range;
    std::vector<std::pair<double, double>> times;
  } cases[] = {
      {"nothing aligned", {0, 8}, {}},
      {"only the inserted silence", {4, 1}, {{0.0, 0.3}}},
      {"only the leading padding", {0, 1}, {{0.0, 4.0}}},
      {"only the trailing padding", {7, 1}, {{0.0, 4.0}}},
  };
  for (const auto &c : cases) {
    bool failed = false;
    const auto words = assembleResult(kPadded, alignedPart(kList, c.range.start, c.times), c.range, 10.0, 14.0, failed);
    EXPECT_TRUE(failed) << c.name;
    expectWords(words, spread, c.name);
  }
}

TEST(ResultAssemblyTest, UnknownAndSilenceTokensTakeNoShare) {
  // "<UNK>" as written and inserted silence tokens never reach the result; a word whose token
  // is a silence token takes its share of a spread but is left out too.
  const std::vector<Word> list = wordsOf({"x", "<UNK>", "!sil", "y.", "!SIL", "z"});
  bool failed = false;
  auto words = assembleResult({list, 0, 0}, alignedPart(list, 5, {{1.0, 2.0}}), Range{5, 1}, 0.0, 4.0, failed);
  EXPECT_FALSE(failed);
  expectWords(words, {{"x", 0.0, 1.0 / 3, true}, {"y.", 2.0 / 3, 1.0, true}, {"z", 1.0, 2.0, false}}, "partial");

  // A transcript of nothing but "<UNK>" has no word to fail.
  const std::vector<Word> unknown = wordsOf({"<UNK>", "<UNK>"});
  failed = false;
  words = assembleResult({unknown, 0, 0}, alignedPart(unknown, 0, {{0.0, 1.0}, {1.0, 2.0}}), Range{0, 2}, 0.0, 2.0,
                         failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(words.empty());
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
