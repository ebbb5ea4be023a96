// Whole jobs through Aligner::runSafe on the reference model: the failure texts of the run, the
// word list and result assembly as the caller sees them, and agreement with real Kaldi's word
// times (and with the true times of the synthetic speech) on every reference job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "decode-log.h"
#include "feat/wave-reader.h"
#include "reference-data.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kReferenceDir = std::string(QUORVALE_SHARED_DIR) + "/reference/";
const std::string kJobsDir = kReferenceDir + "jobs/";

using reference::TimedWord;

std::string ReadWhole(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  EXPECT_TRUE(is.is_open()) << path;
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

class AlignmentJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Aligner::setExternalDataDirectory(kReferenceDir + "model");
    Aligner::prepareResources();
  }

  // Each reference job run once, shared by the tests that compare its times.
  static const Aligner &ReferenceRun(const std::string &id) {
    static std::map<std::string, std::unique_ptr<Aligner>> runs;
    std::unique_ptr<Aligner> &job = runs[id];
    if (!job) {
      job.reset(new Aligner(kJobsDir + id + "/job.wav", ReadWhole(kJobsDir + id + "/transcript.txt"), 0, 0));
      job->runSafe();
    }
    return *job;
  }

  static Aligner Run(Aligner job) {
    job.runSafe();
    return job;
  }
};

const std::string kAudioMissing = "Audio file read error. The audio file does not exist on the filesystem.";
const std::string kAudioUnreadable = "Audio file read error. Could not read audio file.";
const std::string kOutOfDescriptors = "Audio file read error. The server has too many files open; try again later.";
const std::string kNoWords =
    "The input string did not have any space-separated words in it. Pass a space-separated string of words to the method.";
const std::string kNoFeatures = "No MFCC features given. File may be improperly encoded.";
const std::string kRateNotSupported =
    "Audio sample rate not supported. The sample rate must be between 4000 Hz and 384000 Hz.";
const std::string kWindowTooLong =
    "Audio window too long. The time range to align must not be longer than 1200 seconds.";

TEST_F(AlignmentJobTest, FailuresBeforeAlignmentLeaveOnlyTheErrorText) {
  const std::string wav = kJobsDir + "two_01/job.wav";
  const std::string text = "It's too late now";
  const std::string notWav = ::testing::TempDir() + "/alignment-job-not-a-wav.wav";
  std::ofstream(notWav) << "plain text\n";
  Aligner offsetPastEnd(wav, text);
  offsetPastEnd.offset = 1000.0;
  Aligner offsetAtEnd(wav, text);
  offsetAtEnd.offset = 6.9;
  offsetAtEnd.duration = 0.01;
  const float quiet[4] = {0.0f, 0.1f, -0.1f, 0.0f};
  AudioData slowAudio{2.0, 4, quiet};
  AudioData noSamples{16000, 0, quiet};
  // Rates just outside the supported range, and a window just over the longest allowed.
  const std::vector<float> silence(420000, 0.0f);
  AudioData belowTelephoneRate{3999.0, silence.size(), silence.data()};
  AudioData aboveStudioRate{384001.0, silence.size(), silence.data()};
  const std::vector<float> longSilence(4000 * 1200 + 4, 0.0f);
  AudioData justOver1200Seconds{4000.0, longSilence.size(), longSilence.data()};
  std::string tooManyWords;
  for (int i = 0; i < 6001; i++) tooManyWords += "late ";

  const struct {
    const char *name;
    Aligner job;
    std::string error;
  } cases[] = {
      {"missing file", Aligner(::testing::TempDir() + "/missing.wav", text), kAudioMissing},
      {"missing file, no words", Aligner(::testing::TempDir() + "/missing.wav", "  "), kAudioMissing},
      // The part before the NUL names a readable file; the whole path names none.
      {"path with a NUL byte", Aligner(wav + std::string("\0junk", 5), text), kAudioMissing},
      {"not a WAV file", Aligner(notWav, text), kAudioUnreadable},
      {"empty transcript", Aligner(wav, ""), kNoWords},
      {"white space only", Aligner(wav, " \t\r\n\v\f "), kNoWords},
      {"offset past the end", offsetPastEnd, kNoFeatures},
      {"window shorter than a frame", offsetAtEnd, kNoFeatures},
      {"in-memory audio at 2 Hz", Aligner(&slowAudio, text), kRateNotSupported},
      {"audio below 4000 Hz", Aligner(&belowTelephoneRate, text), kRateNotSupported},
      {"audio above 384000 Hz", Aligner(&aboveStudioRate, text), kRateNotSupported},
      {"window over 1200 seconds", Aligner(&justOver1200Seconds, text), kWindowTooLong},
      {"more than 6000 words", Aligner(wav, tooManyWords), "Transcript too long. A job can align at most 6000 words."},
      {"in-memory audio without samples", Aligner(&noSamples, text),
       "Audio data error. In-memory audio must hold between 1 and 2147483647 samples."},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    const Aligner job = Run(c.job);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(job.error, c.error) << c.name;
    EXPECT_TRUE(job.words.empty()) << c.name;
    EXPECT_TRUE(job.lowScore) << c.name;
    EXPECT_FALSE(job.alignmentFailed) << c.name;
  }
}

