// What the recorder needs from the platform beyond JUCE: the device types to offer and the
// operating system's request to terminate. On macOS JUCE provides both (Core Audio and the
// application's quit event); elsewhere a simulated "CoreAudio" type stands in for Core Audio
// and termination signals become the platform's quit request.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace PlatformAudio
{
// Adds the platform's own device types after JUCE's built-in ones.
void addDeviceTypes(juce::AudioDeviceManager& deviceManager);

// Runs onQuit on the message thread when the operating system asks the program to end.
void installQuitHandler(std::function<void()> onQuit);
}  // namespace PlatformAudio
