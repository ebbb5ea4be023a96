// Jobs whose inputs would cost far more than they hold: relabelled sample rates, a sparse WAV
// of gigabytes with a short window, a FIFO as the audio path, transcripts that no window can
// hold; jobs asked to stop, at every kind of place the run checks; jobs past their processing
// budget; and long noisy windows, which get every retry and stay within the decoder's total of
// active tokens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode-log.h"
#include "engine/Aligner.h"
#include "engine/Resources.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"
#include "reference-data.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kReferenceDir = std::string(QUORVALE_SHARED_DIR) + "/reference/";
const std::string kJobWav = kReferenceDir + "jobs/two_01/job.wav";
const std::string kJobText = "It's too late now";
const std::string kCannotRead = "Audio file read error. Could not read audio file.";
const std::string kRateNotSupported =
    "Audio sample rate not supported. The sample rate must be between 4000 Hz and 384000 Hz.";
const std::string kWindowTooLong =
    "Audio window too long. The time range to align must not be longer than 1200 seconds.";
const std::string kTooLong =
    "Alignment took too long. A job may use as much processing time as its time range lasts, and at least 20 "
    "seconds; align a shorter time range or fewer words.";
const std::string kFinalStateNotReached =
    "Did not reach final state in the alignment graph. The transcript or audio quality may be problematic. Make "
    "sure the transcript is verbatim and the audio is sampled at at least 16000 kHz.";

std::string ReadWhole(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

std::string PutU32(std::string bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) bytes[at + i] = char(v >> (8 * i));
  return bytes;
}

// The reference job's WAV file with another rate in its header (and the byte rate to match).
std::string Relabelled(uint32_t rate) {
  const std::string path = ::testing::TempDir() + "/job-limits-" + std::to_string(rate) + "hz.wav";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << PutU32(PutU32(ReadWhole(kJobWav), 24, rate), 28, 2 * rate);
  return path;
}

// Runs the job on another thread; a job still running after a generous wait counts as stuck.
Aligner RunGuarded(Aligner job, std::chrono::seconds patience, const std::string &fifoToRelease = "") {
  std::future<Aligner> done = std::async(std::launch::async, [&job] {
    ::testing::internal::CaptureStderr();
    job.runSafe();
    ::testing::internal::GetCapturedStderr();
    return job;
  });
  if (done.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "the job did not end within " << patience.count() << " s";
    if (!fifoToRelease.empty()) close(open(fifoToRelease.c_str(), O_RDWR | O_NONBLOCK));
  }
  return done.get();
}

bool WordTableHolds(const std::string &token) {
  bool holds = false;
  Resources::getInstance()->runLexiconBlock(
      [&](auto *, auto *, fst::SymbolTable *words) { holds = words->Find(token) != fst::kNoSymbol; });
  return holds;
}

class JobLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Aligner::setExternalDataDirectory(kReferenceDir + "model");
    Aligner::prepareResources();
  }
};

TEST_F(JobLimitsTest, RelabelledSampleRatesAreRefusedBeforeAnyResampling) {
  // The 6.5 s job relabelled: 3 and 8 Hz would make hours of 16 kHz samples; at 4000 Hz it
  // lasts 26 s and is aligned as usual.
  const struct {
    const char *name;
    Aligner job;
    std::string error;
  } cases[] = {
      {"3 Hz", Aligner(Relabelled(3), kJobText), kRateNotSupported},
      {"8 Hz", Aligner(Relabelled(8), kJobText), kRateNotSupported},
      {"500 kHz", Aligner(Relabelled(500000), kJobText), kRateNotSupported},
  };
  for (const auto &c : cases) {
    const Aligner job = RunGuarded(c.job, std::chrono::seconds(60));
    EXPECT_EQ(job.error, c.error) << c.name;
    EXPECT_TRUE(job.words.empty()) << c.name;
  }
  const Aligner job = RunGuarded(Aligner(Relabelled(4000), kJobText), std::chrono::seconds(60));
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(job.words.size(), 4u);
}