// With every descriptor in use the file itself is fine: the text must not blame it.
TEST_F(AlignmentJobTest, AudioThatCannotBeOpenedForWantOfDescriptorsSaysSo) {
  const std::string wav = kJobsDir + "two_01/job.wav";
  const std::string text = ReadWhole(kJobsDir + "two_01/transcript.txt");
  // A job that fails while descriptors are to spare: UndefinedBehaviorSanitizer checks the type
  // of a caught exception with a pipe the first time it meets it, which a full table would deny.
  Aligner(::testing::TempDir() + "/missing.wav", text).runSafe();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);  // few descriptors to fill
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = fcntl(fd, F_DUPFD_CLOEXEC, 0))
    held.push_back(fd);
  const int filled = errno;
  Aligner job(wav, text);
  job.runSafe();
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(filled, EMFILE);
  EXPECT_EQ(job.error, kOutOfDescriptors);
  EXPECT_TRUE(job.words.empty());

  // With descriptors to spare again the same job reads its audio.
  Aligner again(wav, text);
  again.runSafe();
  EXPECT_EQ(again.error, "");
  EXPECT_FALSE(again.words.empty());
}

TEST_F(AlignmentJobTest, RunLetsTheFailureLeave) {
  Aligner job(kJobsDir + "two_01/job.wav", "");
  try {
    job.run();
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(e.what(), kNoWords);
  }
  EXPECT_TRUE(job.error.empty());
}

TEST_F(AlignmentJobTest, ResultHoldsTranscriptWordsWithPositions) {
  // Curly quotes count one byte each; sentence ends get silence tokens that never come back;
  // the repeated phrase gets its second occurrence; words without a token are dropped.
  const std::string text = "\u201CIt\u2019s too late now darling -- it's too late.\u201D Doubt is not "
                           "a pleasant condition, but certainty is absurd.";
  const Aligner job = Run(Aligner(kJobsDir + "two_01/job.wav", text));
  EXPECT_EQ(job.error, "");
  const std::vector<std::string> expected = {"\"It's", "too", "late", "now", "darling", "it's", "too",
                                             "late.\"", "Doubt", "is", "not", "a", "pleasant",
                                             "condition,", "but", "certainty", "is", "absurd."};
  ASSERT_EQ(job.words.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    const Word &w = job.words[i];
    EXPECT_EQ(w.word, expected[i]);
    EXPECT_EQ(job.transcript.substr(w.textPosition, w.textLength), w.word) << i;
    EXPECT_FALSE(w.hasFailedAlignment) << w.word;
    EXPECT_LT(w.startTime, w.endTime) << w.word;
    if (i > 0) {
      EXPECT_GE(w.startTime, job.words[i - 1].endTime - 1e-9) << w.word;
    }
  }
  EXPECT_EQ(job.words[0].textPosition, 0);
  EXPECT_EQ(job.words[5].textPosition, int32_t(job.transcript.find("it's")));
  EXPECT_EQ(job.words[6].textPosition, int32_t(job.transcript.find("too", job.transcript.find("it's"))));
  EXPECT_EQ(job.words[7].token, "LATE");
}

