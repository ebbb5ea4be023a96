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

// With a state only its own seed advances, so each caller can hold one, draw without the lock and
// get a repeatable sequence.
int Rand(RandomState* state) {
  if (state) return rand_r(&state->seed);
  std::lock_guard<std::mutex> lock(RandMutex());
  return std::rand();
}

RandomState::RandomState() : seed(static_cast<unsigned>(Rand()) + 27437u) {}

template <typename Real>
Real LogSub(Real x, Real y) {
  const Real log_zero = -std::numeric_limits<Real>::infinity();
  if (y >= x) {
    // Equal arguments give log(0), that is -infinity.
    if (y == x) return log_zero;
    KALDI_ERR << "Cannot subtract a larger from a smaller number.";
  }
  Real result = x + Log(static_cast<Real>(1.0) - Exp(y - x));
  return result != result ? log_zero : result;
}

template float LogSub(float x, float y);
template double LogSub(double x, double y);

// Decrementing first keeps powers of two fixed; the shifts copy the top set bit into every lower
// bit, so 5 becomes 4 (100), then 7 (111), then 8.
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
