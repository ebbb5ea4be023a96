// The lattice decoder on small hand-made graphs: its best path against an exhaustive Viterbi
// search, final-state handling, the raw lattice against the best path.

#include "decoder/lattice-faster-decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "fstext/get-linear-symbol-sequence.h"

namespace kaldi {
namespace {

// Log-likelihoods from a table: row = frame, column = input label.
class TableDecodable : public DecodableInterface {
 public:
  explicit TableDecodable(std::vector<std::vector<BaseFloat>> table) : table_(std::move(table)) {}
  BaseFloat LogLikelihood(int32 frame, int32 index) override { return table_.at(frame).at(index); }
  bool IsLastFrame(int32 frame) const override { return frame == static_cast<int32>(table_.size()) - 1; }
  int32 NumFramesReady() const override { return static_cast<int32>(table_.size()); }
  int32 NumIndices() const override { return table_.empty() ? 0 : static_cast<int32>(table_[0].size()) - 1; }

 private:
  std::vector<std::vector<BaseFloat>> table_;
};

LatticeFasterDecoderConfig WideConfig() {
  LatticeFasterDecoderConfig config;
  config.beam = 1000;
  config.lattice_beam = 1000;
  return config;
}

// Exhaustive Viterbi over (frame, state) with epsilon closure; returns the best total cost
// including final costs, or infinity.
double ExhaustiveBestCost(const fst::StdVectorFst &graph, TableDecodable &dec, int32 num_frames) {
  const double inf = std::numeric_limits<double>::infinity();
  int32 n = graph.NumStates();
  std::vector<double> cur(n, inf);
  auto closure = [&graph, n](std::vector<double> *costs) {
    for (int32 iter = 0; iter < n + 1; iter++)
      for (int32 s = 0; s < n; s++)
        for (fst::ArcIterator<fst::StdVectorFst> aiter(graph, s); !aiter.Done(); aiter.Next()) {
          const fst::StdArc &arc = aiter.Value();
          if (arc.ilabel == 0 && (*costs)[s] + arc.weight.Value() < (*costs)[arc.nextstate])
            (*costs)[arc.nextstate] = (*costs)[s] + arc.weight.Value();
        }
  };
  cur[graph.Start()] = 0;
  closure(&cur);
  for (int32 t = 0; t < num_frames; t++) {
    std::vector<double> next(n, inf);
    for (int32 s = 0; s < n; s++) {
      if (cur[s] == inf) continue;
      for (fst::ArcIterator<fst::StdVectorFst> aiter(graph, s); !aiter.Done(); aiter.Next()) {
        const fst::StdArc &arc = aiter.Value();
        if (arc.ilabel == 0) continue;
        double c = cur[s] + arc.weight.Value() - dec.LogLikelihood(t, arc.ilabel);
        if (c < next[arc.nextstate]) next[arc.nextstate] = c;
      }
    }
    closure(&next);
    cur.swap(next);
  }
  double best = inf;
  for (int32 s = 0; s < n; s++) best = std::min(best, cur[s] + graph.Final(s).Value());
  return best;
}

fst::StdVectorFst RandomGraph(std::mt19937 *rng, int32 num_states, int32 num_labels) {
  fst::StdVectorFst graph;
  for (int32 s = 0; s < num_states; s++) graph.AddState();
  graph.SetStart(0);
  std::uniform_int_distribution<int32> state_dist(0, num_states - 1), label_dist(1, num_labels);
  std::uniform_real_distribution<float> cost_dist(0.0f, 3.0f);
  for (int32 s = 0; s < num_states; s++) {
    for (int32 k = 0; k < 3; k++)
      graph.AddArc(s, fst::StdArc(label_dist(*rng), k == 0 ? s + 1 : 0, cost_dist(*rng), state_dist(*rng)));
    // Epsilon arcs only go forward, so there are no epsilon cycles.
    if (s + 1 < num_states && (*rng)() % 2 == 0)
      graph.AddArc(s, fst::StdArc(0, 0, cost_dist(*rng), s + 1 + (*rng)() % (num_states - s - 1)));
  }
  graph.SetFinal(num_states - 1, 0.5);
  graph.SetFinal(num_states / 2, 1.5);
  return graph;
}

std::vector<std::vector<BaseFloat>> RandomTable(std::mt19937 *rng, int32 frames, int32 num_labels) {
  std::uniform_real_distribution<float> dist(-10.0f, 0.0f);
  std::vector<std::vector<BaseFloat>> table(frames, std::vector<BaseFloat>(num_labels + 1));
  for (auto &row : table)
    for (auto &v : row) v = dist(*rng);
  return table;
}

TEST(LatticeFasterDecoderTest, BestPathMatchesExhaustiveSearchOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int32 trial = 0; trial < 30; trial++) {
    fst::StdVectorFst graph = RandomGraph(&rng, 6 + trial % 5, 4);
    int32 frames = 3 + trial % 7;
    TableDecodable dec(RandomTable(&rng, frames, 4));
    LatticeFasterDecoder decoder(graph, WideConfig());
    ASSERT_TRUE(decoder.Decode(&dec));
    double expected = ExhaustiveBestCost(graph, dec, frames);
    ASSERT_TRUE(decoder.ReachedFinal()) << "trial " << trial;
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    std::vector<int32> ilabels, olabels;
    LatticeWeight weight;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ilabels, &olabels, &weight));
    EXPECT_EQ(static_cast<int32>(ilabels.size()), frames);
    EXPECT_NEAR(weight.Value1() + weight.Value2(), expected, 1e-3) << "trial " << trial;

