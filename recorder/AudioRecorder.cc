// AudioRecorder: file set-up on the message thread, block hand-over and metering on the audio
// thread, file writes on its own "Audio Recorder Thread".
#include "AudioRecorder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{
constexpr int kWriterFifoFrames = 32768;
constexpr size_t kStreamBufferBytes = 32768;
constexpr int kBitsPerSample = 16;
}  // namespace

void InputLevels::resize(int newCount)
{
  if (newCount == count) return;
  // A negative count is treated as zero.
  auto resized = std::make_unique<std::atomic<double>[]>(static_cast<std::size_t>(std::max(newCount, 0)));
  // Atomics cannot be moved, so old values are copied one by one for the indices both sizes share.
  for (int i = 0; i < newCount; ++i) resized[static_cast<std::size_t>(i)].store(i < count ? (*this)[i] : 0.0);
  values = std::move(resized);
  count = std::max(newCount, 0);
}

AudioRecorder::AudioRecorder()
{
  // The single writer thread runs for the recorder's whole life, and every ThreadedWriter made by
  // startRecording queues its file writes on it.
  backgroundThread.startThread();
}

AudioRecorder::~AudioRecorder()
{
  // Stopping first drains pending samples into the file while the writer thread still runs.
  stop();
}

juce::File AudioRecorder::getCurrentFile() const
{
  const juce::ScopedLock lock(writerLock);
  return currentFile;
}

void AudioRecorder::startRecording(const juce::File& file, double requestedSampleRate)
{
  stop();
  // With no device running, the call returns without creating a file or a writer.
  if (deviceSampleRate == 0.0) return;

  // The old file is removed so the WAV starts fresh instead of being appended to an existing file.
  file.deleteFile();
  auto stream = std::make_unique<juce::FileOutputStream>(file, kStreamBufferBytes);
  if (!stream->openedOk()) throw std::runtime_error("Could not create the recorder output stream");

  juce::WavAudioFormat wavFormat;
  double fileRate = deviceSampleRate;

  if (requestedSampleRate > 0.0) {
    const auto rates = wavFormat.getPossibleSampleRates();
    // This picks the first listed WAV rate not below the request; for example, a request of 22000
    // takes 22050 if that is the first such rate in the list.
    const auto chosen = std::find_if(rates.begin(), rates.end(), [requestedSampleRate](int rate) {
      return !(static_cast<double>(rate) < requestedSampleRate);
    });
    // When no listed rate is high enough, the stream is closed, the file removed, and the call
    // returns without an error.
    if (chosen == rates.end()) {
      stream.reset();
      file.deleteFile();
      return;
    }
    fileRate = static_cast<double>(*chosen);
    recordingSampleRate = fileRate;
    // Only downsampling is possible, so a file rate above the device rate abandons the recording
    // the same way.
    if (fileRate > deviceSampleRate) {
      stream.reset();
      file.deleteFile();
      return;
    }
    // The cutoff is half the file rate, evaluated at the device rate; for example, device 48000
    // and file 16000 give a cutoff of 8000 Hz. The coefficients are kept for filters created on
    // later device starts.
    lowPassCoefficients = juce::IIRCoefficients::makeLowPass(deviceSampleRate, 0.5 * fileRate);
    lowPassActive = true;
    for (auto& filter : lowPassFilters) filter->setCoefficients(lowPassCoefficients);
  }

  // Without a requested rate the file runs at the device rate, so the callback takes the direct
  // path.
  recordingSampleRate = fileRate;
  // The channel count is the one seen at the last device start, and it becomes recordingChannels
  // below.
  std::unique_ptr<juce::AudioFormatWriter> writer(wavFormat.createWriterFor(
      stream.get(), fileRate, static_cast<unsigned int>(numActiveInputChannels),
      kBitsPerSample, {}, 0));
  if (writer == nullptr) throw std::runtime_error("Could not create recorder writer");
  // Ownership passes only once the writer exists; on failure the unique_ptr still closes the
  // stream.
  stream.release();  // the writer owns it now

  threadedWriter = std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(
      writer.release(), backgroundThread, kWriterFifoFrames);

  // These fields are published together under the lock the hand-over takes, so a block sees either
  // no writer or a writer with its own channel count.
  const juce::ScopedLock lock(writerLock);
  recordingChannels = numActiveInputChannels;
  activeWriter = threadedWriter.get();
  currentFile = file;
}

void AudioRecorder::stop()
{
  {
    // Once this lock is released, no hand-over can still be writing into the writer that is reset
    // next.
    const juce::ScopedLock lock(writerLock);
    activeWriter = nullptr;
  }
  threadedWriter.reset();  // drains the FIFO and writes the final header
  const juce::ScopedLock lock(writerLock);
  currentFile = juce::File();
}

void AudioRecorder::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
  deviceSampleRate = device->getCurrentSampleRate();
  numActiveInputChannels = device->getActiveInputChannels().countNumberOfSetBits();
  inputLevels.resize(numActiveInputChannels);
  interpolators.resize(static_cast<std::size_t>(numActiveInputChannels));
  while (static_cast<int>(lowPassFilters.size()) < numActiveInputChannels) {
    lowPassFilters.push_back(std::make_unique<juce::IIRFilter>());
    if (lowPassActive) lowPassFilters.back()->setCoefficients(lowPassCoefficients);
  }
  lowPassFilters.resize(static_cast<std::size_t>(numActiveInputChannels));
  // A (re)start is a break in the input stream: no carried samples, interpolators from rest.
  resetResampling();
}

void AudioRecorder::audioDeviceStopped()
{
  // A zero rate makes startRecording a no-op and sends blocks into the early return of
  // handOverResampled.
  deviceSampleRate = 0.0;
  resetResampling();
}

