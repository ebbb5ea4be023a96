// Per-frame GMM evaluation for decoding: the mixture's component log-likelihoods
// (DiagGmm::ComponentLogLikelihoods), then log-sum-exp; no allocation once the buffers are sized.

#include "gmm/decodable-am-diag-gmm.h"

#include <algorithm>
#include <cmath>

#include "base/kaldi-error.h"

namespace kaldi {

DecodableAmDiagGmmUnmapped::DecodableAmDiagGmmUnmapped(const AmDiagGmm &am, const MatrixBase<BaseFloat> &feats,
                                                       BaseFloat log_sum_exp_prune)
    : acoustic_model_(am),
      feature_matrix_(feats),
      log_sum_exp_prune_(log_sum_exp_prune),
      data_and_squares_(2 * feats.NumCols()),
      log_like_cache_(am.NumPdfs(), std::make_pair(-1, 0.0f)) {
  if (feats.NumRows() > 0 && am.NumPdfs() > 0 && am.Dim() != feats.NumCols())
    KALDI_ERR << "Dimension mismatch: model dim " << am.Dim() << " vs. feature dim " << feats.NumCols();
  int32 max_gauss = 0;
  for (int32 pdf = 0; pdf < am.NumPdfs(); pdf++) max_gauss = std::max(max_gauss, am.NumGaussInPdf(pdf));
  loglikes_.Resize(max_gauss);
}

BaseFloat DecodableAmDiagGmmUnmapped::LogLikelihoodZeroBased(int32 frame, int32 state_index) {
  KALDI_ASSERT(frame >= 0 && frame < NumFramesReady());
  KALDI_ASSERT(state_index >= 0 && state_index < NumIndices());
  std::pair<int32, BaseFloat> &cached = log_like_cache_[state_index];
  if (cached.first == frame) return cached.second;

  if (frame != previous_frame_) {
    DiagGmm::FeaturesAndSquares(feature_matrix_.Row(frame), &data_and_squares_);
    previous_frame_ = frame;
  }
  const DiagGmm &pdf = acoustic_model_.GetPdf(state_index);
  SubVector<BaseFloat> loglikes(loglikes_, 0, pdf.NumGauss());
  pdf.ComponentLogLikelihoods(data_and_squares_, &loglikes);
  BaseFloat log_sum = loglikes.LogSumExp(log_sum_exp_prune_);
  if (std::isnan(log_sum) || std::isinf(log_sum)) KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  cached.first = frame;
  cached.second = log_sum;
  return log_sum;
}

DecodableAmDiagGmmScaled::DecodableAmDiagGmmScaled(const AmDiagGmm &am, const TransitionModel &tm,
                                                   const MatrixBase<BaseFloat> &feats, BaseFloat scale)
    : DecodableAmDiagGmmUnmapped(am, feats), trans_model_(tm), scale_(scale) {}

}  // namespace kaldi
