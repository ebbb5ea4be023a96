// LinearResample: output counts, pass-band accuracy (with the tap table kept and computed per
// sample), and streaming in pieces giving the same samples as one flushed call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "feat/resample.h"

namespace kaldi {
namespace {

Vector<BaseFloat> Sine(int32 rate, int32 num_samples, double freq, double amplitude) {
  Vector<BaseFloat> v(num_samples);
  for (int32 i = 0; i < num_samples; i++)
    v(i) = static_cast<BaseFloat>(amplitude * std::sin(2 * M_PI * freq * i / rate));
  return v;
}

TEST(LinearResampleTest, FlushedOutputCountIsInputDurationRoundedUp) {
  const struct {
    int32 rate_in, num_in, expected_out;
  } cases[] = {
      {44100, 44100, 16000}, {8000, 9600, 19200}, {22050, 13230, 9600},
      {48000, 33600, 11200}, {44100, 1, 1},       {44100, 100, 37},
  };
  for (const auto &c : cases) {
    const double cutoff = std::min(c.rate_in / 2.0, 8000.0) - 1.0;
    LinearResample resampler(c.rate_in, 16000, cutoff, 10);
    Vector<BaseFloat> out;
    resampler.Resample(Vector<BaseFloat>(c.num_in), true, &out);
    EXPECT_EQ(out.Dim(), c.expected_out) << c.rate_in << " Hz, " << c.num_in << " samples";
  }
}

TEST(LinearResampleTest, PassBandSineKeepsItsShape) {
  // 1000003 Hz is prime: its tap table per unit would be large, so taps are computed per sample.
  const int32 rates[] = {8000, 22050, 44100, 48000, 1000003};
  for (int32 rate : rates) {
    const int32 num_in = rate / 10;
    const double cutoff = std::min(rate / 2.0, 8000.0) - 1.0;
    LinearResample resampler(rate, 16000, cutoff, 10);
    Vector<BaseFloat> out;
    resampler.Resample(Sine(rate, num_in, 440.0, 10000.0), true, &out);
    ASSERT_EQ(out.Dim(), 1600) << rate;
    // Away from the edges, where half the filter sees the zeros beyond the signal.
    double max_error = 0.0;
    for (int32 m = 100; m < 1500; m++)
      max_error = std::max(max_error, std::fabs(out(m) - 10000.0 * std::sin(2 * M_PI * 440.0 * m / 16000)));
    EXPECT_LT(max_error, 10.0) << rate;
  }
}

TEST(LinearResampleTest, PiecesGiveTheSameSamplesAsOneCall) {
  // Exactly the same numbers: a sample near a piece's edge takes some of its input from what
  // the resampler kept of the previous piece, and must still be summed as in one call. 1000003
  // Hz computes its taps per sample; 8000 Hz is upsampled.
  const int32 rates[] = {44100, 22050, 48000, 8000, 1000003};
  for (int32 rate : rates) {
    const Vector<BaseFloat> input = Sine(rate, 4410, 300.0, 5000.0);
    const BaseFloat cutoff = static_cast<BaseFloat>(std::min(rate / 2.0, 8000.0) - 1.0);
    LinearResample whole(rate, 16000, cutoff, 10);
    Vector<BaseFloat> expected;
    whole.Resample(input, true, &expected);

    LinearResample pieces(rate, 16000, cutoff, 10);
    std::vector<BaseFloat> got;
    const int32 piece_sizes[] = {1, 999, 17, 2000, 1393};
    int32 offset = 0;
    for (size_t i = 0; i < 5; i++) {
      Vector<BaseFloat> out;
      const bool last = i == 4;
      pieces.Resample(input.Range(offset, piece_sizes[i]), last, &out);
      offset += piece_sizes[i];
      got.insert(got.end(), out.Data(), out.Data() + out.Dim());
    }
    ASSERT_EQ(offset, input.Dim());
    ASSERT_EQ(got.size(), static_cast<size_t>(expected.Dim())) << rate;
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], expected(i)) << rate << " Hz, sample " << i;
  }
}

}  // namespace
}  // namespace kaldi
