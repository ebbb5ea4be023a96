// Dense row-major matrices in Kaldi's shape: MatrixBase holds data, sizes and stride and the
// operations, Matrix owns its memory, SubMatrix views a block of another. Reads and writes
// Kaldi's binary ("FM"/"DM") and text forms.
#ifndef KALDI_MATRIX_KALDI_MATRIX_H_
#define KALDI_MATRIX_KALDI_MATRIX_H_

#include <istream>
#include <ostream>
#include <vector>

#include "matrix/kaldi-vector.h"

namespace kaldi {

// Holds a data pointer, sizes and stride but allocates nothing itself. Element (r, c) lives at
// data_[r * stride_ + c], so a stride wider than num_cols_ lets the rows be a slice of a larger
// buffer. The constructors and destructor are protected, so only derived classes create or destroy
// one.
template <typename Real>
class MatrixBase {
 public:
  MatrixIndexT NumRows() const { return num_rows_; }
  MatrixIndexT NumCols() const { return num_cols_; }
  MatrixIndexT Stride() const { return stride_; }
  // Counts stride_ rather than num_cols_, so any padding between rows is included: 3 rows, 4
  // columns and stride 6 of float give 4 * 3 * 6 = 72 bytes.
  size_t SizeInBytes() const { return sizeof(Real) * static_cast<size_t>(num_rows_) * stride_; }
  Real* Data() { return data_; }
  const Real* Data() const { return data_; }
  // Casting r to size_t before multiplying keeps the offset from overflowing MatrixIndexT in very
  // large matrices.
  Real* RowData(MatrixIndexT r) { return data_ + static_cast<size_t>(r) * stride_; }
  const Real* RowData(MatrixIndexT r) const { return data_ + static_cast<size_t>(r) * stride_; }

  // Bounds are checked only by KALDI_PARANOID_ASSERT; in other builds the index is used unchecked.
  Real& operator()(MatrixIndexT r, MatrixIndexT c) {
    KALDI_PARANOID_ASSERT(r < num_rows_ && c < num_cols_);
    return data_[static_cast<size_t>(r) * stride_ + c];
  }
  Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    KALDI_PARANOID_ASSERT(r < num_rows_ && c < num_cols_);
    return data_[static_cast<size_t>(r) * stride_ + c];
  }

  // The unsigned cast lets one comparison also reject negative r, since -1 becomes a value far
  // above num_rows_. The result is a view over the row's memory, not a copy.
  SubVector<Real> Row(MatrixIndexT r) {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) < static_cast<UnsignedMatrixIndexT>(num_rows_));
    return SubVector<Real>(RowData(r), num_cols_);
  }
  // The const_cast is needed because SubVector holds a non-const pointer; read-only access rests
  // on the returned object being const.
  const SubVector<Real> Row(MatrixIndexT r) const {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) < static_cast<UnsignedMatrixIndexT>(num_rows_));
    return SubVector<Real>(const_cast<Real*>(RowData(r)), num_cols_);
  }
  // The returned view shares this matrix's memory, so it must not outlive it.
  SubMatrix<Real> Range(MatrixIndexT row_offset, MatrixIndexT num_rows, MatrixIndexT col_offset,
                        MatrixIndexT num_cols) const;
  SubMatrix<Real> RowRange(MatrixIndexT row_offset, MatrixIndexT num_rows) const;
  SubMatrix<Real> ColRange(MatrixIndexT col_offset, MatrixIndexT num_cols) const;

  void SetZero();
  void Set(Real value);
  void SetUnit();
  void CopyFromMat(const MatrixBase<Real>& M, MatrixTransposeType trans = kNoTrans);
  template <typename OtherReal>
  void CopyFromMat(const MatrixBase<OtherReal>& M, MatrixTransposeType trans = kNoTrans);
  void CopyRowsFromVec(const VectorBase<Real>& v);
  void CopyRowFromVec(const VectorBase<Real>& v, MatrixIndexT row);
  void CopyColFromVec(const VectorBase<Real>& v, MatrixIndexT col);

  // this = alpha * M + this (M may be transposed).
  void AddMat(Real alpha, const MatrixBase<Real>& M, MatrixTransposeType trans = kNoTrans);
  // this = beta * this + alpha * A B (each optionally transposed).
  void AddMatMat(Real alpha, const MatrixBase<Real>& A, MatrixTransposeType transA,
                 const MatrixBase<Real>& B, MatrixTransposeType transB, Real beta);
  // Adds alpha * v to every row.
  void AddVecToRows(Real alpha, const VectorBase<Real>& v);
  // Adds alpha * v to every column.
  void AddVecToCols(Real alpha, const VectorBase<Real>& v);
  void Add(Real alpha);
  void Scale(Real alpha);
  void MulElements(const MatrixBase<Real>& A);
  void DivElements(const MatrixBase<Real>& A);
  void MulColsVec(const VectorBase<Real>& scale);
  void MulRowsVec(const VectorBase<Real>& scale);
  void ApplyLog();
  void ApplyExp();
  void ApplyPow(Real power);
  void ApplyFloor(Real floor_val);

  Real Sum() const;
  Real Max() const;
  Real Min() const;
  bool IsZero(Real cutoff = 1.0e-05) const;
  bool ApproxEqual(const MatrixBase<Real>& other, float tol = 0.01) const;
  Real FrobeniusNorm() const;

  void Write(std::ostream& os, bool binary) const;

 protected:
  // An empty matrix: null data and all sizes zero.
  MatrixBase() : data_(nullptr), num_cols_(0), num_rows_(0), stride_(0) {}
  // The arguments come as cols then rows; SubMatrix's own constructor takes rows first and
  // reorders them when forwarding.
  MatrixBase(Real* data, MatrixIndexT cols, MatrixIndexT rows, MatrixIndexT stride)
      : data_(data), num_cols_(cols), num_rows_(rows), stride_(stride) {}
  // Non-virtual and protected, so an object can't be deleted through a MatrixBase pointer.
  ~MatrixBase() = default;

  // Not owned here; it points into a Matrix's storage_ or into another matrix's memory for a
  // SubMatrix.
  Real* data_;
  MatrixIndexT num_cols_;
  MatrixIndexT num_rows_;
  // Distance in elements between the starts of consecutive rows.
  MatrixIndexT stride_;
};

