// Matrix operations and Kaldi's matrix file forms; instantiated for float and double.
#include "matrix/kaldi-matrix.h"

#include <algorithm>
#include <cblas.h>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/io-funcs.h"
#include "base/kaldi-math.h"
#include "matrix/matrix-io-helpers.h"

namespace kaldi {

namespace {
inline void Gemm(MatrixTransposeType ta, MatrixTransposeType tb, int m, int n, int k, float alpha,
                 const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(ta), static_cast<CBLAS_TRANSPOSE>(tb), m, n,
              k, alpha, a, lda, b, ldb, beta, c, ldc);
}
inline void Gemm(MatrixTransposeType ta, MatrixTransposeType tb, int m, int n, int k, double alpha,
                 const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  cblas_dgemm(CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(ta), static_cast<CBLAS_TRANSPOSE>(tb), m, n,
              k, alpha, a, lda, b, ldb, beta, c, ldc);
}
}  // namespace

template <typename Real>
SubMatrix<Real> MatrixBase<Real>::Range(MatrixIndexT row_offset, MatrixIndexT num_rows,
                                        MatrixIndexT col_offset, MatrixIndexT num_cols) const {
  return SubMatrix<Real>(*this, row_offset, num_rows, col_offset, num_cols);
}

template <typename Real>
SubMatrix<Real> MatrixBase<Real>::RowRange(MatrixIndexT row_offset, MatrixIndexT num_rows) const {
  return SubMatrix<Real>(*this, row_offset, num_rows, 0, num_cols_);
}

template <typename Real>
SubMatrix<Real> MatrixBase<Real>::ColRange(MatrixIndexT col_offset, MatrixIndexT num_cols) const {
  return SubMatrix<Real>(*this, 0, num_rows_, col_offset, num_cols);
}

// A matrix whose rows are contiguous (num_cols_ equal to stride_) is cleared with one memset.
// Otherwise each row is cleared separately, so the columns of the parent that a narrower view
// skips stay untouched. The num_rows_ guard keeps memset away from the null data_ of an empty
// matrix.
template <typename Real>
void MatrixBase<Real>::SetZero() {
  if (num_cols_ == stride_) {
    if (num_rows_ > 0) std::memset(data_, 0, SizeInBytes());
  } else {
    for (MatrixIndexT r = 0; r < num_rows_; r++) std::memset(RowData(r), 0, sizeof(Real) * num_cols_);
  }
}

template <typename Real>
void MatrixBase<Real>::Set(Real value) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) std::fill(RowData(r), RowData(r) + num_cols_, value);
}

// Only the leading diagonal up to the smaller dimension is set. For example, a 2x3 matrix gets
// ones at (0,0) and (1,1) and zeros elsewhere.
template <typename Real>
void MatrixBase<Real>::SetUnit() {
  SetZero();
  for (MatrixIndexT r = 0; r < std::min(num_rows_, num_cols_); r++) (*this)(r, r) = 1.0;
}

// Copying a matrix onto itself returns at once. Without trans, each row is one memcpy of num_cols_
// values, which skips any stride padding. With trans, elements are copied one by one as M(c, r).
template <typename Real>
void MatrixBase<Real>::CopyFromMat(const MatrixBase<Real>& M, MatrixTransposeType trans) {
  if (&M == this) return;
  if (trans == kNoTrans) {
    KALDI_ASSERT(num_rows_ == M.NumRows() && num_cols_ == M.NumCols());
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      if (num_cols_ > 0) std::memcpy(RowData(r), M.RowData(r), sizeof(Real) * num_cols_);
  } else {
    KALDI_ASSERT(num_cols_ == M.NumRows() && num_rows_ == M.NumCols());
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      for (MatrixIndexT c = 0; c < num_cols_; c++) (*this)(r, c) = M(c, r);
  }
}