void AudioRecorder::resetResampling() noexcept
{
  for (auto& interpolator : interpolators) interpolator.reset();
  for (auto& filter : lowPassFilters) filter->reset();
  resamplePlanner.reset();
  carriedSamples = 0;
}

void AudioRecorder::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                                     float* const* outputs, int numOutputs,
                                                     int numSamples,
                                                     const juce::AudioIODeviceCallbackContext&)
{
  audioDeviceIOCallback(inputs, numInputs, outputs, numOutputs, numSamples);
}

// Real-time path: no allocation once the work buffers have grown to the block size.
void AudioRecorder::audioDeviceIOCallback(const float* const* inputs, int numInputs,
                                          float* const* outputs, int numOutputs, int numSamples)
{
  // The writer and the per-channel state were made for the channel count at the last start;
  // a block with other counts is metered and written for the channels both sides have.
  const int channels = std::min(numInputs, numActiveInputChannels);
  if (numSamples > 0) {
    // Before any recording the stored rate is 0, so blocks go the resampled way and return at its
    // first check.
    if (deviceSampleRate == recordingSampleRate.load())
      handOverDirect(inputs, channels, numSamples);
    else
      handOverResampled(inputs, channels, numSamples);
  }

  for (int ch = 0; ch < numOutputs; ++ch)
    if (outputs[ch] != nullptr) juce::FloatVectorOperations::clear(outputs[ch], std::max(numSamples, 0));

  meter(inputs, channels, numSamples);
}

void AudioRecorder::handOverDirect(const float* const* inputs, int numChannels, int numSamples)
{
  const juce::ScopedLock lock(writerLock);
  auto* writer = activeWriter.load();
  // A device restarted with fewer channels than the file has cannot fill the file's frames.
  if (writer == nullptr || numChannels < recordingChannels) return;
  // Unlike the resampled path, a missing channel drops the whole block here.
  for (int ch = 0; ch < numChannels; ++ch)
    if (inputs[ch] == nullptr) return;
  writer->write(inputs, numSamples);
}

void AudioRecorder::handOverResampled(const float* const* inputs, int numChannels, int numSamples)
{
  const double fileRate = recordingSampleRate.load();
  if (numChannels <= 0 || !(fileRate > 0.0) || !(deviceSampleRate > 0.0)) {
    const juce::ScopedLock lock(writerLock);  // the hand-over point, even with nothing to hand over
    return;
  }
  // This is input samples per output frame; for example, 48000 / 16000 = 3.
  const double speedRatio = deviceSampleRate / fileRate;
  const int available = carriedSamples + numSamples;
  // The buffer only grows, keeping carried samples, so allocation happens only for a block larger
  // than any before.
  if (filterBuffer.getNumSamples() < available || filterBuffer.getNumChannels() < numChannels)
    filterBuffer.setSize(numChannels, available, carriedSamples > 0, false, true);

  for (int ch = 0; ch < numChannels; ++ch) {
    float* samples = filterBuffer.getWritePointer(ch) + carriedSamples;
    // A missing channel counts as silence, so every channel's interpolator keeps in step.
    if (inputs[ch] != nullptr)
      juce::FloatVectorOperations::copy(samples, inputs[ch], numSamples);
    else
      juce::FloatVectorOperations::clear(samples, numSamples);
    // Only the new samples are filtered; the carried ones were filtered in an earlier block.
    lowPassFilters[static_cast<std::size_t>(ch)]->processSamples(samples, numSamples);
  }

  // For example, 514 available samples at ratio 3 give ceil(171.33) + 2 = 174 frames.
  const int capacity = static_cast<int>(std::ceil(available / speedRatio)) + 2;
  if (resampledBuffer.getNumSamples() < capacity || resampledBuffer.getNumChannels() < numChannels)
    resampledBuffer.setSize(numChannels, capacity, false, false, true);

  // One plan serves every channel, so all channels consume and produce the same counts and stay
  // aligned.
  const auto plan = resamplePlanner.plan(speedRatio, available, capacity);
  for (int ch = 0; ch < numChannels; ++ch) {
    float* samples = filterBuffer.getWritePointer(ch);
    interpolators[static_cast<std::size_t>(ch)].process(speedRatio, samples,
                                                        resampledBuffer.getWritePointer(ch),
                                                        plan.outputFrames);
    // What the interpolator has not taken yet starts the next block.
    std::copy(samples + plan.inputSamplesUsed, samples + available, samples);
  }
  // These samples sit at the front of filterBuffer, and the next block's input is appended after
  // them.
  carriedSamples = available - plan.inputSamplesUsed;

  const juce::ScopedLock lock(writerLock);
  // Filtering and resampling run even without a writer, so the interpolator state stays continuous
  // when writing starts.
  if (auto* writer = activeWriter.load(); writer != nullptr && numChannels >= recordingChannels)
    writer->write(resampledBuffer.getArrayOfReadPointers(), plan.outputFrames);
}

void AudioRecorder::meter(const float* const* inputs, int numInputs, int numSamples) noexcept
{
  for (int ch = 0; ch < numInputs; ++ch) {
    // A missing channel reads as level 0 at once rather than decaying.
    if (inputs[ch] == nullptr) {
      inputLevels.store(ch, 0.0);
      continue;
    }
    if (numSamples <= 0) continue;
    // Starting from the stored level makes decay continue across blocks; for example, 0.5 followed
    // by one quieter sample becomes 0.5 × 0.99992.
    double level = inputLevels[ch];
    for (int i = 0; i < numSamples; ++i) level = meterStep(level, inputs[ch][i]);
    inputLevels.store(ch, level);
  }
}
