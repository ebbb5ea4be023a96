// tests/asr/fstext/fstext-algorithms-test.cc
//
// The graph algorithms on small hand-made machines: the behaviour the reference graphs do not
// exercise (errors, limits, options) and the properties the cascade relies on.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/kaldi-error.h"
#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/make-loop-fst.h"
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

// The output labels of the path that reads `inputs` to a final state in a deterministic
// machine, through its epsilon-input chains; empty when there is no such path.
template <class Arc>
std::vector<int> OutputsFor(const VectorFst<Arc> &f, const std::vector<int> &inputs) {
  std::vector<int> outputs;
  size_t read = 0;
  for (int s = f.Start(), steps = 0; s != fst::kNoStateId && steps < 100; ++steps) {
    const Arc *next = nullptr;
    for (fst::ArcIterator<VectorFst<Arc>> aiter(f, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (read < inputs.size() && arc.ilabel == inputs[read]) next = &arc;
      if (next == nullptr && arc.ilabel == 0) next = &arc;
    }
    if (next == nullptr) return read == inputs.size() && f.Final(s) != Arc::Weight::Zero() ? outputs : std::vector<int>();
    if (next->ilabel != 0) ++read;
    if (next->olabel != 0) outputs.push_back(next->olabel);
    s = next->nextstate;
  }
  return {};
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

// A tropical graph determinised in the log semiring in place: weight for weight the machine
// that converting it to log weights, determinising and converting back gives, with its symbol
// tables kept. On input 1 two paths merge (a log sum, not the tropical minimum) and epsilons
// carry output; on input 4 5 two outputs share only a beginning until input 7 or 8 decides,
// and every input still reads its own output.
TEST(DeterminizeStarTest, InLogOnATropicalGraphEqualsDeterminisingItsLogCopy) {
  auto input = Machine<StdArc>(17,
                               {{0, 1, 1, 10, 0.5},  {0, 2, 1, 10, 1.0},  {1, 3, 0, 11, 0.25},
                                {2, 3, 0, 11, 0.5},  {3, 4, 2, 12, 0.0},  {3, 5, 3, 12, 0.75},
                                {4, 6, 0, 13, 0.0},  {5, 6, 0, 14, 0.125}, {0, 7, 4, 20, 0.0},
                                {0, 9, 4, 20, 0.5},  {7, 8, 0, 21, 0.0},  {8, 12, 0, 30, 0.25},
                                {9, 10, 0, 21, 0.0}, {10, 13, 0, 31, 0.0}, {12, 14, 5, 0, 0.0},
                                {13, 15, 5, 0, 0.0}, {14, 16, 7, 0, 0.0}, {15, 16, 8, 0, 0.0}},
                               {{6, 0.0}, {16, 0.5}});
  fst::SymbolTable symbols("labels");
  for (int label = 0; label <= 31; ++label) symbols.AddSymbol("s" + std::to_string(label), label);
  input.SetInputSymbols(&symbols);
  input.SetOutputSymbols(&symbols);

  VectorFst<StdArc> sorted = input;
  fst::ArcSort(&sorted, fst::ILabelCompare<StdArc>());
  VectorFst<LogArc> log_copy, log_determinized;
  fst::ArcMap(sorted, &log_copy, fst::WeightConvertMapper<StdArc, LogArc>());
  fst::DeterminizeStar(log_copy, &log_determinized);
  VectorFst<StdArc> expected;
  fst::ArcMap(log_determinized, &expected, fst::WeightConvertMapper<LogArc, StdArc>());

  fst::DeterminizeStarInLog(&input);
  EXPECT_TRUE(fst::Equal(input, expected, 0.0f));
  for (const auto &io : std::vector<std::pair<std::vector<int>, std::vector<int>>>{
           {{1, 2}, {10, 11, 12, 13}}, {{1, 3}, {10, 11, 12, 14}}, {{4, 5, 7}, {20, 21, 30}}, {{4, 5, 8}, {20, 21, 31}}})
    EXPECT_EQ(OutputsFor(input, io.first), io.second);
  ASSERT_NE(input.InputSymbols(), nullptr);
  ASSERT_NE(input.OutputSymbols(), nullptr);
  EXPECT_EQ(input.InputSymbols()->Find(int64_t{7}), "s7");
  EXPECT_EQ(input.OutputSymbols()->Find(int64_t{31}), "s31");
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

// An acceptor whose start has one arc and no way back shares the loop state (its first arc
// carries the label); one whose start lies on a cycle is entered by an epsilon arc instead,
// or its loop would be taken again without the label.
TEST(MakeLoopFstTest, SharesTheStartOnlyOfAcceptorsThatNeverReturnToIt) {
  const auto straight = Machine<StdArc>(2, {{0, 1, 5, 5, 0.5}}, {{1, 0.0}});
  const auto cyclic = Machine<StdArc>(3, {{0, 1, 6, 6, 0.5}, {1, 0, 7, 7, 0.0}, {1, 2, 8, 8, 0.0}}, {{2, 0.0}});
  const std::vector<const fst::ExpandedFst<StdArc> *> fsts = {nullptr, &straight, &cyclic};
  const auto loop = fst::MakeLoopFst(fsts);
  const auto entries = ArcsOf(*loop, loop->Start());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ilabel, 5);
  EXPECT_EQ(entries[0].olabel, 1);
  EXPECT_EQ(entries[1].ilabel, 0);
  EXPECT_EQ(entries[1].olabel, 2);
  // The cyclic acceptor keeps its own start, which its loop returns to.
  const auto inner = ArcsOf(*loop, entries[1].nextstate);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].ilabel, 6);
  EXPECT_EQ(inner[0].olabel, 0);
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
