// The decoding core: word times of every reference job through our own graph, decoder and
// lattice steps against Kaldi's; the not-final policy with both switches, the split rule of a
// partial alignment, the choice between its parts, and the lattice score.
#include "engine/AlignWords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "engine/ExternalDataDirectory.h"
#include "engine/Resources.h"
#include "engine/Word.h"
#include "matrix/kaldi-matrix.h"
#include "decode-log.h"
#include "reference-data.h"

namespace QuorvaleTextAudioAlignment {
namespace {

const std::string kShared = QUORVALE_SHARED_DIR;
const std::string kJobs = kShared + "/reference/jobs/";
const std::string kNotFinalError =
    "Did not reach final state in the alignment graph. The transcript or audio quality may be problematic. Make "
    "sure the transcript is verbatim and the audio is sampled at at least 16000 kHz.";

std::vector<Word> wordsOf(const std::vector<std::string> &texts) {
  std::vector<Word> words;
  for (const std::string &text : texts) words.push_back(WordFromString(text));
  return words;
}

std::vector<std::string> readTokens(const std::string &path) {
  std::ifstream is(path);
  std::vector<std::string> tokens;
  std::string token;
  while (is >> token) tokens.push_back(token);
  return tokens;
}

kaldi::Matrix<float> readFeatures(const std::string &job) {
  kaldi::Matrix<float> feats;
  std::ifstream is(kJobs + job + "/feats.txt");
  feats.Read(is, false);
  return feats;
}

kaldi::Matrix<float> firstFrames(const kaldi::Matrix<float> &feats, int32_t frames) {
  kaldi::Matrix<float> part(frames, feats.NumCols());
  part.CopyFromMat(feats.RowRange(0, frames));
  return part;
}

std::vector<reference::TimedWord> readWordTimes(const std::string &job) {
  return reference::ReadTimedWords(kJobs + job + "/words_times.txt");
}

class AlignWordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ExternalDataDirectory::getInstance() = kShared + "/reference/model";
    Resources::getInstance()->loadExternalAlignmentData();
  }
  kaldi::Matrix<double> cmvn_;
};

class AlignWordsReferenceTest : public AlignWordsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AlignWordsReferenceTest, WordTimesMatchKaldi) {
  const std::string job = GetParam();
  std::vector<Word> words = wordsOf(readTokens(kJobs + job + "/words.txt"));
  kaldi::Matrix<float> feats = readFeatures(job);
  Aligner aligner;
  Range range{0, static_cast<int32_t>(words.size())};
  std::vector<Word> result = alignWords(&aligner, words, feats, cmvn_, &range, 0);

  ASSERT_EQ(result.size(), words.size());
  EXPECT_FALSE(aligner.finalStateNotReached);
  EXPECT_LT(aligner.score, 0.0);
  EXPECT_EQ(range.start, 0);
  EXPECT_EQ(range.count, static_cast<int32_t>(words.size()));
  std::vector<reference::TimedWord> expected = readWordTimes(job);
  std::vector<const Word *> spoken;
  for (const Word &w : result)
    if (w.token != SilenceToken) spoken.push_back(&w);
  ASSERT_EQ(spoken.size(), expected.size());
  size_t close = 0, total = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(spoken[i]->token, expected[i].token);
    for (double diff : {spoken[i]->startTime - expected[i].start, spoken[i]->endTime - expected[i].end}) {
      EXPECT_LE(std::fabs(diff), 0.05 + 1e-9) << expected[i].token;
      close += std::fabs(diff) <= 0.01 + 1e-9;
      total++;
    }
  }
  EXPECT_GE(close, 0.98 * total) << close << " of " << total << " boundaries within 0.01 s";
}

INSTANTIATE_TEST_SUITE_P(Jobs, AlignWordsReferenceTest, ::testing::ValuesIn(reference::JobIds("words_times.txt")),
                         reference::ParamName);

// Twenty frames cannot hold a sentence of eight words: no final state at any beam.
const std::string kShortJob = "fest_cmu_us_slt_arctic_hts-00025";