TEST_F(JobLimitsTest, ShortWindowOfAHugeSparseFileReadsOnlyTheWindow) {
  // 2 GB of 16 kHz silence (a sparse file: no disk space), with the speech of the reference
  // job at 100 s: the whole file would take gigabytes of memory, the window 3 s of samples.
  const std::string path = ::testing::TempDir() + "/job-limits-sparse.wav";
  const std::string job = ReadWhole(kJobWav);
  const uint32_t dataBytes = 2000000000u;
  std::string header = PutU32(PutU32(job.substr(0, 44), 40, dataBytes), 4, 36 + dataBytes);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header;
    out.seekp(44 + 100 * 16000 * 2);
    out << job.substr(44);
  }
  ASSERT_EQ(truncate(path.c_str(), 44 + int64_t(dataBytes)), 0);
  // Windows over the longest allowed are refused before a sample is read: the whole file, and
  // a window just over 1200 s.
  Aligner whole(path, kJobText);
  Aligner justOver(path, kJobText);
  justOver.offset = 50.0;
  justOver.duration = 1200.01;
  for (const Aligner &refused : {whole, justOver}) {
    const Aligner job = RunGuarded(refused, std::chrono::seconds(10));
    EXPECT_EQ(job.error, kWindowTooLong) << refused.duration;
    EXPECT_TRUE(job.words.empty());
  }
  Aligner sparse(path, kJobText);
  sparse.offset = 100.0;
  sparse.duration = 3.0;
  const Aligner done = RunGuarded(sparse, std::chrono::seconds(60));
  unlink(path.c_str());
  EXPECT_EQ(done.error, "");
  ASSERT_EQ(done.words.size(), 4u);
  EXPECT_FALSE(done.alignmentFailed);
  for (const Word &word : done.words) {
    EXPECT_GE(word.startTime, 100.0) << word.word;
    EXPECT_LE(word.endTime, 103.0) << word.word;
  }
}

TEST_F(JobLimitsTest, FifoAsTheAudioPathIsRefusedWithoutBlocking) {
  const std::string fifo = ::testing::TempDir() + "/job-limits-fifo.wav";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Aligner job = RunGuarded(Aligner(fifo, kJobText), std::chrono::seconds(10), fifo);
  unlink(fifo.c_str());
  EXPECT_EQ(job.error, kCannotRead);
  EXPECT_TRUE(job.words.empty());
}

TEST_F(JobLimitsTest, MoreWordsThanFramesFailAtOnceWithoutPredictionOrGraph) {
  // 0.1 s holds 8 frames: 9 words cannot all be aligned. The words come back failed and evenly
  // spread with the failed-alignment text, and the new word was never predicted.
  const std::vector<float> quiet(1600, 0.001f);
  AudioData audio{16000, quiet.size(), quiet.data()};
  const std::string text = "one two three four five six seven eight Vrondelwick";
  for (const bool partial : {false, true}) {
    Aligner job(&audio, text);
    job.attemptPartialAlignment = partial;
    job.runSafe();
    EXPECT_EQ(job.error, kFinalStateNotReached) << partial;
    EXPECT_TRUE(job.alignmentFailed) << partial;
    ASSERT_EQ(job.words.size(), 9u) << partial;
    for (size_t i = 0; i < job.words.size(); i++) {
      EXPECT_TRUE(job.words[i].hasFailedAlignment);
      // The audio's length is computed in single precision.
      EXPECT_NEAR(job.words[i].startTime, i * 0.1 / 9, 1e-7);
      EXPECT_NEAR(job.words[i].endTime, (i + 1) * 0.1 / 9, 1e-7);
    }
  }
  EXPECT_FALSE(WordTableHolds("VRONDELWICK"));

  // The most words a job takes, against half a second: answered at once, nothing built.
  std::string many;
  for (int i = 0; i < 6000; i++) many += "Tremulax" + std::to_string(i % 10 == 0) + "word ";
  const std::vector<float> half(8000, 0.001f);
  AudioData halfSecond{16000, half.size(), half.data()};
  const Aligner job = RunGuarded(Aligner(&halfSecond, many), std::chrono::seconds(60));
  EXPECT_EQ(job.error, kFinalStateNotReached);
  EXPECT_EQ(job.words.size(), 6000u);
  EXPECT_FALSE(WordTableHolds("TREMULAX0WORD"));
}

