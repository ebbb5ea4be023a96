// Per-frame GMM evaluation for decoding: gconst + means_invvars . x - 0.5 inv_vars . x^2 per
// Gaussian, then log-sum-exp; no allocation once the buffers are sized.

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
      data_squared_(feats.NumCols()),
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

  const SubVector<BaseFloat> data(feature_matrix_, frame);
  if (frame != previous_frame_) {
    data_squared_.CopyFromVec(data);
    data_squared_.ApplyPow(2.0);
    previous_frame_ = frame;
  }
  const DiagGmm &pdf = acoustic_model_.GetPdf(state_index);
  SubVector<BaseFloat> loglikes(loglikes_, 0, pdf.NumGauss());
  loglikes.CopyFromVec(pdf.gconsts());
  loglikes.AddMatVec(1.0, pdf.means_invvars(), kNoTrans, data, 1.0);
  loglikes.AddMatVec(-0.5, pdf.inv_vars(), kNoTrans, data_squared_, 1.0);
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
