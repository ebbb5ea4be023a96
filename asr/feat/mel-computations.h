// Mel-scale triangular filter bank over the FFT bins, with Kaldi's bin edges (triangles in the
// mel domain, no area normalisation, the Nyquist bin unused) and optional VTLN warping of the
// edges; also the DCT and cepstral-lifter tables of the MFCC.
#ifndef KALDI_FEAT_MEL_COMPUTATIONS_H_
#define KALDI_FEAT_MEL_COMPUTATIONS_H_

#include <cmath>
#include <utility>
#include <vector>

#include "base/kaldi-types.h"
#include "feat/feature-window.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct MelBanksOptions {
  int32 num_bins = 25;  // MfccOptions sets 23
  BaseFloat low_freq = 20;
  BaseFloat high_freq = 0;  // 0 or negative: offset from the Nyquist frequency
  BaseFloat vtln_low = 100;
  BaseFloat vtln_high = -500;  // negative: offset from the Nyquist frequency
  bool debug_mel = false;
  bool htk_mode = false;

  explicit MelBanksOptions(int32 num_bins = 25) : num_bins(num_bins) {}
};

class MelBanks {
 public:
  // The mel scale, evaluated in single precision as the bin edges are.
  static inline BaseFloat InverseMelScale(BaseFloat mel_freq) {
    return 700.0f * (expf(mel_freq / 1127.0f) - 1.0f);
  }
  static inline BaseFloat MelScale(BaseFloat freq) {
    return 1127.0f * logf(1.0f + freq / 700.0f);
  }

  // Piecewise-linear frequency warp: a factor-`vtln_warp_factor` stretch in the middle, with
  // linear pieces that keep low_freq and high_freq in place.
  static BaseFloat VtlnWarpFreq(BaseFloat vtln_low_cutoff, BaseFloat vtln_high_cutoff,
                                BaseFloat low_freq, BaseFloat high_freq,
                                BaseFloat vtln_warp_factor, BaseFloat freq);
  static BaseFloat VtlnWarpMelFreq(BaseFloat vtln_low_cutoff, BaseFloat vtln_high_cutoff,
                                   BaseFloat low_freq, BaseFloat high_freq,
                                   BaseFloat vtln_warp_factor, BaseFloat mel_freq);

  MelBanks(const MelBanksOptions &opts, const FrameExtractionOptions &frame_opts,
           BaseFloat vtln_warp_factor);

  // `power_spectrum` holds at least PaddedWindowSize()/2 bins; writes NumBins() energies.
  void Compute(const double *power_spectrum, double *mel_energies_out) const;

  int32 NumBins() const { return static_cast<int32>(bins_.size()); }
  const Vector<BaseFloat> &GetCenterFreqs() const { return center_freqs_; }
  // Per bin: the first FFT bin with non-zero weight and the weights from there on.
  const std::vector<std::pair<int32, std::vector<BaseFloat>>> &GetBins() const { return bins_; }

 private:
  Vector<BaseFloat> center_freqs_;
  std::vector<std::pair<int32, std::vector<BaseFloat>>> bins_;
  bool htk_mode_;
};

// Orthonormal DCT-II rows: row 0 is sqrt(1/N), row k is sqrt(2/N) cos(pi k (n + 1/2) / N).
// Fills a square or wide-to-narrow (fewer rows) matrix; N is the number of columns.
void ComputeDctMatrix(Matrix<BaseFloat> *mat);

// coeffs(i) = 1 + Q/2 sin(pi i / Q).
void ComputeLifterCoeffs(BaseFloat Q, VectorBase<BaseFloat> *coeffs);

}  // namespace kaldi

#endif  // KALDI_FEAT_MEL_COMPUTATIONS_H_