// Converts between precisions by static_cast on each element, so a double copied into a float
// matrix is rounded to float.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromMat(const MatrixBase<OtherReal>& M, MatrixTransposeType trans) {
  if (trans == kNoTrans) {
    KALDI_ASSERT(num_rows_ == M.NumRows() && num_cols_ == M.NumCols());
    for (MatrixIndexT r = 0; r < num_rows_; r++) {
      const OtherReal* in = M.RowData(r);
      Real* out = RowData(r);
      for (MatrixIndexT c = 0; c < num_cols_; c++) out[c] = static_cast<Real>(in[c]);
    }
  } else {
    KALDI_ASSERT(num_cols_ == M.NumRows() && num_rows_ == M.NumCols());
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      for (MatrixIndexT c = 0; c < num_cols_; c++) (*this)(r, c) = static_cast<Real>(M(c, r));
  }
}

// Two sizes of v are accepted. A v of rows*cols values fills the matrix row by row: for a 2x3
// matrix, row 1 takes v[3..5]. A v of num_cols_ values is copied into every row. Any other size is
// a Kaldi error. The size_t cast keeps the offset r * num_cols_ from overflowing int.
template <typename Real>
void MatrixBase<Real>::CopyRowsFromVec(const VectorBase<Real>& v) {
  if (v.Dim() == num_rows_ * num_cols_) {
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      std::memcpy(RowData(r), v.Data() + static_cast<size_t>(r) * num_cols_, sizeof(Real) * num_cols_);
  } else if (v.Dim() == num_cols_) {
    for (MatrixIndexT r = 0; r < num_rows_; r++) std::memcpy(RowData(r), v.Data(), sizeof(Real) * num_cols_);
  } else {
    KALDI_ERR << "Wrong sized arguments";
  }
}

template <typename Real>
void MatrixBase<Real>::CopyRowFromVec(const VectorBase<Real>& v, MatrixIndexT row) {
  KALDI_ASSERT(v.Dim() == num_cols_ && row >= 0 && row < num_rows_);
  std::memcpy(RowData(row), v.Data(), sizeof(Real) * num_cols_);
}

template <typename Real>
void MatrixBase<Real>::CopyColFromVec(const VectorBase<Real>& v, MatrixIndexT col) {
  KALDI_ASSERT(v.Dim() == num_rows_ && col >= 0 && col < num_cols_);
  for (MatrixIndexT r = 0; r < num_rows_; r++) (*this)(r, col) = v(r);
}

// The transposed case first builds a transposed copy and then adds it. Because of that copy, M may
// be *this itself (A += alpha*A^T on a square matrix), since no element is read after it has been
// overwritten.
template <typename Real>
void MatrixBase<Real>::AddMat(Real alpha, const MatrixBase<Real>& M, MatrixTransposeType trans) {
  if (trans == kNoTrans) {
    KALDI_ASSERT(M.NumRows() == num_rows_ && M.NumCols() == num_cols_);
    for (MatrixIndexT r = 0; r < num_rows_; r++) {
      const Real* in = M.RowData(r);
      Real* out = RowData(r);
      for (MatrixIndexT c = 0; c < num_cols_; c++) out[c] += alpha * in[c];
    }
  } else {
    KALDI_ASSERT(M.NumCols() == num_rows_ && M.NumRows() == num_cols_);
    Matrix<Real> transposed(M, kTrans);
    AddMat(alpha, transposed, kNoTrans);
  }
}

// Sets this = beta*this + alpha*op(A)*op(B). The four sizes below are those of op(A) and op(B): a
// 3x4 A with kTrans counts as 4 rows by 3 columns.
template <typename Real>
void MatrixBase<Real>::AddMatMat(Real alpha, const MatrixBase<Real>& A, MatrixTransposeType transA,
                                 const MatrixBase<Real>& B, MatrixTransposeType transB, Real beta) {
  MatrixIndexT a_rows = transA == kNoTrans ? A.NumRows() : A.NumCols();
  MatrixIndexT a_cols = transA == kNoTrans ? A.NumCols() : A.NumRows();
  MatrixIndexT b_rows = transB == kNoTrans ? B.NumRows() : B.NumCols();
  MatrixIndexT b_cols = transB == kNoTrans ? B.NumCols() : B.NumRows();
  KALDI_ASSERT(a_cols == b_rows && a_rows == num_rows_ && b_cols == num_cols_);
  // The BLAS call writes into data_ while it reads A and B, so neither operand may be this matrix.
  KALDI_ASSERT(&A != this && &B != this);
  if (num_rows_ == 0 || num_cols_ == 0) return;
  // An inner dimension of zero makes the product all zeros, so only the beta scaling remains and
  // BLAS is never given the empty operands.
  if (a_cols == 0) {
    Scale(beta);
    return;
  }
  // The strides go in as leading dimensions for the row-major layout, which lets submatrix views
  // be multiplied in place.
  Gemm(transA, transB, num_rows_, num_cols_, a_cols, alpha, A.Data(), A.Stride(), B.Data(), B.Stride(),
       beta, data_, stride_);
}

