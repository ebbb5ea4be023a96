// Lattice weights (order, ties, division), scaling, conversion between the two lattice forms,
// and the text form against Kaldi's lat.txt.

#include "lat/kaldi-lattice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/kaldi-error.h"
#include "fstext/get-linear-symbol-sequence.h"
#include "fstext/lattice-utils.h"
#include "lat/lattice-functions.h"

namespace kaldi {
namespace {

// LatticeWeight holds a graph cost and an acoustic cost; Compare returns 1 when a is better, which
// is the lower total cost.
TEST(LatticeWeightTest, OrderIsTotalCostThenGraphCost) {
  struct Case {
    LatticeWeight a, b;
    // 1 when a is better, -1 when b is, 0 on a tie.
    int expected;
  } cases[] = {
      {LatticeWeight(1, 2), LatticeWeight(2, 2), 1},
      {LatticeWeight(3, 0), LatticeWeight(1, 1), -1},
      {LatticeWeight(1, 2), LatticeWeight(2, 1), 1},  // equal totals: smaller graph cost wins
      {LatticeWeight(2, 1), LatticeWeight(2, 1), 0},
      {LatticeWeight::Zero(), LatticeWeight(100, 100), -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(fst::Compare(c.a, c.b), c.expected);
    EXPECT_EQ(fst::Compare(c.b, c.a), -c.expected);
    // Plus keeps the better weight; on a tie (expected 0) it returns a, which equals b anyway.
    EXPECT_EQ(fst::Plus(c.a, c.b), c.expected >= 0 ? c.a : c.b);
  }
  // Times adds both costs pairwise: (1+3, 2+4) = (4, 6), and Divide subtracts them back.
  EXPECT_EQ(fst::Times(LatticeWeight(1, 2), LatticeWeight(3, 4)), LatticeWeight(4, 6));
  EXPECT_EQ(fst::Divide(LatticeWeight(4, 6), LatticeWeight(3, 4)), LatticeWeight(1, 2));
  EXPECT_EQ(fst::Times(LatticeWeight::Zero(), LatticeWeight(1, 1)), LatticeWeight::Zero());
  // Dividing by Zero has no defined result, so it yields a weight that is not a member of the
  // semiring.
  EXPECT_FALSE(fst::Divide(LatticeWeight(1, 1), LatticeWeight::Zero()).Member());
}

// With equal costs, a shorter transition-id string is better, and between strings of the same
// length the larger one is.
TEST(CompactLatticeWeightTest, EqualWeightsPreferShorterThenLargerString) {
  CompactLatticeWeight short_str(LatticeWeight(1, 1), {5});
  CompactLatticeWeight long_str(LatticeWeight(1, 1), {5, 6});
  CompactLatticeWeight larger(LatticeWeight(1, 1), {7});
  CompactLatticeWeight better(LatticeWeight(0, 1), {1, 2, 3});
  EXPECT_EQ(fst::Compare(short_str, long_str), 1);
  EXPECT_EQ(fst::Compare(larger, short_str), 1);
  // Lower total cost wins before any string comparison, so a cost of 1 beats 2 despite the longer
  // string.
  EXPECT_EQ(fst::Compare(better, larger), 1);
  EXPECT_EQ(fst::Plus(short_str, short_str), short_str);
  // Times adds the costs and concatenates the strings: {5} then {5, 6} gives {5, 5, 6}.
  CompactLatticeWeight product = fst::Times(short_str, long_str);
  EXPECT_EQ(product.String(), std::vector<int32>({5, 5, 6}));
  // DIVIDE_LEFT removes {5} from the front, leaving {5, 6}; DIVIDE_RIGHT removes {5, 6} from the
  // end, leaving {5}.
  EXPECT_EQ(fst::Divide(product, short_str, fst::DIVIDE_LEFT).String(), std::vector<int32>({5, 6}));
  EXPECT_EQ(fst::Divide(product, long_str, fst::DIVIDE_RIGHT).String(), std::vector<int32>({5}));
  EXPECT_EQ(fst::Times(CompactLatticeWeight::Zero(), short_str), CompactLatticeWeight::Zero());
}

// A three-state chain for words 7 then 8, with transition-ids 1 to 3 on the first arc, none on the
// second and 4 on the final weight; along the path the costs total graph 3.5, acoustic 30.
CompactLattice TwoArcLattice() {
  CompactLattice clat;
  for (int i = 0; i < 3; i++) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CompactLatticeArc(7, 7, CompactLatticeWeight(LatticeWeight(1, 10), {1, 2, 3}), 1));
  clat.AddArc(1, CompactLatticeArc(8, 8, CompactLatticeWeight(LatticeWeight(2, 20), {}), 2));
  clat.SetFinal(2, CompactLatticeWeight(LatticeWeight(0.5, 0), {4}));
  return clat;
}

TEST(ScaleLatticeTest, ScalesAcousticCostsOnlyAndKeepsZero) {
  CompactLattice clat = TwoArcLattice();
  // The added state has a Zero final weight; scaling must leave that infinite cost unchanged
  // rather than turning it into a number.
  clat.AddState();  // state 3: not final, must stay so
  // Scales only the second cost: the first arc (1, 10) becomes (1, 5), and the final weight (0.5,
  // 0) is unchanged.
  fst::ScaleLattice(fst::AcousticLatticeScale(0.5), &clat);
  fst::ArcIterator<CompactLattice> aiter(clat, 0);
  EXPECT_EQ(aiter.Value().weight.Weight(), LatticeWeight(1, 5));
  EXPECT_EQ(clat.Final(2).Weight(), LatticeWeight(0.5, 0));
  EXPECT_EQ(clat.Final(3), CompactLatticeWeight::Zero());
  // This second pass acts on the already scaled second arc, (2, 20) then (2, 10), and doubles its
  // graph cost to give (4, 10).
  fst::ScaleLattice(fst::LatticeScale(2.0, 1.0), &clat);
  EXPECT_EQ(fst::ArcIterator<CompactLattice>(clat, 1).Value().weight.Weight(), LatticeWeight(4, 10));
}

TEST(ConvertLatticeTest, CompactToStateLevelAndBackKeepsTransitionIdsAndWords) {
  CompactLattice clat = TwoArcLattice();
  Lattice lat;
  // Each transition-id in a string becomes its own arc, including the 4 carried on the final
  // weight, so the result is one linear path of four arcs.
  fst::ConvertLattice(clat, &lat);
  std::vector<int32> tids, words;
  LatticeWeight w;
  ASSERT_TRUE(fst::GetLinearSymbolSequence(lat, &tids, &words, &w));
  EXPECT_EQ(tids, std::vector<int32>({1, 2, 3, 4}));
  EXPECT_EQ(words, std::vector<int32>({7, 8}));
  // The path's total is the sum along it: graph 1 + 2 + 0.5 = 3.5 and acoustic 10 + 20 + 0 = 30.
  EXPECT_EQ(w, LatticeWeight(3.5, 30));
  CompactLattice back;
  fst::ConvertLattice(lat, &back);
  CompactLatticeWeight total;
  // The null output vector is cast to a typed pointer so the call resolves; the compact lattice
  // carries the transition-ids in its weight instead.
  ASSERT_TRUE(fst::GetLinearSymbolSequence(back, &words, static_cast<std::vector<int32> *>(nullptr), &total));
  EXPECT_EQ(words, std::vector<int32>({7, 8}));
  EXPECT_EQ(total.String(), std::vector<int32>({1, 2, 3, 4}));
}

TEST(LatticeTextTest, ReadsKaldiLatticeAndWritesItBack) {
  const std::string path =
      std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/fest_cmu_us_slt_arctic_hts-00025/lat.txt";
  std::ifstream is(path);
  ASSERT_TRUE(is.is_open()) << path;
  std::string key;
  CompactLattice clat;
  ASSERT_TRUE(ReadCompactLatticeText(is, &key, &clat));
  EXPECT_EQ(key, "fest_cmu_us_slt_arctic_hts-00025");
  EXPECT_EQ(clat.NumStates(), 9);
  EXPECT_EQ(clat.Final(8), CompactLatticeWeight::One());
  const CompactLatticeArc &first = fst::ArcIterator<CompactLattice>(clat, 0).Value();
  EXPECT_EQ(first.ilabel, 2407);
  EXPECT_FLOAT_EQ(first.weight.Weight().Value1(), 4.10092f);
  EXPECT_EQ(first.weight.String().size(), 31u);
  std::vector<int32> times;
  // The state times count one frame per transition-id, so the path's total frames must match the
  // 278 frames of the job's features.
  EXPECT_EQ(CompactLatticeStateTimes(clat, &times), 278);  // the frames of feats.txt

  std::ostringstream os;
  WriteCompactLatticeText(os, key, clat);
  std::istringstream again(os.str());
  CompactLattice round_trip;
  ASSERT_TRUE(ReadCompactLatticeText(again, &key, &round_trip));
  // The text form prints costs with limited digits, so equality is checked within 1e-4 rather than
  // exactly.
  EXPECT_TRUE(fst::Equal(clat, round_trip, 1e-4));
  // Reading at the end of the stream returns false instead of throwing.
  EXPECT_FALSE(ReadCompactLatticeText(again, &key, &round_trip));  // end of input
}

TEST(LatticeTextTest, MalformedLinesAreKaldiErrors) {
  // Each line is malformed in a different way: too many fields, a state that is not a number, and
  // a weight separated by ';' where ',' is expected.
  for (const char *text : {"k\n0 1 2 3 4 5 6\n\n", "k\n0 x 2 1,1,\n\n", "k\n0 1 2 1;1\n\n"}) {
    std::istringstream is(text);
    std::string key;
    CompactLattice clat;
    EXPECT_THROW(ReadCompactLatticeText(is, &key, &clat), KaldiFatalError) << text;
  }
}

}  // namespace
}  // namespace kaldi
