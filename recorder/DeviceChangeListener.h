// Watchers of the device list. DeviceLister writes the whole list again on every change
// (continuous list mode); RecorderDeviceManager tells the dispatcher, with a device-gone
// command, when the device that the last start or monitor asked for is no longer the open one.
#pragma once

#include "DeviceCatalogue.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

class DeviceChangeListener : public juce::AudioIODeviceType::Listener
{
public:
  explicit DeviceChangeListener(juce::AudioDeviceManager& deviceManager);
  ~DeviceChangeListener() override;

  void audioDeviceListChanged() override = 0;

protected:
  juce::AudioDeviceManager& deviceManager;
};

class DeviceLister : public DeviceChangeListener
{
public:
  DeviceLister(juce::AudioDeviceManager& deviceManager, bool pretty, bool allDeviceTypes,
               DeviceCache& deviceCache);

  void audioDeviceListChanged() override;

private:
  bool pretty;
  bool allDeviceTypes;
  DeviceCache& deviceCache;
};

class RecorderDeviceManager : public DeviceChangeListener,
                              public juce::ActionBroadcaster,
                              private juce::AsyncUpdater
{
public:
  RecorderDeviceManager(juce::AudioDeviceManager& deviceManager, juce::String requestedDeviceName);
  ~RecorderDeviceManager() override;

  static constexpr const char* kDeviceGoneMessage = "{\"action\":\"device-gone\"}";

  void audioDeviceListChanged() override;

private:
  // The device manager hears of the same change after this watcher and only then closes a
  // vanished device; checking once every listener has run sees the outcome of this change.
  void handleAsyncUpdate() override;

  juce::String requestedDeviceName;
};
