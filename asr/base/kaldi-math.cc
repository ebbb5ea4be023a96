// Out-of-line parts of kaldi-math.h: the process-wide generator and log subtraction.
#include "base/kaldi-math.h"

#include <cstdlib>
#include <mutex>

#include "base/kaldi-error.h"

namespace kaldi {

namespace {
std::mutex& RandMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

int Rand(RandomState* state) {
  if (state) return rand_r(&state->seed);
  std::lock_guard<std::mutex> lock(RandMutex());
  return std::rand();
}

RandomState::RandomState() : seed(static_cast<unsigned>(Rand()) + 27437u) {}

double LogSub(double x, double y) {
  if (y >= x) {
    if (y == x) return kLogZeroDouble;
    KALDI_ERR << "Cannot subtract a larger from a smaller number.";
  }
  double diff = y - x;
  double result = x + Log(1.0 - Exp(diff));
  return result != result ? kLogZeroDouble : result;
}

float LogSub(float x, float y) {
  if (y >= x) {
    if (y == x) return kLogZeroFloat;
    KALDI_ERR << "Cannot subtract a larger from a smaller number.";
  }
  float diff = y - x;
  float result = x + Log(1.0f - Exp(diff));
  return result != result ? kLogZeroFloat : result;
}

int32 RoundUpToNearestPowerOfTwo(int32 n) {
  KALDI_ASSERT(n > 0);
  n--;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  return n + 1;
}

}  // namespace kaldi
