// Split-radix FFT and real-signal untangling in single precision. Products and sums are kept
// as separate single-precision operations; the build must not fuse them (no -ffast-math).
#include "feat/real-fft.h"

#include <cmath>
#include <complex>

#include "base/kaldi-error.h"
#include "feat/float-lanes.h"

namespace kaldi {

RealFft::RealFft(int32 n) : n_(n), half_(n / 2), log_half_(-1) {
  KALDI_ASSERT(n >= 2 && n % 2 == 0);
  if ((n & (n - 1)) != 0) return;
  log_half_ = 0;
  while ((1 << log_half_) < half_) log_half_++;

  for (int32 level = 4; level <= log_half_; level++) {
    const int32 m = 1 << level, m4 = m / 4, m8 = m / 8;
    LevelTables t;
    for (int32 k = 1; k < m4; k++) {
      if (k == m8) continue;  // the 45-degree case is handled with sqrt(1/2) directly
      const float angle = static_cast<float>(k * (2.0 * M_PI) / m);
      const float c = std::cos(angle), s = std::sin(angle);
      t.c.push_back(c);
      t.spc.push_back(-(s + c));
      t.smc.push_back(s - c);
      const float angle3 = static_cast<float>(3 * k * (2.0 * M_PI) / m);
      const float c3 = std::cos(angle3), s3 = std::sin(angle3);
      t.c3.push_back(c3);
      t.spc3.push_back(-(s3 + c3));
      t.smc3.push_back(s3 - c3);
    }
    tables_.push_back(t);
  }

  bit_reverse_.resize(half_);
  for (int32 i = 0; i < half_; i++) {
    int32 r = 0;
    for (int32 b = 0; b < log_half_; b++)
      if (i & (1 << b)) r |= 1 << (log_half_ - 1 - b);
    bit_reverse_[i] = r;
  }
  const float step_angle = static_cast<float>(-2.0 * M_PI / n_);
  const float step_re = std::cos(step_angle), step_im = std::sin(step_angle);
  float w_re = 1.0f, w_im = 0.0f;
  untangle_re_.resize(half_ / 2 + 1);
  untangle_im_.resize(half_ / 2 + 1);
  for (int32 k = 1; 2 * k <= half_; k++) {
    const float a = w_re * step_re, b = w_im * step_im, c = w_re * step_im, d = w_im * step_re;
    w_re = a - b;
    w_im = c + d;
    untangle_re_[k] = w_re;
    untangle_im_[k] = w_im;
  }
  re_.resize(half_);
  im_.resize(half_);
}

void RealFft::SplitRadix(float *re, float *im, int32 logn) const {
  if (logn == 0) return;
  if (logn == 1) {
    const float r = re[0] + re[1], i = im[0] + im[1];
    re[1] = re[0] - re[1];
    im[1] = im[0] - im[1];
    re[0] = r;
    im[0] = i;
    return;
  }
  if (logn == 2) {
    for (int32 a = 0; a < 2; a++) {
      const float r = re[a] + re[a + 2], i = im[a] + im[a + 2];
      re[a + 2] = re[a] - re[a + 2];
      im[a + 2] = im[a] - im[a + 2];
      re[a] = r;
      im[a] = i;
    }
    const float r = re[0] + re[1], i = im[0] + im[1];
    re[1] = re[0] - re[1];
    im[1] = im[0] - im[1];
    re[0] = r;
    im[0] = i;
    // Points 2 and 3: the second one is turned by -j.
    const float r2 = re[2] + im[3], i3 = im[2] + re[3];
    im[2] = im[2] - re[3];
    re[3] = re[2] - im[3];
    re[2] = r2;
    im[3] = i3;
    return;
  }

  const int32 m = 1 << logn, m2 = m / 2, m4 = m / 4, m8 = m / 8;
  // Length-2 butterflies between the two halves.
  ForLanes(0, m2, [&](int32 k, auto lanes) {
    using T = decltype(lanes);
    const T a = Load<T>(re + k), b = Load<T>(re + k + m2), c = Load<T>(im + k), d = Load<T>(im + k + m2);
    Store(re + k, a + b);
    Store(re + k + m2, a - b);
    Store(im + k, c + d);
    Store(im + k + m2, c - d);
  });
  // The L-shaped part: quarters 3 and 4 combined with a factor -j.
  float *re1 = re + m2, *im1 = im + m2, *re2 = re + m2 + m4, *im2 = im + m2 + m4;
  ForLanes(0, m4, [&](int32 k, auto lanes) {
    using T = decltype(lanes);
    const T r1 = Load<T>(re1 + k), i1 = Load<T>(im1 + k), r2 = Load<T>(re2 + k), i2 = Load<T>(im2 + k);
    Store(re1 + k, r1 + i2);
    Store(im1 + k, i1 - r2);
    Store(re2 + k, r1 - i2);
    Store(im2 + k, i1 + r2);
  });
  // Twiddles w^k and w^3k, each a complex product done with three real multiplications; table
  // entry j belongs to k = j + 1 below m8 and to k = j + 2 above it.
  if (logn >= 4) {
    const LevelTables &t = tables_[logn - 4];
    const auto twiddle = [&](int32 k, int32 j, auto lanes) {
      using T = decltype(lanes);
      const T r1 = Load<T>(re1 + k), i1 = Load<T>(im1 + k), r2 = Load<T>(re2 + k), i2 = Load<T>(im2 + k);
      const T s1 = Load<T>(&t.c[j]) * (r1 + i1);
      Store(im1 + k, Load<T>(&t.spc[j]) * r1 + s1);
      Store(re1 + k, Load<T>(&t.smc[j]) * i1 + s1);
      const T s2 = Load<T>(&t.c3[j]) * (r2 + i2);
      Store(im2 + k, Load<T>(&t.spc3[j]) * r2 + s2);
      Store(re2 + k, Load<T>(&t.smc3[j]) * i2 + s2);
    };
    ForLanes(1, m8, [&](int32 k, auto lanes) { twiddle(k, k - 1, lanes); });
    ForLanes(m8 + 1, m4, [&](int32 k, auto lanes) { twiddle(k, k - 2, lanes); });
  }
  {
    const float sqrt_half = static_cast<float>(M_SQRT1_2);
    const int32 k = m8;
    const float r1 = sqrt_half * (re1[k] + im1[k]);
    im1[k] = sqrt_half * (im1[k] - re1[k]);
    re1[k] = r1;
    const float r2 = sqrt_half * (im2[k] - re2[k]);
    im2[k] = -sqrt_half * (re2[k] + im2[k]);
    re2[k] = r2;
  }
  SplitRadix(re, im, logn - 1);
  SplitRadix(re + m2, im + m2, logn - 2);
  SplitRadix(re + m2 + m4, im + m2 + m4, logn - 2);
}

void RealFft::DirectPowerSpectrum(const float *frame, double *power) const {
  for (int32 k = 0; k <= half_; k++) {
    std::complex<double> sum = 0.0;
    for (int32 t = 0; t < n_; t++) {
      const double angle = -2.0 * M_PI * double((int64(k) * t) % n_) / n_;
      sum += double(frame[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    power[k] = std::norm(sum);
  }
}

void RealFft::PowerSpectrum(const float *frame, double *power) {
  if (log_half_ < 0) {
    DirectPowerSpectrum(frame, power);
    return;
  }
  // The even samples are the real parts, the odd ones the imaginary parts.
  float *re = re_.data(), *im = im_.data();
  int32 i = 0;
  for (; i + 4 <= half_; i += 4) {
    const Float4 a = Load<Float4>(frame + 2 * i), b = Load<Float4>(frame + 2 * i + 4);
    Store(re + i, Float4{a[0], a[2], b[0], b[2]});
    Store(im + i, Float4{a[1], a[3], b[1], b[3]});
  }
  for (; i < half_; i++) {
    re[i] = frame[2 * i];
    im[i] = frame[2 * i + 1];
  }
  SplitRadix(re, im, log_half_);

  // Untangle X_k = (B_k + B*_{h-k}) / 2 + w^k (B_k - B*_{h-k}) / 2j, h = N/2, for k and h - k
  // together, B_k being at bit_reverse_[k].
  const int32 *rev = bit_reverse_.data();
  for (int32 k = 1; 2 * k <= half_; k++) {
    const float w_re = untangle_re_[k], w_im = untangle_im_[k];
    const int32 kd = half_ - k;
    const float re_k = re[rev[k]], re_kd = re[rev[kd]], im_k = im[rev[k]], im_kd = im[rev[kd]];
    const float c_re = 0.5f * (re_k + re_kd);
    const float c_im = 0.5f * (im_k - im_kd);
    const float d_re = 0.5f * (im_k + im_kd);
    const float d_im = -0.5f * (re_k - re_kd);
    {
      const float p = w_re * d_re, q = w_im * d_im, r = w_re * d_im, s = w_im * d_re;
      const float x_re = c_re + (p - q), x_im = c_im + (r + s);
      const float e_re = x_re * x_re, e_im = x_im * x_im;
      power[k] = e_re + e_im;
    }
    if (kd != k) {
      // w^(h-k) = -conj(w^k), and C, D at h - k are the conjugates of those at k.
      const float p = -w_re * d_re, q = w_im * -d_im, r = -w_re * -d_im, s = w_im * d_re;
      const float x_re = c_re + (p - q), x_im = -c_im + (r + s);
      const float e_re = x_re * x_re, e_im = x_im * x_im;
      power[kd] = e_re + e_im;
    }
  }
  const float dc = re[0] + im[0], nyquist = re[0] - im[0];
  power[0] = dc * dc;
  power[half_] = nyquist * nyquist;
}

}  // namespace kaldi
