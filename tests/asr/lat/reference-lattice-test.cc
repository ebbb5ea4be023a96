// The lattice steps on the reference jobs, each from our own decode of feats.txt on Kaldi's
// HCLG.fst: determinisation with the acoustic scale undone must give Kaldi's lat.txt, and
// lexicon word alignment Kaldi's lat_aligned.txt, and MBR Kaldi's one-best words and times.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "decoder/lattice-faster-decoder.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"
#include "lat/sausages.h"
#include "lat/word-align-lattice-lexicon.h"
#include "matrix/kaldi-matrix.h"
#include "reference-data.h"

namespace kaldi {
namespace {

using reference::ReadKeyedIntegers;

// Decoding multiplies acoustic log-likelihoods by this scale. The determinised lattice is then
// scaled by its inverse, about 12.0, so that its acoustic costs are unscaled like those in Kaldi's
// lat.txt. MBR applies the scale again before computing posteriors.
const BaseFloat kAcousticScale = 0.083333f;

// The reference model with the word-alignment lexicon built from its align_lexicon.int.
struct Model {
  const TransitionModel &trans_model;
  const AmDiagGmm &am_gmm;
  std::unique_ptr<WordAlignLatticeLexiconInfo> lexicon_info;
};

// Builds the model on the first call and keeps it in a function-local static for every later test.
// EXPECT rather than ASSERT is used here because ASSERT cannot be used in a function that returns
// a value.
const Model &GetModel() {
  static std::unique_ptr<Model> model;
  if (!model) {
    const reference::AcousticModel &acoustic = reference::Model();
    model.reset(new Model{acoustic.trans_model, acoustic.am_gmm, nullptr});
    std::ifstream lexicon_stream(reference::ModelDir() + "/OBRTAA_align_lexicon.int");
    std::vector<std::vector<int32>> lexicon;
    EXPECT_TRUE(ReadLexiconForWordAlign(lexicon_stream, &lexicon));
    model->lexicon_info.reset(new WordAlignLatticeLexiconInfo(lexicon));
  }
  return *model;
}

// Only the first lattice in the file is read and its key is dropped. A failed read is reported
// with the path, and the lattice is still returned.
CompactLattice ReadReferenceLattice(const std::string &path) {
  std::ifstream is(path);
  std::string key;
  CompactLattice clat;
  EXPECT_TRUE(ReadCompactLatticeText(is, &key, &clat)) << path;
  return clat;
}

// Same states, arcs, labels and strings; weights equal to the printed precision.
void ExpectSameCompactLattice(const CompactLattice &ours, const CompactLattice &kaldi) {
  // A reference lattice with fewer than two states is rejected, so an empty or trivial lattice
  // cannot pass by matching another empty one.
  ASSERT_GT(kaldi.NumStates(), 1);
  ASSERT_EQ(ours.NumStates(), kaldi.NumStates());
  ASSERT_EQ(ours.Start(), kaldi.Start());
  // The tolerance is 0.02 absolute plus 2e-5 relative, which covers text rounding. For example,
  // for b = 1000 any difference up to 0.04 passes.
  auto near = [](float a, float b) { return std::fabs(a - b) <= 0.02 + 2e-5 * std::fabs(b); };
  for (int32 s = 0; s < ours.NumStates(); s++) {
    ASSERT_EQ(ours.NumArcs(s), kaldi.NumArcs(s)) << "state " << s;
    // Arcs are paired in stored order, so both lattices must list each state's arcs in the same
    // order. The arc counts are checked first, so b never runs past its end.
    fst::ArcIterator<CompactLattice> a(ours, s), b(kaldi, s);
    for (; !a.Done(); a.Next(), b.Next()) {
      EXPECT_EQ(a.Value().ilabel, b.Value().ilabel) << "state " << s;
      EXPECT_EQ(a.Value().nextstate, b.Value().nextstate) << "state " << s;
      // The transition-id strings must match exactly, while the graph cost (Value1) and acoustic
      // cost (Value2) need only be near.
      EXPECT_EQ(a.Value().weight.String(), b.Value().weight.String()) << "state " << s;
      EXPECT_PRED2(near, a.Value().weight.Weight().Value1(), b.Value().weight.Weight().Value1());
      EXPECT_PRED2(near, a.Value().weight.Weight().Value2(), b.Value().weight.Weight().Value2());
    }
    CompactLatticeWeight fa = ours.Final(s), fb = kaldi.Final(s);
    // Both states must agree on being final, and final weights are compared only when the
    // reference state is final.
    EXPECT_EQ(fa == CompactLatticeWeight::Zero(), fb == CompactLatticeWeight::Zero()) << "state " << s;
    if (fb != CompactLatticeWeight::Zero()) {
      EXPECT_EQ(fa.String(), fb.String());
      EXPECT_PRED2(near, fa.Weight().Value1(), fb.Weight().Value1());
      EXPECT_PRED2(near, fa.Weight().Value2(), fb.Weight().Value2());
    }
  }
}

class ReferenceLatticeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = reference::JobDir(GetParam()) + "/";
    reference::ReadTextMatrix(dir_ + "feats.txt", &feats_);
    graph_.reset(fst::ReadFstKaldi(dir_ + "HCLG.fst"));
  }

