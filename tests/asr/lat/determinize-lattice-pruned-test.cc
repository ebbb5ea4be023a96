// Pruned lattice determinisation on hand-made lattices: one best alignment per word sequence,
// word sequences beyond the beam dropped, the common prefix of strings on the arcs, the
// cheaper of two epsilon paths, determinising in place.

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

// Two long alignments of word 5 share a beginning, then one ends and the other goes on to
// word 6: the arc of word 5 carries exactly the shared transition-ids and each continuation
// the rest.
TEST(DeterminizeLatticePrunedTest, WordArcCarriesTheWholeCommonPrefixOfLongAlignments) {
  const int32 kShared = 3000;
  PathSpec ends{{}, {}, 0.1f}, goes_on{{}, {}, 0.1f};
  for (int32 t = 0; t < kShared; t++) {
    for (PathSpec *p : {&ends, &goes_on}) {
      p->words.push_back(t == 0 ? 5 : 0);
      p->tids.push_back(1 + t % 50 + 50 * (t % 7));
    }
  }
  ends.words.insert(ends.words.end(), {0, 0});
  ends.tids.insert(ends.tids.end(), {901, 902});
  goes_on.words.insert(goes_on.words.end(), {0, 6, 0});
  goes_on.tids.insert(goes_on.tids.end(), {903, 904, 905});
  Lattice lat = LatticeFromPaths({ends, goes_on});
  CompactLattice clat;
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 10.0, &clat));
  EXPECT_EQ(WordSequences(clat), std::vector<std::vector<int32>>({{5}, {5, 6}}));

  ASSERT_EQ(clat.NumArcs(clat.Start()), 1u);
  const CompactLatticeArc &word5 = fst::ArcIterator<CompactLattice>(clat, clat.Start()).Value();
  EXPECT_EQ(word5.weight.String(), std::vector<int32>(ends.tids.begin(), ends.tids.begin() + kShared));
  EXPECT_EQ(clat.Final(word5.nextstate).String(), std::vector<int32>({901, 902}));
  // Word 6 leaves the state word 5 enters; its strings spell the rest of that alignment.
  std::vector<int32> rest;
  int32 s = word5.nextstate;
  while (clat.NumArcs(s) > 0) {
    ASSERT_EQ(clat.NumArcs(s), 1u);
    const CompactLatticeArc &arc = fst::ArcIterator<CompactLattice>(clat, s).Value();
    rest.insert(rest.end(), arc.weight.String().begin(), arc.weight.String().end());
    s = arc.nextstate;
  }
  rest.insert(rest.end(), clat.Final(s).String().begin(), clat.Final(s).String().end());
  EXPECT_EQ(rest, std::vector<int32>({903, 904, 905}));
}

// Two epsilon paths lead from the word's arc to one state; the dearer one is found first. The
// cheaper replaces it, and what follows that state follows the cheaper alignment.
TEST(DeterminizeLatticePrunedTest, OfTwoEpsilonPathsToOneStateTheCheaperKeepsItsAlignment) {
  Lattice lat;
  for (int32 s = 0; s < 5; s++) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(5, 1, LatticeWeight(0, 0.5), 1));
  lat.AddArc(1, LatticeArc(0, 2, LatticeWeight(0, 3.0), 3));  // direct, dearer, found first
  lat.AddArc(1, LatticeArc(0, 3, LatticeWeight(0, 0.5), 2));
  lat.AddArc(2, LatticeArc(0, 4, LatticeWeight(0, 0.5), 3));
  lat.AddArc(3, LatticeArc(0, 7, LatticeWeight(0, 0.5), 4));
  lat.SetFinal(4, LatticeWeight::One());
  CompactLattice clat;
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 100.0, &clat));
  ASSERT_EQ(WordSequences(clat), std::vector<std::vector<int32>>({{5}}));
  const CompactLatticeArc &arc = fst::ArcIterator<CompactLattice>(clat, clat.Start()).Value();
  std::vector<int32> tids = arc.weight.String();
  const CompactLatticeWeight final_weight = clat.Final(arc.nextstate);
  tids.insert(tids.end(), final_weight.String().begin(), final_weight.String().end());
  EXPECT_EQ(tids, std::vector<int32>({1, 3, 4, 7}));
  EXPECT_FLOAT_EQ(arc.weight.Weight().Value2() + final_weight.Weight().Value2(), 2.0f);
}

// The phone-level pass determinises a lattice into itself: that must give what a separate
// output gets, with the input read whole before any output is written.
TEST(DeterminizeLatticePrunedTest, DeterminisingALatticeIntoItselfGivesWhatASeparateOutputGets) {
  Lattice lat = LatticeFromPaths({{{5, 0, 0}, {1, 2, 3}, 1.0f},
                                  {{5, 0, 0}, {1, 1, 3}, 0.5f},
                                  {{6, 0, 7}, {4, 4, 4}, 1.2f}});
  Lattice separate;
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 100.0, &separate));
  ASSERT_GT(separate.NumStates(), 0);
  ASSERT_TRUE(fst::DeterminizeLatticePruned(lat, 100.0, &lat));
  EXPECT_TRUE(fst::Equal(lat, separate, 0.0f));
}

TEST(DeterminizeLatticePrunedTest, EmptyInputGivesEmptyOutput) {
  Lattice lat;
  CompactLattice clat;
  EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, 10.0, &clat));
  EXPECT_EQ(clat.NumStates(), 0);
}

}  // namespace
}  // namespace kaldi
