// Frame geometry and per-frame processing.
#include "feat/feature-window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/gauss-random.h"
#include "base/kaldi-error.h"
#include "feat/float-lanes.h"

namespace kaldi {

FeatureWindowFunction::FeatureWindowFunction(const FrameExtractionOptions &opts) {
  const int32 frame_length = opts.WindowSize();
  KALDI_ASSERT(frame_length > 0);
  window.resize(frame_length);
  const double a = 2.0 * M_PI / (frame_length - 1);
  for (int32 i = 0; i < frame_length; i++) {
    const double x = a * i;
    double value = 0.0;
    if (opts.window_type == "hanning") {
      value = 0.5 - 0.5 * std::cos(x);
    } else if (opts.window_type == "sine") {
      value = std::sin(0.5 * x);
    } else if (opts.window_type == "hamming") {
      value = 0.54 - 0.46 * std::cos(x);
    } else if (opts.window_type == "povey") {
      // Like Hamming but goes to zero at the edges.
      value = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
    } else if (opts.window_type == "rectangular") {
      value = 1.0;
    } else if (opts.window_type == "blackman") {
      value = opts.blackman_coeff - 0.5 * std::cos(x) + (0.5 - opts.blackman_coeff) * std::cos(2 * x);
    } else {
      KALDI_ERR << "Invalid window type " << opts.window_type;
    }
    window[i] = static_cast<BaseFloat>(value);
  }
}

int64 FirstSampleOfFrame(int32 frame, const FrameExtractionOptions &opts) {
  const int64 frame_shift = opts.WindowShift();
  if (opts.snip_edges) return frame * frame_shift;
  const int64 midpoint_of_frame = frame_shift * frame + frame_shift / 2;
  return midpoint_of_frame - opts.WindowSize() / 2;
}

int32 NumFrames(int64 num_samples, const FrameExtractionOptions &opts, bool flush) {
  const int64 frame_shift = opts.WindowShift();
  const int64 frame_length = opts.WindowSize();
  KALDI_ASSERT(frame_shift > 0 && frame_length > 0);
  if (opts.snip_edges) {
    if (num_samples < frame_length) return 0;
    return static_cast<int32>(1 + (num_samples - frame_length) / frame_shift);
  }
  // Frames are centred on multiples of the shift (plus half a shift), rounded to the nearest.
  const int64 num_frames = (num_samples + frame_shift / 2) / frame_shift;
  if (flush) return static_cast<int32>(num_frames);
  // Without flush, drop frames whose end lies beyond the samples seen so far.
  const int64 end_sample_of_last_frame = FirstSampleOfFrame(num_frames - 1, opts) + frame_length;
  int64 frames = num_frames;
  for (int64 end = end_sample_of_last_frame; frames > 0 && end > num_samples; end -= frame_shift)
    frames--;
  return static_cast<int32>(frames);
}

namespace {

// Sum in double of the single-precision values of a frame, or of their squares (exact in
// double), in four interleaved partial sums: one chain of dependent additions would bound the
// time of the whole frame.
template <bool kSquares>
double SumInDouble(const float *values, int32 n) {
  double partial[4] = {0.0, 0.0, 0.0, 0.0};
  int32 i = 0;
  for (; i + 4 <= n; i += 4)
    for (int32 j = 0; j < 4; j++) partial[j] += kSquares ? double(values[i + j]) * values[i + j] : values[i + j];
  for (; i < n; i++) partial[0] += kSquares ? double(values[i]) * values[i] : values[i];
  return (partial[0] + partial[1]) + (partial[2] + partial[3]);
}

}  // namespace

void ProcessWindow(const FrameExtractionOptions &opts, const FeatureWindowFunction &window_function,
                   float *window, double *log_energy_pre_window) {
  const int32 frame_length = opts.WindowSize();
  KALDI_ASSERT(static_cast<int32>(window_function.window.size()) == frame_length);

  // Every step rounds to single precision, as the reference features were computed: the
  // spectrum of a frame with a wide dynamic range depends on these roundings.
  if (opts.dither != 0.0) {
    GaussRandom gauss(static_cast<uint64_t>(Rand()));
    const float dither = opts.dither;
    for (int32 i = 0; i < frame_length; i++) window[i] += dither * gauss.Next();
  }

  if (opts.remove_dc_offset) {
    const float minus_mean =
        -(static_cast<float>(SumInDouble<false>(window, frame_length)) / static_cast<float>(frame_length));
    ForLanes(0, frame_length, [&](int32 i, auto lanes) {
      Store(window + i, Load<decltype(lanes)>(window + i) + minus_mean);
    });
  }

  if (log_energy_pre_window != nullptr) {
    const double energy = SumInDouble<true>(window, frame_length);
    *log_energy_pre_window = std::log(std::max(energy, double(std::numeric_limits<float>::epsilon())));
  }

  // Pre-emphasis reads each sample's predecessor as it was before this pass (the first sample
  // stands in for its own), then the window function. A coefficient of 0 leaves the (finite)
  // samples as they are.
  const float alpha = opts.preemph_coeff;
  const BaseFloat *w = window_function.window.data();
  float previous = window[0];
  ForLanes(0, frame_length, [&](int32 i, auto lanes) {
    using T = decltype(lanes);
    const T x = Load<T>(window + i);
    Store(window + i, (x - alpha * ShiftIn(previous, x)) * Load<T>(w + i));
    previous = LastLane(x);
  });
}

void ExtractWindow(int64 sample_offset, const VectorBase<BaseFloat> &wave, int32 f,
                   const FrameExtractionOptions &opts,
                   const FeatureWindowFunction &window_function, float *window,
                   double *log_energy_pre_window) {
  KALDI_ASSERT(sample_offset >= 0 && wave.Dim() != 0);
  const int32 frame_length = opts.WindowSize();
  const int32 frame_length_padded = opts.PaddedWindowSize();
  const int64 num_samples = sample_offset + wave.Dim();
  const int64 start_sample = FirstSampleOfFrame(f, opts);
  const int64 end_sample = start_sample + frame_length;
  if (opts.snip_edges) {
    KALDI_ASSERT(start_sample >= sample_offset && end_sample <= num_samples);
  } else {
    KALDI_ASSERT(sample_offset == 0 || start_sample >= sample_offset);
  }

  const int64 wave_start = start_sample - sample_offset;
  const int64 wave_end = wave_start + frame_length;
  const BaseFloat *data = wave.Data();
  const int64 wave_dim = wave.Dim();
  if (wave_start >= 0 && wave_end <= wave_dim) {
    std::copy(data + wave_start, data + wave_end, window);
  } else {
    // Only without edge snipping: reflect the signal at both ends (-1 -> 0, n -> n-1).
    for (int32 i = 0; i < frame_length; i++) {
      int64 s = wave_start + i;
      while (s < 0 || s >= wave_dim) {
        if (s < 0)
          s = -s - 1;
        else
          s = 2 * wave_dim - 1 - s;
      }
      window[i] = data[s];
    }
  }
  std::fill(window + frame_length, window + frame_length_padded, 0.0f);
  ProcessWindow(opts, window_function, window, log_energy_pre_window);
}

}  // namespace kaldi
