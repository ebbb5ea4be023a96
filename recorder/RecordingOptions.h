// The settings of one start or monitor command, read from its JSON object with the library's
// value conversions and the recorder's defaults.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct RecordingOptions
{
  juce::String device;
  juce::String deviceType;
  juce::String output;
  juce::String lowSampleRateOutput;
  std::vector<juce::int32> channels;
  juce::int32 interval = 100;
};

RecordingOptions parseRecordingOptions(const juce::var& command);
