// Block arithmetic of the recorder's rate conversion. juce::CatmullRomInterpolator consumes
// input only when it produces output, so a block of N input samples does not map onto a whole
// number of output frames. The planner mirrors the interpolator's sub-sample position and
// says, for the samples available, how many frames can be produced and how many samples that
// consumes; the recorder carries the rest into the next block, so no input is ever dropped.
#pragma once

class ResampleBlockPlanner
{
public:
  struct Plan
  {
    int outputFrames = 0;
    int inputSamplesUsed = 0;
  };

  // The frames one block yields on average-free arithmetic: floor(N x recording / device),
  // product before division. Sizes the output buffer; a block yields at most one frame more.
  static int nominalOutputFrames(int inputSamples, double deviceRate, double recordingRate);

  // Back to the interpolator's initial state (sub-sample position 1.0).
  void reset() noexcept { position = 1.0; }

  // Plans one block of availableSamples inputs at speedRatio input samples per output frame,
  // producing at most maxOutputFrames, and advances the mirrored position.
  Plan plan(double speedRatio, int availableSamples, int maxOutputFrames) noexcept;

private:
  double position = 1.0;
};
