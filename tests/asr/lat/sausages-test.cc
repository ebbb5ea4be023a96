// MBR decoding on hand-made lattices: posteriors of competing words, a decision that differs
// from the best path, expected times, and the empty lattice.

#include "lat/sausages.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace kaldi
