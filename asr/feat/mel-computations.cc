// Filter-bank construction. Edges, centres and weights are computed in single precision, the
// way the reference features were made; the energies themselves are summed in double.
#include "feat/mel-computations.h"

#include <algorithm>

#include "base/kaldi-error.h"

namespace kaldi {

// Piecewise-linear warp of a frequency in Hz. Example: low 20, high 8000, vtln_low 100, vtln_high
// 7500 and warp 1.1 give l = 110, h = 7500 and scale 0.909. So 1000 maps to 909.1 and 7800 maps to
// 7527.3, while high_freq maps to itself.
BaseFloat MelBanks::VtlnWarpFreq(BaseFloat vtln_low_cutoff, BaseFloat vtln_high_cutoff,
                                 BaseFloat low_freq, BaseFloat high_freq,
                                 BaseFloat vtln_warp_factor, BaseFloat freq) {
  if (freq < low_freq || freq > high_freq) return freq;  // outside the band: unchanged
  KALDI_ASSERT(vtln_low_cutoff > low_freq && "be sure to set the --vtln-low option higher than --low-freq");
  KALDI_ASSERT(vtln_high_cutoff < high_freq && "be sure to set the --vtln-high option lower than --high-freq [or negative]");
  // The breakpoints move with the warp so that the warped band stays inside [low, high].
  const BaseFloat one = 1.0;
  // For a warp above 1 the lower breakpoint rises, and for a warp below 1 the upper one falls.
  const BaseFloat l = vtln_low_cutoff * std::max(one, vtln_warp_factor);
  const BaseFloat h = vtln_high_cutoff * std::min(one, vtln_warp_factor);
  const BaseFloat scale = 1.0 / vtln_warp_factor;
  const BaseFloat Fl = scale * l;  // F(l)
  const BaseFloat Fh = scale * h;  // F(h)
  KALDI_ASSERT(l > low_freq && h < high_freq);
  if (freq < l) {
    const BaseFloat scale_left = (Fl - low_freq) / (l - low_freq);
    return low_freq + scale_left * (freq - low_freq);
  } else if (freq < h) {
    return scale * freq;
  } else {
    // This slope makes the right segment run from F(h) at h to high_freq at high_freq, so the map
    // stays continuous.
    const BaseFloat scale_right = (high_freq - Fh) / (high_freq - h);
    return high_freq + scale_right * (freq - high_freq);
  }
}

// The warp is linear in Hz, so the mel point is converted to Hz, warped, and converted back.
BaseFloat MelBanks::VtlnWarpMelFreq(BaseFloat vtln_low_cutoff, BaseFloat vtln_high_cutoff,
                                    BaseFloat low_freq, BaseFloat high_freq,
                                    BaseFloat vtln_warp_factor, BaseFloat mel_freq) {
  return MelScale(VtlnWarpFreq(vtln_low_cutoff, vtln_high_cutoff, low_freq, high_freq,
                               vtln_warp_factor, InverseMelScale(mel_freq)));
}

MelBanks::MelBanks(const MelBanksOptions &opts, const FrameExtractionOptions &frame_opts,
                   BaseFloat vtln_warp_factor)
    : htk_mode_(opts.htk_mode) {
  const int32 num_bins = opts.num_bins;
  if (num_bins < 3) KALDI_ERR << "Must have at least 3 mel bins";
  const BaseFloat sample_freq = frame_opts.samp_freq;
  const int32 window_length_padded = frame_opts.PaddedWindowSize();
  // Filters cover the bins below Nyquist, so the Nyquist bin of the N / 2 + 1 power bins gets no
  // weight.
  KALDI_ASSERT(window_length_padded % 2 == 0);
  const int32 num_fft_bins = window_length_padded / 2;
  const BaseFloat nyquist = 0.5 * sample_freq;

  const BaseFloat low_freq = opts.low_freq;
  // A high_freq of 0 or below counts from Nyquist: at 16 kHz, -400 gives 7600 and 0 gives 8000.
  const BaseFloat high_freq = opts.high_freq > 0.0 ? opts.high_freq : nyquist + opts.high_freq;
  if (low_freq < 0.0 || low_freq >= nyquist || high_freq <= 0.0 || high_freq > nyquist ||
      high_freq <= low_freq)
    KALDI_ERR << "Bad values in options: low-freq " << low_freq << " and high-freq " << high_freq
              << " vs. nyquist " << nyquist;

  // Example: 16000 / 512 = 31.25 Hz per FFT bin.
  const BaseFloat fft_bin_width = sample_freq / window_length_padded;
  const BaseFloat mel_low_freq = MelScale(low_freq);
  const BaseFloat mel_high_freq = MelScale(high_freq);
  // Bin b spans mel_low + b * delta .. mel_low + (b + 2) * delta, peaking half-way.
  const BaseFloat mel_freq_delta = (mel_high_freq - mel_low_freq) / (num_bins + 1);

  const BaseFloat vtln_low = opts.vtln_low;
  // A negative vtln_high also counts from Nyquist, for example -500 gives 7500 at 16 kHz.
  const BaseFloat vtln_high = opts.vtln_high < 0.0 ? opts.vtln_high + nyquist : opts.vtln_high;
  // The VTLN cutoffs are checked only when a warp is applied.
  if (vtln_warp_factor != 1.0 &&
      (vtln_low < 0.0 || vtln_low <= low_freq || vtln_low >= high_freq || vtln_high <= 0.0 ||
       vtln_high >= high_freq || vtln_high <= vtln_low))
    KALDI_ERR << "Bad values in options: vtln-low " << vtln_low << " and vtln-high " << vtln_high
              << ", versus low-freq " << low_freq << " and high-freq " << high_freq;

  bins_.resize(num_bins);
  center_freqs_.Resize(num_bins);
  // The mel frequency of each FFT bin, the same for every mel bin.
  std::vector<BaseFloat> fft_bin_mel(num_fft_bins);
  // Computed once outside the bin loop, since it does not depend on the mel bin.
  for (int32 i = 0; i < num_fft_bins; i++) fft_bin_mel[i] = MelScale(fft_bin_width * i);
  std::vector<BaseFloat> this_bin(num_fft_bins);
  for (int32 bin = 0; bin < num_bins; bin++) {
    BaseFloat left_mel = mel_low_freq + bin * mel_freq_delta;
    BaseFloat center_mel = mel_low_freq + (bin + 1) * mel_freq_delta;
    BaseFloat right_mel = mel_low_freq + (bin + 2) * mel_freq_delta;
    if (vtln_warp_factor != 1.0) {
      left_mel = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq, vtln_warp_factor, left_mel);
      center_mel = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq, vtln_warp_factor, center_mel);
      right_mel = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq, vtln_warp_factor, right_mel);
    }
    center_freqs_(bin) = InverseMelScale(center_mel);

    int32 first_index = -1, last_index = -1;
    std::fill(this_bin.begin(), this_bin.end(), 0.0f);
    for (int32 i = 0; i < num_fft_bins; i++) {
      const BaseFloat mel = fft_bin_mel[i];
      // The strict inequalities leave out FFT bins that fall exactly on a triangle's edge, where
      // the weight would be 0.
      if (mel > left_mel && mel < right_mel) {
        BaseFloat weight;
        // Triangle weights: with edges at 100, 150 and 200 mel, an FFT bin at 125 or at 175 mel
        // gets weight 0.5.
        if (mel <= center_mel)
          weight = (mel - left_mel) / (center_mel - left_mel);
        else
          weight = (right_mel - mel) / (right_mel - center_mel);
        this_bin[i] = weight;
        if (first_index == -1) first_index = i;
        last_index = i;
      }
    }
    // Happens when the triangles are narrower than the FFT bin spacing, for example many mel bins
    // over a short padded window.
    if (first_index == -1)
      KALDI_ERR << "Mel bin " << bin << " covers no FFT bin; you may have set --num-mel-bins too large.";
    bins_[bin].first = first_index;
    // Only the span from the first to the last weighted FFT bin is kept, with its starting index,
    // so Compute reads just that span.
    bins_[bin].second.assign(this_bin.begin() + first_index, this_bin.begin() + last_index + 1);
    // HTK leaves the first bin's lowest weight out when the band starts above 0 Hz.
    if (opts.htk_mode && bin == 0 && mel_low_freq != 0.0) bins_[bin].second[0] = 0.0;
  }
  if (opts.debug_mel) {
    for (int32 bin = 0; bin < num_bins; bin++)
      KALDI_LOG << "bin " << bin << ", offset = " << bins_[bin].first
                << ", size = " << bins_[bin].second.size();
  }
}