TEST_F(AlignmentJobTest, AlignmentWithoutResultSpreadsTheWordsEvenly) {
  // A quarter of a second cannot hold twelve words: no decode reaches the end of the graph.
  // Without partial alignment the words come back failed, the window shared out evenly among
  // those with an output token (silence tokens and "<UNK>" take no share), and no error text.
  const kaldi::WaveData wave = prepareAudio(kJobsDir + "two_01/job.wav");
  std::vector<float> samples(4000);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = wave.Data()(0, 8000 + i) / 32768.0f;
  AudioData audio{16000, samples.size(), samples.data()};
  const std::string text = "It's too late. Now darling it's <UNK> too late doubt is not a";
  for (const bool widerBeams : {false, true}) {
    Aligner job(&audio, text);
    job.attemptPartialAlignment = false;
    job.preferInaccurateAlignmentToNoAlignment = widerBeams;
    reference::DecodeLog log;
    log.attachTo(job);
    job.runSafe();
    // One decode at the normal beam, or one at each wider beam before giving up.
    const std::vector<float> beams =
        widerBeams ? std::vector<float>{104.0f, 208.0f, 416.0f, 832.0f} : std::vector<float>{26.0f};
    EXPECT_EQ(log.beams(), beams);
    EXPECT_EQ(job.error, "");
    EXPECT_TRUE(job.alignmentFailed);
    EXPECT_TRUE(job.finalStateNotReached);
    ASSERT_EQ(job.words.size(), 12u);
    const double share = 0.25 / 12;
    for (size_t i = 0; i < job.words.size(); i++) {
      EXPECT_TRUE(job.words[i].hasFailedAlignment);
      EXPECT_NEAR(job.words[i].startTime, i * share, 1e-9);
      EXPECT_NEAR(job.words[i].endTime, (i + 1) * share, 1e-9);
    }
    EXPECT_EQ(job.words[3].word, "Now");
  }
}

TEST_F(AlignmentJobTest, EveryReferenceJobAgreesWithKaldi) {
  const std::vector<std::string> ids = reference::JobIds();
  ASSERT_FALSE(ids.empty()) << reference::JobsDir();
  for (const std::string &id : ids) {
    const Aligner &job = ReferenceRun(id);
    const std::vector<TimedWord> kaldi = reference::ReadTimedWords(kJobsDir + id + "/words_times.txt");
    EXPECT_EQ(job.error, "") << id;
    ASSERT_EQ(job.words.size(), kaldi.size()) << id;
    int boundaries = 0, within20ms = 0;
    for (size_t i = 0; i < kaldi.size(); i++) {
      const Word &w = job.words[i];
      EXPECT_EQ(w.token, kaldi[i].token) << id << " word " << i;
      EXPECT_FALSE(w.hasFailedAlignment) << id << " " << w.word;
      for (const double diff : {std::fabs(w.startTime - kaldi[i].start), std::fabs(w.endTime - kaldi[i].end)}) {
        boundaries++;
        within20ms += diff <= 0.02 + 1e-9;
        EXPECT_LE(diff, 0.05 + 1e-9) << id << " " << w.word;
      }
    }
    EXPECT_GE(within20ms, 0.95 * boundaries) << id;
  }
}

TEST_F(AlignmentJobTest, BoundaryErrorAgainstTrueTimesStaysNearKaldis) {
  // Real Kaldi's mean absolute boundary error over these jobs is 13.0 ms.
  double sum = 0.0;
  int boundaries = 0;
  for (const std::string &id : reference::JobIds()) {
    const std::vector<TimedWord> truth = reference::ReadTimedWords(kJobsDir + id + "/timings.words");
    const Aligner &job = ReferenceRun(id);
    ASSERT_EQ(job.words.size(), truth.size()) << id;
    for (size_t i = 0; i < truth.size(); i++) {
      sum += std::fabs(job.words[i].startTime - truth[i].start) + std::fabs(job.words[i].endTime - truth[i].end);
      boundaries += 2;
    }
  }
  ASSERT_GT(boundaries, 0);
  const double meanError = sum / boundaries;
  std::printf("mean absolute word-boundary error: %.2f ms over %d boundaries\n", meanError * 1000, boundaries);
  EXPECT_LE(meanError, 0.015);
}

