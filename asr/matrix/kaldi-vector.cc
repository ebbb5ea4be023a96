// Vector operations and Kaldi's vector file forms; instantiated for float and double.
#include "matrix/kaldi-vector.h"

#include <algorithm>
#include <cblas.h>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/io-funcs.h"
#include "base/kaldi-math.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-io-helpers.h"

namespace kaldi {

namespace {
// Computes y = alpha * op(M) * x + beta * y in row-major layout, passing Stride as the leading
// dimension so that views with padded rows work. The static_cast needs MatrixTransposeType values
// to match CBLAS_TRANSPOSE.
inline void Gemv(const MatrixBase<float>& M, MatrixTransposeType trans, float alpha,
                 const float* x, float beta, float* y) {
  cblas_sgemv(CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(trans), M.NumRows(), M.NumCols(), alpha,
              M.Data(), M.Stride(), x, 1, beta, y, 1);
}
inline void Gemv(const MatrixBase<double>& M, MatrixTransposeType trans, double alpha,
                 const double* x, double beta, double* y) {
  cblas_dgemv(CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(trans), M.NumRows(), M.NumCols(), alpha,
              M.Data(), M.Stride(), x, 1, beta, y, 1);
}
// Unit-stride dot product; n is passed as int.
inline float Dot(int n, const float* a, const float* b) { return cblas_sdot(n, a, 1, b, 1); }
inline double Dot(int n, const double* a, const double* b) { return cblas_ddot(n, a, 1, b, 1); }
}  // namespace

// Returns a view into this vector's data; the SubVector constructor checks the bounds.
template <typename Real>
SubVector<Real> VectorBase<Real>::Range(MatrixIndexT offset, MatrixIndexT length) {
  return SubVector<Real>(*this, offset, length);
}

template <typename Real>
const SubVector<Real> VectorBase<Real>::Range(MatrixIndexT offset, MatrixIndexT length) const {
  return SubVector<Real>(*this, offset, length);
}

template <typename Real>
void VectorBase<Real>::SetZero() {
  // The dim_ > 0 guard keeps memset off the null data_ that Resize leaves for empty vectors;
  // all-zero bytes read as 0.0 for IEEE floats.
  if (dim_ > 0) std::memset(data_, 0, SizeInBytes());
}

template <typename Real>
void VectorBase<Real>::Set(Real value) {
  std::fill(data_, data_ + dim_, value);
}

template <typename Real>
bool VectorBase<Real>::IsZero(Real cutoff) const {
  // Compares absolute values, so large negatives also fail; an empty vector counts as zero.
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (std::fabs(data_[i]) > cutoff) return false;
  return true;
}

template <typename Real>
void VectorBase<Real>::CopyFromVec(const VectorBase<Real>& v) {
  KALDI_ASSERT(Dim() == v.Dim());
  // Skips the copy when both share one buffer, since memcpy needs distinct memory.
  if (data_ != v.data_ && dim_ > 0) std::memcpy(data_, v.data_, SizeInBytes());
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyFromVec(const VectorBase<OtherReal>& v) {
  KALDI_ASSERT(Dim() == v.Dim());
  const OtherReal* other = v.Data();
  // Converts element by element; double to float may round.
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = static_cast<Real>(other[i]);
}

template <typename Real>
void VectorBase<Real>::CopyFromPtr(const Real* data, MatrixIndexT size) {
  KALDI_ASSERT(size == dim_);
  // The caller must supply at least size readable elements.
  if (size > 0) std::memcpy(data_, data, sizeof(Real) * size);
}

template <typename Real>
void VectorBase<Real>::CopyRowsFromMat(const MatrixBase<Real>& m) {
  // Flattens row by row, e.g. a 2x3 matrix gives r0c0 r0c1 r0c2 r1c0 r1c1 r1c2; it copies each row
  // separately because the stride may exceed NumCols.
  KALDI_ASSERT(dim_ == m.NumCols() * m.NumRows());
  Real* out = data_;
  for (MatrixIndexT r = 0; r < m.NumRows(); r++, out += m.NumCols())
    std::memcpy(out, m.RowData(r), sizeof(Real) * m.NumCols());
}

template <typename Real>
void VectorBase<Real>::CopyColFromMat(const MatrixBase<Real>& m, MatrixIndexT col) {
  KALDI_ASSERT(col < m.NumCols() && dim_ == m.NumRows());
  // The column bound is asserted here because m(r, col) checks only in paranoid builds.
  for (MatrixIndexT r = 0; r < dim_; r++) data_[r] = m(r, col);
}

template <typename Real>
void VectorBase<Real>::AddVec(Real alpha, const VectorBase<Real>& v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += alpha * v.data_[i];
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::AddVec(Real alpha, const VectorBase<OtherReal>& v) {
  KALDI_ASSERT(dim_ == v.Dim());
  const OtherReal* other = v.Data();
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += alpha * other[i];
}

template <typename Real>
void VectorBase<Real>::AddVec2(Real alpha, const VectorBase<Real>& v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += alpha * v.data_[i] * v.data_[i];
}

template <typename Real>
void VectorBase<Real>::AddMatVec(Real alpha, const MatrixBase<Real>& M, MatrixTransposeType trans,
                                 const VectorBase<Real>& v, Real beta) {
  // Without transpose M is dim_ x v.dim_; with transpose it is v.dim_ x dim_.
  KALDI_ASSERT((trans == kNoTrans && M.NumCols() == v.dim_ && M.NumRows() == dim_) ||
               (trans == kTrans && M.NumRows() == v.dim_ && M.NumCols() == dim_));
  // gemv reads x while writing y, so input and output must not be the same vector.
  KALDI_ASSERT(&v != this);
  // With no rows or columns, alpha * M * v adds nothing, so only beta scaling remains and gemv
  // never receives a zero dimension or stride.
  if (M.NumRows() == 0 || M.NumCols() == 0) {
    Scale(beta);
    return;
  }
  Gemv(M, trans, alpha, v.data_, beta, data_);
}

template <typename Real>
void VectorBase<Real>::AddVecVec(Real alpha, const VectorBase<Real>& a, const VectorBase<Real>& b,
                                 Real beta) {
  KALDI_ASSERT(a.dim_ == dim_ && b.dim_ == dim_);
  // this = beta * this + alpha * (a times b element-wise).
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = beta * data_[i] + alpha * a.data_[i] * b.data_[i];
}

template <typename Real>
void VectorBase<Real>::AddRowSumMat(Real alpha, const MatrixBase<Real>& M, Real beta) {
  KALDI_ASSERT(dim_ == M.NumCols());
  // Scales once, then adds each row: rows [1,2] and [3,4] with alpha 1 and beta 0 give [4,6].
  Scale(beta);
  for (MatrixIndexT r = 0; r < M.NumRows(); r++) {
    const Real* row = M.RowData(r);
    for (MatrixIndexT c = 0; c < dim_; c++) data_[c] += alpha * row[c];
  }
}

template <typename Real>
void VectorBase<Real>::AddColSumMat(Real alpha, const MatrixBase<Real>& M, Real beta) {
  KALDI_ASSERT(dim_ == M.NumRows());
  // Sums each row into one element: rows [1,2] and [3,4] give [3,7] when alpha is 1 and beta 0.
  for (MatrixIndexT r = 0; r < dim_; r++) {
    const Real* row = M.RowData(r);
    Real sum = 0;
    for (MatrixIndexT c = 0; c < M.NumCols(); c++) sum += row[c];
    data_[r] = beta * data_[r] + alpha * sum;
  }
}

template <typename Real>
void VectorBase<Real>::Add(Real c) {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += c;
}

template <typename Real>
void VectorBase<Real>::Scale(Real alpha) {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] *= alpha;
}

template <typename Real>
void VectorBase<Real>::MulElements(const VectorBase<Real>& v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] *= v.data_[i];
}

template <typename Real>
void VectorBase<Real>::DivElements(const VectorBase<Real>& v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] /= v.data_[i];
}