// Each mel energy is the dot product of the bin's stored weights with the matching slice of the
// power spectrum, summed in double.
void MelBanks::Compute(const double *power_spectrum, double *mel_energies_out) const {
  const int32 num_bins = NumBins();
  for (int32 b = 0; b < num_bins; b++) {
    const int32 offset = bins_[b].first;
    const std::vector<BaseFloat> &weights = bins_[b].second;
    double energy = 0.0;
    for (size_t k = 0; k < weights.size(); k++) energy += weights[k] * power_spectrum[offset + k];
    // HTK floors mel energies at 1, so the log is never negative.
    if (htk_mode_ && energy < 1.0) energy = 1.0;
    mel_energies_out[b] = energy;
  }
}

// Rows are the first K rows of an orthonormal DCT-II. Row 0 is constant: for N = 23 it is 0.2085.
void ComputeDctMatrix(Matrix<BaseFloat> *mat) {
  const int32 K = mat->NumRows(), N = mat->NumCols();
  KALDI_ASSERT(K > 0 && N > 0);
  const double first_row = std::sqrt(1.0 / N);
  for (int32 n = 0; n < N; n++) (*mat)(0, n) = static_cast<BaseFloat>(first_row);
  const double normalizer = std::sqrt(2.0 / N);
  for (int32 k = 1; k < K; k++)
    for (int32 n = 0; n < N; n++)
      (*mat)(k, n) = static_cast<BaseFloat>(normalizer * std::cos(M_PI / N * (n + 0.5) * k));
}

// Coefficient i is 1 + Q / 2 * sin(pi * i / Q). For Q = 22, coefficient 0 is 1 and coefficient 11
// is 12.
void ComputeLifterCoeffs(BaseFloat Q, VectorBase<BaseFloat> *coeffs) {
  for (int32 i = 0; i < coeffs->Dim(); i++)
    (*coeffs)(i) = static_cast<BaseFloat>(1.0 + 0.5 * Q * std::sin(M_PI * i / Q));
}

}  // namespace kaldi
