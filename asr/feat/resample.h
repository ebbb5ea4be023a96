// Sample-rate conversion by a windowed-sinc low-pass filter evaluated at the output times
// (Kaldi's LinearResample): output sample m sits at m / F_out, input sample k at k / F_in, with
// no delay compensation. Input can come in pieces; flushing treats what follows as zeros.
#ifndef KALDI_FEAT_RESAMPLE_H_
#define KALDI_FEAT_RESAMPLE_H_

#include <vector>

#include "base/kaldi-types.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class LinearResample {
 public:
  // Needs 0 < filter_cutoff_hz, 2 * filter_cutoff_hz <= both rates, num_zeros > 0.
  LinearResample(int32 samp_rate_in_hz, int32 samp_rate_out_hz, BaseFloat filter_cutoff_hz,
                 int32 num_zeros);

  // Appends `input` to the signal seen so far and writes the output samples it makes available.
  // With flush, the signal ends here (later input samples count as zero) and the state is reset.
  void Resample(const VectorBase<BaseFloat> &input, bool flush, Vector<BaseFloat> *output);

  // Forgets all input, as after a flush.
  void Reset();

  int32 GetInputSamplingRate() const { return samp_rate_in_; }
  int32 GetOutputSamplingRate() const { return samp_rate_out_; }

 private:
  // Output samples available once `input_num_samp` input samples have been seen.
  int64 GetNumOutputSamples(int64 input_num_samp, bool flush) const;
  // First input index that output sample `samp_out` reads, and the filter phase it uses.
  void GetIndexes(int64 samp_out, int64 *first_samp_in, int32 *samp_out_wrapped) const;
  // Filter taps of one phase of the output unit.
  void ComputeWeights(int32 samp_out_wrapped, int64 *first_index,
                      std::vector<BaseFloat> *weights) const;
  void SetIndexesAndWeights();
  void SetRemainder(const VectorBase<BaseFloat> &input);
  BaseFloat FilterFunc(BaseFloat t) const;

  int32 samp_rate_in_;
  int32 samp_rate_out_;
  BaseFloat filter_cutoff_;
  int32 num_zeros_;

  // One unit is the shortest stretch after which input and output sample times line up again.
  int64 input_samples_in_unit_;
  int32 output_samples_in_unit_;

  // Taps per phase of the unit, kept only when that table is of modest size; otherwise each
  // output sample computes its own (same values).
  bool weights_cached_;
  std::vector<int64> first_index_;
  std::vector<std::vector<BaseFloat>> weights_;

  int64 input_sample_offset_;
  int64 output_sample_offset_;
  // The last input samples that later output samples still need.
  std::vector<BaseFloat> input_remainder_;
};

// Whole-signal conversion as feature extraction does it when rates differ and resampling is
// allowed: cutoff 0.99 of the lower Nyquist frequency, 6 zero crossings, flushed.
void ResampleWaveform(BaseFloat orig_freq, const VectorBase<BaseFloat> &wave, BaseFloat new_freq,
                      Vector<BaseFloat> *new_wave);

}  // namespace kaldi

#endif  // KALDI_FEAT_RESAMPLE_H_
