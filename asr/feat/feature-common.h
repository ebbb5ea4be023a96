// OfflineFeatureTpl: computes frame-level features of a whole signal with any per-frame computer
// F (F::Options, GetFrameOptions(), Dim(), NeedRawLogEnergy(), Compute(...)), framing with
// the computer's frame options. `Mfcc` is OfflineFeatureTpl<MfccComputer>.
#ifndef KALDI_FEAT_FEATURE_COMMON_H_
#define KALDI_FEAT_FEATURE_COMMON_H_

#include <vector>

#include "base/kaldi-error.h"
#include "feat/feature-window.h"
#include "feat/resample.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

template <class F>
class OfflineFeatureTpl {
 public:
  typedef typename F::Options Options;

  explicit OfflineFeatureTpl(const Options &opts)
      : computer_(opts), feature_window_function_(computer_.GetFrameOptions()) {}

  // One row per frame; a signal shorter than one frame gives a 0 x 0 matrix.
  void Compute(const VectorBase<BaseFloat> &wave, BaseFloat vtln_warp, Matrix<BaseFloat> *output) {
    ComputeWith(&computer_, wave, vtln_warp, output);
  }

  // Same, on a private copy of the computer, so that one object can serve several threads.
  void Compute(const VectorBase<BaseFloat> &wave, BaseFloat vtln_warp,
               Matrix<BaseFloat> *output) const {
    F computer(computer_);
    ComputeWith(&computer, wave, vtln_warp, output);
  }

  // Resamples to the configured rate first when `sample_freq` differs and the options allow it.
  void ComputeFeatures(const VectorBase<BaseFloat> &wave, BaseFloat sample_freq,
                       BaseFloat vtln_warp, Matrix<BaseFloat> *output) {
    const BaseFloat new_sample_freq = computer_.GetFrameOptions().samp_freq;
    if (sample_freq == new_sample_freq) {
      Compute(wave, vtln_warp, output);
      return;
    }
    const bool up = sample_freq < new_sample_freq;
    if ((up && !computer_.GetFrameOptions().allow_upsample) ||
        (!up && !computer_.GetFrameOptions().allow_downsample)) {
      KALDI_ERR << "Waveform and config sample Frequency mismatch: " << sample_freq << " .vs "
                << new_sample_freq
                << (up ? " (use --allow-upsample=true option to allow upsampling the waveform)."
                       : " (use --allow-downsample=true to allow  downsampling the waveform).");
    }
    Vector<BaseFloat> resampled;
    ResampleWaveform(sample_freq, wave, new_sample_freq, &resampled);
    Compute(resampled, vtln_warp, output);
  }

  int32 Dim() const { return computer_.Dim(); }

 private:
  void ComputeWith(F *computer, const VectorBase<BaseFloat> &wave, BaseFloat vtln_warp,
                   Matrix<BaseFloat> *output) const {
    KALDI_ASSERT(output != nullptr);
    const FrameExtractionOptions &frame_opts = computer->GetFrameOptions();
    const int32 rows_out = NumFrames(wave.Dim(), frame_opts);
    const int32 cols_out = computer->Dim();
    if (rows_out == 0) {
      output->Resize(0, 0);
      return;
    }
    output->Resize(rows_out, cols_out, kUndefined);
    // One frame buffer for the whole signal: the frame loop allocates nothing.
    std::vector<float> window(frame_opts.PaddedWindowSize());
    const bool use_raw_log_energy = computer->NeedRawLogEnergy();
    for (int32 r = 0; r < rows_out; r++) {
      double raw_log_energy = 0.0;
      ExtractWindow(0, wave, r, frame_opts, feature_window_function_, window.data(),
                    use_raw_log_energy ? &raw_log_energy : nullptr);
      SubVector<BaseFloat> output_row(*output, r);
      computer->Compute(raw_log_energy, vtln_warp, window.data(), &output_row);
    }
  }

  F computer_;
  FeatureWindowFunction feature_window_function_;
};

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_COMMON_H_
