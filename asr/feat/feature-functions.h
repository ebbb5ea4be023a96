// Per-utterance feature statistics and post-processing: cepstral mean (and variance)
// normalisation statistics in Kaldi's 2 x (dim + 1) layout, their application, and
// delta / delta-delta features by regression over neighbouring frames.
#ifndef KALDI_FEAT_FEATURE_FUNCTIONS_H_
#define KALDI_FEAT_FEATURE_FUNCTIONS_H_

#include <vector>

#include "base/kaldi-types.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Row 0: per-dimension sums and the total weight in the last column; row 1: sums of squares.
void InitCmvnStats(int32 dim, Matrix<double> *stats);

// Adds one frame with the given weight.
void AccCmvnStats(const VectorBase<BaseFloat> &feats, BaseFloat weight, MatrixBase<double> *stats);

// Adds every frame; `weights`, when given, holds one weight per frame.
void AccCmvnStats(const MatrixBase<BaseFloat> &feats, const VectorBase<BaseFloat> *weights,
                  MatrixBase<double> *stats);

// Subtracts the means (and with var_norm divides by the standard deviations). Throws
// KaldiFatalError on a dimension mismatch or a total weight below 1.
void ApplyCmvn(const MatrixBase<double> &stats, bool var_norm, MatrixBase<BaseFloat> *feats);

struct DeltaFeaturesOptions {
  int32 order = 2;   // 2 gives statics, deltas and delta-deltas
  int32 window = 2;  // frames on each side of the first-order regression

  DeltaFeaturesOptions() = default;
  DeltaFeaturesOptions(int32 order, int32 window) : order(order), window(window) {}
};

// Each order is one FIR kernel applied to the statics, with frame indices clamped to the ends.
class DeltaFeatures {
 public:
  explicit DeltaFeatures(const DeltaFeaturesOptions &opts);

  // Writes frame `frame` of the output, (order + 1) times the input dimension.
  void Process(const MatrixBase<BaseFloat> &input_feats, int32 frame,
               VectorBase<BaseFloat> *output_frame) const;

 private:
  DeltaFeaturesOptions opts_;
  std::vector<std::vector<BaseFloat>> scales_;  // kernel of each order, centred
};

void ComputeDeltas(const DeltaFeaturesOptions &delta_opts,
                   const MatrixBase<BaseFloat> &input_features, Matrix<BaseFloat> *output_features);

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_FUNCTIONS_H_
