// AmDiagGmm I/O: "<DIMENSION> D <NUMPDFS> P" and then P DiagGMM blocks, with no closing token.
#include "gmm/am-diag-gmm.h"

#include "base/io-funcs.h"

namespace kaldi {

// The header is parsed into a local vector that is swapped into densities_ only at the end. As a
// result, only a read in which every pdf parsed and passed its dimension check replaces the
// current contents.
void AmDiagGmm::Read(std::istream &is, bool binary) {
  int32 dim, num_pdfs;
  ExpectToken(is, binary, "<DIMENSION>");
  ReadBasicType(is, binary, &dim);
  ExpectToken(is, binary, "<NUMPDFS>");
  ReadBasicType(is, binary, &num_pdfs);
  // Both counts must be positive, so this reader rejects a model with no pdfs or with zero
  // dimension.
  if (num_pdfs <= 0) KALDI_ERR << "AmDiagGmm::Read, bad number of pdfs " << num_pdfs;
  if (dim <= 0) KALDI_ERR << "AmDiagGmm::Read, bad dimension " << dim;
  std::vector<DiagGmm> densities;
  for (int32 i = 0; i < num_pdfs; i++) {
    densities.emplace_back();
    densities.back().Read(is, binary);
    // Every pdf must have the header's dimension. That is what lets Dim() look only at the first
    // pdf.
    if (densities.back().Dim() != dim)
      KALDI_ERR << "AmDiagGmm::Read, pdf " << i << " has dimension " << densities.back().Dim()
                << ", expected " << dim;
  }
  densities_.swap(densities);
}

void AmDiagGmm::Write(std::ostream &os, bool binary) const {
  const int32 dim = Dim();
  // An empty model has Dim() 0; it is still written after the warning, as dimension 0 with 0 pdfs.
  if (dim == 0) KALDI_WARN << "Trying to write empty AmDiagGmm object.";
  WriteToken(os, binary, "<DIMENSION>");
  WriteBasicType(os, binary, dim);
  WriteToken(os, binary, "<NUMPDFS>");
  WriteBasicType(os, binary, NumPdfs());
  for (const DiagGmm &gmm : densities_) gmm.Write(os, binary);
}

int32 AmDiagGmm::NumGauss() const {
  int32 total = 0;
  // The sum over all pdfs, e.g. pdfs with 2, 3 and 5 Gaussians give 10.
  for (const DiagGmm &gmm : densities_) total += gmm.NumGauss();
  return total;
}

}  // namespace kaldi