    // The raw lattice holds the same best path.
    Lattice raw, raw_best;
    ASSERT_TRUE(decoder.GetRawLattice(&raw));
    fst::ShortestPath(raw, &raw_best);
    LatticeWeight raw_weight;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(raw_best, &ilabels, &olabels, &raw_weight));
    EXPECT_NEAR(raw_weight.Value1() + raw_weight.Value2(), expected, 1e-3);
  }
}

// 0 -1-> 1 -2-> 2(final), with self-loops 3 on 1 and 4 on 2 and word labels 10 and 20.
fst::StdVectorFst ChainGraph() {
  fst::StdVectorFst graph;
  for (int i = 0; i < 3; i++) graph.AddState();
  graph.SetStart(0);
  graph.AddArc(0, fst::StdArc(1, 10, 0.5, 1));
  graph.AddArc(1, fst::StdArc(3, 0, 0.1, 1));
  graph.AddArc(1, fst::StdArc(2, 20, 0.5, 2));
  graph.AddArc(2, fst::StdArc(4, 0, 0.1, 2));
  graph.SetFinal(2, 0.25);
  return graph;
}

TEST(LatticeFasterDecoderTest, FinalStateReachedOnlyWithEnoughFrames) {
  fst::StdVectorFst graph = ChainGraph();
  {
    TableDecodable dec({{0, -1, -1, -1, -1}});  // one frame cannot reach state 2
    LatticeFasterDecoder decoder(graph, WideConfig());
    ASSERT_TRUE(decoder.Decode(&dec));
    EXPECT_FALSE(decoder.ReachedFinal());
    EXPECT_EQ(decoder.FinalRelativeCost(), std::numeric_limits<BaseFloat>::infinity());
    // Without a final state every last-frame token counts as final.
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    std::vector<int32> ilabels, olabels;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ilabels, &olabels, static_cast<LatticeWeight *>(nullptr)));
    EXPECT_EQ(ilabels, std::vector<int32>({1}));
    EXPECT_EQ(olabels, std::vector<int32>({10}));
  }
  {
    TableDecodable dec({{0, -1, -2, -1, -1}, {0, -1, -2, -1, -1}, {0, -1, -2, -1, -1}});
    LatticeFasterDecoder decoder(graph, WideConfig());
    ASSERT_TRUE(decoder.Decode(&dec));
    EXPECT_TRUE(decoder.ReachedFinal());
    // Best final path costs 1.1 + 4 + 0.25; the best token (loops on state 1) 0.7 + 3.
    EXPECT_NEAR(decoder.FinalRelativeCost(), 1.65, 1e-5);
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    std::vector<int32> ilabels, olabels;
    LatticeWeight w;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ilabels, &olabels, &w));
    EXPECT_EQ(olabels, std::vector<int32>({10, 20}));
    // Graph cost 0.5 + 0.5 + one self-loop 0.1 + final 0.25; acoustic 1 + 2 + one loop.
    EXPECT_NEAR(w.Value1(), 1.35, 1e-5);
    EXPECT_EQ(ilabels.size(), 3u);
  }
}

