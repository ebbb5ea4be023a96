// The application object of quorvale-recorder: owns the device manager, the recorder pair, the
// standard-input reader, the device watcher, the device cache and the level reporter; reads
// the command line, runs commands on the message thread and decides how the program ends.
#pragma once

#include "DeviceCatalogue.h"
#include "DeviceChangeListener.h"
#include "LevelReporter.h"
#include "QuorvaleRecorder.h"
#include "RecordingOptions.h"
#include "StdInController.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <string>

class QuorvaleRecorderApp : public juce::JUCEApplicationBase, public juce::ActionListener
{
public:
  QuorvaleRecorderApp();
  ~QuorvaleRecorderApp() override;

  const juce::String getApplicationName() override { return "QuorvaleRecorder"; }
  const juce::String getApplicationVersion() override { return "1.0"; }
  bool moreThanOneInstanceAllowed() override { return true; }
  void initialise(const juce::String& commandLine) override;
  void shutdown() override {}
  void anotherInstanceStarted(const juce::String&) override {}
  void systemRequestedQuit() override;
  void suspended() override {}
  void resumed() override {}
  void unhandledException(const std::exception* e, const juce::String& sourceFilename,
                          int lineNumber) override;

  void actionListenerCallback(const juce::String& message) override;

  void startController();
  void stopRecording(const std::string& reason);
  void setupDevice(const RecordingOptions& options);

private:
  enum Mode { recordMode = 0, listMode = 1 };

  void startOrMonitor(const juce::String& action, const juce::var& command);
  void discardRecorderPair();

  juce::AudioDeviceManager deviceManager;
  bool prettyOutput = false;
  bool allDeviceTypes = false;
  std::unique_ptr<QuorvaleRecorder> recorderPair;
  std::unique_ptr<StdInController> stdInController;
  std::unique_ptr<DeviceChangeListener> deviceWatcher;
  DeviceCache deviceCache;
  LevelReporter levelReporter;
  int mode = recordMode;
};
