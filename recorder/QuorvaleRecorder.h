// The recorder pair: the main recorder at the device rate and the low-rate recorder at
// 16000 Hz, both registered with the one device manager and fed by the one open device.
#pragma once

#include "AudioRecorder.h"

#include <string>

struct RecordingStopResult
{
  bool success = true;
  std::string filePath;
  std::string lowSampleRateFilePath;
};

class QuorvaleRecorder
{
public:
  explicit QuorvaleRecorder(juce::AudioDeviceManager& deviceManager);
  ~QuorvaleRecorder();

  // Ends both recordings (their files complete), closes the audio device, reports the paths.
  RecordingStopResult stopRecording();

  juce::AudioDeviceManager& deviceManager;
  AudioRecorder mainRecorder;
  AudioRecorder lowSampleRateRecorder;

  JUCE_DECLARE_NON_COPYABLE(QuorvaleRecorder)
};
