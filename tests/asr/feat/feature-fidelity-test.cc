// Our WAV reader, resampler, MFCC, CMVN and deltas against the outputs of real Kaldi on the
// reference audio files (dither off): exact frame counts and values within tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"
#include "feat/resample.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace {

const std::string kFeatureDir = std::string(QUORVALE_SHARED_DIR) + "/reference/features/";

Matrix<double> ReadTextMatrix(const std::string &path) {
  std::ifstream is(path);
  EXPECT_TRUE(is.good()) << path;
  Matrix<double> m;
  m.Read(is, false);
  return m;
}

std::vector<double> ReadNumbers(const std::string &path) {
  std::ifstream is(path);
  EXPECT_TRUE(is.good()) << path;
  std::vector<double> v;
  double x;
  while (is >> x) v.push_back(x);
  return v;
}

// Largest absolute difference; shapes must agree.
template <typename Real>
double MaxAbsDiff(const MatrixBase<Real> &ours, const MatrixBase<double> &ref, const std::string &what) {
  EXPECT_EQ(ours.NumRows(), ref.NumRows()) << what;
  EXPECT_EQ(ours.NumCols(), ref.NumCols()) << what;
  if (ours.NumRows() != ref.NumRows() || ours.NumCols() != ref.NumCols()) return INFINITY;
  double max_diff = 0.0;
  for (MatrixIndexT r = 0; r < ref.NumRows(); r++)
    for (MatrixIndexT c = 0; c < ref.NumCols(); c++)
      max_diff = std::max(max_diff, std::fabs(double(ours(r, c)) - ref(r, c)));
  return max_diff;
}

// CMVN statistics are sums over frames, so they are compared as what they stand for, on the
// scale of the features: the frame count exactly, then per dimension the mean and the
// root mean square.
double MaxStatsDiff(const MatrixBase<double> &ours, const MatrixBase<double> &ref) {
  EXPECT_EQ(ours.NumRows(), 2);
  EXPECT_EQ(ref.NumRows(), 2);
  EXPECT_EQ(ours.NumCols(), ref.NumCols());
  if (ours.NumRows() != 2 || ref.NumRows() != 2 || ours.NumCols() != ref.NumCols()) return INFINITY;
  const MatrixIndexT dim = ref.NumCols() - 1;
  const double count = ref(0, dim);
  EXPECT_EQ(ours(0, dim), count);
  EXPECT_GE(count, 1.0);
  double max_diff = 0.0;
  for (MatrixIndexT d = 0; d < dim; d++) {
    max_diff = std::max(max_diff, std::fabs(ours(0, d) - ref(0, d)) / count);
    max_diff = std::max(max_diff, std::fabs(std::sqrt(ours(1, d) / count) - std::sqrt(ref(1, d) / count)));
  }
  return max_diff;
}

struct FidelityCase {
  const char *name;
  // Band-limited synthetic files: nearly empty mel bins make Kaldi's own float rounding dominate.
  double tolerance;
};

// Frame counts are those of the reference matrices (0 for 399 samples, 1 for 400).
const FidelityCase kCases[] = {
    {"speech16k", 1e-3},   {"noise16k", 1e-3},    {"n399_16k", 1e-3},
    {"n400_16k", 1e-3},    {"speech44100", 1e-3}, {"stereo44100", 1e-3},
    {"speech8k", 0.2},     {"tone22050", 0.2},    {"chirp48000", 0.2},
};

class FeatureFidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(FeatureFidelity, MatchesKaldi) {
  const FidelityCase &c = GetParam();
  const std::string base = kFeatureDir + c.name;

  std::ifstream wav(base + ".wav", std::ios::binary);
  ASSERT_TRUE(wav.good()) << base << ".wav";
  WaveHolder holder;
  ASSERT_TRUE(holder.Read(wav));
  const WaveData &wave = holder.Value();
  SubVector<BaseFloat> channel0(wave.Data(), 0);

  Vector<BaseFloat> samples;
  if (wave.SampFreq() != 16000) {
    const int32 rate = static_cast<int32>(wave.SampFreq());
    const double cutoff = std::min(wave.SampFreq() / 2.0, 8000.0) - 1.0;
    LinearResample resampler(rate, 16000, static_cast<BaseFloat>(cutoff), 10);
    resampler.Resample(channel0, true, &samples);
    EXPECT_EQ(samples.Dim(),
              static_cast<MatrixIndexT>(std::ceil(channel0.Dim() * 16000.0 / rate)));
  } else {
    samples = channel0;
  }
  const std::vector<double> resampled = ReadNumbers(base + ".resampled.txt");
  ASSERT_EQ(resampled.size(), std::min<size_t>(100, samples.Dim()));
  for (size_t i = 0; i < resampled.size(); i++)
    EXPECT_NEAR(samples(i), resampled[i], 1e-2) << "resampled sample " << i;

  MfccOptions options;
  options.frame_opts.dither = 0.0;
  Mfcc mfcc(options);
  Matrix<BaseFloat> features;
  mfcc.Compute(samples, 1.0, &features);
  const Matrix<double> ref_mfcc = ReadTextMatrix(base + ".mfcc.txt");
  EXPECT_LE(MaxAbsDiff(features, ref_mfcc, "mfcc"), c.tolerance);

  const Matrix<double> ref_cmvn = ReadTextMatrix(base + ".cmvn.txt");
  const Matrix<double> ref_feats = ReadTextMatrix(base + ".feats.txt");
  if (features.NumRows() == 0) {
    // Kaldi's own tools write all-zero statistics and no features for an empty utterance.
    EXPECT_EQ(features.NumCols(), 0);
    EXPECT_EQ(ref_cmvn.NumRows(), 2);
    EXPECT_EQ(ref_feats.NumRows(), 0);
    return;
  }
  Matrix<double> stats;
  InitCmvnStats(features.NumCols(), &stats);
  AccCmvnStats(features, nullptr, &stats);
  EXPECT_LE(MaxStatsDiff(stats, ref_cmvn), c.tolerance);

  ApplyCmvn(stats, false, &features);
  Matrix<BaseFloat> with_deltas;
  ComputeDeltas(DeltaFeaturesOptions(2, 2), features, &with_deltas);
  EXPECT_LE(MaxAbsDiff(with_deltas, ref_feats, "feats"), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(ReferenceFiles, FeatureFidelity, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FidelityCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kaldi
