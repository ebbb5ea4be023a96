// Start-up, command dispatch, device set-up and the ways the recorder ends. Everything here runs
// on the message thread; the reader and the watchers reach it only through action messages.
#include "QuorvaleRecorderApp.h"

#include "ActionResult.h"
#include "PlatformAudio.h"

#include <csignal>
#include <iostream>
#include <stdexcept>

namespace
{
// Printed after the application name when neither list nor record mode is asked for.
const char* const kUsageOptions = " { --list [--pretty] [--all] } | { --record }";
const char* const kQuitReason = "System requested quit";
const char* const kStopReason = "Stop recording requested";
const char* const kDeviceGoneReason = "Recording device gone";
// Channel indices at or above this are ignored like negative ones: a bit set far out would
// make the device layer allocate and scan a channel set of gigabytes.
constexpr juce::int32 kMaxInputChannelIndex = 4096;

bool isAbsoluteOutputPath(const juce::String& path)
{
  // A path counts as absolute when it starts with '/' or '~'; any other path is refused by the
  // start command.
  return path.startsWithChar('/') || path.startsWithChar('~');
}

juce::File outputFileFor(const juce::String& path)
{
  // "~/..." is the user's home folder, "~name/..." that user's.
  juce::File file(path);
  // The parent folder is created, so a start into a folder that does not exist yet can still open
  // its file.
  file.getParentDirectory().createDirectory();
  return file;
}
}  // namespace

QuorvaleRecorderApp::QuorvaleRecorderApp()
{
  // The platform types are added in the constructor, before initialise, so listing and recording
  // both see them.
  PlatformAudio::addDeviceTypes(deviceManager);
}

QuorvaleRecorderApp::~QuorvaleRecorderApp()
{
  // Members go in reverse order: level reporter, cache, watcher, reader, pair, device manager.
  levelReporter.stopTimer();
  // Stops the ticks and clears the pointer before any member is destroyed, so no report reads the
  // pair during teardown.
  levelReporter.currentRecorder = nullptr;
}

void QuorvaleRecorderApp::initialise(const juce::String& commandLine)
{
  // A controlling process that stops reading must not end the program with a recording half
  // written: a text that meets a closed pipe fails with EPIPE and is lost, and the program goes on.
  std::signal(SIGPIPE, SIG_IGN);
  // Installed before the arguments are read, so a termination signal in any mode ends the program
  // through systemRequestedQuit.
  PlatformAudio::installQuitHandler([this] { systemRequestedQuit(); });
  try {
    const juce::ArgumentList arguments(getApplicationName(), commandLine);
    prettyOutput = arguments.containsOption("--pretty");
    if (arguments.containsOption("--list|-l")) {
      allDeviceTypes = arguments.containsOption("--all");
      mode = listMode;
      // The list is printed once at start; with --continuous, DeviceLister prints it again on
      // every change and the reader waits for commands such as quit.
      listDevices(deviceManager, deviceCache, prettyOutput, allDeviceTypes);
      if (arguments.containsOption("--continuous|-t")) {
        deviceWatcher = std::make_unique<DeviceLister>(deviceManager, prettyOutput, allDeviceTypes, deviceCache);
        startController();
      } else {
        // In list mode there is no pair and the mode is not record mode, so stopRecording prints
        // nothing and the program just ends.
        systemRequestedQuit();
      }
    } else if (arguments.containsOption("--record|-r")) {
      mode = recordMode;
      // Opens the default devices with no input or output channels; each start or monitor command
      // then picks the real device and channels.
      const auto error = deviceManager.initialiseWithDefaultDevices(0, 0);
      if (error.isNotEmpty())
        throw std::runtime_error("Failed to initialize device manager: '" + error.toStdString() + "'");
      startController();
    } else {
      std::cout << "Usage: " << getApplicationName() << kUsageOptions << std::endl;
      // With no mode option the mode is still recordMode and there is no pair, so the quit also
      // prints a failed recording-stopped result with empty paths.
      systemRequestedQuit();
    }
  } catch (const std::exception& e) {
    std::cerr << "Exception during initialisation: " << e.what() << std::endl;
    systemRequestedQuit();
  }
}

void QuorvaleRecorderApp::startController()
{
  // The listener is added before the thread starts, so the first line read from standard input
  // already reaches actionListenerCallback.
  stdInController = std::make_unique<StdInController>();
  stdInController->addActionListener(this);
  stdInController->startThread();
}

void QuorvaleRecorderApp::systemRequestedQuit()
{
  stopRecording(kQuitReason);
  // The recording is stopped first, so its files are complete before the message loop ends.
  juce::MessageManager::getInstance()->stopDispatchLoop();
}

void QuorvaleRecorderApp::unhandledException(const std::exception* e, const juce::String& sourceFilename,
                                             int lineNumber)
{
  std::cerr << "Ran into unhandled exception in message loop (@" << sourceFilename << ":" << lineNumber
            << "): " << (e != nullptr ? e->what() : "(unknown exception)") << std::flush;
}