  // Decode with the reference settings and determinise as the engine does.
  bool DecodeAndDeterminize(CompactLattice *clat) {
    const Model &model = GetModel();
    // Beam, max_active and lattice_beam follow the reference settings. Every other field,
    // including det_opts, keeps its default.
    LatticeFasterDecoderConfig config;
    config.beam = 26.0;
    config.max_active = 20000;
    config.lattice_beam = 6.0;
    LatticeFasterDecoder decoder(*graph_, config);
    DecodableAmDiagGmmScaled decodable(model.am_gmm, model.trans_model, feats_, kAcousticScale);
    // A failed decode or a missing raw lattice returns false, which makes the calling test's
    // ASSERT fail.
    if (!decoder.Decode(&decodable)) return false;
    Lattice raw;
    if (!decoder.GetRawLattice(&raw)) return false;
    // Removes states that lie on no path from the start to a final state before determinisation.
    fst::Connect(&raw);
    // Prunes to lattice_beam while determinising. An incomplete result is recorded as a failure,
    // but the lattice is still compared.
    bool complete = fst::DeterminizeLatticePhonePrunedWrapper(model.trans_model, &raw, config.lattice_beam, clat,
                                                              config.det_opts);
    EXPECT_TRUE(complete);
    // Multiplies the acoustic costs by 1/0.083333, which is about 12.0, undoing the scale applied
    // by the decodable.
    fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / kAcousticScale), clat);
    return true;
  }

  std::string dir_;
  Matrix<BaseFloat> feats_;
  std::unique_ptr<fst::VectorFst<fst::StdArc>> graph_;
};

TEST_P(ReferenceLatticeTest, DeterminizedLatticeMatchesKaldi) {
  CompactLattice clat;
  ASSERT_TRUE(DecodeAndDeterminize(&clat));
  ExpectSameCompactLattice(clat, ReadReferenceLattice(dir_ + "lat.txt"));
}

TEST_P(ReferenceLatticeTest, WordAlignedLatticeMatchesKaldi) {
  CompactLattice clat, aligned;
  ASSERT_TRUE(DecodeAndDeterminize(&clat));
  const Model &model = GetModel();
  ASSERT_TRUE(WordAlignLatticeLexicon(clat, model.trans_model, *model.lexicon_info, WordAlignLatticeLexiconOpts(),
                                      &aligned));
  // State numbers are compared one by one, so the aligned lattice is put in topological order
  // first, matching Kaldi's numbering.
  TopSortCompactLatticeIfNeeded(&aligned);
  ExpectSameCompactLattice(aligned, ReadReferenceLattice(dir_ + "lat_aligned.txt"));
}

