// prepareAudio: the job's two audio texts for every kind of unreadable path, both channels of
// a stereo file, and the scaling and refusals of in-memory audio.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "feat/wave-reader.h"
#include "reference-data.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

// A path that does not exist gets the first text. A path that exists but cannot be read as
// supported audio gets the second.
const std::string kNoSuchFile = "Audio file read error. The audio file does not exist on the filesystem.";
const std::string kCannotRead = "Audio file read error. Could not read audio file.";
const std::string kStereoFile = std::string(QUORVALE_SHARED_DIR) + "/reference/features/stereo44100.wav";

// Both helpers write the value low byte first, as little-endian RIFF fields require.
std::string U32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string U16(uint32_t v) { return std::string{char(v), char(v >> 8)}; }

// A RIFF file with one fmt chunk of the given format and bits and `data` as its data chunk.
std::string WavFile(uint16_t format, uint16_t bits, const std::string &data) {
  // The fmt chunk describes one channel at 16000 Hz, with byte rate and block align derived from
  // bits. For 16 bits these are 32000 and 2. The header before the data is 44 bytes in all.
  std::string body = "WAVEfmt " + U32(16) + U16(format) + U16(1) + U32(16000) +
                     U32(16000 * bits / 8) + U16(bits / 8) + U16(bits) + "data" +
                     U32(data.size()) + data;
  // The RIFF size counts everything after its own 8-byte tag and size.
  return "RIFF" + U32(body.size()) + body;
}

// TempDir is shared, so the prefix keeps these files apart from others.
std::string WriteFile(const std::string &name, const std::string &bytes) {
  const std::string path = ::testing::TempDir() + "/prepare-audio-" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Stderr is captured around the call and the capture is taken back in both outcomes, so it never
// stays open for the next case. Only runtime_error is caught.
std::string FailureText(const std::string &path) {
  ::testing::internal::CaptureStderr();
  try {
    prepareAudio(path);
  } catch (const std::runtime_error &e) {
    ::testing::internal::GetCapturedStderr();
    return e.what();
  }
  ::testing::internal::GetCapturedStderr();
  return "no failure";
}

TEST(PrepareAudioTest, UnreadablePathsGiveTheAudioTexts) {
  const std::string sixteenBit = WavFile(1, 16, std::string(3200, '\x01'));
  const std::string directory = ::testing::TempDir() + "/prepare-audio-directory";
  // The directory exists, so it must give the read error and not the missing-file error.
  mkdir(directory.c_str(), 0700);
  const struct {
    const char *name;
    std::string path;
    // text refers to the constants above, which outlive the array.
    const std::string &text;
  } cases[] = {
      {"missing file", ::testing::TempDir() + "/no-such-file.wav", kNoSuchFile},
      {"missing folder", "/no/such/folder/file.wav", kNoSuchFile},
      {"empty path", "", kNoSuchFile},
      {"directory", directory, kCannotRead},
      {"empty file", WriteFile("empty.wav", ""), kCannotRead},
      {"text file", WriteFile("text.wav", "just some words\n"), kCannotRead},
      {"8-bit PCM", WriteFile("8bit.wav", WavFile(1, 8, std::string(1600, 'x'))), kCannotRead},
      {"24-bit PCM", WriteFile("24bit.wav", WavFile(1, 24, std::string(4800, 'x'))), kCannotRead},
      {"float", WriteFile("float.wav", WavFile(3, 32, std::string(6400, 'x'))), kCannotRead},
      {"truncated header", WriteFile("cut.wav", sixteenBit.substr(0, 38)), kCannotRead},
      {"data shorter than a sample", WriteFile("onebyte.wav", WavFile(1, 16, "x")), kCannotRead},
  };
  // The file ends at byte 38, which cuts off the data chunk's tag and size. The one-byte data
  // chunk holds less than one 16-bit sample.
  for (const auto &c : cases) EXPECT_EQ(FailureText(c.path), c.text) << c.name;
}

TEST(PrepareAudioTest, ReadsEveryChannelAndTheRate) {
  const kaldi::WaveData wave = prepareAudio(reference::Existing(kStereoFile));
  ASSERT_EQ(wave.Data().NumRows(), 2);
  EXPECT_EQ(wave.SampFreq(), 44100.0f);
  // 44100 columns at 44100 Hz is one second per channel.
  EXPECT_EQ(wave.Data().NumCols(), 44100);
  // The channels differ, so a job that takes row 0 really takes the first channel.
  bool differ = false;
  for (kaldi::MatrixIndexT i = 0; i < wave.Data().NumCols() && !differ; i++)
    differ = wave.Data()(0, i) != wave.Data()(1, i);
  EXPECT_TRUE(differ);

  // A truncated data chunk still gives the samples that are there.
  const std::string truncated = WavFile(1, 16, std::string(3200, '\x01'));
  // The data chunk declares 3200 bytes, but only 1000 follow the 44-byte header. That gives 500
  // 16-bit samples, and each pair of 0x01 bytes reads as 0x0101, which is 257.
  const kaldi::WaveData partial = prepareAudio(WriteFile("truncated.wav", truncated.substr(0, 44 + 1000)));
  EXPECT_EQ(partial.Data().NumCols(), 500);
  EXPECT_EQ(partial.Data()(0, 0), 257.0f);
}

TEST(PrepareAudioTest, InMemorySamplesAreScaledAndTruncated) {
  // Samples are multiplied by 32768, truncated toward zero and not clamped. 0.99999 gives 32767.67
  // and becomes 32767, 1.5 gives 49152, and 1e-6 gives 0.03 and becomes 0.
  const std::vector<float> samples = {-1.0f, 0.5f, 0.99999f, -0.99999f, 0.0f, 1.5f, 1e-6f};
  AudioData audio{22050.5, samples.size(), samples.data()};
  const kaldi::WaveData wave = prepareAudio(&audio);
  ASSERT_EQ(wave.Data().NumRows(), 1);
  ASSERT_EQ(wave.Data().NumCols(), 7);
  const float expected[] = {-32768, 16384, 32767, -32767, 0, 49152, 0};
  for (int i = 0; i < 7; i++) EXPECT_EQ(wave.Data()(0, i), expected[i]) << i;
  EXPECT_EQ(wave.SampFreq(), 22050.5f);
}

TEST(PrepareAudioTest, InMemoryAudioThatCannotBeHeldIsRefused) {
  const std::vector<float> one = {0.1f};
  const std::vector<float> notANumber = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> infinite = {std::numeric_limits<float>::infinity()};
  AudioData noSamples{16000, 0, one.data()};
  // The count is one past the int32 maximum while the pointer holds one float, so this must be
  // refused on the count alone, before any sample is read.
  AudioData tooMany{16000, uint64_t(std::numeric_limits<int32_t>::max()) + 1, one.data()};
  AudioData noPointer{16000, 1, nullptr};
  AudioData nan{16000, 2, notANumber.data()};
  AudioData inf{16000, 1, infinite.data()};
  // The final entry is a null AudioData pointer, which must also raise runtime_error.
  for (AudioData *audio : {&noSamples, &tooMany, &noPointer, &nan, &inf, static_cast<AudioData *>(nullptr)})
    EXPECT_THROW(prepareAudio(audio), std::runtime_error);
}

}  // namespace