TEST_F(AlignWordsTest, BothSwitchesOffAndNoFinalStateGiveEmptyResultAndFlag) {
  std::vector<Word> words = wordsOf(readTokens(kJobs + kShortJob + "/words.txt"));
  kaldi::Matrix<float> feats = firstFrames(readFeatures(kShortJob), 20);
  Aligner aligner;
  aligner.attemptPartialAlignment = false;
  aligner.preferInaccurateAlignmentToNoAlignment = false;
  reference::DecodeLog log;
  log.attachTo(aligner);
  Range range{3, static_cast<int32_t>(words.size())};
  std::vector<Word> result = alignWords(&aligner, words, feats, cmvn_, &range, 0);
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(log.beams(), std::vector<float>{26.0f}) << "one decode, no retry";
  EXPECT_TRUE(aligner.finalStateNotReached);
  EXPECT_EQ(aligner.score, std::numeric_limits<double>::min());  // left as it was
  EXPECT_EQ(range.start, 3);
}

TEST(AlignWordsLimitsTest, LongWindowsKeepFewerTokensAFrameAndNarrowerLattices) {
  // While frames x 20000 stays within the total, the decoder keeps its full 20000 tokens a
  // frame (the job's default total: 60 s); beyond, frames x tokens stays at the total, never
  // below 200 a frame.
  const int64_t total = Aligner::kDefaultActiveTokenTotal;
  const struct {
    int32_t frames;
    int64_t total;
    int32_t tokens;
  } cases[] = {{0, total, 20000},      {1, total, 20000},     {6000, total, 20000},  {6001, total, 19996},
               {12000, total, 10000},  {120000, total, 1000}, {600000, total, 200},  {2000000000, total, 200},
               {200, 200 * 20000, 20000}, {650, 200 * 20000, 6153}, {650, 0, 200}};
  for (const auto &c : cases) EXPECT_EQ(maxActiveTokens(c.frames, c.total), c.tokens) << c.frames << " " << c.total;

  // The lattice beam narrows beyond 20 s.
  for (const int32_t frames : {0, 650, 2000}) EXPECT_EQ(latticeBeam(frames), 6.0f) << frames;
  for (const int32_t frames : {2001, 30000}) EXPECT_EQ(latticeBeam(frames), 2.0f) << frames;
}

TEST_F(AlignWordsTest, OnlyRetrySwitchWidensTheBeamUpTo832ThenGivesUp) {
  Aligner aligner;
  aligner.attemptPartialAlignment = false;
  aligner.preferInaccurateAlignmentToNoAlignment = true;
  const float expected[] = {104.0f, 208.0f, 416.0f, 832.0f};
  for (int depth = 0; depth < 4; depth++) {
    EXPECT_EQ(alignmentBeam(aligner, depth), expected[depth]);
    EXPECT_EQ(retryAllowed(depth), depth < 3) << depth;
  }
  aligner.preferInaccurateAlignmentToNoAlignment = false;
  EXPECT_EQ(alignmentBeam(aligner, 0), 26.0f);
  aligner.preferInaccurateAlignmentToNoAlignment = true;

  std::vector<Word> words = wordsOf(readTokens(kJobs + kShortJob + "/words.txt"));
  kaldi::Matrix<float> feats = firstFrames(readFeatures(kShortJob), 20);
  reference::DecodeLog log;
  log.attachTo(aligner);
  Range range{0, static_cast<int32_t>(words.size())};
  std::vector<Word> result = alignWords(&aligner, words, feats, cmvn_, &range, 0);
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(aligner.finalStateNotReached);
  // Four decodes of all the words, each with the next wider beam, then no more.
  EXPECT_EQ(log.beams(), (std::vector<float>{104.0f, 208.0f, 416.0f, 832.0f}));
  EXPECT_EQ(log.depths(), (std::vector<int>{0, 1, 2, 3}));
  for (const reference::Decode &d : log.decodes) EXPECT_EQ(d.words.size(), words.size()) << d;
}

