// CMVN statistics and deltas. The arithmetic follows Kaldi's: squares are formed in single
// precision before they join the double sums, and delta kernels are single precision.
#include "feat/feature-functions.h"

#include <algorithm>
#include <cmath>

#include "base/kaldi-error.h"

namespace kaldi {

// For dim 3 the stats are 2 x 4. Columns 0 to 2 of row 0 take the per-dimension sums and column 3
// the total weight. Row 1 takes the sums of squares, and AccCmvnStats never writes its last
// column.
void InitCmvnStats(int32 dim, Matrix<double> *stats) {
  KALDI_ASSERT(dim > 0);
  stats->Resize(2, dim + 1);
}

// Adds weight * x to row 0 and weight * x * x to row 1 for each dimension, then adds the weight to
// the count. Example: frame (2, -1) with weight 0.5 adds (1, -0.5) to row 0, (2, 0.5) to row 1 and
// 0.5 to the count.
void AccCmvnStats(const VectorBase<BaseFloat> &feats, BaseFloat weight, MatrixBase<double> *stats) {
  const int32 dim = feats.Dim();
  KALDI_ASSERT(stats != nullptr);
  // The stats are only added to, never resized or cleared, so repeated calls keep accumulating
  // across frames and utterances.
  KALDI_ASSERT(stats->NumRows() == 2 && stats->NumCols() == dim + 1);
  double *mean_ptr = stats->RowData(0);
  double *var_ptr = stats->RowData(1);
  const BaseFloat *feats_ptr = feats.Data();
  for (int32 i = 0; i < dim; i++) {
    mean_ptr[i] += feats_ptr[i] * weight;
    var_ptr[i] += feats_ptr[i] * feats_ptr[i] * weight;
  }
  mean_ptr[dim] += weight;
}

void AccCmvnStats(const MatrixBase<BaseFloat> &feats, const VectorBase<BaseFloat> *weights,
                  MatrixBase<double> *stats) {
  const int32 num_frames = feats.NumRows();
  if (weights != nullptr) KALDI_ASSERT(weights->Dim() == num_frames);
  for (int32 i = 0; i < num_frames; i++) {
    const BaseFloat weight = weights == nullptr ? 1.0f : (*weights)(i);
    // Frames with zero weight are skipped entirely, so they leave the count unchanged. Any other
    // weight, negative included, is passed through.
    if (weight != 0.0) AccCmvnStats(feats.Row(i), weight, stats);
  }
}

void ApplyCmvn(const MatrixBase<double> &stats, bool var_norm, MatrixBase<BaseFloat> *feats) {
  KALDI_ASSERT(feats != nullptr);
  // Accepts one-row stats (means only) or two-row stats. The feature dimension comes from the
  // column count minus the count column.
  const int32 dim = stats.NumCols() - 1;
  if (stats.NumRows() > 2 || stats.NumRows() < 1 || feats->NumCols() != dim)
    KALDI_ERR << "Dim mismatch: cmvn " << stats.NumRows() << 'x' << stats.NumCols() << ", feats "
              << feats->NumRows() << 'x' << feats->NumCols();
  if (stats.NumRows() == 1 && var_norm)
    KALDI_ERR << "You requested variance normalization but no variance stats are supplied.";
  const double count = stats(0, dim);
  // Also refuses a NaN count.
  if (!(count >= 1.0))
    KALDI_ERR << "Insufficient stats for cepstral mean and variance normalization: count = "
              << count;

  // A per-dimension scale and offset are computed once from the stats. Every row is then mapped as
  // x * scale + offset, and scale stays 1 when only means are removed.
  std::vector<BaseFloat> offset(dim), scale(dim, 1.0f);
  if (!var_norm) {
    // Example: a sum of 10 over a count of 4 gives alpha = -0.25 and an offset of -2.5.
    const BaseFloat alpha = static_cast<BaseFloat>(-1.0 / count);
    for (int32 d = 0; d < dim; d++) offset[d] = static_cast<BaseFloat>(alpha * stats(0, d));
  } else {
    for (int32 d = 0; d < dim; d++) {
      // Example: sum 6, sum of squares 14, count 3. This gives mean 2 and var 14 / 3 - 4 = 0.667,
      // so the scale is 1.2247 and the offset -2.449; a value of 3 then becomes 1.2247.
      const double mean = stats(0, d) / count;
      double var = stats(1, d) / count - mean * mean;
      const double floor = 1.0e-20;
      // A constant dimension gives a variance of about 0, and rounding can push it below 0.
      // Flooring at 1e-20 caps the scale at 1e10.
      if (var < floor) {
        KALDI_WARN << "Flooring cepstral variance from " << var << " to " << floor;
        var = floor;
      }
      const double s = 1.0 / std::sqrt(var);
      // s != s holds only for NaN, and 1 / s == 0 only for an infinite s.
      if (s != s || 1 / s == 0.0) KALDI_ERR << "NaN or infinity in cepstral mean/variance computation";
      scale[d] = static_cast<BaseFloat>(s);
      offset[d] = static_cast<BaseFloat>(-(mean * s));
    }
  }
  // Features are normalised in place, every row with the same scale and offset.
  for (int32 r = 0; r < feats->NumRows(); r++) {
    BaseFloat *row = feats->RowData(r);
    for (int32 d = 0; d < dim; d++) row[d] = row[d] * scale[d] + offset[d];
  }
}

// Example with window 2: the order 1 kernel is (-0.2, -0.1, 0, 0.1, 0.2). The order 2 kernel has 9
// taps and a centre of -0.1.
DeltaFeatures::DeltaFeatures(const DeltaFeaturesOptions &opts) : opts_(opts) {
  KALDI_ASSERT(opts.order >= 0 && opts.order < 1000);
  KALDI_ASSERT(opts.window > 0 && opts.window < 1000);
  // scales_[0] is the one-tap identity kernel, so order 0 copies the statics.
  scales_.resize(opts.order + 1);
  scales_[0].assign(1, 1.0f);
  // Order i is order i-1 convolved with the first-order regression kernel j / sum(j^2).
  for (int32 i = 1; i <= opts.order; i++) {
    const std::vector<BaseFloat> &prev_scales = scales_[i - 1];
    std::vector<BaseFloat> &cur_scales = scales_[i];
    const int32 window = opts.window;
    // Each kernel has odd length, so prev_offset is its half-width; the new half-width grows by
    // window.
    const int32 prev_offset = (static_cast<int32>(prev_scales.size()) - 1) / 2;
    const int32 cur_offset = prev_offset + window;
    cur_scales.assign(prev_scales.size() + 2 * window, 0.0f);
    BaseFloat normalizer = 0.0;
    for (int32 j = -window; j <= window; j++) {
      normalizer += j * j;
      for (int32 k = -prev_offset; k <= prev_offset; k++)
        cur_scales[j + k + cur_offset] += j * prev_scales[k + prev_offset];
    }
    // The normalizer is sum(j^2) over -window..window, which is 10 for window 2. It is summed in
    // single precision and applied as a multiplication by its reciprocal.
    for (BaseFloat &s : cur_scales) s *= 1.0f / normalizer;
  }
}

void DeltaFeatures::Process(const MatrixBase<BaseFloat> &input_feats, int32 frame,
                            VectorBase<BaseFloat> *output_frame) const {
  KALDI_ASSERT(frame < input_feats.NumRows());
  const int32 num_frames = input_feats.NumRows();
  const int32 feat_dim = input_feats.NumCols();
  KALDI_ASSERT(output_frame->Dim() == feat_dim * (opts_.order + 1));
  // Zeroed first because each order's block is accumulated tap by tap.
  output_frame->SetZero();
  for (int32 i = 0; i <= opts_.order; i++) {
    const std::vector<BaseFloat> &scales = scales_[i];
    // The kernel of order i has 2 * i * window + 1 taps, so max_offset is i * window.
    const int32 max_offset = (static_cast<int32>(scales.size()) - 1) / 2;
    BaseFloat *out = output_frame->Data() + i * feat_dim;
    for (int32 j = -max_offset; j <= max_offset; j++) {
      // The first and last frames stand in for frames beyond the ends.
      const int32 offset_frame = std::min(std::max(frame + j, 0), num_frames - 1);
      const BaseFloat scale = scales[j + max_offset];
      // Zero taps skip a row read, for example the centre tap of order 1.
      if (scale == 0.0) continue;
      const BaseFloat *in = input_feats.RowData(offset_frame);
      for (int32 d = 0; d < feat_dim; d++) out[d] += scale * in[d];
    }
  }
}

// Builds the kernels once and fills every output row through Process. The output has (order + 1)
// times the input columns, and an input with no rows gives an empty output.
void ComputeDeltas(const DeltaFeaturesOptions &delta_opts,
                   const MatrixBase<BaseFloat> &input_features, Matrix<BaseFloat> *output_features) {
  output_features->Resize(input_features.NumRows(),
                          input_features.NumCols() * (delta_opts.order + 1));
  DeltaFeatures delta(delta_opts);
  for (int32 r = 0; r < static_cast<int32>(input_features.NumRows()); r++) {
    SubVector<BaseFloat> row(*output_features, r);
    delta.Process(input_features, r, &row);
  }
}

}  // namespace kaldi
