// Four lanes of single-precision arithmetic for the per-frame loops. Each lane rounds exactly
// as scalar code does (no fused operations), so a loop can work through four points at a time
// and still give the same numbers as one point at a time.
#ifndef KALDI_FEAT_FLOAT_LANES_H_
#define KALDI_FEAT_FLOAT_LANES_H_

#include <cstring>

#include "base/kaldi-types.h"

namespace kaldi {

typedef float Float4 __attribute__((vector_size(16)));

template <typename T>
inline T Load(const float *p);
template <>
inline float Load<float>(const float *p) {
  return *p;
}
template <>
inline Float4 Load<Float4>(const float *p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float *p, float v) { *p = v; }
inline void Store(float *p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// The points before each lane's: `before` and the first three lanes of `x`.
inline float ShiftIn(float before, float) { return before; }
inline Float4 ShiftIn(float before, Float4 x) { return Float4{before, x[0], x[1], x[2]}; }
inline float LastLane(float x) { return x; }
inline float LastLane(Float4 x) { return x[3]; }

// body(k, Float4()) for k = begin, begin + 4, ... while four points remain, then
// body(k, float()) for each one left.
template <typename Body>
inline void ForLanes(int32 begin, int32 end, const Body &body) {
  int32 k = begin;
  for (; k + 4 <= end; k += 4) body(k, Float4());
  for (; k < end; k++) body(k, 0.0f);
}

}  // namespace kaldi

#endif  // KALDI_FEAT_FLOAT_LANES_H_
