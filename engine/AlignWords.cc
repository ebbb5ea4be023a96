// The decoding core of a job: graph for the words, lattice decoding on the GMM, then lattice
// determinisation, lexicon word alignment and MBR for the word times. When no final state is
// reached it retries with wider beams or aligns part of the words, as the job's switches say.
#include "engine/AlignWords.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "decoder/lattice-faster-decoder.h"
#include "engine/Aligner.h"
#include "engine/Grammar.h"
#include "engine/Resources.h"
#include "fstext/get-linear-symbol-sequence.h"
#include "fstext/lattice-utils.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/lattice-functions.h"
#include "lat/sausages.h"
#include "lat/word-align-lattice-lexicon.h"
#include "matrix/kaldi-matrix.h"

namespace QuorvaleTextAudioAlignment {

namespace {

const float kDefaultBeam = 26.0f;
const double kInaccurateBeam = 104.0;  // at depth 0; doubled per retry
const double kWidestRetryBeam = 832.0;
const int kDeepestPartialAlignment = 2;
const kaldi::int32 kMaxActive = 20000;
const kaldi::int32 kMinActive = 200;
const float kLatticeBeam = 6.0f;
// Over a long window of noise, or long stretches that only silence tokens cover, the paths
// within 6 of the best one are so many that determinising their lattice takes hundreds of
// megabytes and many seconds in steps that nothing can interrupt (a lone silence token over
// 60 s of noise: 630 MB, 12 s; two short sentences over 300 s at 3: 180 MB, over 25 s). At 2
// that takes about 5 s and 120 MB at 300 s, and ordinary speech gets the same words and times.
const float kLongWindowLatticeBeam = 2.0f;
const int32_t kMostFramesForFullLatticeBeam = 2000;
const float kAcousticScale = 0.083333f;
const double kInverseAcousticScale = 1.0 / 0.083333;
const double kReappliedAcousticScale = 0.083333;
const double kFrameShiftSeconds = 0.01;
const std::string kSentenceEndCharacters = ".?!;:";

const char *const kDecodingFailedError = "Failed in GMM decoding in alignment phase.";
const char *const kEmptyLatticeError =
    "Unexpected problem getting lattice for utterance. Number of states in lattice equaled 0";
const char *const kEmptyAfterAlignmentError = "Lattice was empty after alignment";
const char *const kWrongStartStateError = "Lattice did not have correct start state after alignment";
const char *const kWrongCountError =
    "Wrong number of words/times. Number of times/aligned words did not match the number of words inputted to the "
    "method.";

// One flushed line, written whole so that concurrent jobs do not interleave within it.
void printProgressLine(const std::string &text) { std::cout << (text + "\n") << std::flush; }

kaldi::LatticeFasterDecoderConfig decoderConfig(float beam, kaldi::int32 frames, int64_t activeTokenTotal) {
  kaldi::LatticeFasterDecoderConfig config;
  config.beam = beam;
  config.max_active = maxActiveTokens(frames, activeTokenTotal);
  config.min_active = kMinActive;
  config.lattice_beam = latticeBeam(frames);
  return config;  // prune interval, beam delta, hash ratio, prune scale, pools, det_opts: defaults
}

std::vector<std::vector<double>> acousticScaleMatrix(double scale) { return {{1.0, 0.0}, {0.0, scale}}; }

// The number of words on the best path of the raw lattice of a decode that reached no final
// state (every token of the last frame counting as final). The grammar is a chain, so they are
// the first that many of the list.
int32_t wordsOnBestPath(const kaldi::Lattice &rawLattice) {
  kaldi::Lattice bestPath;
  if (rawLattice.NumStates() > 0) fst::ShortestPath(rawLattice, &bestPath);
  // Only a decode with no token on its last frame has no best path, and that one has failed.
  if (bestPath.NumStates() == 0) throw std::runtime_error(kDecodingFailedError);
  std::vector<kaldi::int32> transitionIds, wordIds;
  fst::GetLinearSymbolSequence(bestPath, &transitionIds, &wordIds, static_cast<kaldi::LatticeWeight *>(nullptr));
  return static_cast<int32_t>(wordIds.size());
}

std::vector<Word> alignPartially(Aligner *job, const std::vector<Word> &words, kaldi::Matrix<float> &features,
                                 kaldi::Matrix<double> &cmvnStats, Range *range, int depth, int32_t count) {
  const int32_t n = static_cast<int32_t>(words.size());
  if (!partialAlignmentAllowed(depth, count, n)) throw std::runtime_error(kFinalStateNotReachedError);

  Range firstRange{range->start, count};
  std::vector<Word> first =
      alignWords(job, std::vector<Word>(words.begin(), words.begin() + count), features, cmvnStats, &firstRange,
                 depth + 1);
  const double firstScore = job->score;

  const int32_t k = static_cast<int32_t>(partialAlignmentSplitPoint(words));
  Range secondRange{range->start + k, n - k};
  std::vector<Word> second;
  double secondScore = 0.0;
  if (k < n) {
    second = alignWords(job, std::vector<Word>(words.begin() + k, words.end()), features, cmvnStats, &secondRange,
                        depth + 1);
    secondScore = job->score;
  }

  switch (choosePart(!first.empty(), firstScore, !second.empty(), secondScore)) {
    case PartChoice::First:
      *range = firstRange;
      job->score = firstScore;
      return first;
    case PartChoice::Second:
      *range = secondRange;
      job->score = secondScore;
      return second;
    case PartChoice::Neither:
      break;
  }
  throw std::runtime_error(kFinalStateNotReachedError);
}

// Decodes this many frames between two looks at whether the job should stop: at the widest
// beams a frame takes up to a few milliseconds.
const kaldi::int32 kFramesBetweenStopChecks = 10;

// The decoder's own Decode, in steps, so that a stopped job leaves within a few frames; false,
// as Decode, when no token lasted to the last frame. No real job gets false: every state of a
// word graph's HMMs but the final one has an emitting arc (each HMM state loops on itself),
// the best token of a frame passes its own cutoff (costs stay far below where single
// precision would lose a beam of tens), and a likelihood that is not a finite number stops
// the job earlier with Kaldi's error. The decoder's tests show the case on a graph without
// self-loops.
bool decodeUnlessStopped(const Aligner &job, kaldi::LatticeFasterDecoder *decoder,
                         kaldi::DecodableInterface *decodable) {
  decoder->InitDecoding();
  while (decoder->NumFramesDecoded() < decodable->NumFramesReady()) {
    job.throwIfStopRequested();
    decoder->AdvanceDecoding(decodable, kFramesBetweenStopChecks);
  }
  decoder->FinalizeDecoding();
  return decoder->HasTokensOnLastFrame();
}

}  // namespace

const char *const kFinalStateNotReachedError =
    "Did not reach final state in the alignment graph. The transcript or audio quality may be problematic. Make "
    "sure the transcript is verbatim and the audio is sampled at at least 16000 kHz.";

float alignmentBeam(const Aligner &job, int depth) {
  if (!job.preferInaccurateAlignmentToNoAlignment) return kDefaultBeam;
  return static_cast<float>(kInaccurateBeam * std::pow(2.0, depth));
}

bool retryAllowed(int depth) { return kInaccurateBeam * std::pow(2.0, depth + 1) <= kWidestRetryBeam; }

float latticeBeam(int32_t frames) {
  return frames > kMostFramesForFullLatticeBeam ? kLongWindowLatticeBeam : kLatticeBeam;
}

int32_t maxActiveTokens(int32_t frames, int64_t activeTokenTotal) {
  if (frames <= 0) return kMaxActive;
  return static_cast<int32_t>(
      std::max<double>(kMinActive, std::min<double>(kMaxActive, static_cast<double>(activeTokenTotal) / frames)));
}

bool partialAlignmentAllowed(int depth, int32_t wordsOnBestPath, int32_t words) {
  return depth <= kDeepestPartialAlignment && wordsOnBestPath > 0 && wordsOnBestPath < words;
}

size_t partialAlignmentSplitPoint(const std::vector<Word> &words) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &written = words[i].word;
    if (!written.empty() && kSentenceEndCharacters.find(written.back()) != std::string::npos) return i + 1;
  }
  return words.size();
}

