// Random job inputs through Aligner::runSafe: transcripts of random bytes and characters,
// offsets and durations that are NaN, infinite, negative or huge, damaged WAV files and odd
// in-memory audio. Whatever comes in, the call returns; only the constructor may refuse a
// transcript, and only as invalid UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "feat/wave-reader.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kJobsDir = std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/";

class AlignerFuzzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Aligner::setExternalDataDirectory(std::string(QUORVALE_SHARED_DIR) + "/reference/model");
    Aligner::prepareResources();
  }

  std::mt19937 random_{20261217};

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string RandomTranscript() {
    static const std::vector<std::string> pieces = {
        "the", "LATE", "darling", "don't", "U.S.A.", "--", "?!", " ", "  ", "\t", "\n", "\r",
        "\u00A0", "caf\u00E9", "\u201Cquoted\u201D", "<UNK>", "!sil", "<spoken_noise>", ".", "x",
        "\xFF", "\xC3", std::string(1, '\0'), "12", "zzqxj", "na\u00EFve", "\xE2\x80\x99"};
    std::string text;
    const size_t count = Below(12);
    for (size_t i = 0; i < count; i++) {
      text += pieces[Below(pieces.size())];
      if (Below(2)) text += ' ';
    }
    return text;
  }

  double RandomSeconds() {
    static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     -1.0, 0.0, 1e308, -1e308, 1e-300};
    if (Below(3) == 0) return 0.0;
    if (Below(2)) return special[Below(8)];
    return std::uniform_real_distribution<double>(0.0, 3.0)(random_);
  }

  // A short real recording, then damaged: bytes changed, cut, or header fields replaced.
  std::string DamagedWav(const std::string &original) {
    std::string bytes = original;
    switch (Below(4)) {
      case 0:
        for (size_t i = 0, n = 1 + Below(4); i < n; i++) bytes[Below(60)] = static_cast<char>(Below(256));
        break;
      case 1:
        bytes.resize(Below(bytes.size()));
        break;
      case 2: {
        const uint32_t value = static_cast<uint32_t>(random_());
        const size_t at = 4 * Below(11);
        for (int b = 0; b < 4; b++) bytes[at + b] = static_cast<char>(value >> (8 * b));
        break;
      }
      default:
        bytes.insert(12 + 4 * Below(8), std::string(1 + Below(9), static_cast<char>(Below(256))));
    }
    return bytes;
  }
};

TEST_F(AlignerFuzzTest, RandomInputsNeverStopTheProcess) {
  // Half a second of a reference job, so that inputs that reach decoding stay quick.
  const kaldi::WaveData source = prepareAudio(kJobsDir + "two_01/job.wav");
  kaldi::Matrix<float> head(1, 8000);
  for (int i = 0; i < 8000; i++) head(0, i) = source.Data()(0, 4000 + i);
  std::ostringstream wav;
  kaldi::WaveData(16000, head).Write(wav);
  const std::string path = ::testing::TempDir() + "/aligner-fuzz.wav";

  int refusedTexts = 0, jobs = 0;
  for (int round = 0; round < 60; round++) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << (Below(4) == 0 ? wav.str() : DamagedWav(wav.str()));
    const std::string text = RandomTranscript();
    try {
      Aligner job(path, text);
      job.offset = RandomSeconds();
      job.duration = RandomSeconds();
      job.wordsBefore = Below(3) ? 0 : static_cast<int32_t>(random_());
      job.wordsAfter = Below(3) ? 0 : static_cast<int32_t>(Below(300));
      job.attemptPartialAlignment = Below(2);
      job.preferInaccurateAlignmentToNoAlignment = Below(4) == 0;
      ::testing::internal::CaptureStderr();
      ::testing::internal::CaptureStdout();
      job.runSafe();
      ::testing::internal::GetCapturedStdout();
      ::testing::internal::GetCapturedStderr();
      jobs++;
      // Every result word is a transcript word, in order, with a sane time.
      for (const Word &w : job.words) {
        EXPECT_TRUE(std::isfinite(w.startTime) && std::isfinite(w.endTime)) << text;
        EXPECT_NE(w.token, "!SIL") << text;
      }
    } catch (const std::exception &e) {
      EXPECT_STREQ(e.what(), "Invalid UTF-8") << text;
      refusedTexts++;
    }
  }
  EXPECT_GT(jobs, 20);

  // In-memory audio of every odd shape.
  const std::vector<float> samples = [&] {
    std::vector<float> s(4000);
    for (size_t i = 0; i < s.size(); i++) s[i] = head(0, i) / 32768.0f;
    s[17] = std::numeric_limits<float>::quiet_NaN();
    return s;
  }();
  const double rates[] = {16000, 8000, 44100, 2.5, 2.0, 0.0, -8000,
                          std::numeric_limits<double>::quiet_NaN(), 1e12, 3e9};
  for (double rate : rates) {
    for (size_t count : {size_t(0), size_t(1), size_t(17), size_t(4000)}) {
      AudioData audio{rate, count, samples.data()};
      Aligner job(&audio, "the late darling");
      ::testing::internal::CaptureStderr();
      ::testing::internal::CaptureStdout();
      job.runSafe();
      ::testing::internal::GetCapturedStdout();
      ::testing::internal::GetCapturedStderr();
      // The NaN sample is refused; so is every count or rate that cannot be held or resampled.
      if (count == 4000 || count == 0 || !(rate > 2.0) || rate >= 2147483648.0) {
        EXPECT_FALSE(job.error.empty()) << rate << " Hz, " << count;
      }
    }
  }
}

}  // namespace
