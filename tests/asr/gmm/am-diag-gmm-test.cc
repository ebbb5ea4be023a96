// Acoustic likelihoods against Kaldi: the per-pdf log-likelihoods of the reference model on
// the first 50 feature frames of the reference jobs, and the Gaussian constants that the
// reader recomputes.
#include "gmm/am-diag-gmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

const std::string kShared = QUORVALE_SHARED_DIR;
const std::string kModelPath = kShared + "/reference/model/OBRTAA_Alignment_v2/OBRTAA_final.mdl";

class AmDiagGmmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bool binary = false;
    Input input(kModelPath, &binary);
    TransitionModel trans_model;
    trans_model.Read(input.Stream(), binary);
    am_gmm_ = new AmDiagGmm();
    am_gmm_->Read(input.Stream(), binary);
  }
  static void TearDownTestSuite() { delete am_gmm_; }
  static AmDiagGmm *am_gmm_;
};

AmDiagGmm *AmDiagGmmTest::am_gmm_ = nullptr;

// Feature and log-likelihood matrices are stored as Kaldi text matrices, the latter after a key.
Matrix<BaseFloat> ReadTextMatrix(const std::string &path, bool has_key) {
  std::ifstream is(path);
  EXPECT_TRUE(is.is_open()) << path;
  if (has_key) {
    std::string key;
    is >> key;
  }
  Matrix<BaseFloat> m;
  m.Read(is, false);
  return m;
}