template <typename Real>
void VectorBase<Real>::InvertElements() {
  // The 1.0 literal makes the division run in double before casting back.
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = static_cast<Real>(1.0 / data_[i]);
}

template <typename Real>
void VectorBase<Real>::ApplyLog() {
  for (MatrixIndexT i = 0; i < dim_; i++) {
    // Zero is not rejected; when a negative element raises the error, earlier elements have
    // already been replaced by their logs.
    if (data_[i] < 0.0) KALDI_ERR << "Trying to take log of a negative number.";
    data_[i] = Log(data_[i]);
  }
}

template <typename Real>
void VectorBase<Real>::ApplyExp() {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = Exp(data_[i]);
}

template <typename Real>
void VectorBase<Real>::ApplyAbs() {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = std::fabs(data_[i]);
}

template <typename Real>
void VectorBase<Real>::ApplyPow(Real power) {
  // std::pow of a negative base with a non-integer power yields NaN.
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = std::pow(data_[i], power);
}

template <typename Real>
MatrixIndexT VectorBase<Real>::ApplyFloor(Real floor_val) {
  // Returns how many elements were raised: [0.5, -1, 2] floored at 0 becomes [0.5, 0, 2] and
  // returns 1.
  MatrixIndexT changed = 0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    if (data_[i] < floor_val) {
      data_[i] = floor_val;
      changed++;
    }
  }
  return changed;
}

