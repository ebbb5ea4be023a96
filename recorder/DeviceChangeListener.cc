// Watchers register with every device type of the device manager and leave them on destruction.
#include "DeviceChangeListener.h"

#include <utility>

// Registers with the device types the manager holds at this moment, so a type added to the manager
// later is not watched.
DeviceChangeListener::DeviceChangeListener(juce::AudioDeviceManager& manager) : deviceManager(manager)
{
  for (auto* type : deviceManager.getAvailableDeviceTypes()) type->addListener(this);
}

DeviceChangeListener::~DeviceChangeListener()
{
  // Leaves each type again, so no device type keeps calling a watcher that no longer exists.
  for (auto* type : deviceManager.getAvailableDeviceTypes()) type->removeListener(this);
}

DeviceLister::DeviceLister(juce::AudioDeviceManager& manager, bool indent, bool allTypes,
                           DeviceCache& cache)
  : DeviceChangeListener(manager), pretty(indent), allDeviceTypes(allTypes), deviceCache(cache)
{
}

void DeviceLister::audioDeviceListChanged()
{
  listDevices(deviceManager, deviceCache, pretty, allDeviceTypes);
}

RecorderDeviceManager::RecorderDeviceManager(juce::AudioDeviceManager& manager, juce::String requested)
  : DeviceChangeListener(manager), requestedDeviceName(std::move(requested))
{
}

RecorderDeviceManager::~RecorderDeviceManager()
{
  // Drops a queued check, so handleAsyncUpdate cannot run on an object that is being destroyed.
  cancelPendingUpdate();
}

void RecorderDeviceManager::audioDeviceListChanged()
{
  // Several list changes before the message loop runs again collapse into one check.
  triggerAsyncUpdate();
}

void RecorderDeviceManager::handleAsyncUpdate()
{
  auto* device = deviceManager.getCurrentAudioDevice();
  // Only an open device with exactly the requested name counts as still present; no open device,
  // or one with another name, sends device-gone.
  if (device != nullptr && device->getName() == requestedDeviceName) return;
  sendActionMessage(kDeviceGoneMessage);
}
