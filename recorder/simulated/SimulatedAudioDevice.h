// One simulated input device: delivers blocks of its configured signals from its own audio
// thread, paced in real time at its sample rate, like a hardware input would. When its entry
// leaves the configuration file it is disconnected and delivers nothing more.
#pragma once

#include "SimulatedDeviceConfig.h"
#include "SimulatedSignal.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

class SimulatedAudioDevice;

// The devices a type has handed out, so that a device removed from the file can be cut off.
class SimulatedDeviceRegistry
{
public:
  void add(SimulatedAudioDevice* device);
  void remove(SimulatedAudioDevice* device);
  void disconnectAllExcept(const juce::StringArray& listedNames);

private:
  std::mutex mutex;
  std::set<SimulatedAudioDevice*> devices;
};

class SimulatedAudioDevice : public juce::AudioIODevice, private juce::Thread
{
public:
  SimulatedAudioDevice(SimulatedDeviceSpec spec, std::shared_ptr<SimulatedDeviceRegistry> registry);
  ~SimulatedAudioDevice() override;

  juce::StringArray getOutputChannelNames() override { return {}; }
  juce::StringArray getInputChannelNames() override { return spec.channelNames; }
  juce::Array<double> getAvailableSampleRates() override { return {spec.sampleRate}; }
  juce::Array<int> getAvailableBufferSizes() override { return {spec.blockSize}; }
  int getDefaultBufferSize() override { return spec.blockSize; }

  juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                    double sampleRate, int bufferSizeSamples) override;
  void close() override;
  bool isOpen() override { return opened; }
  void start(juce::AudioIODeviceCallback* callback) override;
  void stop() override;
  bool isPlaying() override { return isThreadRunning(); }
  juce::String getLastError() override { return {}; }

  int getCurrentBufferSizeSamples() override { return spec.blockSize; }
  double getCurrentSampleRate() override { return spec.sampleRate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return {}; }
  juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

  void disconnect() noexcept { connected = false; }

private:
  void run() override;

  SimulatedDeviceSpec spec;
  std::shared_ptr<SimulatedDeviceRegistry> registry;
  bool opened = false;
  juce::BigInteger activeInputs;
  std::vector<std::unique_ptr<SimulatedSignal>> signals;  // one per active input channel
  juce::AudioBuffer<float> inputBuffer;
  std::mutex callbackMutex;
  juce::AudioIODeviceCallback* callback = nullptr;
  std::atomic<bool> connected{true};
};
