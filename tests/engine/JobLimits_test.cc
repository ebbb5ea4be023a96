// Jobs whose inputs would cost far more than they hold: relabelled sample rates, a sparse WAV
// of gigabytes with a short window, a FIFO as the audio path, transcripts that no window can
// hold; jobs asked to stop, at every kind of place the run checks; and jobs past their
// processing budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Aligner.h"
#include "engine/Resources.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kReferenceDir = std::string(QUORVALE_SHARED_DIR) + "/reference/";
const std::string kJobWav = kReferenceDir + "jobs/two_01/job.wav";
const std::string kJobText = "It's too late now";
const std::string kCannotRead = "Audio file read error. Could not read audio file.";
const std::string kRateNotSupported =
    "Audio sample rate not supported. The sample rate must be between 4000 Hz and 384000 Hz.";
const std::string kWindowTooLong =
    "Audio window too long. The time range to align must not be longer than 300 seconds.";
const std::string kTooLong =
    "Alignment took too long. A job may use at most 20 seconds of processing time; align a shorter time range "
    "or fewer words.";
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
  // a window just over 300 s.
  Aligner whole(path, kJobText);
  Aligner justOver(path, kJobText);
  justOver.offset = 50.0;
  justOver.duration = 300.01;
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
  for (int i = 0; i < 3000; i++) many += "Tremulax" + std::to_string(i % 10 == 0) + "word ";
  const std::vector<float> half(8000, 0.001f);
  AudioData halfSecond{16000, half.size(), half.data()};
  const Aligner job = RunGuarded(Aligner(&halfSecond, many), std::chrono::seconds(60));
  EXPECT_EQ(job.error, kFinalStateNotReached);
  EXPECT_EQ(job.words.size(), 3000u);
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
  // The reference job takes tenths of a second of processing: a budget of a hundredth ends it
  // at one of its checks, with only the fixed text, whatever its switches.
  for (const bool partial : {false, true}) {
    Aligner job(kJobWav, kJobText + " darling");
    job.attemptPartialAlignment = partial;
    job.preferInaccurateAlignmentToNoAlignment = partial;
    job.processingBudgetSeconds = 0.01;
    job.runSafe();
    EXPECT_EQ(job.error, kTooLong) << partial;
    EXPECT_EQ(std::string(kJobTooLongText), kTooLong);
    EXPECT_TRUE(job.words.empty()) << partial;
    EXPECT_FALSE(job.alignmentFailed) << partial;
  }

  // Only the job's own processing counts, not time spent waiting (for a core on a loaded
  // machine): stop answers that sleep 20 ms each stretch the job over seconds, beyond a budget
  // of a second that its processing stays well within.
  Aligner waiting(kJobWav, kJobText);
  waiting.stopRequested = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  };
  waiting.processingBudgetSeconds = 1.0;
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

}  // namespace
