// Per-frame GMM evaluation for decoding: each pdf's mixture log-likelihood on the frame's
// features and squares (DiagGmm::LogLikelihoodOfSquares); no allocation once the buffers are sized.

#include "gmm/decodable-am-diag-gmm.h"

#include <algorithm>

#include "base/kaldi-error.h"

namespace kaldi {

// Every cache entry starts at frame -1, and frames are asserted non-negative, so no pdf reads as
// cached until it has been computed once.
DecodableAmDiagGmmUnmapped::DecodableAmDiagGmmUnmapped(const AmDiagGmm &am, const MatrixBase<BaseFloat> &feats,
                                                       BaseFloat log_sum_exp_prune)
    : acoustic_model_(am),
      feature_matrix_(feats),
      log_sum_exp_prune_(log_sum_exp_prune),
      data_and_squares_(2 * feats.NumCols()),
      log_like_cache_(am.NumPdfs(), std::make_pair(-1, 0.0f)) {
  // The dimension check is skipped when there are no frames or no pdfs, so an empty feature matrix
  // of any width is accepted.
  if (feats.NumRows() > 0 && am.NumPdfs() > 0 && am.Dim() != feats.NumCols())
    KALDI_ERR << "Dimension mismatch: model dim " << am.Dim() << " vs. feature dim " << feats.NumCols();
  // loglikes_ is sized to the largest mixture so it can serve as scratch for every pdf without
  // reallocating, e.g. pdfs with 4, 12 and 8 Gaussians give 12.
  int32 max_gauss = 0;
  for (int32 pdf = 0; pdf < am.NumPdfs(); pdf++) max_gauss = std::max(max_gauss, am.NumGaussInPdf(pdf));
  loglikes_.Resize(max_gauss);
}

BaseFloat DecodableAmDiagGmmUnmapped::ComputeLogLikelihood(int32 frame, int32 pdf_index) {
  KALDI_ASSERT(frame >= 0 && frame < NumFramesReady());
  // Features and squares are rebuilt only when the frame changes, so all pdfs asked for on one
  // frame share them.
  if (frame != previous_frame_) {
    DiagGmm::FeaturesAndSquares(feature_matrix_.Row(frame), &data_and_squares_);
    previous_frame_ = frame;
  }
  const BaseFloat log_sum =
      acoustic_model_.GetPdf(pdf_index).LogLikelihoodOfSquares(data_and_squares_, loglikes_.Data(), log_sum_exp_prune_);
  // The frame is stored with the value so LogLikelihoodZeroBased can tell a stale entry from a
  // current one.
  log_like_cache_[pdf_index] = std::make_pair(frame, log_sum);
  return log_sum;
}

// The base gets the default prune of -1, so no beam pruning is applied to the log-sum.
DecodableAmDiagGmmScaled::DecodableAmDiagGmmScaled(const AmDiagGmm &am, const TransitionModel &tm,
                                                   const MatrixBase<BaseFloat> &feats, BaseFloat scale)
    : DecodableAmDiagGmmUnmapped(am, feats), trans_model_(tm), scale_(scale) {}

}  // namespace kaldi