template <typename Real>
Real VectorBase<Real>::Sum() const {
  // Accumulates in double to limit rounding for float vectors.
  double sum = 0.0;
  for (MatrixIndexT i = 0; i < dim_; i++) sum += data_[i];
  return static_cast<Real>(sum);
}

template <typename Real>
Real VectorBase<Real>::SumLog() const {
  double sum = 0.0;
  // A sum of logs is the log of the product, without the product's overflow or underflow.
  for (MatrixIndexT i = 0; i < dim_; i++) sum += Log(static_cast<double>(data_[i]));
  return static_cast<Real>(sum);
}

namespace {
// Index of the first element that no other beats under `better`.
template <typename Real, typename Better>
MatrixIndexT ExtremeIndex(const Real* data, MatrixIndexT dim, Better better) {
  if (dim == 0) KALDI_ERR << "Empty vector";
  // The strict comparison keeps the first of equal values: for [3, 5, 5], Max reports index 1.
  MatrixIndexT best = 0;
  Real best_value = data[0];  // kept in a register rather than loaded again for every element
  for (MatrixIndexT i = 1; i < dim; i++) {
    if (better(data[i], best_value)) {
      best = i;
      best_value = data[i];
    }
  }
  return best;
}
}  // namespace

template <typename Real>
Real VectorBase<Real>::Max() const {
  return data_[ExtremeIndex(data_, dim_, std::greater<Real>())];
}

template <typename Real>
Real VectorBase<Real>::Max(MatrixIndexT* index) const {
  *index = ExtremeIndex(data_, dim_, std::greater<Real>());
  return data_[*index];
}

template <typename Real>
Real VectorBase<Real>::Min() const {
  return data_[ExtremeIndex(data_, dim_, std::less<Real>())];
}

template <typename Real>
Real VectorBase<Real>::Min(MatrixIndexT* index) const {
  *index = ExtremeIndex(data_, dim_, std::less<Real>());
  return data_[*index];
}