TEST_F(AlignWordsTest, PartialAlignmentWithEveryWordOnTheBestPathIsAnError) {
  // One three-phone word in three frames: its label is on the best path from the first frame,
  // but its last phone cannot be reached.
  std::vector<Word> words = wordsOf({"IT'S"});
  kaldi::Matrix<float> feats = firstFrames(readFeatures(kShortJob), 3);
  Aligner aligner;
  Range range{0, 1};
  try {
    alignWords(&aligner, words, feats, cmvn_, &range, 0);
    FAIL() << "expected an error";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), kNotFinalError);
  }
  EXPECT_TRUE(aligner.finalStateNotReached);
  EXPECT_EQ(range.count, 1);
}

TEST_F(AlignWordsTest, PartialAlignmentReturnsTheChosenPartWithItsRange) {
  // Two sentences; the audio ends in the middle of the second one.
  const std::string job = "two_01";
  std::vector<std::string> texts = readTokens(kJobs + job + "/transcript.txt");
  std::vector<std::string> withSilence;
  for (const std::string &t : texts) {
    withSilence.push_back(t);
    if (t.back() == '.') withSilence.push_back(SilenceToken);
  }
  std::vector<Word> words = wordsOf(withSilence);
  std::vector<reference::TimedWord> times = readWordTimes(job);
  int32_t cut = static_cast<int32_t>(std::lround(times[12].start * 100)) + 4;  // inside "pleasant"
  kaldi::Matrix<float> feats = firstFrames(readFeatures(job), cut);
  Aligner aligner;
  const int32_t offset = 2;  // this list starts at word 2 of some longer job
  Range range{offset, static_cast<int32_t>(words.size())};
  std::vector<Word> result = alignWords(&aligner, words, feats, cmvn_, &range, 0);
  EXPECT_TRUE(aligner.finalStateNotReached);
  ASSERT_FALSE(result.empty());
  ASSERT_LE(static_cast<size_t>(range.count), words.size());
  EXPECT_EQ(result.size(), static_cast<size_t>(range.count));
  // The result is the words of the range, in order.
  for (size_t i = 0; i < result.size(); i++) EXPECT_EQ(result[i].word, words[range.start - offset + i].word);
  // Either the words on the best path (from the start) or those after the first sentence end
  // ("late." is word 7, so k = 8).
  EXPECT_TRUE(range.start == offset || range.start == offset + 8) << range.start;
  EXPECT_NE(aligner.score, std::numeric_limits<double>::min());
}

TEST_F(AlignWordsTest, PartialAlignmentIsTriedOnlyUpToDepthTwo) {
  // Two sentences; the audio ends in the middle of the second one: no final state.
  const std::string job = "two_01";
  std::vector<Word> words = wordsOf({"IT'S", "TOO", "LATE", "NOW", "DARLING", "IT'S", "TOO", "LATE.", "!SIL",
                                     "DOUBT", "IS", "NOT", "A", "PLEASANT", "CONDITION", "BUT", "CERTAINTY", "IS",
                                     "ABSURD.", "!SIL"});
  std::vector<reference::TimedWord> times = readWordTimes(job);
  kaldi::Matrix<float> feats = firstFrames(readFeatures(job), static_cast<int32_t>(std::lround(times[12].start * 100)) + 4);
  // Called at depth 2, the parts are decoded at depth 3; the second part reaches no final
  // state either and may not be split again. Called at depth 3, nothing is split at all.
  const struct {
    int depth;
    std::vector<int> decodeDepths;
    std::vector<size_t> decodeSizes;
  } cases[] = {
      {2, {2, 3, 3}, {20, 14, 12}},
      {3, {3}, {20}},
  };
  for (const auto &c : cases) {
    Aligner aligner;
    reference::DecodeLog log;
    log.attachTo(aligner);
    Range range{0, static_cast<int32_t>(words.size())};
    try {
      alignWords(&aligner, words, feats, cmvn_, &range, c.depth);
      ADD_FAILURE() << "no error at depth " << c.depth;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), kNotFinalError) << c.depth;
    }
    EXPECT_EQ(log.depths(), c.decodeDepths) << c.depth;
    std::vector<size_t> sizes;
    for (const reference::Decode &d : log.decodes) sizes.push_back(d.words.size());
    EXPECT_EQ(sizes, c.decodeSizes) << c.depth;
    EXPECT_EQ(range.count, 20) << "a refused split writes no range back";
  }
}

