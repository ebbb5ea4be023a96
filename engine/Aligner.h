// One alignment job: an audio source (a WAV path or in-memory samples) and a transcript in,
// aligned words or an error text out. This header holds the job record with its constructors
// and start-up operations, the two plain records that travel with it, and the free functions of
// the run: audio input (PrepareAudio.cc) and the decoding core (AlignWords.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Word.h"

namespace kaldi {
template <typename Real>
class Matrix;
class WaveData;
}  // namespace kaldi

namespace QuorvaleTextAudioAlignment {

// Mono audio handed in by the caller, who keeps it alive and unchanged until the job has run.
struct AudioData {
  double sampleRate;
  uint64_t sampleCount;
  const float *samples;  // full scale 1.0
};

// A run of words within a job's word list.
struct Range {
  int32_t start;
  int32_t count;
};

class Aligner {
 public:
  Aligner();
  Aligner(std::string audioPath, std::string text);
  Aligner(std::string audioPath, std::string text, double offset, double duration);
  // The main constructor; throws the UTF-8 decoder's exception for a text that is not UTF-8.
  Aligner(std::string audioPath, std::string text, int32_t wordsBefore, int32_t wordsAfter);
  Aligner(AudioData *audioData, std::string text);

  // Start-up, once and on one thread, before the first job.
  static void setExternalDataDirectory(std::string directory);
  static void prepareResources();

  // run() lets exceptions leave; runSafe() turns any std::exception into `error`.
  void run();
  void runSafe();
  void performAlignment();
  // Throws JobStoppedError with kJobStoppedText when `stopRequested` answers true, and with
  // kJobTooLongText when the running job has used more than `processingBudgetSeconds` of its
  // thread's processor time.
  void throwIfStopRequested() const;

  std::string audioPath;
  AudioData *audioData = nullptr;  // not owned; used instead of audioPath when set
  std::string transcript;
  int32_t wordsBefore = 0;
  int32_t wordsAfter = 0;
  double offset = 0.0;    // seconds; not positive leaves the start open
  double duration = 0.0;  // seconds; not positive leaves the end open
  std::vector<Word> words;
  double score = std::numeric_limits<double>::min();
  bool alignmentFailed = false;
  bool lowScore = true;
  bool finalStateNotReached = false;
  bool attemptPartialAlignment = true;
  bool preferInaccurateAlignmentToNoAlignment = false;
  std::string error;
  // Asked between the steps of a run and inside its long loops; when it answers true the run
  // ends early with kJobStoppedText. The server answers for its call: cancelled by the client,
  // past its deadline, or the server shutting down. Empty: the job always runs to its end.
  std::function<bool()> stopRequested;
  // Processor time (of the thread running the job, so that time spent waiting for a core on a
  // loaded machine does not count) a job may use from the start of its run: at least
  // `processingBudgetSeconds`, and once its window is known `processingSecondsPerWindowSecond`
  // for each second of the window when that is more. A job past it ends at its next stop check
  // with kJobTooLongText. A `processingBudgetSeconds` that is not positive: no budget.
  static constexpr double kDefaultProcessingBudgetSeconds = 20.0;
  static constexpr double kDefaultProcessingSecondsPerWindowSecond = 1.0;
  double processingBudgetSeconds = kDefaultProcessingBudgetSeconds;
  double processingSecondsPerWindowSecond = kDefaultProcessingSecondsPerWindowSecond;
  // The most tokens one decode keeps active, summed over its frames: the decoder's per-frame
  // limit (20000) shrinks on windows so long that it would pass this total. The default lets
  // windows up to 60 s keep the full 20000 a frame.
  static constexpr int64_t kDefaultActiveTokenTotal = int64_t(6000) * 20000;
  int64_t activeTokenTotal = kDefaultActiveTokenTotal;
  // Told the words, the recursion depth and the beam of every decode the job starts, in order:
  // a retry with a wider beam and each part of a partial alignment decode the window again.
  // Empty: nobody is told.
  std::function<void(const std::vector<Word> &words, int depth, float beam)> decodeStarted;
  // Told, after each decode, its frames and the tokens it kept active summed over them.
  std::function<void(int32_t frames, int64_t activeTokens)> decodeFinished;

 private:
  // The thread's processor time when the run started, negative outside a run, and the budget
  // of the run.
  double runStartCpuSeconds_ = -1.0;
  double runBudgetSeconds_ = 0.0;
};

extern const char *const kJobStoppedText;
extern const char *const kJobTooLongText;

// What throwIfStopRequested throws, so that the run can tell a stop from a failed alignment.
class JobStoppedError : public std::runtime_error {
 public:
  explicit JobStoppedError(const char *text = kJobStoppedText) : std::runtime_error(text) {}
};

// Samples with one row per channel on the 16-bit integer scale, and the sample rate.
// The path overload throws std::runtime_error with the job's audio texts.
kaldi::WaveData prepareAudio(std::string audioPath);
// Throws std::runtime_error for audio that a sample matrix cannot hold (no samples, more than
// 2^31-1 samples, a missing sample pointer, a sample that is not a finite number).
kaldi::WaveData prepareAudio(AudioData *audioData);
// The same checks without a copy of the samples.
void checkAudioData(const AudioData *audioData);
// An in-memory sample on the reader's 16-bit integer scale.
float scaledSample(float sample);

// Decodes `features` against a graph built from `words` and returns the aligned copies with
// times relative to the first frame; may narrow `range` to the part it aligned.
std::vector<Word> alignWords(Aligner *job, std::vector<Word> words, kaldi::Matrix<float> &features,
                             kaldi::Matrix<double> &cmvnStats, Range *range, int depth);

}  // namespace QuorvaleTextAudioAlignment
