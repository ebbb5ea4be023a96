// LinearResample: filter design, output counting and the streaming state.
#include "feat/resample.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/kaldi-error.h"
#include "base/kaldi-math.h"

namespace kaldi {

namespace {
// Largest tap table kept for a whole unit (floats); odd rate pairs beyond it compute on the fly.
const int64 kMaxCachedWeights = 1 << 22;

// The sum of w[i] * x[i] in double, tap i in partial sum i % 4, the partial sums added as
// (0 + 1) + (2 + 3). Four independent chains of additions instead of one.
double DotInDouble(const BaseFloat *w, const BaseFloat *x, int64 n) {
  double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
  int64 i = 0;
  for (; i + 4 <= n; i += 4) {
    p0 += double(w[i]) * x[i];
    p1 += double(w[i + 1]) * x[i + 1];
    p2 += double(w[i + 2]) * x[i + 2];
    p3 += double(w[i + 3]) * x[i + 3];
  }
  if (i < n) p0 += double(w[i]) * x[i];
  if (i + 1 < n) p1 += double(w[i + 1]) * x[i + 1];
  if (i + 2 < n) p2 += double(w[i + 2]) * x[i + 2];
  return (p0 + p1) + (p2 + p3);
}
}  // namespace

LinearResample::LinearResample(int32 samp_rate_in_hz, int32 samp_rate_out_hz,
                               BaseFloat filter_cutoff_hz, int32 num_zeros)
    : samp_rate_in_(samp_rate_in_hz),
      samp_rate_out_(samp_rate_out_hz),
      filter_cutoff_(filter_cutoff_hz),
      num_zeros_(num_zeros) {
  // The cutoff must not exceed half of either rate, so the filter removes what the lower rate
  // cannot hold; each check fails through the assertion.
  KALDI_ASSERT(samp_rate_in_hz > 0 && samp_rate_out_hz > 0 && filter_cutoff_hz > 0.0 &&
               filter_cutoff_hz * 2 <= samp_rate_in_hz && filter_cutoff_hz * 2 <= samp_rate_out_hz &&
               num_zeros > 0);
  // A unit is the gcd cycle: 44100 to 16000 Hz has gcd 100, so 441 input and 160 output samples
  // per unit, and 160 filter phases.
  int64 base_freq = std::gcd(int64(samp_rate_in_), int64(samp_rate_out_));
  input_samples_in_unit_ = samp_rate_in_ / base_freq;
  output_samples_in_unit_ = static_cast<int32>(samp_rate_out_ / base_freq);
  // The tap tables need the unit sizes just set, and Reset starts the streaming offsets and
  // remainder empty.
  SetIndexesAndWeights();
  Reset();
}

// A Hann window reaching num_zeros / (2 * cutoff) seconds each side, times a low-pass sinc; at t =
// 0 the sinc takes its limit 2 * cutoff instead of dividing by zero.
BaseFloat LinearResample::FilterFunc(BaseFloat t) const {
  double window, filter;
  if (std::fabs(t) < num_zeros_ / (2.0 * filter_cutoff_))
    window = 0.5 * (1 + std::cos(2.0 * M_PI * filter_cutoff_ / num_zeros_ * t));
  else
    window = 0.0;
  if (t != 0)
    filter = std::sin(2.0 * M_PI * filter_cutoff_ * t) / (M_PI * t);
  else
    filter = 2 * filter_cutoff_;
  return static_cast<BaseFloat>(filter * window);
}

void LinearResample::ComputeWeights(int32 samp_out_wrapped, int64 *first_index,
                                    std::vector<BaseFloat> *weights) const {
  const double window_width = num_zeros_ / (2.0 * filter_cutoff_);
  const double output_t = samp_out_wrapped / static_cast<double>(samp_rate_out_);
  const double min_t = output_t - window_width, max_t = output_t + window_width;
  // Only input indexes strictly inside the window get taps. Example: 16000 to 8000 Hz, cutoff
  // 3960, 6 zeros gives a window of about 0.000758 s; phase 0 spans -12.12 to 12.12 input samples,
  // so 25 taps from index -12.
  const int64 min_input_index = static_cast<int64>(std::ceil(min_t * samp_rate_in_));
  const int64 max_input_index = static_cast<int64>(std::floor(max_t * samp_rate_in_));
  *first_index = min_input_index;
  // The max keeps the size from going negative when no input index falls inside the window.
  weights->resize(std::max<int64>(0, max_input_index - min_input_index + 1));
  for (size_t j = 0; j < weights->size(); j++) {
    const int64 input_index = min_input_index + int64(j);
    const double input_t = input_index / static_cast<double>(samp_rate_in_);
    const double delta_t = input_t - output_t;
    (*weights)[j] = FilterFunc(static_cast<BaseFloat>(delta_t)) / samp_rate_in_;
  }
}

void LinearResample::SetIndexesAndWeights() {
  // Twice the window width in input samples plus 2 bounds the taps of one phase, so the product
  // below overestimates the table size.
  const double taps_per_phase = 2.0 * num_zeros_ / (2.0 * filter_cutoff_) * samp_rate_in_ + 2;
  weights_cached_ = output_samples_in_unit_ * taps_per_phase <= double(kMaxCachedWeights);
  first_index_.clear();
  weights_.clear();
  if (!weights_cached_) return;
  first_index_.resize(output_samples_in_unit_);
  weights_.resize(output_samples_in_unit_);
  for (int32 i = 0; i < output_samples_in_unit_; i++)
    ComputeWeights(i, &first_index_[i], &weights_[i]);
}

void LinearResample::GetIndexes(int64 samp_out, int64 *first_samp_in,
                                int32 *samp_out_wrapped) const {
  // Example: 16000 to 8000 Hz has one output per unit, so output 5 is unit 5, phase 0, and its
  // unit starts at input 10.
  const int64 unit_index = samp_out / output_samples_in_unit_;
  *samp_out_wrapped = static_cast<int32>(samp_out - unit_index * output_samples_in_unit_);
  // The phase's own first index is only known after ComputeWeights when not cached, so the
  // caller adds it; here only the unit's shift.
  *first_samp_in = unit_index * input_samples_in_unit_;
}

int64 LinearResample::GetNumOutputSamples(int64 input_num_samp, bool flush) const {
  // Ticks at the lcm of the rates put input and output times on one integer grid: 16000 and 8000
  // Hz give 1 tick per input and 2 per output sample.
  const int64 tick_freq = std::lcm(int64(samp_rate_in_), int64(samp_rate_out_));
  const int64 ticks_per_input_period = tick_freq / samp_rate_in_;
  int64 interval_length_in_ticks = input_num_samp * ticks_per_input_period;
  if (!flush) {
    const double window_width = num_zeros_ / (2.0 * filter_cutoff_);
    // Without flush, the last window width of input may still change, so outputs reading it are
    // held back: 100 inputs with 12.12 samples of window leave 88 ticks, giving 44 outputs instead
    // of the 50 a flush gives.
    interval_length_in_ticks -= static_cast<int64>(std::floor(window_width * tick_freq));
  }
  if (interval_length_in_ticks <= 0) return 0;
  const int64 ticks_per_output_period = tick_freq / samp_rate_out_;
  // Output m exists when m * ticks_per_output_period < interval length.
  int64 last_output_samp = interval_length_in_ticks / ticks_per_output_period;
  // An output that falls exactly on the interval end is outside it, as the strict inequality
  // requires.
  if (last_output_samp * ticks_per_output_period == interval_length_in_ticks) last_output_samp--;
  return last_output_samp + 1;
}

void LinearResample::Resample(const VectorBase<BaseFloat> &input, bool flush,
                              Vector<BaseFloat> *output) {
  const int64 input_dim = input.Dim();
  const int64 tot_input_samp = input_sample_offset_ + input_dim;
  const int64 tot_output_samp = GetNumOutputSamples(tot_input_samp, flush);
  // Fails if a call after one with more input somehow yields fewer outputs than already written.
  KALDI_ASSERT(tot_output_samp >= output_sample_offset_);
  output->Resize(static_cast<MatrixIndexT>(tot_output_samp - output_sample_offset_));

  const BaseFloat *in = input.Data();
  const int64 remainder_dim = input_remainder_.size();
  std::vector<BaseFloat> scratch_weights;
  int64 unit_shift;
  int32 samp_out_wrapped;
  // Found once for the first output; the loop then steps phase and unit shift itself at the end of
  // each sample.
  GetIndexes(output_sample_offset_, &unit_shift, &samp_out_wrapped);
  for (int64 samp_out = output_sample_offset_; samp_out < tot_output_samp; samp_out++) {
    int64 phase_first;
    const std::vector<BaseFloat> *weights;
    if (weights_cached_) {
      phase_first = first_index_[samp_out_wrapped];
      weights = &weights_[samp_out_wrapped];
    } else {
      ComputeWeights(samp_out_wrapped, &phase_first, &scratch_weights);
      weights = &scratch_weights;
    }
    // Relative to this call's input: a negative index points into the remainder kept from earlier
    // calls.
    const int64 first_input_index = unit_shift + phase_first - input_sample_offset_;
    const int64 num_weights = weights->size();
    const BaseFloat *w = weights->data();
    // Tap i joins partial sum i % 4 whichever way its input sample is found, so that an output
    // sample is the same number whether it is made from one call's input or across calls.
    double sum;
    if (first_input_index >= 0 && first_input_index + num_weights <= input_dim) {
      sum = DotInDouble(w, in + first_input_index, num_weights);
    } else {
      // Near the edges: earlier input comes from the remainder, later input is zero (flush).
      double partial[4] = {0.0, 0.0, 0.0, 0.0};
      for (int64 i = 0; i < num_weights; i++) {
        const int64 input_index = first_input_index + i;
        // Remainder index -1 is its last sample. Taps before the remainder's start read nothing,
        // as at the very start of the signal, where those samples are taken as zero.
        if (input_index < 0 && remainder_dim + input_index >= 0)
          partial[i % 4] += double(w[i]) * input_remainder_[remainder_dim + input_index];
        else if (input_index >= 0 && input_index < input_dim)
          partial[i % 4] += double(w[i]) * in[input_index];
        else if (input_index >= input_dim)
          KALDI_ASSERT(flush);
      }
      // Summed in the same order as DotInDouble, so the edge path gives the same number as the
      // fast path.
      sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    }
    (*output)(static_cast<MatrixIndexT>(samp_out - output_sample_offset_)) = static_cast<BaseFloat>(sum);
    if (++samp_out_wrapped == output_samples_in_unit_) {
      samp_out_wrapped = 0;
      unit_shift += input_samples_in_unit_;
    }
  }

  if (flush) {
    Reset();
  } else {
    // SetRemainder joins the old remainder with this input before the offsets move on.
    SetRemainder(input);
    input_sample_offset_ = tot_input_samp;
    output_sample_offset_ = tot_output_samp;
  }
}

void LinearResample::SetRemainder(const VectorBase<BaseFloat> &input) {
  // Enough past input for the widest filter reach, rounded up.
  const int64 max_remainder_needed =
      static_cast<int64>(std::ceil(double(samp_rate_in_) * num_zeros_ / filter_cutoff_));
  // Joining first covers an input shorter than what must be kept, where older remainder samples
  // are still needed.
  std::vector<BaseFloat> joined(input_remainder_);
  joined.insert(joined.end(), input.Data(), input.Data() + input.Dim());
  const int64 keep = std::min<int64>(max_remainder_needed, joined.size());
  input_remainder_.assign(joined.end() - keep, joined.end());
}

void ResampleWaveform(BaseFloat orig_freq, const VectorBase<BaseFloat> &wave, BaseFloat new_freq,
                      Vector<BaseFloat> *new_wave) {
  const BaseFloat min_freq = std::min(orig_freq, new_freq);
  // Example: 44100 to 16000 Hz gives a cutoff of 7920 Hz. The casts below truncate non-integer
  // rates.
  const BaseFloat lowpass_cutoff = 0.99 * 0.5 * min_freq;
  const int32 lowpass_filter_width = 6;
  LinearResample resampler(static_cast<int32>(orig_freq), static_cast<int32>(new_freq),
                           lowpass_cutoff, lowpass_filter_width);
  // Flushed, so the whole converted signal comes out and the resampler keeps no state.
  resampler.Resample(wave, true, new_wave);
}

void LinearResample::Reset() {
  input_sample_offset_ = 0;
  output_sample_offset_ = 0;
  input_remainder_.clear();
}

}  // namespace kaldi
