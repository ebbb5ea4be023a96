// Acoustic likelihoods against Kaldi: the per-pdf log-likelihoods of the reference model on
// the first 50 feature frames of the reference jobs, and the Gaussian constants that the
// reader recomputes.
#include "gmm/am-diag-gmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <iostream>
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

// How far our log-likelihood of a frame under one mixture may lie from Kaldi's. Both evaluate the
// same formula on the same floats in single precision, but each BLAS kernel sums in its own order,
// so only a rounding bound holds for all of them. Component m's gconst + mi . x - 0.5 iv . x^2 sums
// n = 2D + 1 terms; in any order (fused or not) a term meets at most n - 1 additions, a product and
// the squaring of x_d, so the float value is within e_m = gamma(n + 1) T_m of the exact one, T_m the
// sum of the terms' magnitudes, gamma(k) = k u / (1 - k u), u = 2^-24. Those errors move the
// log-sum-exp by at most log sum_m p_m exp(e_m), p the exact posteriors. Leaving out the components
// below best + ln(FLT_EPSILON) (perhaps a different set on each side) is worth at most
// log1p(M FLT_EPSILON); the float subtraction from the best (|d| < 16) and expf 18 u; rounding the
// result u |value|. Kaldi's value and ours each carry all of it, and the reference text rounds to
// 9 significant digits.
double LikelihoodTolerance(const DiagGmm &gmm, const VectorBase<BaseFloat> &x, double kaldi_value) {
  const double u = std::ldexp(1.0, -24);
  const int32 dim = gmm.Dim(), num_gauss = gmm.NumGauss();
  const double k = 2 * dim + 2;
  const double gamma = k * u / (1.0 - k * u);
  std::vector<double> exact(num_gauss), error(num_gauss);
  for (int32 m = 0; m < num_gauss; m++) {
    const double gconst = gmm.gconsts()(m);
    double value = gconst, magnitude = std::fabs(gconst);
    for (int32 d = 0; d < dim; d++) {
      const double linear = static_cast<double>(gmm.means_invvars()(m, d)) * x(d);
      const double quadratic = 0.5 * gmm.inv_vars()(m, d) * static_cast<double>(x(d)) * x(d);
      value += linear - quadratic;
      magnitude += std::fabs(linear) + quadratic;
    }
    exact[m] = value;
    error[m] = gamma * magnitude;
  }
  const double best = *std::max_element(exact.begin(), exact.end());
  double mass = 0.0, moved_mass = 0.0;
  for (int32 m = 0; m < num_gauss; m++) {
    const double p = std::exp(exact[m] - best);
    mass += p;
    moved_mass += p * std::exp(error[m]);
  }
  const double one_side = std::log(moved_mass / mass) + std::log1p(num_gauss * FLT_EPSILON) + 18 * u +
                          u * std::fabs(kaldi_value);
  const double text = kaldi_value == 0.0 ? 0.0 : 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(kaldi_value))) - 8);
  return 2.0 * one_side + text;
}

struct Comparison {
  int32 cells = 0;
  int32 outside = 0;        // cells further from Kaldi than the tolerance
  double worst_ratio = 0.0;  // largest deviation / tolerance
  std::string first_failures;
};

// Every pdf on the first 50 frames of a job, against Kaldi's log-likelihoods.
Comparison CompareWithKaldi(const std::vector<const DiagGmm *> &pdfs, const std::string &job_id) {
  const std::string job = kShared + "/reference/jobs/" + job_id + "/";
  const Matrix<BaseFloat> feats = ReadTextMatrix(job + "feats.txt", false);
  const Matrix<BaseFloat> expected = ReadTextMatrix(job + "loglikes.txt", true);
  Comparison result;
  EXPECT_EQ(expected.NumRows(), 50);
  EXPECT_EQ(expected.NumCols(), static_cast<int32>(pdfs.size()));
  EXPECT_GE(feats.NumRows(), expected.NumRows());
  if (expected.NumCols() != static_cast<int32>(pdfs.size()) || feats.NumRows() < expected.NumRows())
    return result;
  std::ostringstream failures;
  for (int32 t = 0; t < expected.NumRows(); t++) {
    for (int32 pdf = 0; pdf < expected.NumCols(); pdf++) {
      const double want = expected(t, pdf);
      const double got = pdfs[pdf]->LogLikelihood(feats.Row(t));
      const double tolerance = LikelihoodTolerance(*pdfs[pdf], feats.Row(t), want);
      const double ratio = std::fabs(got - want) / tolerance;
      result.cells++;
      if (!(ratio <= 1.0) && result.outside++ < 10)
        failures << "frame " << t << " pdf " << pdf << ": " << got << " vs Kaldi " << want << ", "
                 << ratio << " of the tolerance " << tolerance << "\n";
      if (!(ratio <= result.worst_ratio)) result.worst_ratio = ratio;
    }
  }
  result.first_failures = failures.str();
  return result;
}

