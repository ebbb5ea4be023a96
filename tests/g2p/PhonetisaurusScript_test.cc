// The decoder on the reference pronunciation model: every reference word must come out
// exactly as the real Phonetisaurus predicted it, plus the edge cases of its search.
#include "PhonetisaurusScript.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fst/vector-fst.h>
#include <gtest/gtest.h>

namespace {

const std::string kModelPath =
    std::string(QUORVALE_SHARED_DIR) + "/reference/model/OBRTAA_Alignment_v2/OBRTAA_phonetisaurus.fst";
// Each non-empty line holds a word, a tab, then the expected phonemes separated by single spaces,
// the same form Phonemes builds.
const std::string kPredictionsPath =
    std::string(QUORVALE_SHARED_DIR) + "/reference/g2p/reference-predictions.tsv";

// The model is read once for the whole suite into the static model_, and every test builds its own
// PhonetisaurusScript over that one shared FST.
class PhonetisaurusScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_.reset(fst::VectorFst<fst::StdArc>::Read(kModelPath));
    ASSERT_NE(model_, nullptr) << kModelPath;
  }
  static void TearDownTestSuite() { model_.reset(); }

  // The phoneme strings of a path, the way the engine reads them.
  static std::string Phonemes(const PhonetisaurusScript& script, const PathData& path) {
    // Maps each label of Uniques through FindOsym and joins the results with single spaces, so an
    // empty Uniques gives an empty string.
    std::string joined;
    for (int label : path.Uniques) {
      if (!joined.empty()) joined += ' ';
      joined += script.FindOsym(label);
    }
    return joined;
  }

  static std::unique_ptr<fst::VectorFst<fst::StdArc>> model_;
};

std::unique_ptr<fst::VectorFst<fst::StdArc>> PhonetisaurusScriptTest::model_;

TEST_F(PhonetisaurusScriptTest, PredictsExactlyWhatTheReferenceDecoderPredicted) {
  std::ifstream predictions(kPredictionsPath);
  ASSERT_TRUE(predictions) << kPredictionsPath;
  // Every reference line is decoded with the same full argument set and must yield exactly one
  // path, whose phonemes must match the file character for character.
  const PhonetisaurusScript script(model_.get(), "");
  int words = 0;
  std::string line;
  while (std::getline(predictions, line)) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string word = line.substr(0, tab);
    const std::string expected = line.substr(tab + 1);
    ++words;
    const std::vector<PathData> paths = script.Phoneticize(word, 1, 10000, 99.0, false, false, 0.0);
    ASSERT_EQ(paths.size(), 1u) << word;
    EXPECT_EQ(Phonemes(script, paths[0]), expected) << word;
  }
  // The word count stops an empty or cut-short prediction file from passing with no failed check.
  EXPECT_EQ(words, 209);
}

// ILabels, OLabels and PathWeights run in parallel along the path, and PathWeight must equal the
// sum of the per-arc weights; OLabels keep the cluster "K|S" as one label, while Uniques, read
// through Phonemes, shows it as "K S".
TEST_F(PhonetisaurusScriptTest, PathLabelsFollowTheLatticeAndSplitClusters) {
  const PhonetisaurusScript script(model_.get());
  // "x" reads as the two-phoneme cluster K|S in this model; the silent "e" outputs the skip.
  const std::vector<PathData> paths = script.Phoneticize("axe");
  ASSERT_EQ(paths.size(), 1u);
  const PathData& path = paths[0];
  EXPECT_EQ(Phonemes(script, path), "AE1 K S");
  ASSERT_EQ(path.ILabels.size(), path.OLabels.size());
  ASSERT_EQ(path.PathWeights.size(), path.OLabels.size());
  bool sawCluster = false;
  bool sawSkip = false;
  float sum = 0.0f;
  for (std::size_t i = 0; i < path.OLabels.size(); ++i) {
    sawCluster = sawCluster || script.FindOsym(path.OLabels[i]) == "K|S";
    // The skip is recognised by its output label value 2, not by its symbol string.
    sawSkip = sawSkip || path.OLabels[i] == 2;
    sum += path.PathWeights[i];
  }
  EXPECT_TRUE(sawCluster);
  EXPECT_TRUE(sawSkip);
  // FLOAT_EQ allows for rounding from the order in which the weights were added.
  EXPECT_FLOAT_EQ(path.PathWeight, sum);
}

