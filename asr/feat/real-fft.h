// Power spectrum of a real frame by FFT, in single precision with the reference features'
// arithmetic: Malvar's split-radix complex FFT of half length (decimation in frequency, then a
// bit-reversal permutation) on the even/odd-packed frame, then the real-signal untangling with
// a twiddle factor advanced by repeated complex multiplication. The weakest bins of a frame with
// a wide dynamic range are made of rounding noise, so the order of operations matters there.
// Sizes that are not powers of two use a direct transform in double precision.
#ifndef KALDI_FEAT_REAL_FFT_H_
#define KALDI_FEAT_REAL_FFT_H_

#include <vector>

#include "base/kaldi-types.h"

namespace kaldi {

class RealFft {
 public:
  explicit RealFft(int32 n);

  int32 Size() const { return n_; }

  // power[k] = |X_k|^2 for k = 0 .. N/2, X the unnormalised DFT of the N samples of `frame`.
  // Allocates nothing.
  void PowerSpectrum(const float *frame, double *power);

 private:
  // In-place split-radix FFT of the 2^logn complex values at re/im, output in bit-reversed order.
  void SplitRadix(float *re, float *im, int32 logn) const;
  void DirectPowerSpectrum(const float *frame, double *power) const;

  int32 n_;
  int32 half_;       // complex points of the half-length transform
  int32 log_half_;   // log2(half_), or -1 when n_ is not a power of two
  // Per recursion level i >= 4 (length 2^i): cos, -(sin + cos), sin - cos of the angles
  // 2 pi n / 2^i and of three times them, for n = 1 .. 2^(i-2) - 1 without n = 2^(i-3).
  struct LevelTables {
    std::vector<float> c, spc, smc, c3, spc3, smc3;
  };
  std::vector<LevelTables> tables_;  // index i - 4
  // Where the transform leaves point i: the untangling reads through it instead of permuting.
  std::vector<int32> bit_reverse_;
  // w^k of the untangling for k = 1 .. half_ / 2, each from its predecessor by one complex
  // multiplication in single precision.
  std::vector<float> untangle_re_, untangle_im_;
  std::vector<float> re_, im_;
};

}  // namespace kaldi

#endif  // KALDI_FEAT_REAL_FFT_H_
