// A fast source of standard Gaussian numbers for dither: Marsaglia and Tsang's ziggurat over a
// 64-bit SplitMix generator. Nearly every draw costs one integer step, a table look-up and a
// multiply, where Box-Muller needs a logarithm and a sine and cosine for every pair.

#ifndef KALDI_BASE_GAUSS_RANDOM_H_
#define KALDI_BASE_GAUSS_RANDOM_H_

#include <cstdint>

namespace kaldi {

class GaussRandom {
 public:
  explicit GaussRandom(uint64_t seed) : state_(seed), tables_(&GetTables()) {}

  float Next() {
    const uint64_t bits = NextBits();
    // The layer and the signed abscissa come from disjoint bits of one draw, so they are
    // independent (the original shared its layer bits with the abscissa).
    const int32_t layer = static_cast<int32_t>(bits & 127);
    const int32_t x = static_cast<int32_t>(bits >> 32);
    const Tables &t = *tables_;
    if (Magnitude(x) < t.k[layer]) return static_cast<float>(x * t.w[layer]);
    return Slow(x, layer);
  }

 private:
  struct Tables {
    uint32_t k[128];  // a draw inside the layer's rectangle below this magnitude is accepted
    double w[128];    // from the signed 32-bit draw to the abscissa
    double f[128];    // exp(-x^2/2) at the layer's edge
  };
  static const Tables &GetTables();
  static uint32_t Magnitude(int32_t x) {
    return x < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(x)) : static_cast<uint32_t>(x);
  }

  uint64_t NextBits() {  // SplitMix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform on the open interval (0, 1).
  double Uniform() { return (static_cast<double>(NextBits() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
  // The wedges between the rectangles and the curve, and the tail beyond the base layer.
  float Slow(int32_t x, int32_t layer);

  uint64_t state_;
  // Looked up once: the draws of a frame would otherwise each pass the tables' guard.
  const Tables *tables_;
};

}  // namespace kaldi

#endif  // KALDI_BASE_GAUSS_RANDOM_H_
