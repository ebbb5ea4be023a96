// The "CoreAudio" device type of platforms without Core Audio: its devices are the simulated
// inputs of the configuration file. It watches the file and reports a change of the device
// list to its listeners on the message thread, as the operating system would.
#pragma once

#include "SimulatedAudioDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

class SimulatedAudioDeviceType : public juce::AudioIODeviceType, private juce::Timer
{
public:
  SimulatedAudioDeviceType();
  ~SimulatedAudioDeviceType() override;

  void scanForDevices() override;
  juce::StringArray getDeviceNames(bool wantInputNames) const override;
  int getDefaultDeviceIndex(bool forInput) const override;
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
  bool hasSeparateInputsAndOutputs() const override { return true; }
  juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                    const juce::String& inputDeviceName) override;

private:
  void timerCallback() override;
  juce::StringArray scannedNames() const;

  static constexpr int kWatchIntervalMs = 100;

  juce::File configFile;
  std::vector<SimulatedDeviceSpec> devices;
  juce::StringArray announcedNames;
  juce::Time lastModification;
  juce::int64 lastSize = -1;
  std::shared_ptr<SimulatedDeviceRegistry> registry = std::make_shared<SimulatedDeviceRegistry>();
};
