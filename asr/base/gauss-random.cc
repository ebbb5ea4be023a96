// The ziggurat's tables (128 layers of equal area under exp(-x^2/2)) and its rare paths.
#include "base/gauss-random.h"

#include <cmath>

namespace kaldi {

namespace {
const double kTailStart = 3.442619855899;       // right edge of the base layer
const double kLayerArea = 9.91256303526217e-3;  // area of each layer
const double kScale = 2147483648.0;             // 2^31: the magnitude of the signed draw
}  // namespace

const GaussRandom::Tables &GaussRandom::GetTables() {
  static const Tables tables = [] {
    Tables t;
    double edge = kTailStart, previous_edge = kTailStart;
    const double q = kLayerArea / std::exp(-0.5 * edge * edge);
    t.k[0] = static_cast<uint32_t>((edge / q) * kScale);
    t.k[1] = 0;
    t.w[0] = q / kScale;
    t.w[127] = edge / kScale;
    t.f[0] = 1.0;
    t.f[127] = std::exp(-0.5 * edge * edge);
    for (int i = 126; i >= 1; i--) {
      edge = std::sqrt(-2.0 * std::log(kLayerArea / edge + std::exp(-0.5 * edge * edge)));
      t.k[i + 1] = static_cast<uint32_t>((edge / previous_edge) * kScale);
      previous_edge = edge;
      t.f[i] = std::exp(-0.5 * edge * edge);
      t.w[i] = edge / kScale;
    }
    return t;
  }();
  return tables;
}

float GaussRandom::Slow(int32_t x, int32_t layer) {
  const Tables &t = GetTables();
  for (;;) {
    const double value = x * t.w[layer];
    if (layer == 0) {  // the tail beyond kTailStart, by Marsaglia's exponential method
      double tail, y;
      do {
        tail = -std::log(Uniform()) / kTailStart;
        y = -std::log(Uniform());
      } while (y + y < tail * tail);
      return static_cast<float>(x > 0 ? kTailStart + tail : -kTailStart - tail);
    }
    if (t.f[layer] + Uniform() * (t.f[layer - 1] - t.f[layer]) < std::exp(-0.5 * value * value))
      return static_cast<float>(value);
    const uint64_t bits = NextBits();
    layer = static_cast<int32_t>(bits & 127);
    x = static_cast<int32_t>(bits >> 32);
    if (Magnitude(x) < t.k[layer]) return static_cast<float>(x * t.w[layer]);
  }
}

}  // namespace kaldi