PartChoice choosePart(bool firstAligned, double firstScore, bool secondAligned, double secondScore) {
  if (firstAligned && (!secondAligned || firstScore > secondScore)) return PartChoice::First;
  if (secondAligned) return PartChoice::Second;
  return PartChoice::Neither;
}

double latticeScore(const kaldi::CompactLattice &lattice) {
  double sum = 0.0;
  size_t count = 0;
  for (fst::StateIterator<kaldi::CompactLattice> siter(lattice); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<kaldi::CompactLattice> aiter(lattice, siter.Value()); !aiter.Done(); aiter.Next()) {
      const kaldi::LatticeWeight &w = aiter.Value().weight.Weight();
      float cost = w.Value1() + w.Value2();
      if (cost > 0) {
        sum += cost;
        count++;
      }
    }
  }
  if (count == 0) return std::numeric_limits<double>::min();
  return -sum / static_cast<double>(count);
}

std::vector<Word> alignWords(Aligner *job, std::vector<Word> words, kaldi::Matrix<float> &features,
                             kaldi::Matrix<double> &cmvnStats, Range *range, int depth) {
  Resources *resources = Resources::getInstance();
  const kaldi::TransitionModel &transitionModel = resources->transitionModel();

  // The graph and the decoder's tokens are let go before a retry or the parts of a partial
  // alignment decode again, so that a job holds one decode's memory at a time.
  kaldi::LatticeFasterDecoderConfig config =
      decoderConfig(alignmentBeam(*job, depth), features.NumRows(), job->activeTokenTotal);
  kaldi::Lattice lattice;
  bool finalStateReached = false;
  {
    job->throwIfStopRequested();
    fst::VectorFst<fst::StdArc> hclg =
        Grammar::getInstance().buildHCLGWithWords(words, [job] { job->throwIfStopRequested(); });
    job->throwIfStopRequested();
    kaldi::LatticeFasterDecoder decoder(hclg, config);
    kaldi::DecodableAmDiagGmmScaled decodable(resources->amDiagonalGmm(), transitionModel, features, kAcousticScale);
    if (job->decodeStarted) job->decodeStarted(words, depth, config.beam);
    const bool decoded = decodeUnlessStopped(*job, &decoder, &decodable);
    if (job->decodeFinished) job->decodeFinished(decoder.NumFramesDecoded(), decoder.NumTokensExpanded());
    if (!decoded) throw std::runtime_error(kDecodingFailedError);
    finalStateReached = decoder.FinalRelativeCost() != std::numeric_limits<float>::infinity();
    if (finalStateReached || job->attemptPartialAlignment) decoder.GetRawLattice(&lattice, true);
  }

  if (!finalStateReached) {
    if (job->attemptPartialAlignment) {
      job->finalStateNotReached = true;
      const int32_t bestPathWords = wordsOnBestPath(lattice);
      lattice.DeleteStates();
      return alignPartially(job, words, features, cmvnStats, range, depth, bestPathWords);
    }
    if (job->preferInaccurateAlignmentToNoAlignment && retryAllowed(depth))
      return alignWords(job, words, features, cmvnStats, range, depth + 1);
    job->finalStateNotReached = true;
    return {};
  }

  if (lattice.NumStates() == 0) throw std::runtime_error(kEmptyLatticeError);
  fst::Connect(&lattice);
  job->throwIfStopRequested();

  kaldi::CompactLattice determinized;
  if (!fst::DeterminizeLatticePhonePrunedWrapper(transitionModel, &lattice, config.lattice_beam, &determinized,
                                                 config.det_opts))
    printProgressLine("Determinization finished earlier than the beam");
  lattice.DeleteStates();  // each lattice is let go once the next is made from it
  fst::ScaleLattice(acousticScaleMatrix(kInverseAcousticScale), &determinized);
  job->throwIfStopRequested();

  kaldi::CompactLattice aligned;
  bool alignedOk = false;
  resources->runLexiconBlock([&](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *) {
    // Under the lock, so that it holds every word added so far and no half-added one.
    const kaldi::WordAlignLatticeLexiconInfo &lexiconInfo = resources->wordAlignLexiconInfo(*lexicon);
    alignedOk = kaldi::WordAlignLatticeLexicon(determinized, transitionModel, lexiconInfo,
                                               kaldi::WordAlignLatticeLexiconOpts(), &aligned);
  });
  determinized.DeleteStates();
  if (alignedOk) {
    if (aligned.Start() == fst::kNoStateId) throw std::runtime_error(kEmptyAfterAlignmentError);
    kaldi::TopSortCompactLatticeIfNeeded(&aligned);
  } else {
    printProgressLine("Problem with aligning lattice");
  }

  job->throwIfStopRequested();
  fst::ScaleLattice(acousticScaleMatrix(kReappliedAcousticScale), &aligned);
  fst::TopSort(&aligned);
  if (aligned.Start() != 0) throw std::runtime_error(kWrongStartStateError);

  kaldi::MinimumBayesRiskOptions mbrOptions;
  mbrOptions.decode_mbr = true;
  kaldi::MinimumBayesRisk mbr(aligned, mbrOptions);
  const std::vector<kaldi::int32> &wordIds = mbr.GetOneBest();
  const std::vector<std::pair<float, float>> &times = mbr.GetOneBestTimes();

  job->score = latticeScore(aligned);

  // MBR gives one time pair per word it decoded; more times than words, or a pair without a
  // word, would misplace every word after it.
  if (wordIds.size() != times.size() || times.size() > words.size()) throw std::runtime_error(kWrongCountError);

  std::vector<Word> result;
  result.reserve(times.size());
  for (size_t i = 0; i < words.size() && i < times.size(); i++) {
    Word word = words[i];
    word.startTime = static_cast<double>(times[i].first) * kFrameShiftSeconds;
    word.endTime = static_cast<double>(times[i].second) * kFrameShiftSeconds;
    result.push_back(word);
  }
  return result;
}

}  // namespace QuorvaleTextAudioAlignment