TEST(LatticeFasterDecoderTest, ADecodeWithoutTokensOnItsLastFrameFails) {
  // Without state 1's self-loop and state 2's, the chain holds two frames and no more: on a
  // third frame no token is left, and Decode says so, as the step-wise caller is told.
  fst::StdVectorFst graph;
  for (int i = 0; i < 3; i++) graph.AddState();
  graph.SetStart(0);
  graph.AddArc(0, fst::StdArc(1, 10, 0.5, 1));
  graph.AddArc(1, fst::StdArc(2, 20, 0.5, 2));
  graph.SetFinal(2, 0.25);
  const std::vector<BaseFloat> frame = {0, -1, -1};
  for (int32 frames = 1; frames <= 3; frames++) {
    TableDecodable dec(std::vector<std::vector<BaseFloat>>(frames, frame));
    LatticeFasterDecoder decoder(graph, WideConfig());
    EXPECT_EQ(decoder.Decode(&dec), frames <= 2) << frames;
    EXPECT_EQ(decoder.HasTokensOnLastFrame(), frames <= 2) << frames;
    EXPECT_EQ(decoder.ReachedFinal(), frames == 2) << frames;
    EXPECT_EQ(decoder.NumTokensExpanded(), frames) << frames;  // one token a frame
  }
}

TEST(LatticeFasterDecoderTest, RawLatticeKeepsOnlyPathsWithinLatticeBeam) {
  fst::StdVectorFst graph = ChainGraph();
  // Frame 1 can be the self-loop 3 or the arc 2; the loop is much worse.
  TableDecodable dec({{0, 0, -50, -50, -50}, {0, -50, 0, -40, -50}, {0, -50, -50, -50, 0}});
  LatticeFasterDecoderConfig config = WideConfig();
  config.lattice_beam = 5;
  LatticeFasterDecoder decoder(graph, config);
  ASSERT_TRUE(decoder.Decode(&dec));
  Lattice raw;
  ASSERT_TRUE(decoder.GetRawLattice(&raw));
  // One path survives: start, three emitting arcs.
  EXPECT_EQ(raw.NumStates(), 4);
  config.lattice_beam = 100;
  LatticeFasterDecoder wide(graph, config);
  ASSERT_TRUE(wide.Decode(&dec));
  ASSERT_TRUE(wide.GetRawLattice(&raw));
  EXPECT_GT(raw.NumStates(), 4);
}

TEST(LatticeFasterDecoderTest, MaxActiveLimitsTheSearch) {
  // With max_active 2 and min_active 1 the search can lose the best path on a wide graph,
  // but it still decodes; with a large max_active it finds the exhaustive optimum.
  std::mt19937 rng(11);
  fst::StdVectorFst graph = RandomGraph(&rng, 12, 4);
  TableDecodable dec(RandomTable(&rng, 8, 4));
  LatticeFasterDecoderConfig config = WideConfig();
  config.max_active = 2;
  config.min_active = 1;
  LatticeFasterDecoder narrow(graph, config);
  ASSERT_TRUE(narrow.Decode(&dec));
  Lattice raw;
  ASSERT_TRUE(narrow.GetRawLattice(&raw));
  // At most max_active tokens (plus epsilon successors) expand per frame: the token at the
  // cutoff too, as in Kaldi, so max_active + 1.
  EXPECT_LT(raw.NumStates(), 12 * 9);
  EXPECT_LE(narrow.NumTokensExpanded(), 8 * 3);
  Lattice best;
  LatticeWeight narrow_weight, wide_weight;
  std::vector<int32> i, o;
  ASSERT_TRUE(narrow.GetBestPath(&best));
  ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &i, &o, &narrow_weight));
  LatticeFasterDecoder wide(graph, WideConfig());
  ASSERT_TRUE(wide.Decode(&dec));
  EXPECT_GT(wide.NumTokensExpanded(), 8 * 3);
  ASSERT_TRUE(wide.GetBestPath(&best));
  ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &i, &o, &wide_weight));
  EXPECT_GE(narrow_weight.Value1() + narrow_weight.Value2() + 1e-4, wide_weight.Value1() + wide_weight.Value2());
  EXPECT_NEAR(wide_weight.Value1() + wide_weight.Value2(), ExhaustiveBestCost(graph, dec, 8), 1e-3);
}

