// The sound of one simulated input channel: a sine, silence, or a WAV file played in a loop.
#pragma once

#include "SimulatedDeviceConfig.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

class SimulatedSignal
{
public:
  SimulatedSignal(const SimulatedSignalSpec& spec, double sampleRate);

  // Fills the next numSamples samples. Audio thread; allocates nothing.
  void render(float* destination, int numSamples) noexcept;

private:
  SimulatedSignalSpec::Kind kind;
  double phase = 0.0;
  double phaseStep = 0.0;
  double amplitude = 0.0;
  std::vector<float> loop;  // the file's first channel
  std::size_t loopPosition = 0;
};