TEST(AlignWordsPolicyTest, PartialAlignmentNeedsSomeButNotAllWordsOnTheBestPathAndDepthAtMostTwo) {
  const struct {
    int depth;
    int32_t onBestPath, words;
    bool allowed;
  } cases[] = {
      {0, 1, 5, true},  {0, 4, 5, true},  {2, 1, 2, true},   {2, 3, 8, true},
      {0, 0, 5, false},  // no word on the best path
      {1, -1, 5, false}, {0, 5, 5, false}, {1, 6, 5, false},  // all of them
      {3, 1, 5, false},  {3, 4, 5, false}, {4, 2, 5, false},  // too deep
  };
  for (const auto &c : cases)
    EXPECT_EQ(partialAlignmentAllowed(c.depth, c.onBestPath, c.words), c.allowed)
        << "depth " << c.depth << ", " << c.onBestPath << " of " << c.words << " words";
}

TEST(AlignWordsPolicyTest, SplitPointFollowsTheFirstSentenceEnd) {
  struct Case {
    std::vector<std::string> words;
    size_t expected;
  } cases[] = {
      {{"Hi.", "there", "again;", "now"}, 1},
      {{"no", "sentence", "end", "here"}, 4},
      {{"only", "at", "the", "end!"}, 4},
      {{"what?", "yes"}, 1},
      {{"a", "b:", "c"}, 2},
      {{"quoted.\"", "x"}, 2},  // the last byte counts, not the last letter
  };
  for (const Case &c : cases) EXPECT_EQ(partialAlignmentSplitPoint(wordsOf(c.words)), c.expected) << c.words[0];
}

TEST(AlignWordsPolicyTest, EqualScoresChooseTheSecondPart) {
  EXPECT_EQ(choosePart(true, -5.0, true, -5.0), PartChoice::Second);
  EXPECT_EQ(choosePart(true, -4.0, true, -5.0), PartChoice::First);
  EXPECT_EQ(choosePart(true, -6.0, true, -5.0), PartChoice::Second);
  EXPECT_EQ(choosePart(true, -6.0, false, 0.0), PartChoice::First);
  EXPECT_EQ(choosePart(false, 0.0, true, -9.0), PartChoice::Second);
  EXPECT_EQ(choosePart(false, 0.0, false, 0.0), PartChoice::Neither);
}

TEST(AlignWordsPolicyTest, ScoreIsMinusTheMeanPositiveArcCost) {
  kaldi::CompactLattice lattice;
  for (int i = 0; i < 4; i++) lattice.AddState();
  lattice.SetStart(0);
  auto arc = [](float graph, float acoustic, int next) {
    return kaldi::CompactLatticeArc(1, 1, kaldi::CompactLatticeWeight(kaldi::LatticeWeight(graph, acoustic), {}),
                                    next);
  };
  lattice.AddArc(0, arc(0, 0, 1));
  lattice.AddArc(1, arc(-1, 0.5, 2));
  lattice.SetFinal(3, kaldi::CompactLatticeWeight(kaldi::LatticeWeight(50, 50), {}));  // finals do not count
  EXPECT_EQ(latticeScore(lattice), std::numeric_limits<double>::min());
  lattice.AddArc(2, arc(1, 2, 3));
  lattice.AddArc(2, arc(0.5, 0.5, 3));
  EXPECT_DOUBLE_EQ(latticeScore(lattice), -2.0);
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
