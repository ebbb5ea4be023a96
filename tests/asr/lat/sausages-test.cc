// MBR decoding on hand-made lattices: posteriors of competing words, a decision that differs
// from the best path, expected times, the empty lattice, and the same results whatever the
// block size of the forward pass's stored vectors.

#include "lat/sausages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace kaldi {
namespace {

CompactLatticeArc WordArc(int32 word, double cost, int32 num_frames, int32 next) {
  return CompactLatticeArc(word, word,
                           CompactLatticeWeight(LatticeWeight(static_cast<float>(cost), 0),
                                                std::vector<int32>(num_frames, 1)),
                           next);
}

TEST(MinimumBayesRiskTest, PosteriorsOfCompetingWordsInOneBin) {
  // Words 1 then 2 or 3; word 2's path is three times as likely.
  CompactLattice clat;
  for (int i = 0; i < 3; i++) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, WordArc(1, 0.0, 10, 1));
  clat.AddArc(1, WordArc(2, 0.0, 10, 2));
  clat.AddArc(1, WordArc(3, std::log(3.0), 10, 2));
  clat.SetFinal(2, CompactLatticeWeight::One());
  MinimumBayesRisk mbr(clat);
  EXPECT_EQ(mbr.GetOneBest(), std::vector<int32>({1, 2}));
  const auto &stats = mbr.GetSausageStats();
  ASSERT_EQ(stats.size(), 5u);  // epsilon, word, epsilon, word, epsilon
  ASSERT_EQ(stats[3].size(), 2u);
  EXPECT_EQ(stats[3][0].first, 2);
  EXPECT_NEAR(stats[3][0].second, 0.75, 1e-4);
  EXPECT_EQ(stats[3][1].first, 3);
  EXPECT_NEAR(stats[3][1].second, 0.25, 1e-4);
  ASSERT_EQ(mbr.GetOneBestTimes().size(), 2u);
  EXPECT_NEAR(mbr.GetOneBestTimes()[0].first, 0, 1e-4);
  EXPECT_NEAR(mbr.GetOneBestTimes()[0].second, 10, 1e-4);
  EXPECT_NEAR(mbr.GetOneBestTimes()[1].first, 10, 1e-4);
  EXPECT_NEAR(mbr.GetOneBestTimes()[1].second, 20, 1e-4);
  EXPECT_NEAR(mbr.GetBayesRisk(), 0.25, 1e-3);
}

TEST(MinimumBayesRiskTest, ChoosesLeastExpectedErrorsOverTheBestPath) {
  // Paths: [1 2] p=0.4 (the best path), [3 4] p=0.3, [3 2] p=0.3.
  CompactLattice clat;
  for (int i = 0; i < 4; i++) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, WordArc(1, -std::log(0.4), 5, 1));
  clat.AddArc(0, WordArc(3, -std::log(0.6), 5, 2));
  clat.AddArc(1, WordArc(2, 0.0, 5, 3));
  clat.AddArc(2, WordArc(4, -std::log(0.5), 5, 3));
  clat.AddArc(2, WordArc(2, -std::log(0.5), 5, 3));
  clat.SetFinal(3, CompactLatticeWeight::One());
  MinimumBayesRisk mbr(clat);
  EXPECT_EQ(mbr.GetOneBest(), std::vector<int32>({3, 2}));
  EXPECT_NEAR(mbr.GetBayesRisk(), 0.7, 1e-3);
  ASSERT_EQ(mbr.GetOneBestTimes().size(), 2u);
  EXPECT_NEAR(mbr.GetOneBestTimes()[1].first, 5, 1e-3);
  EXPECT_NEAR(mbr.GetOneBestTimes()[1].second, 10, 1e-3);

  MinimumBayesRiskOptions no_mbr;
  no_mbr.decode_mbr = false;
  EXPECT_EQ(MinimumBayesRisk(clat, no_mbr).GetOneBest(), std::vector<int32>({1, 2}));
}

TEST(MinimumBayesRiskTest, EmptyLatticeGivesNoWords) {
  CompactLattice clat;
  MinimumBayesRisk mbr(clat);
  EXPECT_TRUE(mbr.GetOneBest().empty());
  EXPECT_TRUE(mbr.GetOneBestTimes().empty());
}

// A random word lattice over `nodes` states in topological order: every state has an arc to
// the next (so that all are connected) and a few more to states up to `reach` ahead, with
// random words (0 for epsilon) and costs; each state has a time of its own.
CompactLattice RandomWordLattice(std::mt19937 *random, int32 nodes, int32 reach) {
  CompactLattice clat;
  std::uniform_int_distribution<int32> word(0, 6), frames(1, 4), extra(0, 2), ahead(1, reach);
  std::uniform_real_distribution<double> cost(0.0, 3.0);
  std::vector<int32> time(nodes, 0);
  for (int32 s = 0; s < nodes; s++) {
    clat.AddState();
    if (s > 0) time[s] = time[s - 1] + frames(*random);
  }
  clat.SetStart(0);
  for (int32 s = 0; s + 1 < nodes; s++) {
    clat.AddArc(s, WordArc(word(*random), cost(*random), time[s + 1] - time[s], s + 1));
    for (int32 k = extra(*random); k > 0; k--) {
      const int32 next = std::min(nodes - 1, s + ahead(*random));
      clat.AddArc(s, WordArc(word(*random), cost(*random), time[next] - time[s], next));
    }
  }
  clat.SetFinal(nodes - 1, CompactLatticeWeight::One());
  return clat;
}

void ExpectSameMbr(const MinimumBayesRisk &a, const MinimumBayesRisk &b, const std::string &what) {
  EXPECT_EQ(a.GetOneBest(), b.GetOneBest()) << what;
  EXPECT_EQ(a.GetOneBestTimes(), b.GetOneBestTimes()) << what;
  EXPECT_EQ(a.GetOneBestConfidences(), b.GetOneBestConfidences()) << what;
  EXPECT_EQ(a.GetSausageStats(), b.GetSausageStats()) << what;
  EXPECT_EQ(a.GetTimes(), b.GetTimes()) << what;
  EXPECT_EQ(a.GetSausageTimes(), b.GetSausageTimes()) << what;
  EXPECT_EQ(a.GetBayesRisk(), b.GetBayesRisk()) << what;
}

TEST(MinimumBayesRiskTest, ResultsAreExactlyTheSameForEveryBlockSize) {
  // One block holding every node keeps every vector, as a plain implementation does; smaller
  // blocks recompute most of them in the backward pass, from the kept ones of nodes whose arcs
  // leave their block (here up to 9 nodes ahead, across several blocks).
  std::mt19937 random(7);
  for (const int32 nodes : {2, 3, 17, 130}) {
    for (int trial = 0; trial < 4; trial++) {
      const CompactLattice clat = RandomWordLattice(&random, nodes, trial == 0 ? 1 : 9);
      MinimumBayesRiskOptions whole;
      whole.nodes_per_block = std::numeric_limits<int32>::max() / 2;
      const MinimumBayesRisk expected(clat, whole);
      ASSERT_FALSE(expected.GetSausageStats().empty());
      for (const int32 block : {1, 2, 3, 7, 64}) {
        MinimumBayesRiskOptions opts;
        opts.nodes_per_block = block;
        ExpectSameMbr(MinimumBayesRisk(clat, opts), expected,
                      std::to_string(nodes) + " nodes, trial " + std::to_string(trial) + ", block " +
                          std::to_string(block));
      }
    }
  }
}

}  // namespace
}  // namespace kaldi
