// DiagGmm I/O and likelihoods. The stored constants are read but replaced by recomputed ones
// (as Kaldi does); the recomputation follows Kaldi's mix of float and double arithmetic so
// that a binary model written back is byte-identical.
#include "gmm/diag-gmm.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "base/kaldi-math.h"

namespace kaldi {

void DiagGmm::Read(std::istream &is, bool binary) {
  std::string token;
  ReadToken(is, binary, &token);
  if (token != "<DiagGMM>" && token != "<DiagGMMBegin>")
    KALDI_ERR << "Expected <DiagGMM>, got " << token;
  ReadToken(is, binary, &token);
  if (token == "<GCONSTS>") {
    gconsts_.Read(is, binary);  // discarded: recomputed below
    ExpectToken(is, binary, "<WEIGHTS>");
  } else if (token != "<WEIGHTS>") {
    KALDI_ERR << "DiagGmm::Read, expected <WEIGHTS> or <GCONSTS>, got " << token;
  }
  weights_.Read(is, binary);
  ExpectToken(is, binary, "<MEANS_INVVARS>");
  means_invvars_.Read(is, binary);
  ExpectToken(is, binary, "<INV_VARS>");
  inv_vars_.Read(is, binary);
  ReadToken(is, binary, &token);
  if (token != "</DiagGMM>" && token != "<DiagGMMEnd>")
    KALDI_ERR << "DiagGmm::Read, expected </DiagGMM>, got " << token;

  if (weights_.Dim() == 0 || means_invvars_.NumRows() != weights_.Dim() ||
      inv_vars_.NumRows() != weights_.Dim() || inv_vars_.NumCols() != means_invvars_.NumCols() ||
      means_invvars_.NumCols() == 0)
    KALDI_ERR << "DiagGmm::Read, inconsistent sizes: " << weights_.Dim() << " weights, means "
              << means_invvars_.NumRows() << "x" << means_invvars_.NumCols() << ", variances "
              << inv_vars_.NumRows() << "x" << inv_vars_.NumCols();
  ComputeGconsts();
  const int32 dim = Dim();
  linear_and_quadratic_.Resize(NumGauss(), 2 * dim, kUndefined);
  for (int32 m = 0; m < NumGauss(); m++) {
    for (int32 d = 0; d < dim; d++) {
      linear_and_quadratic_(m, d) = means_invvars_(m, d);
      linear_and_quadratic_(m, dim + d) = -0.5f * inv_vars_(m, d);  // exact: a power of two
    }
  }
}

void DiagGmm::Write(std::ostream &os, bool binary) const {
  if (!valid_gconsts_) KALDI_ERR << "Must call ComputeGconsts() before writing the model.";
  WriteToken(os, binary, "<DiagGMM>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<GCONSTS>");
  gconsts_.Write(os, binary);
  WriteToken(os, binary, "<WEIGHTS>");
  weights_.Write(os, binary);
  WriteToken(os, binary, "<MEANS_INVVARS>");
  means_invvars_.Write(os, binary);
  WriteToken(os, binary, "<INV_VARS>");
  inv_vars_.Write(os, binary);
  WriteToken(os, binary, "</DiagGMM>");
  if (!binary) os << "\n";
}

int32 DiagGmm::ComputeGconsts() {
  const int32 num_gauss = NumGauss(), dim = Dim();
  // Rounded to float once, as Kaldi keeps it.
  const BaseFloat offset = -0.5 * M_LOG_2PI * dim;
  int32 num_bad = 0;
  gconsts_.Resize(num_gauss, kUndefined);
  for (int32 m = 0; m < num_gauss; m++) {
    if (!(weights_(m) >= 0.0)) KALDI_ERR << "DiagGmm: negative weight at component " << m;
    BaseFloat gc = std::log(weights_(m)) + offset;
    for (int32 d = 0; d < dim; d++) {
      // Each term in double (only the log is single precision), rounded back per dimension.
      const BaseFloat iv = inv_vars_(m, d), mi = means_invvars_(m, d);
      gc += 0.5 * std::log(iv) - 0.5 * mi * mi / iv;
    }
    if (std::isnan(gc)) KALDI_ERR << "At component " << m << ", not a number in gconst computation";
    if (std::isinf(gc)) {
      num_bad++;
      if (gc > 0) gc = -gc;
    }
    gconsts_(m) = gc;
  }
  valid_gconsts_ = true;
  return num_bad;
}

void DiagGmm::LogLikelihoods(const VectorBase<BaseFloat> &data, Vector<BaseFloat> *loglikes) const {
  loglikes->Resize(NumGauss(), kUndefined);
  Vector<BaseFloat> data_and_squares(2 * data.Dim(), kUndefined);
  FeaturesAndSquares(data, &data_and_squares);
  ComponentLogLikelihoods(data_and_squares, loglikes);
}

void DiagGmm::FeaturesAndSquares(const VectorBase<BaseFloat> &data, VectorBase<BaseFloat> *data_and_squares) {
  const int32 dim = data.Dim();
  KALDI_ASSERT(data_and_squares->Dim() == 2 * dim);
  SubVector<BaseFloat> features(*data_and_squares, 0, dim), squares(*data_and_squares, dim, dim);
  features.CopyFromVec(data);
  squares.CopyFromVec(data);
  squares.MulElements(data);  // a product, as Kaldi squares: no pow call per element
}

void DiagGmm::ComponentLogLikelihoods(const VectorBase<BaseFloat> &data_and_squares,
                                      VectorBase<BaseFloat> *loglikes) const {
  if (data_and_squares.Dim() != 2 * Dim())
    KALDI_ERR << "DiagGmm::LogLikelihoods, dimension mismatch " << data_and_squares.Dim() / 2 << " vs. " << Dim();
  // gconst + means_invvars . x - 0.5 * inv_vars . x^2, as one single-precision product.
  loglikes->CopyFromVec(gconsts_);
  loglikes->AddMatVec(1.0, linear_and_quadratic_, kNoTrans, data_and_squares, 1.0);
}

BaseFloat DiagGmm::LogLikelihood(const VectorBase<BaseFloat> &data) const {
  // Per-thread scratch that only ever grows: no allocation per frame once warmed up.
  thread_local std::vector<BaseFloat> scratch;
  const size_t needed = static_cast<size_t>(NumGauss()) + 2 * data.Dim();
  if (scratch.size() < needed) scratch.resize(needed);
  SubVector<BaseFloat> data_and_squares(scratch.data() + NumGauss(), 2 * data.Dim());
  FeaturesAndSquares(data, &data_and_squares);
  return LogLikelihoodOfSquares(data_and_squares, scratch.data());
}

BaseFloat DiagGmm::LogLikelihoodOfSquares(const VectorBase<BaseFloat> &data_and_squares, BaseFloat *scratch,
                                          BaseFloat prune) const {
  if (!valid_gconsts_) KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  const int32 num_gauss = NumGauss();
  SubVector<BaseFloat> loglikes(scratch, num_gauss);
  ComponentLogLikelihoods(data_and_squares, &loglikes);
  // Log-sum-exp as Kaldi takes it: components within FLT_EPSILON of the best (or within the
  // prune beam), each exp in float, summed and logged in double. One pass finds the best, with
  // the same tie and NaN behaviour as VectorBase::Max.
  BaseFloat max_elem = scratch[0];
  for (int32 m = 1; m < num_gauss; m++)
    if (scratch[m] > max_elem) max_elem = scratch[m];
  BaseFloat cutoff = max_elem + kMinLogDiffFloat;
  if (prune > 0.0 && max_elem - prune > cutoff) cutoff = max_elem - prune;
  double sum_relative_to_max = 0.0;
  for (int32 m = 0; m < num_gauss; m++)
    if (scratch[m] >= cutoff) sum_relative_to_max += Exp(scratch[m] - max_elem);
  const BaseFloat log_sum = max_elem + Log(sum_relative_to_max);
  if (std::isnan(log_sum) || std::isinf(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  return log_sum;
}

}  // namespace kaldi
