// Dense vectors in Kaldi's shape: VectorBase holds the data pointer and the operations,
// Vector owns its memory, SubVector views someone else's. Reads and writes Kaldi's
// binary ("FV"/"DV") and text ("[ ... ]") forms.
#ifndef KALDI_MATRIX_KALDI_VECTOR_H_
#define KALDI_MATRIX_KALDI_VECTOR_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-error.h"
#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
class VectorBase {
 public:
  MatrixIndexT Dim() const { return dim_; }
  Real* Data() { return data_; }
  const Real* Data() const { return data_; }
  size_t SizeInBytes() const { return sizeof(Real) * static_cast<size_t>(dim_); }

  Real& operator()(MatrixIndexT i) {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(i) < static_cast<UnsignedMatrixIndexT>(dim_));
    return data_[i];
  }
  Real operator()(MatrixIndexT i) const {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(i) < static_cast<UnsignedMatrixIndexT>(dim_));
    return data_[i];
  }

  SubVector<Real> Range(MatrixIndexT offset, MatrixIndexT length);
  const SubVector<Real> Range(MatrixIndexT offset, MatrixIndexT length) const;

  void SetZero();
  void Set(Real value);
  bool IsZero(Real cutoff = 1.0e-06) const;
  void CopyFromVec(const VectorBase<Real>& v);
  template <typename OtherReal>
  void CopyFromVec(const VectorBase<OtherReal>& v);
  void CopyFromPtr(const Real* data, MatrixIndexT size);
  // Copies the rows of m one after another into this vector.
  void CopyRowsFromMat(const MatrixBase<Real>& m);
  void CopyColFromMat(const MatrixBase<Real>& m, MatrixIndexT col);

  // this = alpha * v + this.
  void AddVec(Real alpha, const VectorBase<Real>& v);
  template <typename OtherReal>
  void AddVec(Real alpha, const VectorBase<OtherReal>& v);
  // this = alpha * v .* v + this.
  void AddVec2(Real alpha, const VectorBase<Real>& v);
  // this = beta * this + alpha * M v (or M^T v).
  void AddMatVec(Real alpha, const MatrixBase<Real>& M, MatrixTransposeType trans,
                 const VectorBase<Real>& v, Real beta);
  // this = beta * this + alpha * (a .* b).
  void AddVecVec(Real alpha, const VectorBase<Real>& a, const VectorBase<Real>& b, Real beta);
  // Adds the sum of the rows (or columns) of M times alpha to beta times this.
  void AddRowSumMat(Real alpha, const MatrixBase<Real>& M, Real beta = 1.0);
  void AddColSumMat(Real alpha, const MatrixBase<Real>& M, Real beta = 1.0);

  void Add(Real c);
  void Scale(Real alpha);
  void MulElements(const VectorBase<Real>& v);
  void DivElements(const VectorBase<Real>& v);
  void InvertElements();
  void ApplyLog();
  void ApplyExp();
  void ApplyAbs();
  void ApplyPow(Real power);
  // Replaces each element below floor_val by floor_val; returns how many changed.
  MatrixIndexT ApplyFloor(Real floor_val);

  Real Sum() const;
  Real SumLog() const;
  Real Max() const;
  Real Max(MatrixIndexT* index) const;
  Real Min() const;
  Real Min(MatrixIndexT* index) const;
  // log(sum(exp(this))), computed stably.
  Real LogSumExp(Real prune = -1.0) const;
  Real Norm(Real p) const;
  bool ApproxEqual(const VectorBase<Real>& other, float tol = 0.01) const;

  void Write(std::ostream& os, bool binary) const;

 protected:
  VectorBase() : data_(nullptr), dim_(0) {}
  ~VectorBase() = default;
  Real* data_;
  MatrixIndexT dim_;
};

template <typename Real>
class Vector : public VectorBase<Real> {
 public:
  Vector() = default;
  explicit Vector(MatrixIndexT dim, MatrixResizeType resize_type = kSetZero) { Resize(dim, resize_type); }
  Vector(const Vector<Real>& v) : VectorBase<Real>() {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  explicit Vector(const VectorBase<Real>& v) : VectorBase<Real>() {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  template <typename OtherReal>
  explicit Vector(const VectorBase<OtherReal>& v) : VectorBase<Real>() {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  Vector(Vector<Real>&& v) noexcept : VectorBase<Real>() { Swap(&v); }
  Vector<Real>& operator=(const Vector<Real>& v) {
    if (this != &v) {
      Resize(v.Dim(), kUndefined);
      this->CopyFromVec(v);
    }
    return *this;
  }
  Vector<Real>& operator=(const VectorBase<Real>& v) {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
    return *this;
  }
  Vector<Real>& operator=(Vector<Real>&& v) noexcept {
    Swap(&v);
    return *this;
  }
  ~Vector() = default;

  void Resize(MatrixIndexT dim, MatrixResizeType resize_type = kSetZero);
  void Swap(Vector<Real>* other);
  // Removes element i, shifting the rest down.
  void RemoveElement(MatrixIndexT i);
  // Reads Kaldi's binary or text form; with add, adds to the current contents.
  void Read(std::istream& is, bool binary, bool add = false);

 private:
  std::vector<Real> storage_;
};

template <typename Real>
class SubVector : public VectorBase<Real> {
 public:
  SubVector(const VectorBase<Real>& t, MatrixIndexT origin, MatrixIndexT length);
  SubVector(Real* data, MatrixIndexT length) {
    this->data_ = data;
    this->dim_ = length;
  }
  SubVector(const MatrixBase<Real>& matrix, MatrixIndexT row);
  SubVector(const SubVector<Real>& other) : VectorBase<Real>() {
    this->data_ = other.data_;
    this->dim_ = other.dim_;
  }
  SubVector& operator=(const SubVector&) = delete;
};

template <typename Real>
Real VecVec(const VectorBase<Real>& a, const VectorBase<Real>& b);
template <typename Real, typename OtherReal>
Real VecVec(const VectorBase<Real>& a, const VectorBase<OtherReal>& b);

template <typename Real>
std::ostream& operator<<(std::ostream& os, const VectorBase<Real>& v) {
  v.Write(os, false);
  return os;
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_KALDI_VECTOR_H_