TEST_F(AlignmentJobTest, TimeWindowsCutFromTwoSentenceJobs) {
  // Each sentence of a two-sentence job aligned alone, its window cut between the sentences:
  // times stay on the file's time line and agree with the uncut job.
  for (const std::string id : {"two_01", "two_02", "two_03", "two_06", "two_07", "two_08"}) {
    const std::vector<TimedWord> kaldi = reference::ReadTimedWords(kJobsDir + id + "/words_times.txt");
    const Aligner &whole = ReferenceRun(id);
    ASSERT_EQ(whole.words.size(), kaldi.size()) << id;
    size_t firstOfSecond = 0;
    for (size_t i = 0; i + 1 < whole.words.size(); i++)
      if (whole.words[i].word.back() == '.') firstOfSecond = i + 1;
    ASSERT_GT(firstOfSecond, 0u) << id;
    const double cut = (whole.words[firstOfSecond - 1].endTime + whole.words[firstOfSecond].startTime) / 2;
    std::string first, second;
    for (size_t i = 0; i < whole.words.size(); i++) (i < firstOfSecond ? first : second) += whole.words[i].word + " ";

    const Aligner head = Run(Aligner(kJobsDir + id + "/job.wav", first, 0.0, cut));
    const Aligner tail = Run(Aligner(kJobsDir + id + "/job.wav", second, cut, 0.0));
    EXPECT_EQ(head.error, "") << id;
    EXPECT_EQ(tail.error, "") << id;
    ASSERT_EQ(head.words.size(), firstOfSecond) << id;
    ASSERT_EQ(tail.words.size(), whole.words.size() - firstOfSecond) << id;
    for (size_t i = 0; i < whole.words.size(); i++) {
      const Word &w = i < firstOfSecond ? head.words[i] : tail.words[i - firstOfSecond];
      EXPECT_NEAR(w.startTime, whole.words[i].startTime, 0.05) << id << " " << w.word;
      EXPECT_NEAR(w.endTime, whole.words[i].endTime, 0.05) << id << " " << w.word;
      EXPECT_GE(w.startTime, i < firstOfSecond ? 0.0 : cut) << id << " " << w.word;
      EXPECT_LE(w.endTime, i < firstOfSecond ? cut : 1e9) << id << " " << w.word;
    }
  }
}

TEST_F(AlignmentJobTest, ContextWordsCutTheWindowAndKeepLowScoreOff) {
  const std::string id = "two_01";
  const Aligner &whole = ReferenceRun(id);
  // 150 words before: the window starts (150 - 100) / (150 + 0 + W) of the way in, the count
  // is capped at 100 and every time lies in the window.
  Aligner before(kJobsDir + id + "/job.wav", ReadWhole(kJobsDir + id + "/transcript.txt"), 150, 0);
  before.runSafe();
  EXPECT_EQ(before.wordsBefore, 100);
  const double audioSeconds = prepareAudio(kJobsDir + id + "/job.wav").Duration();
  const double windowStart = 50.0 / (150 + whole.words.size()) * audioSeconds;
  EXPECT_EQ(before.words.size(), whole.words.size());
  for (const Word &w : before.words) {
    // Aligned or not, every word lies in the window.
    EXPECT_GE(w.startTime, windowStart - 1e-6) << w.word;
    EXPECT_LE(w.startTime, w.endTime) << w.word;
    EXPECT_LE(w.endTime, audioSeconds + 1e-6) << w.word;
  }

  Aligner after(kJobsDir + id + "/job.wav", ReadWhole(kJobsDir + id + "/transcript.txt"), 0, 7);
  after.runSafe();
  EXPECT_EQ(after.wordsAfter, 7);
  EXPECT_FALSE(after.lowScore);
  EXPECT_EQ(after.words.size(), whole.words.size());
}

// Words outside the aligned part share the time beside it: evenly, in order, marked failed.
void ExpectSpreadEvenly(const std::vector<Word> &words, size_t first, size_t last, double from, double to,
                        const std::string &what) {
  const double share = (to - from) / static_cast<double>(last - first);
  for (size_t i = first; i < last; i++) {
    EXPECT_TRUE(words[i].hasFailedAlignment) << what << ": " << words[i].word;
    EXPECT_NEAR(words[i].startTime, from + (i - first) * share, 1e-9) << what << ": " << words[i].word;
    EXPECT_NEAR(words[i].endTime, from + (i - first + 1) * share, 1e-9) << what << ": " << words[i].word;
  }
}

