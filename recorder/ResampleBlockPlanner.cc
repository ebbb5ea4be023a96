// Mirrors the interpolator's stepping: before each output frame it takes input samples while
// its position is at least 1, then moves the position on by the speed ratio.
#include "ResampleBlockPlanner.h"

#include <cmath>

int ResampleBlockPlanner::nominalOutputFrames(int inputSamples, double deviceRate, double recordingRate)
{
  if (!(deviceRate > 0.0) || !(recordingRate > 0.0) || inputSamples <= 0) return 0;
  return static_cast<int>(std::floor(static_cast<double>(inputSamples) * recordingRate / deviceRate));
}

ResampleBlockPlanner::Plan ResampleBlockPlanner::plan(double speedRatio, int availableSamples,
                                                      int maxOutputFrames) noexcept
{
  Plan result;
  if (!(speedRatio > 0.0) || !std::isfinite(speedRatio)) return result;
  double pos = position;
  while (result.outputFrames < maxOutputFrames) {
    double next = pos;
    int needed = result.inputSamplesUsed;
    while (next >= 1.0) {
      ++needed;
      next -= 1.0;
    }
    if (needed > availableSamples) break;
    result.inputSamplesUsed = needed;
    pos = next + speedRatio;
    ++result.outputFrames;
  }
  position = pos;
  return result;
}