class LogLikelihoodTest : public AmDiagGmmTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(LogLikelihoodTest, MatchesKaldiOnFirstFiftyFrames) {
  const std::string job = kShared + "/reference/jobs/" + GetParam() + "/";
  const Matrix<BaseFloat> feats = ReadTextMatrix(job + "feats.txt", false);
  const Matrix<BaseFloat> expected = ReadTextMatrix(job + "loglikes.txt", true);
  ASSERT_EQ(expected.NumRows(), 50);
  ASSERT_EQ(expected.NumCols(), am_gmm_->NumPdfs());
  ASSERT_GE(feats.NumRows(), 50);
  ASSERT_EQ(feats.NumCols(), am_gmm_->Dim());
  int32 failures = 0;
  for (int32 t = 0; t < 50; t++) {
    for (int32 pdf = 0; pdf < am_gmm_->NumPdfs(); pdf++) {
      const double want = expected(t, pdf);
      const double got = am_gmm_->LogLikelihood(pdf, feats.Row(t));
      const double tolerance = 1e-3 * std::max(1.0, std::fabs(want) / 1000.0);
      if (std::fabs(got - want) > tolerance && failures++ < 10)
        ADD_FAILURE() << "frame " << t << " pdf " << pdf << ": " << got << " vs Kaldi " << want;
    }
  }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(ReferenceJobs, LogLikelihoodTest,
                         ::testing::Values("fest_cmu_us_slt_arctic_hts-00025",
                                           "fest_cmu_us_slt_arctic_hts-00051",
                                           "fest_cmu_us_slt_arctic_hts-00068",
                                           "fest_cmu_us_slt_arctic_hts-00105"));

// The constants are recomputed on read; the recomputation reproduces Kaldi's stored bits
// (pdf 0's first constant, from the file's first GCONSTS vector).
TEST_F(AmDiagGmmTest, RecomputedConstantsMatchTheStoredOnes) {
  std::ifstream is(kModelPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  size_t pos = bytes.find("<GCONSTS> ");
  ASSERT_NE(pos, std::string::npos);
  std::istringstream stored(bytes.substr(pos + 10));
  Vector<BaseFloat> gconsts;
  gconsts.Read(stored, true);
  const DiagGmm &gmm = am_gmm_->GetPdf(0);
  ASSERT_EQ(gconsts.Dim(), gmm.NumGauss());
  for (int32 m = 0; m < gconsts.Dim(); m++) EXPECT_EQ(gmm.gconsts()(m), gconsts(m)) << m;
  EXPECT_NEAR(gmm.gconsts()(0), -328.1099, 1e-3);
}

TEST_F(AmDiagGmmTest, RejectsWrongDimensionsAndDamagedInput) {
  Vector<BaseFloat> short_frame(am_gmm_->Dim() - 1);
  EXPECT_THROW(am_gmm_->LogLikelihood(0, short_frame), KaldiFatalError);
  // A frame longer than the model, on a thread whose scratch has not grown yet: refused, its
  // squares kept inside the scratch (an address-sanitizer build catches a write past its end).
  Vector<BaseFloat> long_frame(am_gmm_->Dim() + 1);
  std::thread([&] { EXPECT_THROW(am_gmm_->LogLikelihood(0, long_frame), KaldiFatalError); }).join();
  Vector<BaseFloat> frame(am_gmm_->Dim());
  EXPECT_THROW(am_gmm_->LogLikelihood(am_gmm_->NumPdfs(), frame), KaldiFatalError);

  const char *cases[] = {
      "<DIMENSION> 2 <NUMPDFS> 0 ",
      "<DIMENSION> 2 <NUMPDFS> 1 <DiagGMM> <WEIGHTS> [ 1 ] <MEANS_INVVARS> [ 0 0 ] "
      "<INV_VARS> [ 1 1 1 ] </DiagGMM> ",  // variances and means of different sizes
      "<DIMENSION> 2 <NUMPDFS> 1 <DiagGMM> <WEIGHTS> [ -1 ] <MEANS_INVVARS> [ 0 0 ] "
      "<INV_VARS> [ 1 1 ] </DiagGMM> ",  // negative weight
      "<DIMENSION> 2 <NUMPDFS> 1 <DiagGMM> <WEIGHTS> [ 1 ] <MEANS_INVVARS> [ 0 0 ] "
      "<INV_VARS> [ 1 -1 ] </DiagGMM> ",  // negative inverse variance
      "<DIMENSION> 3 <NUMPDFS> 1 <DiagGMM> <WEIGHTS> [ 1 ] <MEANS_INVVARS> [\n 0 0 ]\n"
      "<INV_VARS> [\n 1 1 ]\n</DiagGMM> ",  // dimension differs from the header
      "<DIMENSION> 2 <NUMPDFS> 1 <DiagGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVVARS> [\n 0 0 ]\n"
      "<INV_VARS> [\n 1 1 ]\n</DiagGMM> ",  // two weights, one component
      "<DIMENSION> 2 <NUMPDFS> 2 <DiagGMM> <WEIGHTS> [ 1 ] <MEANS_INVVARS> [\n 0 0 ]\n"
      "<INV_VARS> [\n 1 1 ]\n</DiagGMM> ",  // truncated
  };
  for (const char *text : cases) {
    std::istringstream is(text);
    AmDiagGmm gmm;
    EXPECT_THROW(gmm.Read(is, false), KaldiFatalError) << text;
  }
}

// A one-component, one-dimensional mixture computed by hand: N(x; mean 1, variance 0.25).
TEST(DiagGmmTest, LogLikelihoodOfASmallMixture) {
  std::istringstream is(
      "<DiagGMM> <WEIGHTS> [ 0.25 0.75 ] <MEANS_INVVARS> [\n 4\n 0 ]\n"
      "<INV_VARS> [\n 4\n 1 ]\n</DiagGMM> ");
  DiagGmm gmm;
  gmm.Read(is, false);
  Vector<BaseFloat> x(1);
  x(0) = 0.5;
  const double log_2pi = std::log(2.0 * M_PI);
  const double c0 = std::log(0.25) - 0.5 * log_2pi + 0.5 * std::log(4.0) - 0.5 * 4.0 * 0.25;
  const double c1 = std::log(0.75) - 0.5 * log_2pi - 0.5 * 0.25;
  EXPECT_NEAR(gmm.LogLikelihood(x), std::log(std::exp(c0) + std::exp(c1)), 1e-5);
  Vector<BaseFloat> per_component;
  gmm.LogLikelihoods(x, &per_component);
  EXPECT_NEAR(per_component(0), c0, 1e-5);
  EXPECT_NEAR(per_component(1), c1, 1e-5);
}

}  // namespace
}  // namespace kaldi
