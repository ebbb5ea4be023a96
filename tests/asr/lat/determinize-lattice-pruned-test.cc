// Pruned lattice determinisation on hand-made lattices: one best alignment per word sequence,
// word sequences beyond the beam dropped, the common prefix of strings on the arcs.

#include "lat/determinize-lattice-pruned.h"

#include <gtest/gtest.h>

#include "fstext/get-linear-symbol-sequence.h"

namespace kaldi {
namespace {

// Words on the input side, transition-ids on the output side; one arc per frame.
struct PathSpec {
  std::vector<int32> words;  // per frame, 0 for none
  std::vector<int32> tids;
  float cost_per_frame;
};

Lattice LatticeFromPaths(const std::vector<PathSpec> &paths) {
  Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  for (const PathSpec &p : paths) {
    int32 cur = 0;
    for (size_t t = 0; t < p.tids.size(); t++) {
      int32 next = lat.AddState();
      lat.AddArc(cur, LatticeArc(p.words[t], p.tids[t], LatticeWeight(0, p.cost_per_frame), next));
      cur = next;
    }
    lat.SetFinal(cur, LatticeWeight::One());
  }
  fst::TopSort(&lat);
  return lat;
}

std::vector<std::vector<int32>> WordSequences(const CompactLattice &clat) {
  std::vector<std::vector<int32>> result;
  // Enumerate paths of an acyclic lattice.
  std::vector<std::pair<int32, std::vector<int32>>> stack = {{clat.Start(), {}}};
  while (!stack.empty()) {
    auto item = stack.back();
    stack.pop_back();
    if (clat.Final(item.first) != CompactLatticeWeight::Zero()) result.push_back(item.second);
    for (fst::ArcIterator<CompactLattice> aiter(clat, item.first); !aiter.Done(); aiter.Next()) {
      auto words = item.second;
      words.push_back(aiter.Value().ilabel);
      stack.push_back({aiter.Value().nextstate, words});
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

TEST(DeterminizeLatticePrunedTest, KeepsTheBestAlignmentOfEachWordSequence) {
  Lattice lat = LatticeFromPaths({{{5, 0, 0}, {1, 2, 3}, 1.0f},
                                  {{5, 0, 0}, {1, 1, 3}, 0.5f},  // same words, better
                                  {{6, 0, 0}, {4, 4, 4}, 1.2f}});
  CompactLattice clat;
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 100.0, &clat));
  EXPECT_EQ(WordSequences(clat), std::vector<std::vector<int32>>({{5}, {6}}));
  EXPECT_TRUE(clat.Properties(fst::kIDeterministic, true) & fst::kIDeterministic);
  // Follow word 5: its transition-ids (arc string plus final string) are the better alignment.
  for (fst::ArcIterator<CompactLattice> aiter(clat, clat.Start()); !aiter.Done(); aiter.Next()) {
    if (aiter.Value().ilabel != 5) continue;
    std::vector<int32> tids = aiter.Value().weight.String();
    const std::vector<int32> rest = clat.Final(aiter.Value().nextstate).String();
    tids.insert(tids.end(), rest.begin(), rest.end());
    EXPECT_EQ(tids, std::vector<int32>({1, 1, 3}));
    EXPECT_FLOAT_EQ(aiter.Value().weight.Weight().Value2() + clat.Final(aiter.Value().nextstate).Weight().Value2(),
                    1.5f);
  }
}

TEST(DeterminizeLatticePrunedTest, DropsWordSequencesBeyondTheBeam) {
  Lattice lat = LatticeFromPaths({{{5, 0}, {1, 2}, 1.0f}, {{6, 0}, {3, 4}, 4.0f}});
  CompactLattice narrow, wide;
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 5.0, &narrow));  // second path is 6 worse
  EXPECT_EQ(WordSequences(narrow), std::vector<std::vector<int32>>({{5}}));
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 7.0, &wide));
  EXPECT_EQ(WordSequences(wide), std::vector<std::vector<int32>>({{5}, {6}}));
}

TEST(DeterminizeLatticePrunedTest, StopsEarlyAndReportsItWhenOutOfMemory) {
  std::vector<PathSpec> paths;
  for (int32 w = 1; w <= 40; w++) paths.push_back({{w, 0, 0, 0}, {w, w + 1, w + 2, w + 3}, 1.0f + 0.01f * w});
  Lattice lat = LatticeFromPaths(paths);
  fst::DeterminizeLatticePrunedOptions opts;
  opts.max_mem = 100;  // bytes: far too little
  CompactLattice clat;
  EXPECT_FALSE(fst::DeterminizeLatticePruned(lat, 100.0, &clat, opts));
  CompactLattice full;
  EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, 100.0, &full));
  EXPECT_EQ(WordSequences(full).size(), 40u);
}

TEST(DeterminizeLatticePrunedTest, EmptyInputGivesEmptyOutput) {
  Lattice lat;
  CompactLattice clat;
  EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, 10.0, &clat));
  EXPECT_EQ(clat.NumStates(), 0);
}

}  // namespace
}  // namespace kaldi