void QuorvaleRecorderApp::stopRecording(const std::string& reason)
{
  if (recorderPair != nullptr) {
    const auto result = recorderPair->stopRecording();
    levelReporter.stopTimer();
    // The reporter is cleared before the pair is reset, because it holds a plain pointer to the
    // pair.
    levelReporter.currentRecorder = nullptr;
    recorderPair.reset();
    printResult(RecordingStoppedActionResult(result.success, result.filePath,
                                             result.lowSampleRateFilePath, reason),
                prettyOutput);
  } else if (mode == recordMode) {
    // Record mode always answers a stop with a result, even with no pair; it then reports failure
    // with empty paths.
    printResult(RecordingStoppedActionResult(false, {}, {}, reason), prettyOutput);
  }
}

void QuorvaleRecorderApp::discardRecorderPair()
{
  // Used on the error path: the stop result is thrown away, and only the error result is printed.
  if (recorderPair != nullptr) recorderPair->stopRecording();
  levelReporter.stopTimer();
  levelReporter.currentRecorder = nullptr;
  recorderPair.reset();
}

void QuorvaleRecorderApp::actionListenerCallback(const juce::String& message)
{
  juce::String action;
  try {
    const auto command = juce::JSON::parse(message);
    // Text that is not valid JSON, or that has no action, gives an empty action, which matches no
    // branch and is ignored, as are unknown actions.
    action = command.getProperty("action", juce::var()).toString();
    if (action == "quit")
      systemRequestedQuit();
    else if (action == "stop")
      stopRecording(kStopReason);
    else if (action == "start" || action == "monitor")
      startOrMonitor(action, command);
    else if (action == "device-gone")
      stopRecording(kDeviceGoneReason);
  } catch (const std::exception& e) {
    // Any failure in a command also drops the pair, so a partly set up device does not keep
    // feeding recorders; the error names the action, which may be empty.
    discardRecorderPair();
    printResult(ErrorActionResult(action, juce::String::fromUTF8(e.what())), prettyOutput);
  }
}

void QuorvaleRecorderApp::startOrMonitor(const juce::String& action, const juce::var& command)
{
  const auto options = parseRecordingOptions(command);
  // The device is set up before the paths are checked, so a start with a relative path still opens
  // the device and replaces the pair, then throws, and the catch discards the new pair.
  setupDevice(options);
  if (action == "start") {
    if (!isAbsoluteOutputPath(options.output))
      throw std::runtime_error("Output filename should be an absolute path");
    const auto mainFile = outputFileFor(options.output);
    juce::File lowRateFile;
    if (options.lowSampleRateOutput.isNotEmpty()) {
      if (!isAbsoluteOutputPath(options.lowSampleRateOutput))
        throw std::runtime_error("Low sample rate output filename should be an absolute path");
      lowRateFile = outputFileFor(options.lowSampleRateOutput);
    }
    recorderPair->mainRecorder.startRecording(mainFile, 0.0);
    // The low-rate recorder starts only when a low-rate path was given; otherwise it has no
    // writer, which stopRecording checks.
    if (lowRateFile != juce::File()) recorderPair->lowSampleRateRecorder.startRecording(lowRateFile, 16000.0);
  }
  // A monitor command prints success without opening any file; level reports still run for it.
  printResult(SuccessfulActionResult(action), prettyOutput);
}

void QuorvaleRecorderApp::setupDevice(const RecordingOptions& options)
{
  auto newPair = std::make_unique<QuorvaleRecorder>(deviceManager);
  recorderPair = std::move(newPair);  // the previous pair's files are finalised here

  auto setup = deviceManager.getAudioDeviceSetup();
  setup.inputDeviceName = options.device;
  setup.inputChannels.clear();
  // An empty channel list uses the device's default inputs; otherwise only the listed indices are
  // used, so [0, 2, -1, 5000] sets bits 0 and 2.
  setup.useDefaultInputChannels = options.channels.empty();
  for (const auto channel : options.channels)
    if (channel >= 0 && channel < kMaxInputChannelIndex) setup.inputChannels.setBit(channel);

  // The type is switched before the setup is applied, so the device name is looked up in the
  // requested type ("CoreAudio" when the command names none).
  deviceManager.setCurrentAudioDeviceType(options.deviceType, true);
  const auto error = deviceManager.setAudioDeviceSetup(setup, true);
  if (error.isNotEmpty())
    throw std::runtime_error("Could not setup AudioIODevice: '" + error.toStdString() + "'");

  // Made after the device opens and given the requested name; assigning it destroys the previous
  // watcher, including a DeviceLister from continuous list mode.
  auto watcher = std::make_unique<RecorderDeviceManager>(deviceManager, options.device);
  watcher->addActionListener(this);
  deviceWatcher = std::move(watcher);

  levelReporter.currentRecorder = recorderPair.get();
  // The interval comes from the command (100 by default) and the reporter's ticks use this value.
  levelReporter.startTimer(options.interval);
}
