// The alignment job: construction with transcript normalisation, the start-up operations, and
// the run (transcript words, audio window, padding, features, lexicon, alignment, result).
#include "engine/Aligner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Utf8Tokenize.h"
#include "engine/ExternalDataDirectory.h"
#include "engine/FeatureComputation.h"
#include "engine/Lexicon.h"
#include "engine/Resources.h"
#include "engine/ResultAssembly.h"
#include "feat/feature-functions.h"
#include "feat/wave-reader.h"

namespace QuorvaleTextAudioAlignment {

namespace {

// Typographic quotation marks become their ASCII forms; the text ends at its first NUL, and
// invalid UTF-8 raises the decoder's exception.
std::string normaliseTranscript(const std::string &text) {
  const std::string noDelimiter;
  std::string normalised;
  normalised.reserve(text.size());
  for (const std::string &character : tokenize_utf8_string(&text, &noDelimiter)) {
    if (character == "\u2018" || character == "\u2019")
      normalised += '\'';
    else if (character == "\u201C" || character == "\u201D")
      normalised += '"';
    else
      normalised += character;
  }
  return normalised;
}

const char *const kNoWordsText =
    "The input string did not have any space-separated words in it. Pass a space-separated "
    "string of words to the method.";
const char *const kFeaturesText = "Couldn't compute features for alignment.";
const char *const kStatisticsText = "Couldn't compute feature statistics for alignment.";
// Rates at or below 2 Hz leave the resampler no positive cutoff; rates beyond 32 bits cannot be
// handed to it at all. Either comes only from a damaged header or odd in-memory audio.
const char *const kSampleRateText =
    "Audio sample rate not supported. The sample rate must be above 2 Hz and below 2147483648 Hz.";

// Context words beyond this many are cut from the window instead of being padded for.
const int32_t kMaxContextWords = 100;
// One padding token stands for about seven untranscribed words.
const double kPaddingTokensPerWord = 0.14285714285714285;
const double kLowScoreThreshold = -1000.0;

bool isWordSeparator(const std::string &character) {
  return character.size() == 1 && (character[0] == '\n' || character[0] == '\t' ||
                                   character[0] == ' ' || character[0] == '\r' ||
                                   character[0] == '\v' || character[0] == '\f');
}

// The transcript's words: runs of UTF-8 characters between ASCII white space.
std::vector<std::string> splitIntoWords(const std::string &transcript) {
  const std::string noDelimiter;
  std::vector<std::string> words;
  std::string current;
  for (const std::string &character : tokenize_utf8_string(&transcript, &noDelimiter)) {
    if (isWordSeparator(character)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += character;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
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

void Aligner::throwIfStopRequested() const {
  if (stopRequested && stopRequested()) throw std::runtime_error(kJobStoppedText);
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
  const std::vector<std::string> transcriptWords = splitIntoWords(transcript);
  const std::vector<std::pair<int32_t, int32_t>> positions =
      textPositions(transcript, transcriptWords);
  const int32_t W = static_cast<int32_t>(transcriptWords.size());

  // Audio: only the first channel is used.
  const kaldi::WaveData wave = audioData != nullptr ? prepareAudio(audioData) : prepareAudio(audioPath);
  const kaldi::SubVector<kaldi::BaseFloat> channel(wave.Data(), 0);
  const int64_t S = channel.Dim();
  const float r = wave.SampFreq();
  if (!(r > 2.0f) || !(r < 2147483648.0f)) throw std::runtime_error(kSampleRateText);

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
  kaldi::Vector<kaldi::BaseFloat> window(static_cast<kaldi::MatrixIndexT>(sampleCount),
                                         kaldi::kUndefined);
  std::copy(channel.Data() + firstSample, channel.Data() + firstSample + sampleCount, window.Data());

  if (W == 0) throw std::runtime_error(kNoWordsText);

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
  if (!FeatureComputation::computeMFCCFeatures(features, window, static_cast<double>(r)))
    throw std::runtime_error(kFeaturesText);
  kaldi::Matrix<double> stats;
  if (!FeatureComputation::computeCMVNStatus(stats, features))
    throw std::runtime_error(kStatisticsText);
  kaldi::ApplyCmvn(stats, false, &features);
  kaldi::Matrix<kaldi::BaseFloat> withDeltas;
  kaldi::ComputeDeltas(kaldi::DeltaFeaturesOptions(2, 2), features, &withDeltas);
  features.Swap(&withDeltas);

  Lexicon::getInstance().addPronunciationToLexiconForWords(wordList);

  Range range{0, static_cast<int32_t>(N)};
  std::vector<Word> aligned;
  try {
    aligned = alignWords(this, wordList, features, stats, &range, 0);
  } catch (const std::exception &e) {
    error = e.what();
    aligned.clear();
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
