// RealFft power spectra against a direct double-precision DFT at every recursion depth of the
// split-radix transform, and for a length that is not a power of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "feat/real-fft.h"

namespace kaldi {
namespace {

std::vector<double> DirectPower(const std::vector<float> &x) {
  const size_t n = x.size();
  std::vector<double> power(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; k++) {
    std::complex<double> sum = 0.0;
    for (size_t t = 0; t < n; t++) sum += double(x[t]) * std::polar(1.0, -2.0 * M_PI * double(k * t % n) / n);
    power[k] = std::norm(sum);
  }
  return power;
}

TEST(RealFftTest, PowerSpectrumMatchesTheDefinition) {
  for (int32 n : {2, 4, 8, 16, 32, 64, 128, 400, 512, 2048}) {
    std::vector<float> frame(n);
    // Integer-valued like 16-bit samples, with a strong low tone and a weak high one.
    for (int32 t = 0; t < n; t++)
      frame[t] = static_cast<float>(
          std::round(3000.0 * std::sin(0.05 * t) + 20.0 * std::cos(2.9 * t) + (t * 7919 % 13)));
    const std::vector<double> expected = DirectPower(frame);
    RealFft fft(n);
    std::vector<double> power(n / 2 + 1, -1.0);
    fft.PowerSpectrum(frame.data(), power.data());
    const double scale = *std::max_element(expected.begin(), expected.end());
    for (int32 k = 0; k <= n / 2; k++)
      EXPECT_NEAR(power[k], expected[k], 1e-5 * scale) << "size " << n << ", bin " << k;
  }
}

}  // namespace
}  // namespace kaldi
