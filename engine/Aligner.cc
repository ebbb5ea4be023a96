// The alignment job: construction with transcript normalisation, the start-up operations, and
// the run (transcript words, audio window, padding, features, lexicon, alignment, result).
#include "engine/Aligner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Utf8Tokenize.h"
#include "engine/AlignWords.h"
#include "engine/ExternalDataDirectory.h"
#include "engine/FeatureComputation.h"
#include "engine/Lexicon.h"
#include "engine/Resources.h"
#include "engine/ResultAssembly.h"
#include "engine/WaveFile.h"
#include "feat/feature-functions.h"

namespace QuorvaleTextAudioAlignment {

namespace {

// Typographic quotation marks become their ASCII forms; the text ends at its first NUL, and
// invalid UTF-8 raises the decoder's exception.
std::string normaliseTranscript(const std::string &text) {
  std::string normalised;
  normalised.reserve(text.size());
  for_each_utf8_character(text, [&normalised](const char *begin, const char *end) {
    const std::string character(begin, end);
    if (character == "\u2018" || character == "\u2019")
      normalised += '\'';
    else if (character == "\u201C" || character == "\u201D")
      normalised += '"';
    else
      normalised.append(begin, end);
  });
  return normalised;
}

const char *const kNoWordsText =
    "The input string did not have any space-separated words in it. Pass a space-separated "
    "string of words to the method.";
// 300 words a minute over the longest window, beyond the fastest speech (about 200); the
// decoding graph of this many words is built within a small part of the job's memory and time.
const size_t kMaxTranscriptWords = 6000;
const char *const kTooManyWordsText =
    "Transcript too long. A job can align at most 6000 words.";
const char *const kFeaturesText = "Couldn't compute features for alignment.";
const char *const kStatisticsText = "Couldn't compute feature statistics for alignment.";
// Below the telephone rate audio holds no speech the model can use, and resampling it up to
// 16000 Hz costs far more than it holds; above it the resampler's filter grows without use.
// Rates outside come only from a damaged header or odd in-memory audio.
const float kMinSampleRateHz = 4000.0f;
const float kMaxSampleRateHz = 384000.0f;
const char *const kSampleRateText =
    "Audio sample rate not supported. The sample rate must be between 4000 Hz and 384000 Hz.";
// The longest window a job aligns. Its memory follows the window's 16000 Hz samples and one
// decode's tokens at a time, whatever the rate; ordinary speech this long takes well under the
// processing budget, which bounds what it may take with wider beams and partial alignments.
const double kMaxWindowSeconds = 1200.0;
const char *const kWindowTooLongText =
    "Audio window too long. The time range to align must not be longer than 1200 seconds.";

// Context words beyond this many are cut from the window instead of being padded for.
const int32_t kMaxContextWords = 100;
// One padding token stands for about seven untranscribed words.
const double kPaddingTokensPerWord = 0.14285714285714285;
const double kLowScoreThreshold = -1000.0;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool isWordSeparator(const char *begin, const char *end) {
  return end - begin == 1 && (*begin == '\n' || *begin == '\t' || *begin == ' ' || *begin == '\r' ||
                              *begin == '\v' || *begin == '\f');
}

// The transcript's words: runs of UTF-8 characters between ASCII white space. Words beyond
// `keep` are counted but not kept, so that an oversized transcript costs no memory here.
std::vector<std::string> splitIntoWords(const std::string &transcript, size_t keep, size_t *count) {
  std::vector<std::string> words;
  std::string current;
  *count = 0;
  const auto endWord = [&] {
    if (current.empty()) return;
    if (++*count <= keep) words.push_back(std::move(current));
    current.clear();
  };
  for_each_utf8_character(transcript, [&](const char *begin, const char *end) {
    if (isWordSeparator(begin, end))
      endWord();
    else
      current.append(begin, end);
  });
  endWord();
  return words;
}

// Byte offset and length of each word in the transcript, searched from the end of the previous
// match, so repeated words get successive occurrences; (-1, -1) when not found.
std::vector<std::pair<int32_t, int32_t>> textPositions(const std::string &transcript,
                                                       const std::vector<std::string> &words) {
  std::vector<std::pair<int32_t, int32_t>> positions;
  int32_t cursor = 0;
  for (const std::string &word : words) {
    const size_t found = transcript.find(word, static_cast<size_t>(cursor));
    if (found == std::string::npos) {
      positions.emplace_back(-1, -1);
    } else {
      const int32_t length = static_cast<int32_t>(word.size());
      positions.emplace_back(static_cast<int32_t>(found), length);
      cursor = static_cast<int32_t>(found) + length;
    }
  }
  return positions;
}

// Padding for untranscribed context words: none, one spoken-noise token, or a silence token
// and one spoken-noise token per seven words beyond the first seven.
std::vector<std::string> paddingTokens(int32_t contextWords, bool leading) {
  std::vector<std::string> tokens;
  if (contextWords <= 0) return tokens;
  const int32_t k = static_cast<int32_t>(contextWords * kPaddingTokensPerWord);
  if (k < 2) {
    tokens.push_back(SpokenNoiseToken);
    return tokens;
  }
  tokens.assign(k - 1, SpokenNoiseToken);
  if (leading)
    tokens.insert(tokens.begin(), SilenceToken);
  else
    tokens.push_back(SilenceToken);
  return tokens;
}

bool endsSentence(const std::string &word) {
  return !word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?');
}

}  // namespace

Aligner::Aligner() : Aligner(std::string(), std::string(), 0, 0) {}

Aligner::Aligner(std::string audioPath, std::string text)
    : Aligner(std::move(audioPath), std::move(text), 0, 0) {}

Aligner::Aligner(std::string audioPath, std::string text, double offset, double duration)
    : Aligner(std::move(audioPath), std::move(text)) {
  this->offset = offset;
  this->duration = duration;
}

Aligner::Aligner(std::string audioPath, std::string text, int32_t wordsBefore, int32_t wordsAfter)
    : audioPath(std::move(audioPath)),
      transcript(normaliseTranscript(text)),
      wordsBefore(wordsBefore),
      wordsAfter(wordsAfter) {}

Aligner::Aligner(AudioData *audioData, std::string text)
    : Aligner(std::string(), std::move(text), 0, 0) {
  this->audioData = audioData;
}

const char *const kJobStoppedText = "Alignment job stopped before it finished.";
const char *const kJobTooLongText =
    "Alignment took too long. A job may use as much processing time as its time range lasts, and at "
    "least 20 seconds; align a shorter time range or fewer words.";

void Aligner::throwIfStopRequested() const {
  if (stopRequested && stopRequested()) throw JobStoppedError();
  if (runStartCpuSeconds_ >= 0.0 && processingBudgetSeconds > 0.0 &&
      threadCpuSeconds() - runStartCpuSeconds_ > runBudgetSeconds_)
    throw JobStoppedError(kJobTooLongText);
}

void Aligner::run() { performAlignment(); }

void Aligner::runSafe() {
  try {
    performAlignment();
  } catch (const std::exception &e) {
    error = e.what();
  }
}

void Aligner::performAlignment() {
  // The budget counts from here until the run ends, however it ends.
  runStartCpuSeconds_ = threadCpuSeconds();
  runBudgetSeconds_ = processingBudgetSeconds;
  struct RunEnd {
    double *start;
    ~RunEnd() { *start = -1.0; }
  } runEnd{&runStartCpuSeconds_};

  size_t transcriptWordCount = 0;
  const std::vector<std::string> transcriptWords =
      splitIntoWords(transcript, kMaxTranscriptWords, &transcriptWordCount);
  const std::vector<std::pair<int32_t, int32_t>> positions =
      textPositions(transcript, transcriptWords);
  const int32_t W = static_cast<int32_t>(transcriptWords.size());

  // Audio: only the first channel is used, and only where the window lies.
  std::unique_ptr<WaveFile> file;
  if (audioData != nullptr)
    checkAudioData(audioData);
  else
    file.reset(new WaveFile(audioPath));
  const int64_t S = file ? file->sampleCount() : static_cast<int64_t>(audioData->sampleCount);
  const float r = file ? file->sampleRate() : static_cast<float>(audioData->sampleRate);
  if (!(r >= kMinSampleRateHz) || !(r <= kMaxSampleRateHz)) throw std::runtime_error(kSampleRateText);

  // The time window, in seconds from the start of the audio.
  const double D = static_cast<double>(static_cast<float>(S) / r);
  const double secondsPerWord = D / static_cast<double>(int64_t(wordsBefore) + wordsAfter + W);
  double windowStart = 0.0, windowEnd = D;
  if (wordsBefore > kMaxContextWords) {
    windowStart = (wordsBefore - kMaxContextWords) * secondsPerWord;
    wordsBefore = kMaxContextWords;
  }
  if (wordsAfter > kMaxContextWords) {
    windowEnd = secondsPerWord * (double(wordsBefore) + W + kMaxContextWords) + windowStart;
    wordsAfter = kMaxContextWords;
  }
  if (offset > 0) windowStart = offset <= windowEnd ? offset : windowEnd;
  if (duration > 0) windowEnd = std::min(windowEnd, windowStart + duration);
  // Only context counts outside their documented range (negative) can leave the window
  // outside the audio; keep it inside so that no sample index can overflow.
  if (!(windowStart >= 0.0)) windowStart = 0.0;
  windowStart = std::min(windowStart, D);
  if (!(windowEnd >= windowStart)) windowEnd = windowStart;
  windowEnd = std::min(windowEnd, D);
  const int64_t firstSample = std::min<int64_t>(static_cast<int64_t>(windowStart * r), S);
  int64_t sampleCount = std::max<int64_t>(static_cast<int64_t>((windowEnd - windowStart) * r), 0);
  if (firstSample + sampleCount > S) sampleCount = S - firstSample;
  const double windowSeconds = static_cast<double>(sampleCount) / r;
  if (windowSeconds > kMaxWindowSeconds) throw std::runtime_error(kWindowTooLongText);
  runBudgetSeconds_ = std::max(processingBudgetSeconds, processingSecondsPerWindowSecond * windowSeconds);
  // Read a block at a time as the features need it, so that the window is never held whole
  // at its own rate.
  const FeatureComputation::BlockReader readWindow = [&](int64_t first, kaldi::VectorBase<kaldi::BaseFloat> *block) {
    if (file) {
      file->readChannel(0, firstSample + first, block->Dim(), block);
      return;
    }
    const float *samples = audioData->samples + firstSample + first;
    for (kaldi::MatrixIndexT i = 0; i < block->Dim(); i++) (*block)(i) = scaledSample(samples[i]);
  };

  if (W == 0) throw std::runtime_error(kNoWordsText);
  if (transcriptWordCount > kMaxTranscriptWords) throw std::runtime_error(kTooManyWordsText);

  // Tokens: leading padding, the transcript words, trailing padding.
  std::vector<std::string> tokens = paddingTokens(wordsBefore, true);
  const size_t L = tokens.size();
  tokens.insert(tokens.end(), transcriptWords.begin(), transcriptWords.end());
  const std::vector<std::string> trailing = paddingTokens(wordsAfter, false);
  const size_t T = trailing.size();
  tokens.insert(tokens.end(), trailing.begin(), trailing.end());

  // The word list: words without a token are dropped; a silence token follows each sentence end.
  std::vector<Word> wordList;
  for (size_t i = 0; i < tokens.size(); i++) {
    Word word = WordFromString(tokens[i]);
    if (!word.hasToken) continue;
    if (i >= L && i < L + W) {
      word.textPosition = positions[i - L].first;
      word.textLength = positions[i - L].second;
    }
    const bool sentenceEnd = endsSentence(word.word);
    wordList.push_back(std::move(word));
    if (sentenceEnd) wordList.push_back(WordFromString(SilenceToken));
  }
  const size_t N = wordList.size();

  // Features: MFCC, statistics, means removed over the window, deltas.
  kaldi::Matrix<kaldi::BaseFloat> features;
  if (!FeatureComputation::computeMFCCFeatures(features, sampleCount, static_cast<double>(r), readWindow,
                                               kaldi::MfccOptions(), [this] { throwIfStopRequested(); }))
    throw std::runtime_error(kFeaturesText);
  throwIfStopRequested();
  kaldi::Matrix<double> stats;
  if (!FeatureComputation::computeCMVNStatus(stats, features))
    throw std::runtime_error(kStatisticsText);
  kaldi::ApplyCmvn(stats, false, &features);
  kaldi::Matrix<kaldi::BaseFloat> withDeltas;
  kaldi::ComputeDeltas(kaldi::DeltaFeaturesOptions(2, 2), features, &withDeltas);
  features.Swap(&withDeltas);
  throwIfStopRequested();

  Range range{0, static_cast<int32_t>(N)};
  std::vector<Word> aligned;
  if (N > static_cast<size_t>(features.NumRows())) {
    // Every word of the list takes at least one frame, so no decode could reach the end of its
    // graph: fail as such a decode would, without predicting or building anything for it.
    error = kFinalStateNotReachedError;
  } else {
    Lexicon::getInstance().addPronunciationToLexiconForWords(wordList, [this] { throwIfStopRequested(); });
    throwIfStopRequested();
    try {
      aligned = alignWords(this, wordList, features, stats, &range, 0);
    } catch (const JobStoppedError &) {
      throw;
    } catch (const std::exception &e) {
      error = e.what();
      aligned.clear();
    }
  }

  words = assembleResult(AlignedWordList{wordList, L, T}, std::move(aligned), range, windowStart, windowEnd,
                         alignmentFailed);
  lowScore = wordsAfter <= 0 && score < kLowScoreThreshold;
}

void Aligner::setExternalDataDirectory(std::string directory) {
  ExternalDataDirectory::getInstance() = std::move(directory);
}

void Aligner::prepareResources() { Resources::getInstance()->loadExternalAlignmentData(); }

}  // namespace QuorvaleTextAudioAlignment
