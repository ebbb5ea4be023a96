// The recorder's view of the audio input devices: a cache of each device's input channel
// names, filled the first time a device is seen, and listDevices, which writes the device
// list as one JSON text on standard output.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>
#include <mutex>
#include <string>

struct DeviceId
{
  juce::String typeName;
  juce::String deviceName;

  // By device name first, then by type name.
  bool operator<(const DeviceId& other) const
  {
    if (deviceName != other.deviceName) return deviceName < other.deviceName;
    return typeName < other.typeName;
  }
};

struct DeviceInfo
{
  juce::String typeName;
  juce::String deviceName;
  juce::StringArray inputChannelNames;
};

using DeviceCache = std::map<DeviceId, DeviceInfo>;

extern std::mutex deviceCacheMutex;

// The device list as text, without the final line feed.
std::string deviceListText(juce::AudioDeviceManager& deviceManager, DeviceCache& deviceCache,
                           bool pretty, bool allDeviceTypes);

void listDevices(juce::AudioDeviceManager& deviceManager, DeviceCache& deviceCache, bool pretty,
                 bool allDeviceTypes);