// Kaldi's one-best times are "key b e ; b e ; ..." in frames.
std::vector<std::pair<BaseFloat, BaseFloat>> ReadTimes(const std::string &path) {
  // For example, "utt 0 10 ; 10 25" gives {(0,10),(10,25)}. The loop ends when no separator
  // follows the last pair.
  std::ifstream is(path);
  std::string key, token;
  is >> key;
  std::vector<std::pair<BaseFloat, BaseFloat>> times;
  BaseFloat b, e;
  while (is >> b >> e) {
    times.emplace_back(b, e);
    if (!(is >> token)) break;  // the ";" separator
  }
  return times;
}

TEST_P(ReferenceLatticeTest, MbrWordsAndTimesMatchKaldi) {
  CompactLattice clat, aligned;
  ASSERT_TRUE(DecodeAndDeterminize(&clat));
  const Model &model = GetModel();
  ASSERT_TRUE(WordAlignLatticeLexicon(clat, model.trans_model, *model.lexicon_info, WordAlignLatticeLexiconOpts(),
                                      &aligned));
  TopSortCompactLatticeIfNeeded(&aligned);
  // Brings the acoustic costs back to the decoding scale, so MBR posteriors are computed as in
  // Kaldi's run.
  fst::ScaleLattice(fst::LatticeScale(1.0, kAcousticScale), &aligned);
  MinimumBayesRisk mbr(aligned);
  EXPECT_EQ(mbr.GetOneBest(), ReadKeyedIntegers(dir_ + "mbr_onebest.txt"));
  std::vector<std::pair<BaseFloat, BaseFloat>> expected = ReadTimes(dir_ + "times_onebest.txt");
  const std::vector<std::pair<BaseFloat, BaseFloat>> &times = mbr.GetOneBestTimes();
  ASSERT_EQ(times.size(), expected.size());
  ASSERT_FALSE(expected.empty());
  // Boundaries in seconds (frames x 0.01): all within 0.05 s, at least 98 % within 0.01 s.
  size_t close = 0, total = 0;
  for (size_t i = 0; i < times.size(); i++) {
    for (auto pair : {std::make_pair(times[i].first, expected[i].first),
                      std::make_pair(times[i].second, expected[i].second)}) {
      // Frames are converted to seconds at 0.01 s per frame. A 3-frame difference is 0.03 s: it
      // passes the 0.05 s limit but does not count as close.
      double diff = std::fabs(pair.first - pair.second) * 0.01;
      EXPECT_LE(diff, 0.05) << "word " << i;
      // The 1e-9 slack lets a difference of exactly one frame count as close despite float
      // rounding.
      close += diff <= 0.01 + 1e-9;
      total++;
    }
  }
  EXPECT_GE(close, 0.98 * total) << close << " of " << total << " boundaries within 0.01 s";

  // A reference lattice fits one block of stored vectors; cut into blocks of one node, nearly
  // every vector is recomputed in the backward pass, and Kaldi's words and times come out the
  // same to the bit.
  MinimumBayesRiskOptions one_node_blocks;
  one_node_blocks.nodes_per_block = 1;
  // With blocks of one node, almost every forward vector is recomputed, so the results exercise
  // the recomputation path rather than the stored vectors.
  const MinimumBayesRisk blocked(aligned, one_node_blocks);
  EXPECT_EQ(blocked.GetOneBest(), mbr.GetOneBest());
  EXPECT_EQ(blocked.GetOneBestTimes(), times);
  EXPECT_EQ(blocked.GetSausageStats(), mbr.GetSausageStats());
}

// Creates one test instance for each reference job that has an HCLG.fst, and ParamName names each
// instance.
INSTANTIATE_TEST_SUITE_P(Jobs, ReferenceLatticeTest, ::testing::ValuesIn(reference::JobIds("HCLG.fst")),
                         reference::ParamName);

}  // namespace
}  // namespace kaldi