TEST_F(PhonetisaurusScriptTest, UnknownGraphemesAreDroppedNotFatal) {
  const PhonetisaurusScript script(model_.get());
  // A grapheme that the model lacks is dropped, so the input decodes with exactly the labels and
  // cost of "caf".
  const std::vector<PathData> cafe = script.Phoneticize("caf\xC3\xA9");
  const std::vector<PathData> caf = script.Phoneticize("caf");
  ASSERT_EQ(cafe.size(), 1u);
  ASSERT_EQ(caf.size(), 1u);
  EXPECT_EQ(cafe[0].Uniques, caf[0].Uniques);
  EXPECT_FLOAT_EQ(cafe[0].PathWeight, caf[0].PathWeight);

  // No known grapheme at all: the path from sentence start to end through back-off, with
  // no phoneme; the costs are those the reference decoder printed.
  struct Silent {
    std::string word;
    float cost;
  };
  // The first three words share one cost, so input whose graphemes are all dropped costs the same
  // as empty input; the apostrophe costs more, and the 1e-4 tolerance covers the rounding of the
  // printed costs.
  for (const Silent& c : {Silent{"\xC3\xA9", 9.57756f}, Silent{"HELLO", 9.57756f},
                          Silent{"", 9.57756f}, Silent{"'", 12.3197f}}) {
    SCOPED_TRACE(c.word);
    const std::vector<PathData> paths = script.Phoneticize(c.word);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].Uniques.empty());
    EXPECT_NEAR(paths[0].PathWeight, c.cost, 1e-4);
  }
}

TEST_F(PhonetisaurusScriptTest, WordWithoutAPathGivesNoAnswer) {
  const PhonetisaurusScript script(model_.get());
  // Unlike an unknown grapheme, each of these words gives an empty vector: no answer at all rather
  // than an empty pronunciation, and no exception.
  for (const std::string word : {"a_b", "_", "|", "x|y"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(script.Phoneticize(word).empty());
  }
}

// The second argument is the number of answers: five answers must begin with the single best, rise
// in cost allowing 1e-3 of slack, and differ pairwise in Uniques, while asking for zero gives
// none.
TEST_F(PhonetisaurusScriptTest, NBestAnswersAreDistinctAndCheapestFirst) {
  const PhonetisaurusScript script(model_.get());
  const std::vector<PathData> best = script.Phoneticize("reading", 1);
  const std::vector<PathData> five = script.Phoneticize("reading", 5);
  ASSERT_EQ(best.size(), 1u);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].Uniques, best[0].Uniques);
  for (std::size_t i = 1; i < five.size(); ++i) {
    EXPECT_LE(five[i - 1].PathWeight, five[i].PathWeight + 1e-3f);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(five[i].Uniques, five[j].Uniques);
  }
  EXPECT_TRUE(script.Phoneticize("reading", 0).empty());
  // A negative threshold prunes everything, as in the reference search.
  EXPECT_TRUE(script.Phoneticize("reading", 1, 10000, -1.0f).empty());
}

// The sixth argument turns on summing: the same three pronunciations come back in the same order,
// each costs no more than before, and at least one costs clearly less, since adding probability
// lowers a negative-log weight.
TEST_F(PhonetisaurusScriptTest, AccumulateAddsTheProbabilityOfRepeatedPronunciations) {
  const PhonetisaurusScript script(model_.get());
  const std::vector<PathData> plain = script.Phoneticize("reading", 3, 10000, 99, false, false);
  const std::vector<PathData> summed = script.Phoneticize("reading", 3, 10000, 99, false, true);
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(summed.size(), 3u);
  bool anyLower = false;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(summed[i].Uniques, plain[i].Uniques);
    EXPECT_LE(summed[i].PathWeight, plain[i].PathWeight);
    anyLower = anyLower || summed[i].PathWeight < plain[i].PathWeight - 1e-4f;
  }
  EXPECT_TRUE(anyLower);
}

// With the last argument at 0.0, exp(-weight) over the five answers adds up to 1 within 1e-3, and
// the gap between the first two costs is unchanged, so normalising shifts all costs by one
// constant; at 98.0 only the first answer is returned.
TEST_F(PhonetisaurusScriptTest, ProbabilityMassNormalisesAndStopsEarly) {
  const PhonetisaurusScript script(model_.get());
  const std::vector<PathData> raw = script.Phoneticize("reading", 5);
  const std::vector<PathData> all = script.Phoneticize("reading", 5, 10000, 99, false, false, 0.0);
  ASSERT_EQ(raw.size(), 5u);
  ASSERT_EQ(all.size(), 5u);
  double mass = 0.0;
  for (const PathData& path : all) mass += std::exp(-path.PathWeight);
  EXPECT_NEAR(mass, 1.0, 1e-3);
  EXPECT_NEAR(all[0].PathWeight - all[1].PathWeight, raw[0].PathWeight - raw[1].PathWeight,
              1e-3);
  // Any mass at all is reached by the first answer.
  const std::vector<PathData> first = script.Phoneticize("reading", 5, 10000, 99, false, false, 98.0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FLOAT_EQ(first[0].PathWeight, all[0].PathWeight);
}

// A null model and a one-state FST built without symbol tables are both refused with
// std::invalid_argument at construction.
TEST(PhonetisaurusScript, RefusesAModelItCannotUse) {
  EXPECT_THROW(PhonetisaurusScript(nullptr), std::invalid_argument);
  fst::VectorFst<fst::StdArc> bare;
  bare.AddState();
  bare.SetStart(0);
  EXPECT_THROW(PhonetisaurusScript(&bare, ""), std::invalid_argument);
}

}  // namespace
