// Kaldi's numeric helpers: log-domain arithmetic with its constants, approximate comparison, and
// the random generators whose draws the feature dither depends on.
#ifndef KALDI_BASE_KALDI_MATH_H_
#define KALDI_BASE_KALDI_MATH_H_

#include <cfloat>
#include <cmath>
#include <limits>

#include "base/kaldi-types.h"

#ifndef M_PI
#define M_PI 3.1415926535897932384626433832795
#endif
#ifndef M_2PI
#define M_2PI 6.283185307179586476925286766559005
#endif
#ifndef M_LOG_2PI
#define M_LOG_2PI 1.8378770664093454835606594728112
#endif
#ifndef M_LN2
#define M_LN2 0.693147180559945309417232121458
#endif

namespace kaldi {

// log(0) stand-ins: the most negative finite values.
const float kLogZeroFloat = -std::numeric_limits<float>::infinity();
const double kLogZeroDouble = -std::numeric_limits<double>::infinity();
const BaseFloat kLogZeroBaseFloat = -std::numeric_limits<BaseFloat>::infinity();

// Below these differences exp(diff) underflows to nothing worth adding.
const double kMinLogDiffDouble = std::log(DBL_EPSILON);
const float kMinLogDiffFloat = std::log(FLT_EPSILON);

inline double Exp(double x) { return std::exp(x); }
inline float Exp(float x) { return std::exp(x); }
inline double Log(double x) { return std::log(x); }
inline float Log(float x) { return std::log(x); }
inline double Log1p(double x) { return std::log1p(x); }
inline float Log1p(float x) { return std::log1p(x); }

template <typename Real>
inline Real MinLogDiff();
template <>
inline float MinLogDiff<float>() { return kMinLogDiffFloat; }
template <>
inline double MinLogDiff<double>() { return kMinLogDiffDouble; }

// log(exp(x) + exp(y)) without overflow.
template <typename Real>
inline Real LogAdd(Real x, Real y) {
  Real diff;
  if (x < y) {
    diff = x - y;
    x = y;
  } else {
    diff = y - x;
  }
  if (diff >= MinLogDiff<Real>()) return x + Log1p(Exp(diff));
  return x;
}

// log(exp(x) - exp(y)); requires x >= y.
template <typename Real>
Real LogSub(Real x, Real y);

inline bool ApproxEqual(float a, float b, float relative_tolerance = 0.001f) {
  if (a == b) return true;
  float diff = std::fabs(a - b);
  if (diff == std::numeric_limits<float>::infinity() || diff != diff) return false;
  return diff <= relative_tolerance * (std::fabs(a) + std::fabs(b));
}

inline bool ApproxEqual(double a, double b, double relative_tolerance = 0.001) {
  if (a == b) return true;
  double diff = std::fabs(a - b);
  if (diff == std::numeric_limits<double>::infinity() || diff != diff) return false;
  return diff <= relative_tolerance * (std::fabs(a) + std::fabs(b));
}

// A seed for rand_r; a new state is seeded from the process-wide generator.
struct RandomState {
  RandomState();
  unsigned seed;
};

// rand_r on the state, or the process-wide rand() under a lock when state is null.
int Rand(RandomState* state = nullptr);
// Uniform on the open interval (0, 1).
inline float RandUniform(RandomState* state = nullptr) {
  return static_cast<float>((Rand(state) + 1.0) / (RAND_MAX + 2.0));
}
// Standard Gaussian by Box-Muller, in single precision as Kaldi draws it.
inline float RandGauss(RandomState* state = nullptr) {
  float u1 = RandUniform(state);
  float u2 = RandUniform(state);
  return static_cast<float>(std::sqrt(-2 * Log(u1)) * std::cos(2 * M_PI * u2));
}
int32 RoundUpToNearestPowerOfTwo(int32 n);

// Floor division that is right for negative numerators too.
inline int32 DivideRoundingDown(int32 a, int32 b) {
  if (a >= 0) return a / b;
  return -((-a + b - 1) / b);
}

template <class I>
I Gcd(I m, I n) {
  if (m == 0 || n == 0) return m == 0 ? (n > 0 ? n : -n) : (m > 0 ? m : -m);
  while (true) {
    m %= n;
    if (m == 0) return (n > 0 ? n : -n);
    n %= m;
    if (n == 0) return (m > 0 ? m : -m);
  }
}

template <class I>
I Lcm(I m, I n) {
  I gcd = Gcd(m, n);
  return gcd * (m / gcd) * (n / gcd);
}

}  // namespace kaldi

#endif  // KALDI_BASE_KALDI_MATH_H_
