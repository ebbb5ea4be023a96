// What the reference files cannot show: dither strength, CMVN refusals, delta kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "base/kaldi-error.h"
#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"

namespace kaldi {
namespace {

TEST(MfccTest, DitherAddsUnitGaussianNoise) {
  // On digital silence only the dither is left: after DC removal a 400-sample frame of unit
  // Gaussian noise has energy near 399, so the raw log energy sits near ln 399.
  MfccOptions options;  // dither 1.0 by default
  Mfcc mfcc(options);
  Matrix<BaseFloat> features;
  mfcc.Compute(Vector<BaseFloat>(16000), 1.0, &features);
  ASSERT_EQ(features.NumRows(), 98);
  ASSERT_EQ(features.NumCols(), 13);
  double mean_energy = 0.0;
  for (int32 r = 0; r < features.NumRows(); r++) mean_energy += features(r, 0);
  mean_energy /= features.NumRows();
  EXPECT_NEAR(mean_energy, std::log(399.0), 0.05);

  options.frame_opts.dither = 0.0;
  Mfcc no_dither(options);
  no_dither.Compute(Vector<BaseFloat>(16000), 1.0, &features);
  // No noise: the energy floor of FLT_EPSILON.
  EXPECT_FLOAT_EQ(features(0, 0), std::log(1.1920929e-07f));
}

TEST(CmvnTest, StatisticsAndMeanNormalisation) {
  Matrix<BaseFloat> feats(3, 2);
  const float values[3][2] = {{1, 10}, {2, 20}, {6, 30}};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 2; c++) feats(r, c) = values[r][c];
  Matrix<double> stats;
  InitCmvnStats(2, &stats);
  ASSERT_EQ(stats.NumRows(), 2);
  ASSERT_EQ(stats.NumCols(), 3);
  AccCmvnStats(feats, nullptr, &stats);
  EXPECT_EQ(stats(0, 0), 9);
  EXPECT_EQ(stats(0, 1), 60);
  EXPECT_EQ(stats(0, 2), 3);
  EXPECT_EQ(stats(1, 0), 41);
  EXPECT_EQ(stats(1, 1), 1400);
  EXPECT_EQ(stats(1, 2), 0);
  ApplyCmvn(stats, false, &feats);
  EXPECT_FLOAT_EQ(feats(0, 0), -2);
  EXPECT_FLOAT_EQ(feats(2, 0), 3);
  EXPECT_FLOAT_EQ(feats(1, 1), 0);
}

TEST(CmvnTest, RefusesTooFewFramesAndWrongShapes) {
  Matrix<BaseFloat> feats(1, 2);
  Matrix<double> stats;
  InitCmvnStats(2, &stats);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ApplyCmvn(stats, false, &feats), KaldiFatalError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Insufficient stats for cepstral mean and variance normalization: count = 0"),
            std::string::npos) << err;
  Matrix<double> wrong;
  InitCmvnStats(3, &wrong);
  wrong(0, 3) = 5;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ApplyCmvn(wrong, false, &feats), KaldiFatalError);
  ::testing::internal::GetCapturedStderr();
}

TEST(DeltaTest, KernelsOnAnImpulse) {
  // A single 1 in frame 4 of 9 frames shows each order's kernel, reversed.
  Matrix<BaseFloat> feats(9, 1);
  feats(4, 0) = 1.0;
  Matrix<BaseFloat> out;
  ComputeDeltas(DeltaFeaturesOptions(2, 2), feats, &out);
  ASSERT_EQ(out.NumRows(), 9);
  ASSERT_EQ(out.NumCols(), 3);
  const float delta[9] = {0, 0, 0.2f, 0.1f, 0, -0.1f, -0.2f, 0, 0};
  const float delta_delta[9] = {0.04f, 0.04f, 0.01f, -0.04f, -0.1f, -0.04f, 0.01f, 0.04f, 0.04f};
  for (int t = 0; t < 9; t++) {
    EXPECT_FLOAT_EQ(out(t, 0), t == 4 ? 1.0f : 0.0f);
    EXPECT_NEAR(out(t, 1), delta[t], 1e-6) << t;
    EXPECT_NEAR(out(t, 2), delta_delta[t], 1e-6) << t;
  }
}

}  // namespace
}  // namespace kaldi