std::vector<const DiagGmm *> PdfsOf(const AmDiagGmm &am_gmm) {
  std::vector<const DiagGmm *> pdfs;
  for (int32 pdf = 0; pdf < am_gmm.NumPdfs(); pdf++) pdfs.push_back(&am_gmm.GetPdf(pdf));
  return pdfs;
}

const char *const kLikelihoodJobs[] = {"fest_cmu_us_slt_arctic_hts-00025", "fest_cmu_us_slt_arctic_hts-00051",
                                       "fest_cmu_us_slt_arctic_hts-00068", "fest_cmu_us_slt_arctic_hts-00105"};

class LogLikelihoodTest : public AmDiagGmmTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(LogLikelihoodTest, MatchesKaldiOnFirstFiftyFrames) {
  const Comparison comparison = CompareWithKaldi(PdfsOf(*am_gmm_), GetParam());
  EXPECT_EQ(comparison.cells, 50 * am_gmm_->NumPdfs());
  EXPECT_EQ(comparison.outside, 0) << comparison.first_failures;
  std::cout << "largest deviation from Kaldi: " << comparison.worst_ratio << " of the rounding bound\n";
}

INSTANTIATE_TEST_SUITE_P(ReferenceJobs, LogLikelihoodTest, ::testing::ValuesIn(kLikelihoodJobs));

// A copy of a mixture, changed by `fault`, read back through the model reader (so that its
// constants are recomputed as for a model file).
using MixtureFault = void (*)(Vector<BaseFloat> *weights, Matrix<BaseFloat> *means_invvars,
                              Matrix<BaseFloat> *inv_vars);

DiagGmm FaultyCopy(const DiagGmm &gmm, MixtureFault fault) {
  Vector<BaseFloat> weights(gmm.weights());
  Matrix<BaseFloat> means_invvars(gmm.means_invvars()), inv_vars(gmm.inv_vars());
  fault(&weights, &means_invvars, &inv_vars);
  std::ostringstream os;
  WriteToken(os, true, "<DiagGMM>");
  WriteToken(os, true, "<WEIGHTS>");
  weights.Write(os, true);
  WriteToken(os, true, "<MEANS_INVVARS>");
  means_invvars.Write(os, true);
  WriteToken(os, true, "<INV_VARS>");
  inv_vars.Write(os, true);
  WriteToken(os, true, "</DiagGMM>");
  std::istringstream is(os.str());
  DiagGmm copy;
  copy.Read(is, true);
  return copy;
}

// The tolerance is only worth its name if it still catches small faults in the likelihood on the
// real data: every pdf of a reference job evaluated with a faulty copy of its mixture must land
// outside it on most cells (constants 0.01 too high: 98 % now, 87 % with a tolerance twice as wide).
TEST_F(AmDiagGmmTest, ToleranceRejectsFaultyLikelihoods) {
  struct Case {
    const char *fault;
    MixtureFault apply;
    double min_share_outside;  // of the job's cells
  };
  const Case cases[] = {
      // Multiplying a weight by e^0.01 raises its component's constant by 0.01.
      {"constants 0.01 too high",
       [](Vector<BaseFloat> *w, Matrix<BaseFloat> *, Matrix<BaseFloat> *) { w->Scale(std::exp(0.01)); }, 0.9},
      {"one dimension's 0.5 log(2 pi) left out of the constants",
       [](Vector<BaseFloat> *w, Matrix<BaseFloat> *, Matrix<BaseFloat> *) { w->Scale(std::sqrt(2 * M_PI)); }, 0.9},
      {"first component dropped",
       [](Vector<BaseFloat> *w, Matrix<BaseFloat> *mi, Matrix<BaseFloat> *iv) {
         if (w->Dim() == 1) return;
         w->RemoveElement(0);
         mi->RemoveRow(0);
         iv->RemoveRow(0);
       },
       0.1},
      {"no fault",  // the copy itself is exact
       [](Vector<BaseFloat> *, Matrix<BaseFloat> *, Matrix<BaseFloat> *) {}, 0.0},
  };
  for (const Case &c : cases) {
    std::vector<DiagGmm> faulty;
    for (int32 pdf = 0; pdf < am_gmm_->NumPdfs(); pdf++) faulty.push_back(FaultyCopy(am_gmm_->GetPdf(pdf), c.apply));
    std::vector<const DiagGmm *> pdfs;
    for (const DiagGmm &gmm : faulty) pdfs.push_back(&gmm);
    const Comparison comparison = CompareWithKaldi(pdfs, kLikelihoodJobs[0]);
    ASSERT_GT(comparison.cells, 0);
    const double share = static_cast<double>(comparison.outside) / comparison.cells;
    if (c.min_share_outside == 0.0)
      EXPECT_EQ(comparison.outside, 0) << c.fault << "\n" << comparison.first_failures;
    else
      EXPECT_GE(share, c.min_share_outside) << c.fault;
  }
}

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
