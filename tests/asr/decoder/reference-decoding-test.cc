// Decoding the reference jobs' features on Kaldi's own graphs: the best path must give Kaldi's
// transition-ids (ali.txt) on at least 99 % of the frames and reach a final state exactly when
// Kaldi's decoder did (final_state.txt). Decoder settings are those of the reference run.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/lattice-faster-decoder.h"
#include "fstext/get-linear-symbol-sequence.h"
#include "fstext/kaldi-fst-io.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "reference-data.h"

namespace kaldi {
namespace {

using reference::ReadKeyedIntegers;

class ReferenceDecodingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceDecodingTest, BestPathAndFinalStateMatchKaldi) {
  const std::string dir = reference::JobDir(GetParam()) + "/";
  const reference::AcousticModel &model = reference::Model();
  Matrix<BaseFloat> feats;
  reference::ReadTextMatrix(dir + "feats.txt", &feats);
  std::unique_ptr<fst::VectorFst<fst::StdArc>> graph(fst::ReadFstKaldi(dir + "HCLG.fst"));
  LatticeFasterDecoderConfig config;
  config.beam = 26.0;
  config.max_active = 20000;
  config.min_active = 200;
  config.lattice_beam = 6.0;
  LatticeFasterDecoder decoder(*graph, config);
  DecodableAmDiagGmmScaled decodable(model.am_gmm, model.trans_model, feats, 0.083333f);
  ASSERT_TRUE(decoder.Decode(&decodable));

  std::string final_state;
  std::ifstream(dir + "final_state.txt") >> final_state;
  EXPECT_EQ(decoder.ReachedFinal(), final_state == "REACHED");

  std::vector<int32> expected = ReadKeyedIntegers(dir + "ali.txt");
  Lattice best;
  ASSERT_TRUE(decoder.GetBestPath(&best));
  std::vector<int32> tids, words;
  ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &tids, &words, static_cast<LatticeWeight *>(nullptr)));
  ASSERT_EQ(tids.size(), expected.size());
  size_t same = 0;
  for (size_t i = 0; i < tids.size(); i++) same += tids[i] == expected[i];
  EXPECT_GE(same, 0.99 * expected.size()) << same << " of " << expected.size() << " frames agree";
  EXPECT_EQ(words, ReadKeyedIntegers(dir + "best_words.txt"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, ReferenceDecodingTest, ::testing::ValuesIn(reference::JobIds("HCLG.fst")),
                         reference::ParamName);

}  // namespace
}  // namespace kaldi
