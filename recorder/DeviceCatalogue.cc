// Each listing rescans every listed type; a device is probed for its channel names only once.
#include "DeviceCatalogue.h"

#include "JsonText.h"

#include <memory>

std::mutex deviceCacheMutex;

namespace
{
const char* const kListedDeviceType = "CoreAudio";

// False when the device went away between the listing and the probe: it is then left out of
// this list and not cached, so it is probed again should it come back.
bool probeDevice(juce::AudioIODeviceType& type, const juce::String& name, DeviceInfo& info)
{
  std::unique_ptr<juce::AudioIODevice> device{type.createDevice(name, name)};
  if (device == nullptr) return false;
  info = DeviceInfo{type.getTypeName(), name, device->getInputChannelNames()};
  return true;
}
}  // namespace

std::string deviceListText(juce::AudioDeviceManager& deviceManager, DeviceCache& deviceCache,
                           bool pretty, bool allDeviceTypes)
{
  juce::Array<juce::var> devices;
  for (auto* type : deviceManager.getAvailableDeviceTypes()) {
    if (!allDeviceTypes && type->getTypeName() != kListedDeviceType) continue;
    type->scanForDevices();
    for (const auto& name : type->getDeviceNames(true)) {
      DeviceInfo info;
      {
        const std::lock_guard<std::mutex> lock(deviceCacheMutex);
        const DeviceId key{type->getTypeName(), name};
        const auto entry = deviceCache.find(key);
        if (entry != deviceCache.end())
          info = entry->second;
        else if (probeDevice(*type, name, info))
          deviceCache.emplace(key, info);
      }
      if (info.inputChannelNames.isEmpty()) continue;
      juce::DynamicObject::Ptr device = new juce::DynamicObject();
      device->setProperty("name", info.deviceName);
      device->setProperty("type", info.typeName);
      juce::Array<juce::var> channels;
      for (const auto& channel : info.inputChannelNames) channels.add(channel);
      device->setProperty("channels", channels);
      devices.add(juce::var(device.get()));
    }
  }
  juce::DynamicObject::Ptr list = new juce::DynamicObject();
  list->setProperty("devices", devices);
  return JsonText::toText(juce::var(list.get()), !pretty);
}

void listDevices(juce::AudioDeviceManager& deviceManager, DeviceCache& deviceCache, bool pretty,
                 bool allDeviceTypes)
{
  JsonText::writeLine(deviceListText(deviceManager, deviceCache, pretty, allDeviceTypes));
}
