// Framing of a waveform for short-time analysis: frame geometry, the analysis window and the
// per-frame processing before the spectrum (dither, DC removal, raw energy, pre-emphasis,
// windowing, zero padding). Frames are held in single precision, as Kaldi holds them; the
// sums over a frame are taken in double.
#ifndef KALDI_FEAT_FEATURE_WINDOW_H_
#define KALDI_FEAT_FEATURE_WINDOW_H_

#include <string>
#include <vector>

#include "base/kaldi-math.h"
#include "base/kaldi-types.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct FrameExtractionOptions {
  BaseFloat samp_freq = 16000;
  BaseFloat frame_shift_ms = 10.0;
  BaseFloat frame_length_ms = 25.0;
  // Standard deviation of the Gaussian noise added to every sample (16-bit scale); 0 turns it off.
  BaseFloat dither = 1.0;
  BaseFloat preemph_coeff = 0.97;
  bool remove_dc_offset = true;
  std::string window_type = "povey";  // hamming, hanning, povey, rectangular, sine, blackman
  bool round_to_power_of_two = true;
  BaseFloat blackman_coeff = 0.42;
  // With snip_edges, only frames that fit wholly in the signal; otherwise frames are centred on
  // multiples of the shift and the signal is reflected at its ends.
  bool snip_edges = true;
  bool allow_downsample = false;
  bool allow_upsample = false;
  int32 max_feature_vectors = -1;

  int32 WindowShift() const { return static_cast<int32>(samp_freq * 0.001 * frame_shift_ms); }
  int32 WindowSize() const { return static_cast<int32>(samp_freq * 0.001 * frame_length_ms); }
  int32 PaddedWindowSize() const {
    return round_to_power_of_two ? RoundUpToNearestPowerOfTwo(WindowSize()) : WindowSize();
  }
};

// The analysis window, computed in double and kept in single precision.
struct FeatureWindowFunction {
  explicit FeatureWindowFunction(const FrameExtractionOptions &opts);
  std::vector<BaseFloat> window;
};

// Number of frames in a signal of `num_samples` samples; with `flush` false (and no snipping)
// only frames that no later input can change.
int32 NumFrames(int64 num_samples, const FrameExtractionOptions &opts, bool flush = true);

// Index of the first sample of frame `frame` (negative at the start when not snipping edges).
int64 FirstSampleOfFrame(int32 frame, const FrameExtractionOptions &opts);

// Processes the first WindowSize() samples of `window` in place: dither (a fresh generator
// state per frame, seeded from the global one), DC removal, the log energy before windowing
// (when asked for), pre-emphasis and the window function.
void ProcessWindow(const FrameExtractionOptions &opts, const FeatureWindowFunction &window_function,
                   float *window, double *log_energy_pre_window);

// Copies frame `f` of `wave` (whose first sample is sample `sample_offset` of the signal) into
// `window`, of PaddedWindowSize() elements, processes it and zero-pads it. Allocates nothing.
void ExtractWindow(int64 sample_offset, const VectorBase<BaseFloat> &wave, int32 f,
                   const FrameExtractionOptions &opts,
                   const FeatureWindowFunction &window_function, float *window,
                   double *log_energy_pre_window = nullptr);

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_WINDOW_H_