// Owns its elements in storage_ and points the inherited data_ into them.
template <typename Real>
class Matrix : public MatrixBase<Real> {
 public:
  Matrix() = default;
  Matrix(MatrixIndexT r, MatrixIndexT c, MatrixResizeType resize_type = kSetZero) {
    Resize(r, c, resize_type);
  }
  // kUndefined skips zero-filling because CopyFromMat overwrites every element right after.
  Matrix(const Matrix<Real>& M) : MatrixBase<Real>() {
    Resize(M.NumRows(), M.NumCols(), kUndefined);
    this->CopyFromMat(M);
  }
  // With kTrans the shape is swapped before copying: a 2x3 M yields a 3x2 matrix.
  explicit Matrix(const MatrixBase<Real>& M, MatrixTransposeType trans = kNoTrans) : MatrixBase<Real>() {
    if (trans == kNoTrans)
      Resize(M.NumRows(), M.NumCols(), kUndefined);
    else
      Resize(M.NumCols(), M.NumRows(), kUndefined);
    this->CopyFromMat(M, trans);
  }
  // Converts between float and double through the templated CopyFromMat, which assigns element by
  // element.
  template <typename OtherReal>
  explicit Matrix(const MatrixBase<OtherReal>& M, MatrixTransposeType trans = kNoTrans)
      : MatrixBase<Real>() {
    if (trans == kNoTrans)
      Resize(M.NumRows(), M.NumCols(), kUndefined);
    else
      Resize(M.NumCols(), M.NumRows(), kUndefined);
    this->CopyFromMat(M, trans);
  }
  // Starts from an empty base and swaps with M.
  Matrix(Matrix<Real>&& M) noexcept : MatrixBase<Real>() { Swap(&M); }
  Matrix<Real>& operator=(const Matrix<Real>& M) {
    // The self-check matters because Resize with kUndefined could replace the storage before
    // CopyFromMat reads it.
    if (this != &M) {
      Resize(M.NumRows(), M.NumCols(), kUndefined);
      this->CopyFromMat(M);
    }
    return *this;
  }
  // Accepts any MatrixBase, such as a SubMatrix, and copies its elements into this matrix's own
  // storage.
  Matrix<Real>& operator=(const MatrixBase<Real>& M) {
    Resize(M.NumRows(), M.NumCols(), kUndefined);
    this->CopyFromMat(M);
    return *this;
  }
  // Exchanges contents with M through Swap.
  Matrix<Real>& operator=(Matrix<Real>&& M) noexcept {
    Swap(&M);
    return *this;
  }
  ~Matrix() = default;

  void Resize(MatrixIndexT r, MatrixIndexT c, MatrixResizeType resize_type = kSetZero);
  void Swap(Matrix<Real>* other);
  void Transpose();
  // Removes row i, shifting the rows below it up.
  void RemoveRow(MatrixIndexT i);
  // Reads Kaldi's binary or text form; with add, adds to the current contents.
  void Read(std::istream& is, bool binary, bool add = false);

 private:
  // Backing store; data_ must be pointed at its buffer again whenever it reallocates.
  std::vector<Real> storage_;
};

// A non-owning view into another matrix's memory; copying one copies the pointer, and assignment
// is deleted so that a = b can't be mistaken for an element copy.
template <typename Real>
class SubMatrix : public MatrixBase<Real> {
 public:
  SubMatrix(const MatrixBase<Real>& T, MatrixIndexT row_offset, MatrixIndexT num_rows,
            MatrixIndexT col_offset, MatrixIndexT num_cols);
  // Rows and columns are forwarded in the base constructor's cols-then-rows order.
  SubMatrix(Real* data, MatrixIndexT num_rows, MatrixIndexT num_cols, MatrixIndexT stride)
      : MatrixBase<Real>(data, num_cols, num_rows, stride) {}
  // The copy shares the same data, sizes and stride as other.
  SubMatrix(const SubMatrix<Real>& other)
      : MatrixBase<Real>(other.data_, other.num_cols_, other.num_rows_, other.stride_) {}
  SubMatrix<Real>& operator=(const SubMatrix<Real>&) = delete;
};

// Streams the text form, as Write with binary set to false.
template <typename Real>
std::ostream& operator<<(std::ostream& os, const MatrixBase<Real>& M) {
  M.Write(os, false);
  return os;
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_KALDI_MATRIX_H_