template <typename Real>
void MatrixBase<Real>::AddVecToRows(Real alpha, const VectorBase<Real>& v) {
  KALDI_ASSERT(v.Dim() == num_cols_);
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real* out = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) out[c] += alpha * v(c);
  }
}

// Adds alpha*v(r) to every element of row r. For example, v = (1, 2) with alpha = 1 raises row 0
// by 1 and row 1 by 2.
template <typename Real>
void MatrixBase<Real>::AddVecToCols(Real alpha, const VectorBase<Real>& v) {
  KALDI_ASSERT(v.Dim() == num_rows_);
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real* out = RowData(r);
    Real add = alpha * v(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) out[c] += add;
  }
}

template <typename Real>
void MatrixBase<Real>::Add(Real alpha) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real* out = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) out[c] += alpha;
  }
}

template <typename Real>
void MatrixBase<Real>::Scale(Real alpha) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real* out = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) out[c] *= alpha;
  }
}

template <typename Real>
void MatrixBase<Real>::MulElements(const MatrixBase<Real>& A) {
  KALDI_ASSERT(A.NumRows() == num_rows_ && A.NumCols() == num_cols_);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) (*this)(r, c) *= A(r, c);
}

template <typename Real>
void MatrixBase<Real>::DivElements(const MatrixBase<Real>& A) {
  KALDI_ASSERT(A.NumRows() == num_rows_ && A.NumCols() == num_cols_);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) (*this)(r, c) /= A(r, c);
}

// Column c is multiplied by scale(c). The next method does the same for rows, multiplying row r by
// scale(r).
template <typename Real>
void MatrixBase<Real>::MulColsVec(const VectorBase<Real>& scale) {
  KALDI_ASSERT(scale.Dim() == num_cols_);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) (*this)(r, c) *= scale(c);
}

template <typename Real>
void MatrixBase<Real>::MulRowsVec(const VectorBase<Real>& scale) {
  KALDI_ASSERT(scale.Dim() == num_rows_);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) (*this)(r, c) *= scale(r);
}

// Each row is handed to the vector's own routine, so how values outside the function's domain are
// treated is decided there.
template <typename Real>
void MatrixBase<Real>::ApplyLog() {
  for (MatrixIndexT r = 0; r < num_rows_; r++) Row(r).ApplyLog();
}

template <typename Real>
void MatrixBase<Real>::ApplyExp() {
  for (MatrixIndexT r = 0; r < num_rows_; r++) Row(r).ApplyExp();
}

template <typename Real>
void MatrixBase<Real>::ApplyPow(Real power) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) Row(r).ApplyPow(power);
}

template <typename Real>
void MatrixBase<Real>::ApplyFloor(Real floor_val) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) Row(r).ApplyFloor(floor_val);
}

template <typename Real>
Real MatrixBase<Real>::Sum() const {
  // The sum is accumulated in double even for float matrices, which limits rounding loss. An empty
  // matrix sums to 0.
  double sum = 0.0;
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) sum += (*this)(r, c);
  return static_cast<Real>(sum);
}

template <typename Real>
Real MatrixBase<Real>::Max() const {
  // The result is seeded from element (0,0), so an empty matrix is rejected rather than given an
  // infinite result. The same holds for Min below.
  KALDI_ASSERT(num_rows_ > 0 && num_cols_ > 0);
  Real best = (*this)(0, 0);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) best = std::max(best, (*this)(r, c));
  return best;
}

template <typename Real>
Real MatrixBase<Real>::Min() const {
  KALDI_ASSERT(num_rows_ > 0 && num_cols_ > 0);
  Real best = (*this)(0, 0);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) best = std::min(best, (*this)(r, c));
  return best;
}