// A frame with no more tokens than min_active is not pruned at all, however narrow the beam;
// with fewer min_active the beam prunes, also when more than min_active tokens lie within it.
// (The start state has no epsilon arcs: the first epsilon expansion is cut at the beam alone.)
TEST(LatticeFasterDecoderTest, MinActiveOverridesANarrowBeam) {
  std::mt19937 rng(13);
  fst::StdVectorFst graph = RandomGraph(&rng, 12, 4);
  std::vector<fst::StdArc> start_arcs;
  for (fst::ArcIterator<fst::StdVectorFst> aiter(graph, graph.Start()); !aiter.Done(); aiter.Next())
    if (aiter.Value().ilabel != 0) start_arcs.push_back(aiter.Value());
  graph.DeleteArcs(graph.Start());
  for (const fst::StdArc &arc : start_arcs) graph.AddArc(graph.Start(), arc);
  TableDecodable dec(RandomTable(&rng, 8, 4));
  Lattice unpruned;
  {
    LatticeFasterDecoder wide(graph, WideConfig());
    ASSERT_TRUE(wide.Decode(&dec));
    ASSERT_TRUE(wide.GetRawLattice(&unpruned));
  }
  struct Case {
    BaseFloat beam;
    int32 min_active, max_active;
    bool pruned;
  };
  const int32 unlimited = std::numeric_limits<int32>::max();
  for (const Case &c : {Case{0.01, 100, unlimited, false}, Case{0.01, 100, 100, false}, Case{0.01, 12, 12, false},
                        Case{0.01, 1, unlimited, true}, Case{8, 2, unlimited, true}}) {
    LatticeFasterDecoderConfig config = WideConfig();
    config.beam = c.beam;
    config.min_active = c.min_active;
    config.max_active = c.max_active;
    LatticeFasterDecoder decoder(graph, config);
    ASSERT_TRUE(decoder.Decode(&dec));
    Lattice raw;
    ASSERT_TRUE(decoder.GetRawLattice(&raw));
    if (c.pruned)
      EXPECT_LT(raw.NumStates(), unpruned.NumStates()) << "beam " << c.beam << " min_active " << c.min_active;
    else
      EXPECT_TRUE(fst::Equal(raw, unpruned, 0.0f)) << "min_active " << c.min_active << " max_active " << c.max_active;
  }
}

// Cost of the best complete path through each arc of a topologically sorted lattice, arcs in
// state order.
std::vector<double> BestCostThroughArcs(const Lattice &lat) {
  const double inf = std::numeric_limits<double>::infinity();
  auto cost = [](const LatticeWeight &w) { return static_cast<double>(w.Value1()) + w.Value2(); };
  int32 n = lat.NumStates();
  std::vector<double> forward(n, inf), backward(n, inf);
  forward[lat.Start()] = 0;
  for (int32 s = 0; s < n; s++)
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next())
      forward[aiter.Value().nextstate] =
          std::min(forward[aiter.Value().nextstate], forward[s] + cost(aiter.Value().weight));
  for (int32 s = n - 1; s >= 0; s--) {
    backward[s] = cost(lat.Final(s));
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next())
      backward[s] = std::min(backward[s], cost(aiter.Value().weight) + backward[aiter.Value().nextstate]);
  }
  std::vector<double> through;
  for (int32 s = 0; s < n; s++)
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next())
      through.push_back(forward[s] + cost(aiter.Value().weight) + backward[aiter.Value().nextstate]);
  return through;
}

