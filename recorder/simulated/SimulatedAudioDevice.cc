// The audio thread keeps an absolute schedule (block k is due k blocks after the start), so
// the delivered sample count follows the wall clock without drift.
#include "SimulatedAudioDevice.h"

#include <chrono>
#include <thread>

void SimulatedDeviceRegistry::add(SimulatedAudioDevice* device)
{
  const std::lock_guard<std::mutex> lock(mutex);
  devices.insert(device);
}

void SimulatedDeviceRegistry::remove(SimulatedAudioDevice* device)
{
  const std::lock_guard<std::mutex> lock(mutex);
  devices.erase(device);
}

// This runs on the type's timer while the audio threads keep running; disconnect only clears an
// atomic flag. A device that has been cut off is not reconnected here, even if its name returns to
// the file.
void SimulatedDeviceRegistry::disconnectAllExcept(const juce::StringArray& listedNames)
{
  const std::lock_guard<std::mutex> lock(mutex);
  for (auto* device : devices)
    if (!listedNames.contains(device->getName())) device->disconnect();
}

SimulatedAudioDevice::SimulatedAudioDevice(SimulatedDeviceSpec deviceSpec,
                                           std::shared_ptr<SimulatedDeviceRegistry> deviceRegistry)
  : juce::AudioIODevice(deviceSpec.name, "CoreAudio"),
    juce::Thread("simulated audio input"),
    spec(std::move(deviceSpec)),
    registry(std::move(deviceRegistry))
{
  // Adding in the constructor and removing in the destructor, both under the registry lock, keeps
  // disconnectAllExcept from reaching a device that is being destroyed.
  registry->add(this);
}

SimulatedAudioDevice::~SimulatedAudioDevice()
{
  close();
  registry->remove(this);
}

juce::String SimulatedAudioDevice::open(const juce::BigInteger& inputChannels,
                                        const juce::BigInteger&, double, int)
{
  // Reopening first stops any running audio thread. The requested sample rate and buffer size are
  // ignored, because the device always runs at its spec's rate and block size. Input bits beyond
  // the spec's channel count are dropped.
  close();
  activeInputs.clear();
  for (int ch = 0; ch < spec.channelNames.size(); ++ch)
    if (inputChannels[ch]) activeInputs.setBit(ch);
  signals.clear();
  for (int ch = 0; ch < spec.channelNames.size(); ++ch) {
    if (!activeInputs[ch]) continue;
    const auto index = static_cast<std::size_t>(ch);
    const SimulatedSignalSpec silence;
    // Channels without an entry in spec.signals get silence. Signals are kept in channel order,
    // one per active channel, so when channels 0 and 2 are active they fill buffer rows 0 and 1.
    signals.push_back(std::make_unique<SimulatedSignal>(
        index < spec.signals.size() ? spec.signals[index] : silence, spec.sampleRate));
  }
  // The buffer always has at least one row, so it stays valid when no channel is active; the
  // callback is then given zero channels.
  inputBuffer.setSize(std::max(1, static_cast<int>(signals.size())), spec.blockSize);
  opened = true;
  return {};
}

void SimulatedAudioDevice::close()
{
  stop();
  opened = false;
}

void SimulatedAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
  if (!opened) return;
  // The callback is told about the start before it is published under the lock, so the audio
  // thread never calls one that has not been prepared.
  if (newCallback != nullptr) newCallback->audioDeviceAboutToStart(this);
  {
    const std::lock_guard<std::mutex> lock(callbackMutex);
    callback = newCallback;
  }
  if (!isThreadRunning()) startThread(juce::Thread::Priority::highest);
}

void SimulatedAudioDevice::stop()
{
  juce::AudioIODeviceCallback* previous = nullptr;
  {
    const std::lock_guard<std::mutex> lock(callbackMutex);
    previous = callback;
    callback = nullptr;
  }
  // The callback is unpublished first, so the audio thread, which takes the same lock, cannot call
  // it again. The thread is then joined before audioDeviceStopped is sent.
  stopThread(-1);
  if (previous != nullptr) previous->audioDeviceStopped();
}

void SimulatedAudioDevice::run()
{
  using Clock = std::chrono::steady_clock;
  const auto blockDuration = std::chrono::duration<double>(spec.blockSize / spec.sampleRate);
  // Falling further behind than this (a stalled machine) restarts the schedule instead of
  // delivering a burst of late blocks.
  const auto maxLag = std::chrono::duration<double>(0.5);
  const int numChannels = static_cast<int>(signals.size());
  auto startTime = Clock::now();
  long long blockIndex = 0;

  while (!threadShouldExit()) {
    for (int ch = 0; ch < numChannels; ++ch)
      signals[static_cast<std::size_t>(ch)]->render(inputBuffer.getWritePointer(ch), spec.blockSize);
    // Signals are rendered even while the device is disconnected, so it keeps its pace and signal
    // phase but hands nothing to the callback.
    if (connected) {
      const std::lock_guard<std::mutex> lock(callbackMutex);
      if (callback != nullptr)
        callback->audioDeviceIOCallbackWithContext(inputBuffer.getArrayOfReadPointers(), numChannels,
                                                   nullptr, 0, spec.blockSize, {});
    }
    ++blockIndex;
    // Block k is due at startTime plus k block durations. With 512 samples at 48000 Hz a block
    // lasts about 10.67 ms, so block 3 is due 32 ms after the start.
    auto due = startTime + std::chrono::duration_cast<Clock::duration>(blockDuration * static_cast<double>(blockIndex));
    const auto now = Clock::now();
    // Half a second is about 47 blocks at 512 samples and 48000 Hz.
    if (now - due > maxLag) {
      startTime = now;
      blockIndex = 0;
      due = now;
    }
    // The thread sleeps in slices of at most 5 ms, so a stop request is noticed quickly.
    while (!threadShouldExit() && Clock::now() < due) {
      const auto remaining = due - Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(remaining, std::chrono::milliseconds(5)));
    }
  }
}
