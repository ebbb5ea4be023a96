// The ziggurat Gaussian against the standard normal distribution: its moments, its CDF over the
// body, its tails beyond the base layer, and independent streams for different seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/gauss-random.h"

namespace kaldi {
namespace {

double NormalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(GaussRandomTest, DrawsFollowTheStandardNormalDistribution) {
  const int n = 1000000;
  GaussRandom gauss(12345);
  std::vector<double> draws(n);
  double sum = 0.0, sum_squares = 0.0;
  int beyond_base_layer = 0;  // only the tail path yields these
  for (int i = 0; i < n; i++) {
    draws[i] = gauss.Next();
    sum += draws[i];
    sum_squares += draws[i] * draws[i];
    if (std::fabs(draws[i]) > 3.442619855899) beyond_base_layer++;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.005);
  EXPECT_NEAR(sum_squares / n - mean * mean, 1.0, 0.01);
  // 2 (1 - Phi(3.4426)) n = 576 expected, standard deviation 24.
  EXPECT_GT(beyond_base_layer, 460);
  EXPECT_LT(beyond_base_layer, 700);

  // Kolmogorov-Smirnov distance on a grid; its 0.1 % critical value for this n is 0.00195.
  std::sort(draws.begin(), draws.end());
  double worst = 0.0;
  for (double x = -4.0; x <= 4.0; x += 0.05) {
    const double empirical = (std::upper_bound(draws.begin(), draws.end(), x) - draws.begin()) / double(n);
    worst = std::max(worst, std::fabs(empirical - NormalCdf(x)));
  }
  EXPECT_LT(worst, 0.0025);
}

TEST(GaussRandomTest, SeedsGiveUncorrelatedStreams) {
  // Dither seeds each frame from the process-wide generator: neighbouring seeds must not give
  // related noise.
  const int n = 100000;
  GaussRandom a(7), b(8);
  double cross = 0.0;
  for (int i = 0; i < n; i++) cross += double(a.Next()) * b.Next();
  EXPECT_NEAR(cross / n, 0.0, 0.02);
}

}  // namespace
}  // namespace kaldi