// Lattice-beam pruning, periodic and final, keeps exactly the arcs of the unpruned lattice on a
// path within the beam of the best, and the states stay in topological order. The random
// graphs have epsilon arcs into states an emitting arc reached first, so an epsilon link can
// lead to a token created before its source; pruning must then iterate until the costs settle.
TEST(LatticeFasterDecoderTest, PrunedLatticeHoldsExactlyTheArcsWithinTheLatticeBeam) {
  std::mt19937 rng(23);
  const double lattice_beam = 4.0;
  int32 checked = 0;
  for (int32 trial = 0; trial < 40; trial++) {
    fst::StdVectorFst graph = RandomGraph(&rng, 6 + trial % 7, 4);
    TableDecodable dec(RandomTable(&rng, 4 + trial % 9, 4));
    LatticeFasterDecoder wide(graph, WideConfig());
    ASSERT_TRUE(wide.Decode(&dec));
    Lattice unpruned;
    ASSERT_TRUE(wide.GetRawLattice(&unpruned));
    ASSERT_TRUE(unpruned.Properties(fst::kTopSorted, true)) << "trial " << trial;
    std::vector<double> through = BestCostThroughArcs(unpruned);
    double best = *std::min_element(through.begin(), through.end());
    size_t within = 0;
    bool near_the_edge = false;
    for (double c : through) {
      within += c <= best + lattice_beam;
      near_the_edge |= std::fabs(c - best - lattice_beam) < 1e-3;
    }
    if (near_the_edge) continue;  // rounding could decide either way

    LatticeFasterDecoderConfig config = WideConfig();
    config.lattice_beam = lattice_beam;
    config.prune_interval = 2;
    LatticeFasterDecoder pruning(graph, config);
    ASSERT_TRUE(pruning.Decode(&dec));
    Lattice pruned;
    ASSERT_TRUE(pruning.GetRawLattice(&pruned));
    EXPECT_TRUE(pruned.Properties(fst::kTopSorted, true)) << "trial " << trial;
    std::vector<double> kept = BestCostThroughArcs(pruned);
    EXPECT_EQ(kept.size(), within) << "trial " << trial;
    for (double c : kept) EXPECT_LE(c, best + lattice_beam + 1e-3) << "trial " << trial;
    checked++;
  }
  EXPECT_GT(checked, 30);
}

// One decoder reused for several utterances, whatever its pool block sizes, gives each the
// lattice a new decoder gives: recycled tokens and links carry nothing over, and no object is
// handed out twice however often the pools wrap around or grow.
TEST(LatticeFasterDecoderTest, ReusedDecoderGivesTheLatticesOfANewOne) {
  std::mt19937 rng(31);
  fst::StdVectorFst graph = RandomGraph(&rng, 12, 4);
  TableDecodable short_utterance(RandomTable(&rng, 9, 4)), long_utterance(RandomTable(&rng, 60, 4));
  for (int32 block_size : {1, 7, 256}) {
    LatticeFasterDecoderConfig config = WideConfig();
    config.lattice_beam = 6;
    config.prune_interval = 3;
    config.memory_pool_tokens_block_size = block_size;
    config.memory_pool_links_block_size = block_size;
    Lattice fresh_short, fresh_long;
    {
      LatticeFasterDecoder decoder(graph, config);
      ASSERT_TRUE(decoder.Decode(&short_utterance));
      ASSERT_TRUE(decoder.GetRawLattice(&fresh_short));
    }
    {
      LatticeFasterDecoder decoder(graph, config);
      ASSERT_TRUE(decoder.Decode(&long_utterance));
      ASSERT_TRUE(decoder.GetRawLattice(&fresh_long));
    }
    LatticeFasterDecoder reused(graph, config);
    for (TableDecodable *utterance : {&short_utterance, &long_utterance, &short_utterance, &long_utterance}) {
      ASSERT_TRUE(reused.Decode(utterance));
      Lattice lattice;
      ASSERT_TRUE(reused.GetRawLattice(&lattice));
      EXPECT_TRUE(fst::Equal(lattice, utterance == &short_utterance ? fresh_short : fresh_long, 0.0f))
          << "block size " << block_size;
    }
  }
}

}  // namespace
}  // namespace kaldi