template <typename Real>
Real VectorBase<Real>::LogSumExp(Real prune) const {
  // Uses log(sum exp x) = max + log(sum exp(x - max)); subtracting the maximum keeps each exp from
  // overflowing.
  Real max_elem = Max();
  // Returning here avoids computing -inf minus -inf, which is NaN.
  if (max_elem == -std::numeric_limits<Real>::infinity()) return max_elem;
  // Elements below cutoff are skipped; its offset from the maximum depends on whether Real is
  // float or double.
  Real cutoff = max_elem + (sizeof(Real) == 4 ? kMinLogDiffFloat : kMinLogDiffDouble);
  // A positive prune only raises the cutoff: with max 10 and prune 3, cutoff becomes 7 if that is
  // above the default.
  if (prune > 0.0 && max_elem - prune > cutoff) cutoff = max_elem - prune;
  // Each term in Real precision as Kaldi computes it (expf for float vectors), summed in double.
  double sum_relto_max = 0.0;
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] >= cutoff) sum_relto_max += Exp(data_[i] - max_elem);
  return static_cast<Real>(max_elem + Log(sum_relto_max));
}

template <typename Real>
Real VectorBase<Real>::Norm(Real p) const {
  // p must be non-negative; p of 0 is handled separately as a count.
  KALDI_ASSERT(p >= 0.0);
  double sum = 0.0;
  if (p == 0.0) {
    // Counts the nonzero elements.
    for (MatrixIndexT i = 0; i < dim_; i++) sum += (data_[i] != 0.0 ? 1.0 : 0.0);
    return static_cast<Real>(sum);
  }
  // The general p-norm: [3, -4] with p = 2 gives sqrt(9 + 16) = 5.
  for (MatrixIndexT i = 0; i < dim_; i++) sum += std::pow(std::fabs(static_cast<double>(data_[i])), p);
  return static_cast<Real>(std::pow(sum, 1.0 / p));
}

template <typename Real>
bool VectorBase<Real>::ApproxEqual(const VectorBase<Real>& other, float tol) const {
  // Mismatched sizes raise an error instead of returning false.
  if (dim_ != other.dim_) KALDI_ERR << "ApproxEqual: size mismatch " << dim_ << " vs. " << other.dim_;
  Vector<Real> diff(*this);
  diff.AddVec(-1.0, other);
  // A relative test: with this = [3,4] (norm 5) and tol 0.01, the difference may have norm up to
  // 0.05; if this is all zeros only an exact match passes.
  return diff.Norm(2.0) <= static_cast<Real>(tol) * Norm(2.0);
}

template <typename Real>
void VectorBase<Real>::Write(std::ostream& os, bool binary) const {
  if (!os.good()) KALDI_ERR << "Failed to write vector to stream: stream not good";
  if (binary) {
    // FV or DV, chosen by sizeof(Real), tells the reader the element type; an int32 length and the
    // raw element bytes in host byte order follow.
    WriteToken(os, binary, sizeof(Real) == 4 ? "FV" : "DV");
    WriteBasicType(os, binary, static_cast<int32>(dim_));
    if (dim_ > 0) os.write(reinterpret_cast<const char*>(data_), SizeInBytes());
  } else {
    // Text form is " [ 1 2 3 ]" plus a newline; an empty vector gives " [ ]".
    os << " [ ";
    for (MatrixIndexT i = 0; i < dim_; i++) os << data_[i] << " ";
    os << "]\n";
  }
  // Checked again afterwards to catch failures during the write.
  if (!os.good()) KALDI_ERR << "Failed to write vector to stream";
}

