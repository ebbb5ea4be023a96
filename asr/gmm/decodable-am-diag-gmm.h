// The decoder's view of a diagonal-GMM acoustic model over a feature matrix: the log-likelihood
// of a transition-id is its pdf's GMM log-likelihood times the acoustic scale. Each pdf is
// evaluated at most once per frame; the squared features are computed once per frame.

#ifndef KALDI_GMM_DECODABLE_AM_DIAG_GMM_H_
#define KALDI_GMM_DECODABLE_AM_DIAG_GMM_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"
#include "base/kaldi-types.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Log-likelihoods by pdf (0-based index), cached per pdf for the frame last asked.
class DecodableAmDiagGmmUnmapped : public DecodableInterface {
 public:
  // The model and the features must outlive the decodable.
  DecodableAmDiagGmmUnmapped(const AmDiagGmm &am, const MatrixBase<BaseFloat> &feats,
                             BaseFloat log_sum_exp_prune = -1.0);

  BaseFloat LogLikelihood(int32 frame, int32 state_index) override {
    return LogLikelihoodZeroBased(frame, state_index - 1);
  }
  int32 NumFramesReady() const override { return feature_matrix_.NumRows(); }
  int32 NumIndices() const override { return acoustic_model_.NumPdfs(); }
  bool IsLastFrame(int32 frame) const override { return frame == NumFramesReady() - 1; }

 protected:
  // The decoder asks for the same pdf many times per frame: a cached value is returned inline,
  // only a pdf not yet evaluated on this frame costs a call.
  BaseFloat LogLikelihoodZeroBased(int32 frame, int32 state_index) {
    KALDI_ASSERT(frame >= 0 && static_cast<size_t>(state_index) < log_like_cache_.size());
    const std::pair<int32, BaseFloat> &cached = log_like_cache_[state_index];
    if (cached.first == frame) return cached.second;
    return ComputeLogLikelihood(frame, state_index);
  }

  const AmDiagGmm &acoustic_model_;
  const MatrixBase<BaseFloat> &feature_matrix_;
  BaseFloat log_sum_exp_prune_;

 private:
  // Evaluates the pdf on the frame and caches the value.
  BaseFloat ComputeLogLikelihood(int32 frame, int32 pdf_index);

  int32 previous_frame_ = -1;
  Vector<BaseFloat> data_and_squares_;  // the frame's features, then their squares
  Vector<BaseFloat> loglikes_;  // sized for the largest pdf; reused for every evaluation
  std::vector<std::pair<int32, BaseFloat>> log_like_cache_;  // per pdf: (frame, value)
};

// Indexed by transition-id and scaled: what the decoder uses on an HCLG graph.
class DecodableAmDiagGmmScaled : public DecodableAmDiagGmmUnmapped {
 public:
  DecodableAmDiagGmmScaled(const AmDiagGmm &am, const TransitionModel &tm, const MatrixBase<BaseFloat> &feats,
                           BaseFloat scale);

  BaseFloat LogLikelihood(int32 frame, int32 tid) override {
    return scale_ * LogLikelihoodZeroBased(frame, trans_model_.TransitionIdToPdfFast(tid));
  }
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  BaseFloat Scale() const { return scale_; }

 private:
  const TransitionModel &trans_model_;
  BaseFloat scale_;
};

}  // namespace kaldi

#endif  // KALDI_GMM_DECODABLE_AM_DIAG_GMM_H_
