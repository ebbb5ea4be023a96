// WaveFile: windows of every channel agree with Kaldi's whole-file reader on every header
// shape it accepts, and paths that are not regular files are refused without blocking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/WaveFile.h"
#include "feat/wave-reader.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

// The one message expected for every path that is not a readable regular file, whatever its kind.
const std::string kCannotRead = "Audio file read error. Could not read audio file.";

// Little-endian bytes, reversed when big is set: U32(16, true) gives the bytes 0, 0, 0, 16.
std::string U32(uint32_t v, bool big) {
  std::string b{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  return big ? std::string(b.rbegin(), b.rend()) : b;
}
std::string U16(uint32_t v, bool big) {
  std::string b{char(v), char(v >> 8)};
  return big ? std::string(b.rbegin(), b.rend()) : b;
}

// A 16-bit PCM file with `frames` frames of distinct samples; `announced` overrides the data
// size the header gives (the bytes present stay `frames` frames plus `extraBytes`).
std::string WavBytes(int channels, uint32_t rate, int frames, bool rifx = false, int64_t announced = -1,
                     int extraBytes = 0) {
  std::string data;
  // Sample i is i * 37 - 9000 cut to 16 bits, so neighbouring samples and channels differ and a
  // shifted window cannot match by chance.
  for (int i = 0; i < frames * channels; i++) data += U16(uint16_t(i * 37 - 9000), rifx);
  data += std::string(extraBytes, '\x05');
  // announced -1 keeps the true size; a larger value describes a file cut short.
  const uint32_t dataSize = announced >= 0 ? uint32_t(announced) : uint32_t(data.size());
  const std::string body = "WAVEfmt " + U32(16, rifx) + U16(1, rifx) + U16(channels, rifx) + U32(rate, rifx) +
                           U32(rate * 2 * channels, rifx) + U16(2 * channels, rifx) + U16(16, rifx) + "data" +
                           U32(dataSize, rifx) + data;
  // 0xFFFFFFFF as data size marks a streamed file; the RIFF size is then 0xFFFFFFFF as well
  // instead of 36 + data size, 36 being "WAVE", the 24-byte fmt chunk and the data chunk's 8-byte
  // header.
  const bool streamed = dataSize == 0xFFFFFFFFu;
  return (rifx ? "RIFX" : "RIFF") + U32(streamed ? dataSize : uint32_t(36 + dataSize), rifx) + body;
}

std::string WriteFile(const std::string &name, const std::string &bytes) {
  // Files go under gtest's TempDir and are overwritten on each run.
  const std::string path = ::testing::TempDir() + "/wave-file-" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Kaldi's whole-file reader is the reference: its matrix has one row per channel and one column
// per frame.
kaldi::WaveData ReadWhole(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  kaldi::WaveData wave;
  wave.Read(is);
  return wave;
}

std::string FailureText(const std::string &path) {
  try {
    WaveFile file(path);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "no failure";
}

TEST(WaveFileTest, WindowsAgreeWithTheWholeFileReader) {
  const struct {
    const char *name;
    std::string path;
  } cases[] = {
      {"stereo reference", std::string(QUORVALE_SHARED_DIR) + "/reference/features/stereo44100.wav"},
      {"mono", WriteFile("mono.wav", WavBytes(1, 16000, 3000))},
      {"big-endian", WriteFile("rifx.wav", WavBytes(2, 8000, 1000, true))},
      {"truncated data", WriteFile("truncated.wav", WavBytes(1, 16000, 700, false, 4000))},
      {"streamed size", WriteFile("streamed.wav", WavBytes(3, 22050, 900, false, 0xFFFFFFFFu))},
      {"odd trailing byte", WriteFile("odd.wav", WavBytes(2, 16000, 800, false, 0xFFFFFFFFu, 3))},
      {"wide frames", WriteFile("wide.wav", WavBytes(40, 16000, 300))},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    // Output Kaldi's reader writes for the unusual headers is captured and dropped.
    const kaldi::WaveData whole = ReadWhole(c.path);
    ::testing::internal::GetCapturedStderr();
    const WaveFile file(c.path);
    const int64_t n = whole.Data().NumCols();
    ASSERT_EQ(file.sampleCount(), n) << c.name;
    EXPECT_EQ(file.sampleRate(), whole.SampFreq()) << c.name;
    ASSERT_EQ(file.channelCount(), whole.Data().NumRows()) << c.name;
    // Windows as {start, count}: the whole file, a middle slice, the last frame, and empty windows
    // at the end and at frame 5; for n = 3000 the slice covers frames 1000 to 1749.
    const std::pair<int64_t, int64_t> windows[] = {{0, n}, {n / 3, n / 4}, {n - 1, 1}, {n, 0}, {5, 0}};
    for (int32_t channel = 0; channel < file.channelCount(); channel++) {
      for (const auto &w : windows) {
        kaldi::Vector<float> samples(static_cast<kaldi::MatrixIndexT>(w.second));
        file.readChannel(channel, w.first, w.second, &samples);
        for (int64_t i = 0; i < w.second; i++)
          ASSERT_EQ(samples(i), whole.Data()(channel, w.first + i))
              << c.name << " channel " << channel << " frame " << w.first + i;
      }
    }
  }
}

TEST(WaveFileTest, ReadingStopsWhenTheCallerSaysSo) {
  // The exception thrown by the callback on its second call must end readChannel, so blocks stays
  // at 2.
  const WaveFile file(WriteFile("long.wav", WavBytes(1, 16000, 200000)));
  kaldi::Vector<float> samples(200000);
  int blocks = 0;
  EXPECT_THROW(file.readChannel(0, 0, 200000, &samples,
                                [&blocks] {
                                  if (++blocks == 2) throw std::runtime_error("stop");
                                }),
               std::runtime_error);
  EXPECT_EQ(blocks, 2);
}

TEST(WaveFileTest, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  // A FIFO, a directory and two device files: opening a FIFO for reading waits for a writer, and
  // /dev/zero never ends, so a reader that skipped the file-type check would hang.
  const std::string fifo = ::testing::TempDir() + "/wave-file-fifo.wav";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = ::testing::TempDir() + "/wave-file-directory";
  mkdir(directory.c_str(), 0700);
  for (const std::string &path : {fifo, directory, std::string("/dev/null"), std::string("/dev/zero")}) {
    // The read runs on its own thread so a hang becomes a failure after 10 seconds instead of
    // stopping the test run.
    std::future<std::string> text = std::async(std::launch::async, [path] { return FailureText(path); });
    if (text.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A reader blocked in open() on the FIFO waits for a writer: give it one, then fail.
      close(open(path.c_str(), O_RDWR | O_NONBLOCK));
      text.wait();
      ADD_FAILURE() << path << " blocked the reader";
      continue;
    }
    EXPECT_EQ(text.get(), kCannotRead) << path;
  }
  unlink(fifo.c_str());
}

}  // namespace
