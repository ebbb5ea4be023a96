// Registration order matters: every block reaches the main recorder first.
#include "QuorvaleRecorder.h"

QuorvaleRecorder::QuorvaleRecorder(juce::AudioDeviceManager& manager) : deviceManager(manager)
{
  // Both recorders receive the same device blocks; the pair holds a reference to the manager, so
  // it must go before the manager does.
  deviceManager.addAudioCallback(&mainRecorder);
  deviceManager.addAudioCallback(&lowSampleRateRecorder);
}

QuorvaleRecorder::~QuorvaleRecorder()
{
  // Removing the callbacks here stops the device from calling recorders that are about to be
  // destroyed.
  deviceManager.removeAudioCallback(&mainRecorder);
  deviceManager.removeAudioCallback(&lowSampleRateRecorder);
}

RecordingStopResult QuorvaleRecorder::stopRecording()
{
  RecordingStopResult result;
  // The paths first: stop forgets them.
  const auto mainFile = mainRecorder.getCurrentFile();
  const auto lowRateFile = lowSampleRateRecorder.getCurrentFile();
  // A recorder with no file, such as a low-rate recorder that was never started, reports an empty
  // path.
  result.filePath = mainFile == juce::File() ? std::string() : mainFile.getFullPathName().toStdString();
  result.lowSampleRateFilePath =
      lowRateFile == juce::File() ? std::string() : lowRateFile.getFullPathName().toStdString();

  mainRecorder.stop();
  // The main recorder is stopped in every case, but the low-rate one only if it has a writer.
  if (lowSampleRateRecorder.hasActiveWriter()) lowSampleRateRecorder.stop();
  // The device is closed after both stops, so no block arrives once the files are ended. success
  // is set to true on every path.
  deviceManager.closeAudioDevice();
  result.success = true;
  return result;
}