// A predicate that answers true from its `stopAt`-th call on, counting every call.
struct StopAfter {
  int64_t stopAt;
  std::shared_ptr<int64_t> calls = std::make_shared<int64_t>(0);
  bool operator()() const { return ++*calls >= stopAt; }
};

TEST_F(JobLimitsTest, StopRequestsEndTheJobWhereverItIs) {
  // A job with a new word passes every kind of check: after reading, after the features,
  // before each predicted word, around graph building, every few decoded frames and between
  // the lattice steps. Each run gets a word of its own, so each predicts exactly one.
  int run = 0;
  const auto makeJob = [&run] {
    return Aligner(kJobWav, "It's too late now Snorfle" + std::string(1, char('a' + run++)) + " darling");
  };
  Aligner counted = makeJob();
  const StopAfter never{std::numeric_limits<int64_t>::max()};
  counted.stopRequested = never;
  counted.runSafe();
  ASSERT_EQ(counted.error, "");
  const int64_t calls = *never.calls;
  // 6.5 s of audio is about 650 frames, asked about every ten of them at least once.
  EXPECT_GE(calls, 65);

  for (const int64_t stopAt : {int64_t(1), int64_t(2), int64_t(3), int64_t(4), calls / 2, calls - 1, calls}) {
    Aligner job = makeJob();
    const StopAfter stop{stopAt};
    job.stopRequested = stop;
    job.runSafe();
    EXPECT_EQ(job.error, kJobStoppedText) << stopAt;
    EXPECT_TRUE(job.words.empty()) << stopAt;
    EXPECT_FALSE(job.alignmentFailed) << stopAt;
    EXPECT_EQ(*stop.calls, stopAt) << "the job went on asking after it was told to stop";
  }
}

TEST_F(JobLimitsTest, AJobPastItsProcessingBudgetEndsWithTheTooLongText) {
  // The reference job takes tenths of a second of processing: a budget of a hundredth, and a
  // thousandth of the window's 6.5 s, end it at one of its checks, with only the fixed text,
  // whatever its switches.
  for (const bool partial : {false, true}) {
    Aligner job(kJobWav, kJobText + " darling");
    job.attemptPartialAlignment = partial;
    job.preferInaccurateAlignmentToNoAlignment = partial;
    job.processingBudgetSeconds = 0.01;
    job.processingSecondsPerWindowSecond = 0.001;
    job.runSafe();
    EXPECT_EQ(job.error, kTooLong) << partial;
    EXPECT_EQ(std::string(kJobTooLongText), kTooLong);
    EXPECT_TRUE(job.words.empty()) << partial;
    EXPECT_FALSE(job.alignmentFailed) << partial;
  }

  // The budget grows with the window: the same hundredth of a second as a floor, with the
  // default second of processing for each second of the window, lets the job finish.
  Aligner grown(kJobWav, kJobText);
  grown.processingBudgetSeconds = 0.01;
  grown.runSafe();
  EXPECT_EQ(grown.error, "");
  EXPECT_EQ(grown.words.size(), 4u);

  // Only the job's own processing counts, not time spent waiting (for a core on a loaded
  // machine): stop answers that sleep 20 ms each stretch the job over seconds, beyond a budget
  // of a second that its processing stays well within.
  Aligner waiting(kJobWav, kJobText);
  waiting.stopRequested = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  };
  waiting.processingBudgetSeconds = 1.0;
  waiting.processingSecondsPerWindowSecond = 0.0;
  const auto start = std::chrono::steady_clock::now();
  waiting.runSafe();
  EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_EQ(waiting.error, "");
  EXPECT_EQ(waiting.words.size(), 4u);

  // The same job again with the default budget, and with none: no error.
  for (const double budget : {Aligner::kDefaultProcessingBudgetSeconds, 0.0}) {
    Aligner job(kJobWav, kJobText);
    job.processingBudgetSeconds = budget;
    job.runSafe();
    EXPECT_EQ(job.error, "") << budget;
    EXPECT_EQ(job.words.size(), 4u) << budget;
  }
}

// Reference jobs one after another with white noise added: the samples (full scale 1.0), the
// transcripts joined, and the true times of the speech's words. The noise is uniform within
// `noise` of full scale, from a fixed seed.
struct NoisyRecording {
  std::vector<float> samples;
  std::string transcript;
  std::vector<reference::TimedWord> truth;
  AudioData audio() { return AudioData{16000.0, samples.size(), samples.data()}; }
};

