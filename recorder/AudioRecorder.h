// One recording lane: an audio callback that hands each input block to a background WAV writer
// (directly at the device rate, or low-pass filtered and resampled to a lower WAV rate),
// silences the outputs and keeps a decaying peak level per input channel.
#pragma once

#include "ResampleBlockPlanner.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

// Peak meter constants, as 32-bit floats widened to 64 bits.
constexpr double kMeterDecayPerSample = static_cast<double>(0.99992f);
constexpr double kMeterFloor = static_cast<double>(0.001f);

// One meter step for one sample magnitude: rise at once, decay slowly, fall to 0 under the floor.
inline double meterStep(double level, float sample) noexcept
{
  const double magnitude = static_cast<double>(std::abs(sample));
  if (magnitude > level) return magnitude;
  if (level > kMeterFloor) return level * kMeterDecayPerSample;
  return 0.0;
}

// A list of levels that the audio thread writes and the message thread reads, whole values only.
class InputLevels
{
public:
  int size() const noexcept { return count; }
  double operator[](int index) const noexcept { return values[static_cast<std::size_t>(index)].load(std::memory_order_relaxed); }
  void store(int index, double value) noexcept { values[static_cast<std::size_t>(index)].store(value, std::memory_order_relaxed); }
  // Keeps existing entries, new ones start at 0. Only while no block arrives.
  void resize(int newCount);

private:
  std::unique_ptr<std::atomic<double>[]> values;
  int count = 0;
};

class AudioRecorder : public juce::AudioIODeviceCallback
{
public:
  AudioRecorder();
  ~AudioRecorder() override;

  void startRecording(const juce::File& file, double requestedSampleRate);
  void stop();

  void audioDeviceIOCallback(const float* const* inputs, int numInputs, float* const* outputs,
                             int numOutputs, int numSamples);
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                        float* const* outputs, int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override;
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
  void audioDeviceStopped() override;

  // For the recorder pair and the level reporter.
  const InputLevels& getInputLevels() const noexcept { return inputLevels; }
  bool hasActiveWriter() const noexcept { return activeWriter.load() != nullptr; }
  juce::File getCurrentFile() const;
  double getRecordingSampleRate() const noexcept { return recordingSampleRate; }

private:
  void handOverDirect(const float* const* inputs, int numChannels, int numSamples);
  void handOverResampled(const float* const* inputs, int numChannels, int numSamples);
  void meter(const float* const* inputs, int numInputs, int numSamples) noexcept;
  void resetResampling() noexcept;

  juce::TimeSliceThread backgroundThread{"Audio Recorder Thread"};
  std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> threadedWriter;
  double deviceSampleRate = 0.0;
  // Set by startRecording while blocks may be arriving.
  std::atomic<double> recordingSampleRate{0.0};
  std::vector<juce::CatmullRomInterpolator> interpolators;
  ResampleBlockPlanner resamplePlanner;
  int carriedSamples = 0;  // filtered input samples left at the front of filterBuffer
  juce::AudioBuffer<float> filterBuffer;
  juce::AudioBuffer<float> resampledBuffer;
  // One filter per channel: a shared one would carry one channel's state into the next.
  std::vector<std::unique_ptr<juce::IIRFilter>> lowPassFilters;
  juce::IIRCoefficients lowPassCoefficients;
  bool lowPassActive = false;
  juce::CriticalSection writerLock;
  std::atomic<juce::AudioFormatWriter::ThreadedWriter*> activeWriter{nullptr};
  int numActiveInputChannels = 0;
  int recordingChannels = 0;  // the writer's channel count; guarded by writerLock
  InputLevels inputLevels;
  juce::File currentFile;

  JUCE_DECLARE_NON_COPYABLE(AudioRecorder)
};