// Compares absolute values against cutoff. A matrix with no elements counts as zero.
template <typename Real>
bool MatrixBase<Real>::IsZero(Real cutoff) const {
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      if (std::fabs((*this)(r, c)) > cutoff) return false;
  return true;
}

template <typename Real>
Real MatrixBase<Real>::FrobeniusNorm() const {
  // Squares are accumulated in double before the square root is taken. For example, [3 4] gives 5.
  double sum = 0.0;
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) sum += static_cast<double>((*this)(r, c)) * (*this)(r, c);
  return static_cast<Real>(std::sqrt(sum));
}

// A relative test: the Frobenius norm of the difference must not exceed tol times this matrix's
// norm. With tol = 0.01 and a norm of 10, the difference may reach 0.1. When this matrix is all
// zeros, only an exact match passes. A size mismatch is a Kaldi error, not a false result.
template <typename Real>
bool MatrixBase<Real>::ApproxEqual(const MatrixBase<Real>& other, float tol) const {
  if (num_rows_ != other.NumRows() || num_cols_ != other.NumCols())
    KALDI_ERR << "ApproxEqual: size mismatch.";
  Matrix<Real> diff(*this);
  diff.AddMat(-1.0, other);
  return diff.FrobeniusNorm() <= static_cast<Real>(tol) * FrobeniusNorm();
}

template <typename Real>
void MatrixBase<Real>::Write(std::ostream& os, bool binary) const {
  if (!os.good()) KALDI_ERR << "Failed to write matrix to stream: stream not good";
  // The binary form is the token FM or DM (chosen by sizeof(Real)), then the row and column counts
  // as int32, then the raw rows without stride padding.
  if (binary) {
    WriteToken(os, binary, sizeof(Real) == 4 ? "FM" : "DM");
    WriteBasicType(os, binary, static_cast<int32>(num_rows_));
    WriteBasicType(os, binary, static_cast<int32>(num_cols_));
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      os.write(reinterpret_cast<const char*>(RowData(r)), sizeof(Real) * num_cols_);
  } else if (num_cols_ == 0) {
    os << " [ ]\n";
  } else {
    // The text form puts each row on its own line, with a space after every value, all inside " [
    // ... ]".
    os << " [";
    for (MatrixIndexT r = 0; r < num_rows_; r++) {
      os << "\n  ";
      for (MatrixIndexT c = 0; c < num_cols_; c++) os << (*this)(r, c) << " ";
    }
    os << "]\n";
  }
  if (!os.good()) KALDI_ERR << "Failed to write matrix to stream";
}

template <typename Real>
void Matrix<Real>::Resize(MatrixIndexT rows, MatrixIndexT cols, MatrixResizeType resize_type) {
  KALDI_ASSERT(rows >= 0 && cols >= 0);
  // Zero in either dimension collapses both to zero, so every empty matrix has the single shape
  // 0x0 with null data_.
  if (rows == 0 || cols == 0) rows = cols = 0;
  // kCopyData builds a zeroed matrix of the new size, copies in the overlapping top-left block and
  // swaps it in. Resizing 2x3 to 3x2 keeps the 2x2 block and zeros the rest.
  if (resize_type == kCopyData && this->num_rows_ > 0) {
    Matrix<Real> bigger(rows, cols, kSetZero);
    MatrixIndexT keep_rows = std::min(rows, this->num_rows_), keep_cols = std::min(cols, this->num_cols_);
    if (keep_rows > 0 && keep_cols > 0)
      bigger.Range(0, keep_rows, 0, keep_cols).CopyFromMat(this->Range(0, keep_rows, 0, keep_cols));
    Swap(&bigger);
    return;
  }
  size_t size = static_cast<size_t>(rows) * cols;
  // A change in element count allocates a fresh, value-initialised (zeroed) vector, even for
  // kUndefined. At an unchanged count, kUndefined keeps the old values and the other types zero
  // them.
  if (storage_.size() != size) {
    std::vector<Real> fresh(size);
    storage_.swap(fresh);
  } else if (resize_type != kUndefined) {
    std::fill(storage_.begin(), storage_.end(), Real(0));
  }
  this->data_ = storage_.empty() ? nullptr : storage_.data();
  this->num_rows_ = rows;
  this->num_cols_ = cols;
  // An owned matrix is always contiguous, with stride equal to cols. RemoveRow relies on this.
  this->stride_ = cols;
}

