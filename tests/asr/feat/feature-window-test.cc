// ExtractWindow and ProcessWindow against the steps written out one at a time over the whole
// frame: DC removal, the raw energy, pre-emphasis from the last sample down, the window
// function, zero padding. Frame lengths that are and are not a multiple of four, since the
// frame is processed four samples at a time with single samples at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "feat/feature-window.h"

namespace kaldi {
namespace {

struct WindowCase {
  const char *name;
  BaseFloat samp_freq;
  bool remove_dc_offset;
  BaseFloat preemph_coeff;
  const char *window_type;
};

// Integer-valued like 16-bit samples (so the frame's sum is exact in any order), a loud low
// tone over a weak fast one and an offset, so that DC removal and pre-emphasis both matter.
Vector<BaseFloat> TestSignal(int32 n) {
  Vector<BaseFloat> wave(n);
  uint32 state = 12345;
  for (int32 i = 0; i < n; i++) {
    state = state * 1103515245u + 12345u;
    const double noise = static_cast<double>((state >> 16) % 61) - 30.0;
    wave(i) = static_cast<BaseFloat>(std::round(700.0 + 20000.0 * std::sin(0.013 * i) + 9.0 * std::cos(2.7 * i) + noise));
  }
  return wave;
}

// Frame `f` processed one step at a time; returns the log energy before the window.
double ProcessStepByStep(const FrameExtractionOptions &opts, const FeatureWindowFunction &window_function,
                         const Vector<BaseFloat> &wave, int32 f, std::vector<float> *frame) {
  const int32 n = opts.WindowSize();
  const int64 start = FirstSampleOfFrame(f, opts);
  frame->assign(opts.PaddedWindowSize(), 0.0f);
  for (int32 i = 0; i < n; i++) (*frame)[i] = wave(static_cast<MatrixIndexT>(start + i));
  float *x = frame->data();
  if (opts.remove_dc_offset) {
    double sum = 0.0;
    for (int32 i = 0; i < n; i++) sum += x[i];
    const float minus_mean = -(static_cast<float>(sum) / static_cast<float>(n));
    for (int32 i = 0; i < n; i++) x[i] = x[i] + minus_mean;
  }
  double energy = 0.0;
  for (int32 i = 0; i < n; i++) energy += double(x[i]) * x[i];
  if (opts.preemph_coeff != 0.0) {
    const float alpha = opts.preemph_coeff;
    for (int32 i = n - 1; i > 0; i--) x[i] = x[i] - alpha * x[i - 1];
    x[0] = x[0] - alpha * x[0];
  }
  for (int32 i = 0; i < n; i++) x[i] = x[i] * window_function.window[i];
  return std::log(std::max(energy, double(std::numeric_limits<float>::epsilon())));
}

TEST(FeatureWindowTest, ProcessedFramesMatchTheStepsOneAtATime) {
  const WindowCase cases[] = {
      {"16 kHz povey", 16000, true, 0.97f, "povey"},
      {"11025 Hz, 275 samples", 11025, true, 0.97f, "hamming"},
      {"no DC removal", 16000, false, 0.97f, "povey"},
      {"no pre-emphasis", 8000, true, 0.0f, "hanning"},
      {"odd length, rectangular, no DC removal", 11025, false, 0.5f, "rectangular"},
      {"22050 Hz, 551 samples, blackman", 22050, true, 0.97f, "blackman"},
  };
  for (const WindowCase &c : cases) {
    FrameExtractionOptions opts;
    opts.samp_freq = c.samp_freq;
    opts.dither = 0.0;
    opts.remove_dc_offset = c.remove_dc_offset;
    opts.preemph_coeff = c.preemph_coeff;
    opts.window_type = c.window_type;
    const FeatureWindowFunction window_function(opts);
    const Vector<BaseFloat> wave = TestSignal(opts.WindowSize() + 5 * opts.WindowShift());
    const int32 num_frames = NumFrames(wave.Dim(), opts);
    ASSERT_EQ(num_frames, 6) << c.name;
    for (int32 f = 0; f < num_frames; f++) {
      std::vector<float> expected;
      const double expected_energy = ProcessStepByStep(opts, window_function, wave, f, &expected);
      std::vector<float> got(opts.PaddedWindowSize(), -1.0f);
      double energy = 0.0;
      ExtractWindow(0, wave, f, opts, window_function, got.data(), &energy);
      // The same single-precision steps in the same order: the same numbers, bit for bit.
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], expected[i]) << c.name << ", frame " << f << ", sample " << i;
      // The energy is summed in another order, in double.
      EXPECT_NEAR(energy, expected_energy, 1e-12 * std::fabs(expected_energy)) << c.name << ", frame " << f;
    }
  }
}

}  // namespace
}  // namespace kaldi