TEST_F(AlignmentJobTest, PartialAlignmentMarksTheWordsOutsideTheAlignedPart) {
  // two_01 is "It's too late now darling it's too late. Doubt is not a pleasant condition but
  // certainty is absurd." (18 words; the word list has a silence token after each sentence).
  const std::string id = "two_01";
  const std::vector<TimedWord> kaldi = reference::ReadTimedWords(reference::JobDir(id) + "/words_times.txt");
  const struct {
    const char *name;
    double offset, duration;
    size_t firstAligned, endAligned;  // transcript words; equal when none was aligned
    std::vector<size_t> decodeSizes;  // the word lists decoded, in order
  } cases[] = {
      // Only the silence after the first sentence fits: no transcript word aligned.
      {"0.3 s window", 0.0, 0.3, 0, 0, {20, 1, 12, 1, 1}},
      // The words on the best path (the first part) win; the last five are left over.
      {"audio cut at 3.8 s", 0.0, 3.8, 0, 13, {20, 14, 12, 6, 1}},
      // The second sentence's part wins over the first part, then that part's own first part
      // over its second: the range written back two levels deep is "Doubt" to "pleasant".
      {"window from 2.8 s to 3.8 s", 2.8, 1.0, 8, 13, {20, 1, 12, 6, 1}},
  };
  for (const auto &c : cases) {
    Aligner job(reference::JobDir(id) + "/job.wav", ReadWhole(reference::JobDir(id) + "/transcript.txt"));
    job.offset = c.offset;
    job.duration = c.duration;
    reference::DecodeLog log;
    log.attachTo(job);
    job.runSafe();
    std::vector<size_t> sizes;
    for (const reference::Decode &d : log.decodes) sizes.push_back(d.words.size());
    EXPECT_EQ(sizes, c.decodeSizes) << c.name;
    const double windowStart = c.offset, windowEnd = c.offset + c.duration;
    EXPECT_EQ(job.error, "") << c.name;
    EXPECT_TRUE(job.finalStateNotReached) << c.name;
    EXPECT_EQ(job.alignmentFailed, c.firstAligned == c.endAligned) << c.name;
    ASSERT_EQ(job.words.size(), 18u) << c.name;
    if (c.firstAligned == c.endAligned) {
      ExpectSpreadEvenly(job.words, 0, 18, windowStart, windowEnd, c.name);
      continue;
    }
    for (size_t i = c.firstAligned; i < c.endAligned; i++) {
      const Word &w = job.words[i];
      EXPECT_FALSE(w.hasFailedAlignment) << c.name << ": " << w.word;
      EXPECT_LT(w.startTime, w.endTime) << c.name << ": " << w.word;
      EXPECT_GE(w.startTime, windowStart) << c.name << ": " << w.word;
      EXPECT_LE(w.endTime, windowEnd + 1e-9) << c.name << ": " << w.word;
      if (i > c.firstAligned) {
        EXPECT_GE(w.startTime, job.words[i - 1].endTime - 1e-9) << c.name << ": " << w.word;
      }
    }
    // Where the cut leaves them whole, the aligned words keep the times of the uncut audio.
    for (size_t i = c.firstAligned; i < c.firstAligned + 2; i++) {
      EXPECT_NEAR(job.words[i].startTime, kaldi[i].start, 0.02) << c.name << ": " << kaldi[i].token;
      EXPECT_NEAR(job.words[i].endTime, kaldi[i].end, 0.02) << c.name << ": " << kaldi[i].token;
    }
    ExpectSpreadEvenly(job.words, 0, c.firstAligned, windowStart, job.words[c.firstAligned].startTime, c.name);
    ExpectSpreadEvenly(job.words, c.endAligned, 18, job.words[c.endAligned - 1].endTime, windowEnd, c.name);
  }
}

TEST_F(AlignmentJobTest, AlignmentThatRaisesLeavesItsTextAndEveryWordFailed) {
  const std::string id = "two_01";
  const std::string wav = reference::JobDir(id) + "/job.wav";
  const std::string kNotFinal =
      "Did not reach final state in the alignment graph. The transcript or audio quality may be problematic. Make "
      "sure the transcript is verbatim and the audio is sampled at at least 16000 kHz.";
  // A failure inside decoding, raised at the first decode of a job on the window 1.0 to 3.0 s.
  Aligner raising(wav, "It's too late now darling it's too late.");
  raising.offset = 1.0;
  raising.duration = 2.0;
  raising.decodeStarted = [](const std::vector<Word> &, int, float) {
    throw std::runtime_error("decoder out of order");
  };
  raising.runSafe();
  EXPECT_EQ(raising.error, "decoder out of order");
  EXPECT_TRUE(raising.alignmentFailed);
  ASSERT_EQ(raising.words.size(), 8u);
  ExpectSpreadEvenly(raising.words, 0, 8, 1.0, 3.0, "raising decoder");

  // Five one-word sentences in 0.3 s: each split leaves a second part that reaches no final
  // state, until the split at depth 3 is refused and ends the whole alignment.
  Aligner tooDeep(wav, "It's. too. late. now. darling.");
  tooDeep.duration = 0.3;
  reference::DecodeLog log;
  log.attachTo(tooDeep);
  tooDeep.runSafe();
  EXPECT_EQ(tooDeep.error, kNotFinal);
  EXPECT_TRUE(tooDeep.alignmentFailed);
  ASSERT_FALSE(log.decodes.empty());
  EXPECT_EQ(log.decodes.back().depth, 3) << log.decodes.back();
  for (const reference::Decode &d : log.decodes) EXPECT_LE(d.depth, 3) << d;
  ASSERT_EQ(tooDeep.words.size(), 5u);
  ExpectSpreadEvenly(tooDeep.words, 0, 5, 0.0, 0.3, "split refused at depth 3");
}