template <typename Real>
void Matrix<Real>::Swap(Matrix<Real>* other) {
  // Swapping the vectors moves their buffers intact, so each data_ still points into the storage
  // that now belongs to its new owner. That is why data_ is swapped together with the sizes.
  storage_.swap(other->storage_);
  std::swap(this->data_, other->data_);
  std::swap(this->num_rows_, other->num_rows_);
  std::swap(this->num_cols_, other->num_cols_);
  std::swap(this->stride_, other->stride_);
}

// Works for non-square matrices: the transposed copy has the swapped shape, and swapping it in
// replaces shape and storage together.
template <typename Real>
void Matrix<Real>::Transpose() {
  Matrix<Real> transposed(*this, kTrans);
  Swap(&transposed);
}

template <typename Real>
void Matrix<Real>::RemoveRow(MatrixIndexT i) {
  KALDI_ASSERT(i >= 0 && i < this->num_rows_);
  // Erases stride_ elements starting at row i. This is exact because owned storage has stride_
  // equal to num_cols_.
  storage_.erase(storage_.begin() + static_cast<size_t>(i) * this->stride_,
                 storage_.begin() + static_cast<size_t>(i + 1) * this->stride_);
  this->num_rows_--;
  // Removing the last row resets the columns and stride as well, so the result is the same 0x0
  // shape as every other empty matrix.
  if (this->num_rows_ == 0) this->num_cols_ = this->stride_ = 0;
  this->data_ = storage_.empty() ? nullptr : storage_.data();
}

template <typename Real>
void Matrix<Real>::Read(std::istream& is, bool binary, bool add) {
  // Add mode reads into a temporary matrix and adds it. An empty target first takes the
  // temporary's size; any other size mismatch is a Kaldi error.
  if (add) {
    Matrix<Real> tmp;
    tmp.Read(is, binary, false);
    if (this->num_rows_ == 0) Resize(tmp.NumRows(), tmp.NumCols());
    if (this->num_rows_ != tmp.NumRows() || this->num_cols_ != tmp.NumCols())
      KALDI_ERR << "Matrix::Read, size mismatch " << this->num_rows_ << ", " << this->num_cols_
                << " vs. " << tmp.NumRows() << ", " << tmp.NumCols();
    this->AddMat(1.0, tmp);
    return;
  }
  // The start position is kept only for error messages.
  std::streamoff pos_at_start = is.tellg();
  if (binary) {
    int peekval = Peek(is, binary);
    if (peekval == 'C') KALDI_ERR << "Compressed matrices are not supported.";
    const char* my_token = sizeof(Real) == 4 ? "FM" : "DM";
    char other_token_start = sizeof(Real) == 4 ? 'D' : 'F';
    // A token starting with the other precision's letter is read as a matrix of that type and then
    // converted, so float files load into double matrices and the reverse.
    if (peekval == other_token_start) {
      typedef typename std::conditional<sizeof(Real) == 4, double, float>::type OtherReal;
      Matrix<OtherReal> other;
      other.Read(is, binary, false);
      Resize(other.NumRows(), other.NumCols(), kUndefined);
      this->CopyFromMat(other);
      return;
    }
    std::string token;
    ReadToken(is, binary, &token);
    if (token != my_token) {
      // Long tokens are shortened to 17 characters plus "..." in the message.
      if (token.length() > 20) token = token.substr(0, 17) + "...";
      KALDI_ERR << "Expected token " << my_token << ", got " << token;
    }
    int32 rows, cols;
    ReadBasicType(is, binary, &rows);
    ReadBasicType(is, binary, &cols);
    // The byte count is computed in unsigned long long, with negative sizes clamped to 0, so it
    // cannot overflow. For example, 1000x1000 floats give 4,000,000 bytes. Resize is reached only
    // after StreamMayHold accepts this count.
    unsigned long long bytes = sizeof(Real) * static_cast<unsigned long long>(rows < 0 ? 0 : rows) *
                               static_cast<unsigned long long>(cols < 0 ? 0 : cols);
    if (rows < 0 || cols < 0 || !internal::StreamMayHold(is, bytes))
      KALDI_ERR << "Failed to read matrix from stream. File position at start is " << pos_at_start
                << ", currently " << is.tellg();
    Resize(rows, cols, kUndefined);
    for (MatrixIndexT r = 0; r < this->num_rows_; r++) {
      is.read(reinterpret_cast<char*>(this->RowData(r)), sizeof(Real) * cols);
      if (is.fail()) KALDI_ERR << "Failed to read matrix from stream. File position at start is " << pos_at_start;
    }
    return;
  }
  std::string str;
  is >> str;
  if (is.fail())
    KALDI_ERR << "Failed to read matrix from stream. File position at start is " << pos_at_start;
  // The text reader takes "[]" as an empty matrix; otherwise the opening token must be "[".
  if (str == "[]") {
    Resize(0, 0);
    return;
  }
  if (str != "[") {
    if (str.length() > 20) str = str.substr(0, 17) + "...";
    KALDI_ERR << "Expected \"[\", got \"" << str << '"';
  }
  std::vector<std::vector<Real>> rows;
  std::vector<Real> current;
  while (true) {
    int i = is.peek();
    if (i == -1) {
      KALDI_ERR << "Got EOF while reading matrix data";
    } else if (i == ']') {
      internal::ConsumeClosingBracket(is);
      if (!current.empty()) rows.push_back(std::move(current));
      break;
    } else if (i == '\n' || i == ';') {
      is.get();
      if (!current.empty()) {
        rows.push_back(std::move(current));
        current.clear();
      }
    } else if (std::isspace(i)) {
      is.get();
    } else {
      Real r;
      std::string word;
      if (!internal::ReadTextNumber(is, &r, &word)) KALDI_ERR << "Expecting numeric matrix data, got " << word;
      current.push_back(r);
    }
  }
  if (rows.empty()) {
    Resize(0, 0);
    return;
  }
  // Every row must have as many values as the first row; a matrix with no rows becomes 0x0.
  size_t cols = rows[0].size();
  for (const auto& row : rows)
    if (row.size() != cols) KALDI_ERR << "Inconsistent matrix rows: " << cols << " vs. " << row.size();
  Resize(static_cast<MatrixIndexT>(rows.size()), static_cast<MatrixIndexT>(cols), kUndefined);
  for (size_t r = 0; r < rows.size(); r++) std::copy(rows[r].begin(), rows[r].end(), this->RowData(r));
}

