// One diagonal-covariance Gaussian mixture, stored as Kaldi stores it: weights, inverse
// variances, means times inverse variances, and per-component constants that are recomputed
// on every read. LogLikelihood evaluates one feature vector the way Kaldi's decoders do.
#ifndef KALDI_GMM_DIAG_GMM_H_
#define KALDI_GMM_DIAG_GMM_H_

#include <istream>
#include <ostream>

#include "base/kaldi-types.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class DiagGmm {
 public:
  DiagGmm() : valid_gconsts_(false) {}

  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  int32 NumGauss() const { return weights_.Dim(); }
  int32 Dim() const { return means_invvars_.NumCols(); }

  // Recomputes the per-component constants with Kaldi's float/double mix, so that they agree
  // bit for bit with what Kaldi stores. Returns the number of components whose constant is
  // infinite (set to -infinity).
  int32 ComputeGconsts();

  // Per-component log-likelihoods of one frame (resizes loglikes to NumGauss()).
  void LogLikelihoods(const VectorBase<BaseFloat> &data, Vector<BaseFloat> *loglikes) const;
  // The same for a frame given as FeaturesAndSquares, into loglikes of NumGauss() values: a
  // caller evaluating many mixtures on one frame squares its features once. Allocates nothing.
  void ComponentLogLikelihoods(const VectorBase<BaseFloat> &data_and_squares,
                               VectorBase<BaseFloat> *loglikes) const;
  // The Dim() features followed by their squares, into data_and_squares of 2 Dim() values.
  static void FeaturesAndSquares(const VectorBase<BaseFloat> &data, VectorBase<BaseFloat> *data_and_squares);
  // Log-likelihood of one frame under the mixture. Allocates nothing once a thread has
  // evaluated its largest mixture, so the decoder can call it per frame and pdf.
  BaseFloat LogLikelihood(const VectorBase<BaseFloat> &data) const;
  // The same for a frame given as FeaturesAndSquares, with scratch room for NumGauss() component
  // terms. Components more than prune below the best are left out when prune is positive.
  // Allocates nothing: what the decodable calls for each pdf a frame needs.
  BaseFloat LogLikelihoodOfSquares(const VectorBase<BaseFloat> &data_and_squares, BaseFloat *scratch,
                                   BaseFloat prune = -1.0) const;

  const Vector<BaseFloat> &gconsts() const { return gconsts_; }
  const Vector<BaseFloat> &weights() const { return weights_; }
  const Matrix<BaseFloat> &means_invvars() const { return means_invvars_; }
  const Matrix<BaseFloat> &inv_vars() const { return inv_vars_; }

 private:
  Vector<BaseFloat> gconsts_;
  bool valid_gconsts_;
  Vector<BaseFloat> weights_;
  Matrix<BaseFloat> inv_vars_;
  Matrix<BaseFloat> means_invvars_;
  // means_invvars_ and -0.5 inv_vars_ side by side (NumGauss() x 2 Dim()): one product with
  // the features followed by their squares gives both terms of the likelihood, in one matrix-
  // vector call per mixture instead of two (the calls cost more than the arithmetic here).
  Matrix<BaseFloat> linear_and_quadratic_;
};

}  // namespace kaldi

#endif  // KALDI_GMM_DIAG_GMM_H_