TEST_F(AlignmentJobTest, ContextWordsArePaddedWithOneTokenPerSevenWords) {
  const std::string SN = "<SPOKEN_NOISE>", SIL = "!SIL";
  const std::vector<std::string> transcript = {"It's", "too", "late", "now"};
  auto tokens = [&](size_t spokenNoise, bool silence, bool leading) {
    std::vector<std::string> t(spokenNoise, SN);
    if (silence) t.insert(leading ? t.begin() : t.end(), SIL);
    return t;
  };
  const struct {
    int32_t before, after;
    std::vector<std::string> leading, trailing;
  } cases[] = {
      {0, 0, {}, {}},
      {1, 0, {SN}, {}},
      {13, 0, {SN}, {}},
      {14, 0, {SIL, SN}, {}},
      {20, 0, {SIL, SN}, {}},
      {21, 0, {SIL, SN, SN}, {}},
      {100, 0, tokens(13, true, true), {}},
      {150, 0, tokens(13, true, true), {}},  // capped at 100
      {0, 1, {}, {SN}},
      {0, 13, {}, {SN}},
      {0, 14, {}, {SN, SIL}},
      {0, 21, {}, {SN, SN, SIL}},
      {0, 100, {}, tokens(13, true, false)},
      {7, 28, {SN}, {SN, SN, SN, SIL}},
  };
  for (const auto &c : cases) {
    Aligner job(reference::JobDir("two_01") + "/job.wav", "It's too late now", c.before, c.after);
    std::vector<std::string> decoded;
    // Only the word list is wanted here: stop the job at its first decode.
    job.decodeStarted = [&decoded](const std::vector<Word> &words, int, float) {
      for (const Word &w : words) decoded.push_back(w.word);
      throw std::runtime_error("seen");
    };
    job.runSafe();
    EXPECT_EQ(job.error, "seen");
    std::vector<std::string> expected = c.leading;
    expected.insert(expected.end(), transcript.begin(), transcript.end());
    expected.insert(expected.end(), c.trailing.begin(), c.trailing.end());
    EXPECT_EQ(decoded, expected) << c.before << " words before, " << c.after << " after";
    // Padding never reaches the result.
    EXPECT_EQ(job.words.size(), transcript.size()) << c.before << " words before, " << c.after << " after";
  }
}

TEST_F(AlignmentJobTest, LowScoreOnlyWithoutTrailingContextWords) {
  // One word that is not what two_01 says aligns with a very poor score.
  const std::string wav = reference::JobDir("two_01") + "/job.wav";
  const struct {
    const char *name;
    std::string text;
    int32_t after;
    bool poorScore, lowScore;
  } cases[] = {
      {"wrong word", "zebra", 0, true, true},
      {"wrong word, words after", "zebra", 7, true, false},
      {"right words", ReadWhole(reference::JobDir("two_01") + "/transcript.txt"), 0, false, false},
  };
  for (const auto &c : cases) {
    const Aligner job = Run(Aligner(wav, c.text, 0, c.after));
    EXPECT_EQ(job.error, "") << c.name;
    EXPECT_FALSE(job.alignmentFailed) << c.name;
    EXPECT_EQ(job.score < -1000.0, c.poorScore) << c.name << ": score " << job.score;
    EXPECT_EQ(job.lowScore, c.lowScore) << c.name << ": score " << job.score;
  }
}

}  // namespace