template <typename Real>
SubMatrix<Real>::SubMatrix(const MatrixBase<Real>& M, MatrixIndexT row_offset, MatrixIndexT num_rows,
                           MatrixIndexT col_offset, MatrixIndexT num_cols) {
  KALDI_ASSERT(row_offset >= 0 && num_rows >= 0 && row_offset + num_rows <= M.NumRows());
  KALDI_ASSERT(col_offset >= 0 && num_cols >= 0 && col_offset + num_cols <= M.NumCols());
  // An empty view gets null data and zero stride, the same form as an empty owned Matrix.
  if (num_rows == 0 || num_cols == 0) {
    this->data_ = nullptr;
    this->num_rows_ = this->num_cols_ = 0;
    this->stride_ = 0;
    return;
  }
  // The view shares the parent's storage without copying, so writes through it change the parent.
  // It keeps the parent's stride so that each of its rows steps over the parent's other columns:
  // with a stride of 5 and offsets (1, 2), data_ starts 7 elements in.
  this->data_ = const_cast<Real*>(M.Data()) + static_cast<size_t>(row_offset) * M.Stride() + col_offset;
  this->num_rows_ = num_rows;
  this->num_cols_ = num_cols;
  this->stride_ = M.Stride();
}

// The templates are defined in this file, so only the float and double versions listed here can be
// linked, including both directions of the cross-precision CopyFromMat that Read's conversion
// calls.
template class MatrixBase<float>;
template class MatrixBase<double>;
template class Matrix<float>;
template class Matrix<double>;
template class SubMatrix<float>;
template class SubMatrix<double>;
template void MatrixBase<float>::CopyFromMat(const MatrixBase<double>&, MatrixTransposeType);
template void MatrixBase<double>::CopyFromMat(const MatrixBase<float>&, MatrixTransposeType);

}  // namespace kaldi
