// AudioRecorder driven block by block from a stand-in device: the meter's decay, the rate
// conversion's block arithmetic, the rate choice and the files it writes.
#include "AudioRecorder.h"
#include "ResampleBlockPlanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
// Just enough of a device for audioDeviceAboutToStart: a rate and a set of active inputs.
class StandInDevice : public juce::AudioIODevice
{
public:
  // Every rate and buffer query answers with the rate given here or with 512, and channels sets
  // how many input channels, counted from 0, are active.
  StandInDevice(double rate, int channels) : juce::AudioIODevice("Stand-in", "Test"), sampleRate(rate)
  {
    inputs.setRange(0, channels, true);
  }
  juce::StringArray getOutputChannelNames() override { return {}; }
  juce::StringArray getInputChannelNames() override { return {}; }
  juce::Array<double> getAvailableSampleRates() override { return {sampleRate}; }
  juce::Array<int> getAvailableBufferSizes() override { return {512}; }
  int getDefaultBufferSize() override { return 512; }
  juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
  void close() override {}
  bool isOpen() override { return true; }
  void start(juce::AudioIODeviceCallback*) override {}
  void stop() override {}
  bool isPlaying() override { return true; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return 512; }
  double getCurrentSampleRate() override { return sampleRate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return {}; }
  juce::BigInteger getActiveInputChannels() const override { return inputs; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

private:
  double sampleRate;
  juce::BigInteger inputs;
};

// Sines of their own frequency and amplitude per channel, continuous across blocks.
class SineBlocks
{
public:
  // The buffer gets one channel per frequency; amplitudes are indexed by the same channel number,
  // so they must hold at least as many entries.
  SineBlocks(double rate, std::vector<double> frequencies, std::vector<double> amplitudes, int blockSize)
    : rate(rate), frequencies(std::move(frequencies)), amplitudes(std::move(amplitudes)),
      buffer(static_cast<int>(this->frequencies.size()), blockSize)
  {
  }

