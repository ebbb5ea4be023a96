// Decoding the reference jobs' features on Kaldi's own graphs: the best path must give Kaldi's
// transition-ids (ali.txt) on at least 99 % of the frames and reach a final state exactly when
// Kaldi's decoder did (final_state.txt). Decoder settings are those of the reference run.

#include <gtest/gtest.h>

#include <filesystem>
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
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

const std::string kShared = QUORVALE_SHARED_DIR;
const std::string kJobs = kShared + "/reference/jobs/";

struct Model {
  TransitionModel trans_model;
  AmDiagGmm am_gmm;
};

const Model &GetModel() {
  static std::unique_ptr<Model> model;
  if (!model) {
    model.reset(new Model);
    bool binary = false;
    Input input(kShared + "/reference/model/OBRTAA_Alignment_v2/OBRTAA_final.mdl", &binary);
    model->trans_model.Read(input.Stream(), binary);
    model->am_gmm.Read(input.Stream(), binary);
  }
  return *model;
}

std::vector<std::string> JobIds() {
  std::vector<std::string> ids;
  for (const auto &entry : std::filesystem::directory_iterator(kJobs))
    if (std::filesystem::exists(entry.path() / "HCLG.fst")) ids.push_back(entry.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<int32> ReadKeyedIntegers(const std::string &path) {
  std::ifstream is(path);
  std::string key;
  std::vector<int32> values;
  is >> key;
  int32 v;
  while (is >> v) values.push_back(v);
  return values;
}

class ReferenceDecodingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceDecodingTest, BestPathAndFinalStateMatchKaldi) {
  const std::string dir = kJobs + GetParam() + "/";
  const Model &model = GetModel();
  Matrix<BaseFloat> feats;
  {
    std::ifstream is(dir + "feats.txt");
    feats.Read(is, false);
  }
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

INSTANTIATE_TEST_SUITE_P(Jobs, ReferenceDecodingTest, ::testing::ValuesIn(JobIds()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace kaldi
