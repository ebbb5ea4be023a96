// tests/asr/fstext/fstext-algorithms-test.cc
//
// The graph algorithms on small hand-made machines: the behaviour the reference graphs do not
// exercise (errors, limits, options) and the properties the cascade relies on.

#include <gtest/gtest.h>

#include <cmath>

#include "base/kaldi-error.h"
#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/minimize-encoded.h"
#include "fstext/remove-eps-local.h"
#include "fstext/remove-some-input-symbols.h"
#include "fstext/table-matcher.h"
#include "reference-data.h"

namespace {

using fst::LogArc;
using fst::StdArc;
using fst::VectorFst;

// Builds a machine from (source, target, ilabel, olabel, weight) arcs and final states.
template <class Arc>
VectorFst<Arc> Machine(int num_states, const std::vector<std::tuple<int, int, int, int, float>> &arcs,
                       const std::vector<std::pair<int, float>> &finals) {
  VectorFst<Arc> f;
  for (int i = 0; i < num_states; ++i) f.AddState();
  f.SetStart(0);
  for (const auto &a : arcs)
    f.AddArc(std::get<0>(a), Arc(std::get<2>(a), std::get<3>(a), std::get<4>(a), std::get<1>(a)));
  for (const auto &fin : finals) f.SetFinal(fin.first, fin.second);
  return f;
}

template <class Arc>
std::vector<Arc> ArcsOf(const VectorFst<Arc> &f, int s) {
  std::vector<Arc> arcs;
  for (fst::ArcIterator<VectorFst<Arc>> aiter(f, s); !aiter.Done(); aiter.Next())
    arcs.push_back(aiter.Value());
  return arcs;
}

TEST(DeterminizeStarTest, RemovesEpsilonsAndSpellsLongOutputsAsChains) {
  // e:x then a:y; the determinised arc must emit "x y", which takes an extra state.
  const auto input = Machine<LogArc>(3, {{0, 1, 0, 7, 0.5}, {1, 2, 1, 8, 0.25}}, {{2, 0.0}});
  VectorFst<LogArc> output;
  EXPECT_FALSE(fst::DeterminizeStar(input, &output));
  ASSERT_EQ(output.NumStates(), 3);
  const auto first = ArcsOf(output, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ilabel, 1);
  EXPECT_EQ(first[0].olabel, 7);
  EXPECT_FLOAT_EQ(first[0].weight.Value(), 0.75);
  EXPECT_EQ(first[0].nextstate, 2);  // chain states come after the subset states
  const auto second = ArcsOf(output, 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ilabel, 0);
  EXPECT_EQ(second[0].olabel, 8);
  EXPECT_EQ(second[0].nextstate, 1);
  EXPECT_EQ(output.Final(1), LogArc::Weight::One());
}

TEST(DeterminizeStarTest, SumsMergedPathsInTheLogSemiring) {
  const auto input =
      Machine<LogArc>(3, {{0, 1, 1, 5, 1.0}, {0, 2, 1, 5, 2.0}}, {{1, 0.0}, {2, 0.0}});
  VectorFst<LogArc> output;
  fst::DeterminizeStar(input, &output);
  ASSERT_EQ(output.NumStates(), 2);
  const auto arcs = ArcsOf(output, 0);
  ASSERT_EQ(arcs.size(), 1u);
  EXPECT_NEAR(arcs[0].weight.Value(), -std::log(std::exp(-1.0) + std::exp(-2.0)), 1e-5);
  EXPECT_NEAR(output.Final(1).Value(), 0.0, 1e-5);
}

TEST(DeterminizeStarTest, NumbersStatesInCreationOrderAndExpandsTheNewestFirst) {
  // 0 -a-> 1 -c-> 3 and 0 -b-> 2 -d-> 4: the b branch is expanded first, so its successor
  // gets id 3 and the a branch's successor id 4.
  const auto input = Machine<LogArc>(
      5, {{0, 1, 1, 1, 0}, {0, 2, 2, 2, 0}, {1, 3, 3, 3, 0}, {2, 4, 4, 4, 0}}, {{3, 0}, {4, 0}});
  VectorFst<LogArc> output;
  fst::DeterminizeStar(input, &output);
  ASSERT_EQ(output.NumStates(), 5);
  EXPECT_EQ(ArcsOf(output, 2)[0].ilabel, 4);
  EXPECT_EQ(ArcsOf(output, 2)[0].nextstate, 3);
  EXPECT_EQ(ArcsOf(output, 1)[0].ilabel, 3);
  EXPECT_EQ(ArcsOf(output, 1)[0].nextstate, 4);
}

TEST(DeterminizeStarTest, RefusesNonFunctionalInput) {
  // The same input string "a" maps to two different outputs.
  const auto input =
      Machine<LogArc>(3, {{0, 1, 1, 5, 0}, {0, 2, 1, 6, 0}}, {{1, 0.0}, {2, 0.0}});
  VectorFst<LogArc> output;
  EXPECT_THROW(fst::DeterminizeStar(input, &output), kaldi::KaldiFatalError);
}

TEST(DeterminizeStarTest, StateLimitFailsOrTruncates) {
  const auto input = Machine<LogArc>(
      5, {{0, 1, 1, 1, 0}, {1, 2, 2, 2, 0}, {2, 3, 3, 3, 0}, {3, 4, 4, 4, 0}}, {{4, 0}});
  VectorFst<LogArc> output;
  EXPECT_THROW(fst::DeterminizeStar(input, &output, fst::kDelta, 2), kaldi::KaldiFatalError);
  EXPECT_TRUE(fst::DeterminizeStar(input, &output, fst::kDelta, 2, true));
  EXPECT_LE(output.NumStates(), 4);
  EXPECT_FALSE(fst::DeterminizeStar(input, &output, fst::kDelta, 10, true));
  EXPECT_EQ(output.NumStates(), 5);
}

TEST(DeterminizeStarTest, InLogAgreesWithOpenFstOnAnEpsilonFreeLexiconGrammar) {
  const auto grammar =
      reference::CompileChain(reference::JobWords("fest_cmu_us_slt_arctic_hts-00292"));
  VectorFst<StdArc> ours;
  fst::TableCompose(reference::Lexicon(), grammar, &ours);
  VectorFst<LogArc> theirs_log;
  fst::ArcMap(ours, &theirs_log, fst::WeightConvertMapper<StdArc, LogArc>());
  fst::RmEpsilon(&theirs_log);
  VectorFst<LogArc> determinized;
  fst::Determinize(theirs_log, &determinized);
  fst::DeterminizeStarInLog(&ours);
  VectorFst<StdArc> theirs;
  fst::ArcMap(determinized, &theirs, fst::WeightConvertMapper<LogArc, StdArc>());
  // OpenFst quantises the weights of its subsets to delta, so they agree to delta only.
  EXPECT_TRUE(fst::Isomorphic(ours, theirs, fst::kDelta));
  EXPECT_FALSE(fst::Equal(ours, theirs, fst::kDelta));  // numbered differently: depth first
}

TEST(MinimizeEncodedTest, QuantisesWeightsAndMergesWithoutPushing) {
  // States 1 and 2 have the same future; the different weights in front stay where they are.
  auto f = Machine<StdArc>(4, {{0, 1, 1, 1, 0.693147f}, {0, 2, 2, 2, 1.0f}, {1, 3, 3, 3, 0.5f},
                               {2, 3, 3, 3, 0.5f}},
                           {{3, 0.0f}});
  fst::MinimizeEncoded(&f);
  EXPECT_EQ(f.NumStates(), 3);
  const auto arcs = ArcsOf(f, f.Start());
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_FLOAT_EQ(arcs[0].weight.Value(), 710.0f / 1024.0f);
  EXPECT_FLOAT_EQ(arcs[1].weight.Value(), 1.0f);
  EXPECT_EQ(arcs[0].nextstate, arcs[1].nextstate);
}

TEST(RemoveSomeInputSymbolsTest, TurnsListedInputsIntoEpsilonAndKeepsTheRest) {
  auto f = Machine<StdArc>(3, {{0, 1, 5, 9, 0.5f}, {1, 2, 6, 0, 0}, {1, 2, 7, 8, 0}}, {{2, 0}});
  fst::RemoveSomeInputSymbols(std::vector<int>{5, 7}, &f);
  EXPECT_EQ(fst::CountArcs(f), 3u);
  EXPECT_EQ(ArcsOf(f, 0)[0].ilabel, 0);
  EXPECT_EQ(ArcsOf(f, 0)[0].olabel, 9);
  EXPECT_EQ(ArcsOf(f, 1)[0].ilabel, 6);
  EXPECT_EQ(ArcsOf(f, 1)[1].ilabel, 0);
  EXPECT_EQ(ArcsOf(f, 1)[1].olabel, 8);
}

TEST(RemoveEpsLocalTest, MergesAnEpsilonIntoItsOnlyContinuation) {
  auto f = Machine<StdArc>(3, {{0, 1, 4, 0, 0.5f}, {1, 2, 0, 9, 0.25f}}, {{2, 0.0f}});
  fst::RemoveEpsLocal(&f);
  EXPECT_EQ(f.NumStates(), 2);
  const auto arcs = ArcsOf(f, f.Start());
  ASSERT_EQ(arcs.size(), 1u);
  EXPECT_EQ(arcs[0].ilabel, 4);
  EXPECT_EQ(arcs[0].olabel, 9);
  EXPECT_FLOAT_EQ(arcs[0].weight.Value(), 0.75f);
}

TEST(RemoveEpsLocalTest, PushesWeightSoAStochasticGraphStaysStochasticInLog) {
  // State 1 leaves with probabilities 0.3 and 0.7; only the 0.3 arc can merge with 1:0.
  const float p3 = -std::log(0.3f), p7 = -std::log(0.7f);
  auto f = Machine<StdArc>(
      4, {{0, 1, 1, 0, 0.0f}, {1, 2, 0, 9, p3}, {1, 3, 2, 0, p7}}, {{2, 0.0f}, {3, 0.0f}});
  fst::RemoveEpsLocalSpecial(&f);
  EXPECT_EQ(fst::CountArcs(f), 3u);  // never more arcs than before
  EXPECT_EQ(ArcsOf(f, f.Start()).size(), 2u);
  for (int s = 0; s < f.NumStates(); ++s) {
    double mass = std::exp(-f.Final(s).Value());
    for (const StdArc &arc : ArcsOf(f, s)) mass += std::exp(-arc.weight.Value());
    EXPECT_NEAR(mass, 1.0, 1e-5) << "state " << s;
  }
}

TEST(TableComposeTest, EqualsOpenFstComposeWithTablesOnEitherSide) {
  // A left state with many arcs (it gets a table) and a right operand with repeated labels.
  VectorFst<StdArc> left, right;
  left.AddState();
  left.AddState();
  left.SetStart(0);
  left.SetFinal(1, 0.0f);
  for (int label = 1; label <= 40; ++label) {
    left.AddArc(0, StdArc(label, label, label * 0.1f, 1));
    if (label % 3 == 0) left.AddArc(0, StdArc(label + 100, label, 0.05f, 1));
  }
  left.AddArc(1, StdArc(0, 0, 0.3f, 0));
  fst::ArcSort(&left, fst::OLabelCompare<StdArc>());
  right = Machine<StdArc>(3, {{0, 1, 3, 3, 0}, {0, 1, 3, 4, 1}, {1, 2, 39, 39, 0}, {1, 2, 0, 7, 0},
                              {0, 2, 12, 12, 2}},
                          {{2, 0.0f}});
  fst::ArcSort(&right, fst::ILabelCompare<StdArc>());
  VectorFst<StdArc> expected;
  fst::Compose(left, right, &expected);
  ASSERT_GT(expected.NumStates(), 0);
  for (fst::MatchType side : {fst::MATCH_OUTPUT, fst::MATCH_INPUT}) {
    fst::TableComposeOptions opts;
    opts.table_match_type = side;
    VectorFst<StdArc> composed;
    fst::TableCompose(left, right, &composed, opts);
    EXPECT_TRUE(fst::Equal(composed, expected, 0.0)) << "table side " << side;
  }
}

TEST(ComposeContextTest, MonophoneContextNeedsNoEndSymbol) {
  // LG reads phones 5 6 with disambiguation symbol 9 between them.
  auto lg = Machine<StdArc>(4, {{0, 1, 5, 0, 0}, {1, 2, 9, 0, 0}, {2, 3, 6, 0, 0}}, {{3, 0}});
  VectorFst<StdArc> clg;
  std::vector<std::vector<kaldi::int32>> ilabels;
  fst::ComposeContext({9}, 1, 0, &lg, &clg, &ilabels);
  const std::vector<std::vector<kaldi::int32>> expected{{}, {5}, {-9}, {6}};
  EXPECT_EQ(ilabels, expected);
  EXPECT_EQ(clg.NumStates(), 4);
}

TEST(ComposeContextTest, TriphoneWindowsCarryBoundariesAsZero) {
  auto lg = Machine<StdArc>(3, {{0, 1, 5, 0, 0}, {1, 2, 6, 0, 0}}, {{2, 0.5f}});
  VectorFst<StdArc> clg;
  std::vector<std::vector<kaldi::int32>> ilabels;
  fst::ComposeContext({9}, 3, 1, &lg, &clg, &ilabels);
  // The first phone read emits #-1; the end symbol flushes [5 6 0] and then [6 0 ...].
  const std::vector<std::vector<kaldi::int32>> expected{{}, {0}, {0, 5, 6}, {5, 6, 0}};
  EXPECT_EQ(ilabels, expected);
  // The only path carries LG's final weight.
  std::vector<StdArc::Weight> distance;
  fst::ShortestDistance(clg, &distance, true);
  EXPECT_FLOAT_EQ(distance[clg.Start()].Value(), 0.5f);
}

}  // namespace