NoisyRecording JoinedWithNoise(const std::vector<std::string> &jobs, double noise) {
  NoisyRecording joined;
  for (const std::string &name : jobs) {
    const std::string dir = kReferenceDir + "jobs/" + name + "/";
    const double offset = joined.samples.size() / 16000.0;
    for (const reference::TimedWord &word : reference::ReadTimedWords(dir + "timings.words"))
      joined.truth.push_back({word.token, word.start + offset, word.end + offset});
    std::ifstream text(dir + "transcript.txt");
    std::ostringstream transcript;
    transcript << text.rdbuf();
    joined.transcript += transcript.str() + " ";
    const kaldi::WaveData wave = prepareAudio(dir + "job.wav");
    EXPECT_EQ(wave.SampFreq(), 16000.0f) << name;
    for (kaldi::MatrixIndexT i = 0; i < wave.Data().NumCols(); i++) joined.samples.push_back(wave.Data()(0, i) / 32768.0f);
  }
  std::mt19937 random(20);
  for (float &sample : joined.samples)
    sample += static_cast<float>(noise * (2.0 * random() / 4294967295.0 - 1.0));
  return joined;
}

TEST_F(JobLimitsTest, ANoisyWindowOverTwentySecondsGetsTheWiderBeamsAndAlignsEveryWord) {
  // Four reference jobs, 22.8 s and 60 words, in white noise: the default beam of 104 reaches
  // no final state, a retry at 208 does, and every word lands near its true time.
  NoisyRecording recording = JoinedWithNoise({"two_01", "two_02", "two_03", "two_06"}, 0.03);
  AudioData audio = recording.audio();
  ASSERT_GT(audio.sampleCount, 20u * 16000u);
  Aligner job(&audio, recording.transcript);
  job.attemptPartialAlignment = false;
  job.preferInaccurateAlignmentToNoAlignment = true;
  reference::DecodeLog log;
  log.attachTo(job);
  job.runSafe();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(log.beams(), (std::vector<float>{104.0f, 208.0f}));
  ASSERT_EQ(job.words.size(), recording.truth.size());
  double error = 0.0;
  for (size_t i = 0; i < job.words.size(); i++) {
    const Word &word = job.words[i];
    EXPECT_FALSE(word.hasFailedAlignment) << i << " " << word.word;
    EXPECT_EQ(word.token, recording.truth[i].token) << i;
    error += std::fabs(word.startTime - recording.truth[i].start) + std::fabs(word.endTime - recording.truth[i].end);
  }
  // Kaldi's own times on the clean jobs are 13 ms from the truth on average; in this noise 51.
  EXPECT_LT(error / (2.0 * job.words.size()), 0.1);
}

TEST_F(JobLimitsTest, WideBeamDecodesKeepTheirActiveTokensWithinTheTotal) {
  // A reference job in loud noise against six times the words it says, at every retry beam:
  // the widest decodes would keep over 700 tokens a frame; with a total of 300 a frame over its
  // frames, none keeps more (give or take one tie a frame at the cutoff), and the widest are
  // held at it.
  NoisyRecording recording = JoinedWithNoise({"two_01"}, 0.2);
  AudioData audio = recording.audio();
  std::string text;
  for (int i = 0; i < 6; i++) text += recording.transcript;
  Aligner job(&audio, text);
  job.attemptPartialAlignment = false;
  job.preferInaccurateAlignmentToNoAlignment = true;
  const int64_t perFrame = 300;
  const int64_t frames = static_cast<int64_t>(audio.sampleCount) / 160;
  job.activeTokenTotal = perFrame * frames;
  reference::DecodeLog log;
  log.attachTo(job);
  job.runSafe();
  ASSERT_FALSE(log.decodes.empty());
  EXPECT_EQ(log.beams().back(), 832.0f);
  for (const reference::Decode &decode : log.decodes) {
    ASSERT_GT(decode.frames, 0) << decode;
    EXPECT_LE(decode.activeTokens, job.activeTokenTotal + decode.frames) << decode;
  }
  EXPECT_GT(log.decodes.back().activeTokens, job.activeTokenTotal * 9 / 10);
}

}  // namespace
