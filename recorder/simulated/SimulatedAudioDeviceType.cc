// The watcher polls the file's time stamp and size; a rescan whose device names differ from
// the last announced ones cuts off vanished devices and tells the listeners.
#include "SimulatedAudioDeviceType.h"

SimulatedAudioDeviceType::SimulatedAudioDeviceType()
  : juce::AudioIODeviceType("CoreAudio"), configFile(SimulatedDeviceConfig::configFile())
{
  // The first scan's names become the announced list, so listeners hear only of later changes.
  // Without a configuration file no timer runs and the list stays as loaded.
  scanForDevices();
  announcedNames = scannedNames();
  lastModification = configFile.getLastModificationTime();
  lastSize = configFile.getSize();
  if (configFile != juce::File()) startTimer(kWatchIntervalMs);
}

SimulatedAudioDeviceType::~SimulatedAudioDeviceType()
{
  stopTimer();
}

void SimulatedAudioDeviceType::scanForDevices()
{
  devices = SimulatedDeviceConfig::load(configFile);
}

juce::StringArray SimulatedAudioDeviceType::scannedNames() const
{
  juce::StringArray names;
  for (const auto& device : devices) names.add(device.name);
  return names;
}

juce::StringArray SimulatedAudioDeviceType::getDeviceNames(bool wantInputNames) const
{
  return wantInputNames ? scannedNames() : juce::StringArray();
}

int SimulatedAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
  // The file's first device is the default input; -1 is returned for output or for an empty list.
  return forInput && !devices.empty() ? 0 : -1;
}

int SimulatedAudioDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const
{
  if (device == nullptr || !asInput) return -1;
  return scannedNames().indexOf(device->getName());
}

juce::AudioIODevice* SimulatedAudioDeviceType::createDevice(const juce::String& outputDeviceName,
                                                            const juce::String& inputDeviceName)
{
  // An empty input name falls back to the output name. A name missing from the last scan yields
  // nullptr.
  const auto& name = inputDeviceName.isNotEmpty() ? inputDeviceName : outputDeviceName;
  for (const auto& device : devices)
    if (device.name == name) return new SimulatedAudioDevice(device, registry);
  return nullptr;
}

void SimulatedAudioDeviceType::timerCallback()
{
  const auto modification = configFile.getLastModificationTime();
  const auto size = configFile.getSize();
  if (modification == lastModification && size == lastSize) return;
  lastModification = modification;
  lastSize = size;

  scanForDevices();
  const auto names = scannedNames();
  // Settings changed under the same names take effect only for devices created later. They are not
  // announced, and existing devices keep their old spec.
  if (names == announcedNames) return;
  announcedNames = names;
  registry->disconnectAllExcept(names);
  callDeviceChangeListeners();
}
