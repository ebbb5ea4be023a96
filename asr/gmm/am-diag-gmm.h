// The acoustic model: one diagonal GMM per pdf, all of the same feature dimension. It follows
// the transition model in a Kaldi model file.
#ifndef KALDI_GMM_AM_DIAG_GMM_H_
#define KALDI_GMM_AM_DIAG_GMM_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-error.h"
#include "base/kaldi-types.h"
#include "gmm/diag-gmm.h"

namespace kaldi {

class AmDiagGmm {
 public:
  AmDiagGmm() = default;

  // Replaces the current contents.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  int32 NumPdfs() const { return static_cast<int32>(densities_.size()); }
  int32 Dim() const { return densities_.empty() ? 0 : densities_.front().Dim(); }
  int32 NumGauss() const;
  int32 NumGaussInPdf(int32 pdf_index) const { return GetPdf(pdf_index).NumGauss(); }

  BaseFloat LogLikelihood(int32 pdf_index, const VectorBase<BaseFloat> &data) const {
    return GetPdf(pdf_index).LogLikelihood(data);
  }

  const DiagGmm &GetPdf(int32 pdf_index) const {
    if (pdf_index < 0 || pdf_index >= NumPdfs()) KALDI_ERR << "Bad pdf index " << pdf_index;
    return densities_[pdf_index];
  }

 private:
  std::vector<DiagGmm> densities_;
};

}  // namespace kaldi

#endif  // KALDI_GMM_AM_DIAG_GMM_H_