template <typename Real>
void Vector<Real>::Resize(MatrixIndexT dim, MatrixResizeType resize_type) {
  KALDI_ASSERT(dim >= 0);
  // kCopyData keeps the first min(old, new) elements and zero-fills any growth.
  if (resize_type == kCopyData) {
    MatrixIndexT old_dim = this->dim_;
    storage_.resize(dim);
    if (dim > old_dim) std::fill(storage_.begin() + old_dim, storage_.end(), Real(0));
  } else {
    // A size change allocates a fresh std::vector, which value-initializes to zeros even for
    // kUndefined; the same size keeps the old contents unless kSetZero asks for zeros.
    if (static_cast<MatrixIndexT>(storage_.size()) != dim) {
      std::vector<Real> fresh(dim);
      storage_.swap(fresh);
    } else if (resize_type == kSetZero) {
      std::fill(storage_.begin(), storage_.end(), Real(0));
    }
  }
  // Re-pointed after every resize because the vector may have reallocated; empty storage gives
  // nullptr.
  this->data_ = storage_.empty() ? nullptr : storage_.data();
  this->dim_ = dim;
}

template <typename Real>
void Vector<Real>::Swap(Vector<Real>* other) {
  // std::vector swap exchanges buffers without moving them, so each swapped data_ still points
  // into the matching storage.
  storage_.swap(other->storage_);
  std::swap(this->data_, other->data_);
  std::swap(this->dim_, other->dim_);
}

template <typename Real>
void Vector<Real>::RemoveElement(MatrixIndexT i) {
  KALDI_ASSERT(i < this->dim_ && i >= 0);
  // Erasing shifts every later element down one, so the cost grows with the elements after i.
  storage_.erase(storage_.begin() + i);
  this->dim_--;
  this->data_ = storage_.empty() ? nullptr : storage_.data();
}

template <typename Real>
void Vector<Real>::Read(std::istream& is, bool binary, bool add) {
  // Reads into a temporary and adds it; an empty vector first takes the read size, zero-filled, so
  // it ends up holding the read values.
  if (add) {
    Vector<Real> tmp;
    tmp.Read(is, binary, false);
    if (this->Dim() == 0) Resize(tmp.Dim());
    if (this->Dim() != tmp.Dim())
      KALDI_ERR << "Vector::Read, adding but dimensions mismatch " << this->Dim() << " vs. " << tmp.Dim();
    this->AddVec(1.0, tmp);
    return;
  }
  // Remembered only for the error message.
  std::streamoff pos_at_start = is.tellg();
  if (binary) {
    // Peeking at the first token letter detects data stored in the other precision, which is read
    // at that precision and converted.
    int peekval = Peek(is, binary);
    const char* my_token = sizeof(Real) == 4 ? "FV" : "DV";
    char other_token_start = sizeof(Real) == 4 ? 'D' : 'F';
    if (peekval == other_token_start) {
      typedef typename std::conditional<sizeof(Real) == 4, double, float>::type OtherReal;
      Vector<OtherReal> other;
      other.Read(is, binary, false);
      Resize(other.Dim(), kUndefined);
      this->CopyFromVec(other);
      return;
    }
    std::string token;
    ReadToken(is, binary, &token);
    if (token != my_token) {
      // Long tokens are cut to 17 characters plus "..." in the message.
      if (token.length() > 20) token = token.substr(0, 17) + "...";
      KALDI_ERR << ": Expected token " << my_token << ", got " << token;
    }
    int32 size;
    ReadBasicType(is, binary, &size);
    // Rejects negative sizes and sizes the stream can't hold, per StreamMayHold, before any
    // allocation.
    if (size < 0 || !internal::StreamMayHold(is, sizeof(Real) * static_cast<unsigned long long>(size)))
      KALDI_ERR << "Error reading vector data (binary mode); truncated stream? (size = " << size << ")";
    // Reuses the current buffer when the size already matches.
    if (size != this->Dim()) Resize(size, kUndefined);
    if (size > 0) is.read(reinterpret_cast<char*>(this->data_), sizeof(Real) * size);
    if (is.fail())
      KALDI_ERR << "Error reading vector data (binary mode); truncated stream? (size = " << size << ")";
    return;
  }
  std::string s;
  is >> s;
  if (is.fail())
    KALDI_ERR << "Failed to read vector from stream. File position at start is " << pos_at_start;
  // "[]" with no space is accepted as an empty vector.
  if (s == "[]") {
    Resize(0);
    return;
  }
  if (s != "[") {
    if (s.length() > 20) s = s.substr(0, 17) + "...";
    KALDI_ERR << "Expected \"[\" but got " << s;
  }
  std::vector<Real> data;
  while (true) {
    // Parses by peeking: spaces and tabs are skipped, ']' ends the vector, a newline is an error
    // because a vector sits on one line, and anything else must be a number.
    int i = is.peek();
    if (i == ' ' || i == '\t') {
      is.get();
    } else if (i == ']') {
      internal::ConsumeClosingBracket(is);
      // Values are buffered until ']' is seen, so the vector is resized only once the whole list
      // has parsed.
      Resize(static_cast<MatrixIndexT>(data.size()), kUndefined);
      if (!data.empty()) std::copy(data.begin(), data.end(), this->data_);
      return;
    } else if (i == '\n' || i == '\r') {
      KALDI_ERR << "Newline found while reading vector (maybe it's a matrix?)";
    } else if (i == -1) {
      KALDI_ERR << "EOF while reading vector data.";
    } else {
      Real r;
      if (!internal::ReadTextNumber(is, &r, &s)) KALDI_ERR << "Expecting numeric vector data, got " << s;
      data.push_back(r);
    }
  }
}