  // Each sample comes from its absolute index (position + i) / rate, so a sine keeps its phase
  // from one block and one feed call to the next; the recorder is given inputs only, with no
  // output channels.
  void feed(AudioRecorder& recorder, int blocks)
  {
    for (int b = 0; b < blocks; ++b) {
      for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
          buffer.setSample(ch, i, static_cast<float>(amplitudes[static_cast<std::size_t>(ch)] *
                                                     std::sin(2.0 * M_PI * frequencies[static_cast<std::size_t>(ch)] *
                                                              static_cast<double>(position + i) / rate)));
      // Advanced only after the whole block is filled, so every channel of the block uses the same
      // start index.
      position += buffer.getNumSamples();
      recorder.audioDeviceIOCallback(buffer.getArrayOfReadPointers(), buffer.getNumChannels(), nullptr, 0,
                                     buffer.getNumSamples());
    }
  }

private:
  double rate;
  std::vector<double> frequencies, amplitudes;
  juce::AudioBuffer<float> buffer;
  long long position = 0;
};

// The zero defaults are what readWav returns for a file it cannot open as WAV.
struct WavContent
{
  double sampleRate = 0;
  int channels = 0;
  int bits = 0;
  juce::AudioBuffer<float> samples;
};

// A missing or unreadable file returns the zeroed content, so tests fail on channel count or rate
// rather than crashing; otherwise all frames of all channels are read into samples.
WavContent readWav(const juce::File& file)
{
  WavContent content;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
  if (reader == nullptr) return content;
  content.sampleRate = reader->sampleRate;
  content.channels = static_cast<int>(reader->numChannels);
  content.bits = static_cast<int>(reader->bitsPerSample);
  content.samples.setSize(content.channels, static_cast<int>(reader->lengthInSamples));
  reader->read(&content.samples, 0, static_cast<int>(reader->lengthInSamples), 0, true, true);
  return content;
}

// Finds each rising zero crossing by linear interpolation between the two samples around it; n
// crossings span n - 1 periods, so crossings at 10.0 and 46.36 with none between give 16000 /
// 36.36, about 440 Hz, and fewer than two crossings give 0.
double frequencyOf(const float* x, int n, double rate)
{
  std::vector<double> crossings;
  for (int i = 1; i < n; ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) crossings.push_back(i - 1 + (-x[i - 1]) / (x[i] - x[i - 1]));
  if (crossings.size() < 2) return 0.0;
  return static_cast<double>(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

// Leaves out skip samples at each end of the signal; when n is at most twice skip, no sample is
// looked at and the peak is 0.
float peakOf(const float* x, int n, int skip)
{
  float peak = 0.0f;
  for (int i = skip; i < n - skip; ++i) peak = std::max(peak, std::abs(x[i]));
  return peak;
}

// createTempFile gives a fresh path that SetUp turns into a directory; TearDown deletes it with
// everything written into it.
class AudioRecorderTest : public ::testing::Test
{
protected:
  juce::File scratch = juce::File::createTempFile("");
  void SetUp() override { scratch.createDirectory(); }
  void TearDown() override { scratch.deleteRecursively(); }
};

// The constants are compared exactly with single-precision values widened to double.
TEST(MeterTest, DecayConstantsAreTheSinglePrecisionValues)
{
  EXPECT_EQ(kMeterDecayPerSample, 0.9999200105667114);
  EXPECT_EQ(kMeterFloor, 0.0010000000474974513);
}

// A sample above the level becomes the new level, an equal one only decays it, and during silence
// the level falls by kMeterDecayPerSample each sample until it drops below kMeterFloor and becomes
// exactly 0, which from 0.5 takes 77691 samples.
TEST(MeterTest, PeakDecaysForSeventySevenThousandSamplesThenDropsToZero)
{
  double level = meterStep(0.0, 0.5f);
  EXPECT_EQ(level, 0.5);
  EXPECT_EQ(meterStep(level, 0.5f), 0.5 * kMeterDecayPerSample);  // equal is not greater
  int silentSamples = 0;
  while (level > 0.0) {
    level = meterStep(level, 0.0f);
    ++silentSamples;
  }
  EXPECT_EQ(silentSamples, 77691);
}

TEST(MeterTest, RecorderMetersEveryChannelAndSilencesOutputs)
{
  AudioRecorder recorder;
  StandInDevice device(48000.0, 2);
  recorder.audioDeviceAboutToStart(&device);
  std::vector<float> left(64, 0.0f), right(64, -0.75f), out(64, 1.0f);
  left[0] = 0.5f;
  const float* inputs[] = {left.data(), right.data()};
  float* outputs[] = {out.data(), nullptr};
  recorder.audioDeviceIOCallback(inputs, 2, outputs, 2, 64);
  // Sample 0 sets the level to 0.5, and the 63 silent samples that follow each multiply it by the
  // decay.
  EXPECT_DOUBLE_EQ(recorder.getInputLevels()[0], 0.5 * std::pow(kMeterDecayPerSample, 63));
  // A constant magnitude equals the level on every other sample, which counts as decay.
  EXPECT_DOUBLE_EQ(recorder.getInputLevels()[1], 0.75 * kMeterDecayPerSample);
  // Every output sample is overwritten with 0, and the null output pointer for the second channel
  // is accepted.
  for (float x : out) EXPECT_EQ(x, 0.0f);

  recorder.audioDeviceIOCallback(inputs, 2, outputs, 2, 0);  // an empty block changes nothing
  EXPECT_DOUBLE_EQ(recorder.getInputLevels()[1], 0.75 * kMeterDecayPerSample);
  // A null input pointer sets its channel's level to exactly 0 instead of decaying it.
  const float* missing[] = {nullptr, right.data()};
  recorder.audioDeviceIOCallback(missing, 2, outputs, 2, 64);
  EXPECT_EQ(recorder.getInputLevels()[0], 0.0);
}

// Frames are block times file rate over device rate, rounded down: 512 at 48000 to 16000 gives
// 170.67, so 170, and at 44100 gives 185.76, so 185; a zero block or a zero device rate gives 0.
TEST(ResampleBlockTest, NominalFramesPerBlock)
{
  struct Case { int block; double device; double file; int frames; };
  const Case cases[] = {{512, 48000, 16000, 170}, {480, 48000, 16000, 160}, {512, 44100, 16000, 185},
                        {512, 16000, 16000, 512}, {0, 48000, 16000, 0}, {512, 0, 16000, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(ResampleBlockPlanner::nominalOutputFrames(c.block, c.device, c.file), c.frames) << c.block;
}

// Input the plan leaves unused is carried into the next block, which is how fractional ratios such
// as 44100 / 16000 come out right over time: each block yields within one frame of block / ratio,
// the carry stays between 0 and ceil(ratio), and the total stays within 2 frames of the exact
// figure.
TEST(ResampleBlockTest, EveryInputSampleIsConsumedOverTime)
{
  struct Case { int block; double ratio; };
  const Case cases[] = {{512, 3.0}, {480, 3.0}, {512, 44100.0 / 16000.0}, {441, 44100.0 / 22050.0}};
  for (const auto& c : cases) {
    ResampleBlockPlanner planner;
    long long produced = 0;
    int carried = 0;
    for (int b = 0; b < 3000; ++b) {
      const int available = carried + c.block;
      // The output limit of 100000 is far above any block here, so it never cuts a plan short.
      const auto plan = planner.plan(c.ratio, available, 100000);
      EXPECT_GE(plan.outputFrames, static_cast<int>(std::floor(c.block / c.ratio)) - 1);
      EXPECT_LE(plan.outputFrames, static_cast<int>(std::ceil(c.block / c.ratio)) + 1);
      carried = available - plan.inputSamplesUsed;
      EXPECT_GE(carried, 0);
      EXPECT_LE(carried, static_cast<int>(std::ceil(c.ratio)));
      produced += plan.outputFrames;
    }
    // 3000 blocks of input are 3000 x block / ratio frames, give or take the samples in flight.
    EXPECT_NEAR(static_cast<double>(produced), 3000.0 * c.block / c.ratio, 2.0) << c.block << " " << c.ratio;
  }
}

// The planner's count of consumed input must equal what CatmullRomInterpolator::process reports
// for the same output frames, on each call of an uneven sequence of block sizes, with the state of
// both carried from call to call.
TEST(ResampleBlockTest, PlanMatchesWhatTheInterpolatorConsumes)
{
  ResampleBlockPlanner planner;
  juce::CatmullRomInterpolator interpolator;
  std::vector<float> input(1024, 0.25f), output(1024);
  for (int block : {512, 513, 100, 7, 512}) {
    const auto plan = planner.plan(3.0, block, 1024);
    EXPECT_EQ(interpolator.process(3.0, input.data(), output.data(), plan.outputFrames), plan.inputSamplesUsed);
  }
}

TEST_F(AudioRecorderTest, LowRateFileHoldsTheSameSines)
{
  for (const double deviceRate : {48000.0, 44100.0}) {
    AudioRecorder recorder;
    StandInDevice device(deviceRate, 2);
    recorder.audioDeviceAboutToStart(&device);
    const auto file = scratch.getChildFile("low.wav");
    recorder.startRecording(file, 16000.0);
    EXPECT_EQ(recorder.getCurrentFile(), file);
    SineBlocks blocks(deviceRate, {440.0, 1000.0}, {0.5, 0.25}, 512);
    // About two seconds of input: 48000 / 512 * 2 = 187.5 gives 187 blocks, so 95744 device
    // samples and about 31914.7 file frames at 16000 Hz.
    const int blockCount = static_cast<int>(deviceRate / 512.0 * 2.0);
    blocks.feed(recorder, blockCount);
    recorder.stop();
    EXPECT_EQ(recorder.getCurrentFile(), juce::File());

    const auto wav = readWav(file);
    ASSERT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 16000.0);
    EXPECT_EQ(wav.bits, 16);
    const int frames = wav.samples.getNumSamples();
    // The file must hold the input's length converted to 16000 Hz within 3 frames, both tones
    // within 0.02 Hz, and both amplitudes within 3 %, leaving out 50 samples at each end.
    EXPECT_NEAR(frames, blockCount * 512 * 16000.0 / deviceRate, 3.0);
    EXPECT_NEAR(frequencyOf(wav.samples.getReadPointer(0), frames, 16000.0), 440.0, 0.02);
    EXPECT_NEAR(frequencyOf(wav.samples.getReadPointer(1), frames, 16000.0), 1000.0, 0.02);
    EXPECT_NEAR(peakOf(wav.samples.getReadPointer(0), frames, 50), 0.5, 0.5 * 0.03);
    EXPECT_NEAR(peakOf(wav.samples.getReadPointer(1), frames, 50), 0.25, 0.25 * 0.03);
  }
}

// With rate 0.0 the file is written at the device rate and holds exactly 70 * 441 = 30870 frames;
// every 97th sample is checked against the sine.
TEST_F(AudioRecorderTest, DeviceRateFileHoldsEveryInputSample)
{
  AudioRecorder recorder;
  StandInDevice device(44100.0, 1);
  recorder.audioDeviceAboutToStart(&device);
  const auto file = scratch.getChildFile("main.wav");
  recorder.startRecording(file, 0.0);
  // Fewer frames than the writer's FIFO holds, so no block can be dropped.
  SineBlocks blocks(44100.0, {1000.0}, {0.5}, 441);
  blocks.feed(recorder, 70);
  recorder.stop();
  const auto wav = readWav(file);
  EXPECT_EQ(wav.sampleRate, 44100.0);
  ASSERT_EQ(wav.samples.getNumSamples(), 70 * 441);
  for (int i = 0; i < 70 * 441; i += 97)
    EXPECT_NEAR(wav.samples.getSample(0, i), 0.5 * std::sin(2.0 * M_PI * 1000.0 * i / 44100.0), 1.0 / 16384);
}

// Requests of 12000 and 16000 are kept, 16001 rises to 22050, and a request above the device rate,
// as with 16000 on an 8000 device or with 400000, writes no file at all.
TEST_F(AudioRecorderTest, RequestedRateChoosesTheNextWavRate)
{
  struct Case { double device; double requested; double fileRate; };  // 0: no file
  const Case cases[] = {{48000, 12000, 12000}, {48000, 16001, 22050}, {16000, 16000, 16000},
                        {8000, 16000, 0}, {48000, 400000, 0}};
  for (const auto& c : cases) {
    AudioRecorder recorder;
    StandInDevice device(c.device, 1);
    recorder.audioDeviceAboutToStart(&device);
    const auto file = scratch.getChildFile("rate.wav");
    recorder.startRecording(file, c.requested);
    SineBlocks blocks(c.device, {100.0}, {0.5}, 512);
    blocks.feed(recorder, 10);
    recorder.stop();
    if (c.fileRate == 0) {
      EXPECT_FALSE(file.exists()) << c.requested;
    } else {
      EXPECT_EQ(readWav(file).sampleRate, c.fileRate) << c.requested;
    }
    // Deleting after each case keeps the no-file checks of the last two cases from seeing a file
    // left by an earlier case.
    file.deleteFile();
  }
}

// No device has started, so startRecording makes no writer and the existing file keeps its text;
// stop is then called twice with no writer.
TEST_F(AudioRecorderTest, StoppedDeviceLeavesAnExistingFileAlone)
{
  AudioRecorder recorder;
  const auto file = scratch.getChildFile("keep.wav");
  ASSERT_TRUE(file.replaceWithText("not audio"));
  recorder.startRecording(file, 0.0);
  EXPECT_FALSE(recorder.hasActiveWriter());
  EXPECT_EQ(file.loadFileAsString(), "not audio");
  recorder.stop();
  recorder.stop();
}

// The file keeps the two channels of the first device: the 10 stereo blocks of 480 give 4800
// frames, and the mono blocks after the restart add none.
TEST_F(AudioRecorderTest, DeviceRestartedWithFewerChannelsKeepsTheFileIntact)
{
  AudioRecorder recorder;
  StandInDevice stereo(48000.0, 2), mono(44100.0, 1);
  recorder.audioDeviceAboutToStart(&stereo);
  const auto file = scratch.getChildFile("switch.wav");
  recorder.startRecording(file, 0.0);
  SineBlocks(48000.0, {100.0, 200.0}, {0.5, 0.5}, 480).feed(recorder, 10);
  recorder.audioDeviceStopped();
  recorder.audioDeviceAboutToStart(&mono);
  SineBlocks(44100.0, {100.0}, {0.5}, 441).feed(recorder, 10);  // cannot fill two channels
  recorder.stop();
  const auto wav = readWav(file);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.samples.getNumSamples(), 4800);
}

// The failure leaves no writer behind, and the same recorder then records 10 blocks of 480, 4800
// frames, to a writable path.
TEST_F(AudioRecorderTest, UnwritablePathThrowsAndRecorderStaysUsable)
{
  AudioRecorder recorder;
  StandInDevice device(48000.0, 1);
  recorder.audioDeviceAboutToStart(&device);
  try {
    recorder.startRecording(juce::File("/proc/quorvale-recorder-test/out.wav"), 0.0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not create the recorder output stream");
  }
  EXPECT_FALSE(recorder.hasActiveWriter());
  const auto file = scratch.getChildFile("after.wav");
  recorder.startRecording(file, 0.0);
  EXPECT_TRUE(recorder.hasActiveWriter());
  SineBlocks(48000.0, {100.0}, {0.5}, 480).feed(recorder, 10);
  recorder.stop();
  EXPECT_EQ(readWav(file).samples.getNumSamples(), 4800);
}
}  // namespace
