// Shared matrix vocabulary: index type and the resize and transpose flags.
#ifndef KALDI_MATRIX_MATRIX_COMMON_H_
#define KALDI_MATRIX_MATRIX_COMMON_H_

#include "base/kaldi-types.h"

namespace kaldi {

typedef int32 MatrixIndexT;
typedef int32 SignedMatrixIndexT;
typedef uint32 UnsignedMatrixIndexT;

enum MatrixResizeType { kSetZero, kUndefined, kCopyData };
enum MatrixTransposeType { kTrans = 112, kNoTrans = 111 };

template <typename Real> class VectorBase;
template <typename Real> class Vector;
template <typename Real> class SubVector;
template <typename Real> class MatrixBase;
template <typename Real> class Matrix;
template <typename Real> class SubMatrix;

}  // namespace kaldi

#endif  // KALDI_MATRIX_MATRIX_COMMON_H_