template <typename Real>
SubVector<Real>::SubVector(const VectorBase<Real>& t, MatrixIndexT origin, MatrixIndexT length) {
  // The view must lie inside t: origin + length may not exceed t.Dim().
  KALDI_ASSERT(origin >= 0 && length >= 0 && origin + length <= t.Dim());
  // The const_cast makes the view writable even when t is const.
  this->data_ = const_cast<Real*>(t.Data()) + origin;
  this->dim_ = length;
}

template <typename Real>
SubVector<Real>::SubVector(const MatrixBase<Real>& matrix, MatrixIndexT row) {
  KALDI_ASSERT(row >= 0 && row < matrix.NumRows());
  // The length is NumCols, not the stride, so padding after the row is excluded.
  this->data_ = const_cast<Real*>(matrix.RowData(row));
  this->dim_ = matrix.NumCols();
}

template <typename Real>
Real VecVec(const VectorBase<Real>& a, const VectorBase<Real>& b) {
  KALDI_ASSERT(a.Dim() == b.Dim());
  // An empty pair returns 0 without calling BLAS.
  if (a.Dim() == 0) return 0;
  return Dot(a.Dim(), a.Data(), b.Data());
}

template <typename Real, typename OtherReal>
Real VecVec(const VectorBase<Real>& a, const VectorBase<OtherReal>& b) {
  KALDI_ASSERT(a.Dim() == b.Dim());
  // Mixed precision is accumulated in double and cast to the first argument's type.
  double sum = 0.0;
  for (MatrixIndexT i = 0; i < a.Dim(); i++) sum += a(i) * b(i);
  return static_cast<Real>(sum);
}

// Explicit instantiations: the templates are defined only in this file, so these types and
// conversions are the ones that link.
template class VectorBase<float>;
template class VectorBase<double>;
template class Vector<float>;
template class Vector<double>;
template class SubVector<float>;
template class SubVector<double>;
template void VectorBase<float>::CopyFromVec(const VectorBase<double>&);
template void VectorBase<double>::CopyFromVec(const VectorBase<float>&);
template void VectorBase<float>::AddVec(float, const VectorBase<double>&);
template void VectorBase<double>::AddVec(double, const VectorBase<float>&);
template float VecVec(const VectorBase<float>&, const VectorBase<float>&);
template double VecVec(const VectorBase<double>&, const VectorBase<double>&);
template float VecVec(const VectorBase<float>&, const VectorBase<double>&);
template double VecVec(const VectorBase<double>&, const VectorBase<float>&);

}  // namespace kaldi
