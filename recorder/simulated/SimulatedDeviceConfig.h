// The description of the simulated input devices: a JSON file named by the environment
// variable QUORVALE_SIMULATED_AUDIO_DEVICES, for example
//   {"devices": [{"name": "Desk Mic", "channels": ["Left", "Right"], "sampleRate": 48000,
//                 "blockSize": 512, "signals": [{"type": "sine", "frequency": 440, "amplitude": 0.5},
//                                               {"type": "silence"},
//                                               {"type": "file", "path": "/abs/loop.wav"}]}]}
// A missing variable, file or key leaves the device list empty or the value at its default.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct SimulatedSignalSpec
{
  enum class Kind { silence, sine, file };
  Kind kind = Kind::silence;
  double frequency = 440.0;
  double amplitude = 0.5;
  juce::String path;
};

struct SimulatedDeviceSpec
{
  juce::String name;
  juce::StringArray channelNames;
  double sampleRate = 48000.0;
  int blockSize = 512;
  std::vector<SimulatedSignalSpec> signals;  // per channel; missing entries are silence
};

namespace SimulatedDeviceConfig
{
constexpr const char* kEnvironmentVariable = "QUORVALE_SIMULATED_AUDIO_DEVICES";

// The configuration file, or a default File when the variable is unset.
juce::File configFile();

std::vector<SimulatedDeviceSpec> parse(const juce::String& jsonText);

std::vector<SimulatedDeviceSpec> load(const juce::File& file);
}  // namespace SimulatedDeviceConfig
