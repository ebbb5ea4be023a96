// A job of known words on a fresh store, then again after many new words have joined the lexicon
// through pronunciation prediction (as a long-running server collects them): a job must not pay
// for words it does not use. Prints both times (median of several runs) and their ratio.
// Usage: lexicon-growth-bench [NEW_WORDS [RUNS]] (defaults 50000 and 9).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "engine/Lexicon.h"
#include "engine/Word.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kReferenceDir = std::string(QUORVALE_SHARED_DIR) + "/reference/";
const std::string kJob = kReferenceDir + "jobs/two_06/";
int runs = 9;
const size_t kWordsPerBatch = 1000;

std::string readWhole(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

double medianJobSeconds(const std::string &transcript) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; i++) {
    Aligner job(kJob + "job.wav", transcript, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    job.runSafe();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!job.error.empty() || job.alignmentFailed) {
      std::fprintf(stderr, "the known-words job failed: %s\n", job.error.c_str());
      std::exit(1);
    }
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// The n-th made-up word: syllables of a consonant and a vowel, so that the pronunciation model
// predicts an ordinary pronunciation of two to four syllables.
std::string madeUpWord(size_t n) {
  static const char *const kConsonants = "bdfgklmnprstvz";
  static const char *const kVowels = "aeiou";
  std::string word;
  for (size_t rest = n + 14 * 5 * 14 * 5; rest > 0; rest /= 70) {
    word += kConsonants[rest % 14];
    word += kVowels[(rest / 14) % 5];
  }
  return word;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t newWords = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  if (argc > 2) runs = std::max(1, std::atoi(argv[2]));
  Aligner::setExternalDataDirectory(kReferenceDir + "model");
  Aligner::prepareResources();
  const std::string transcript = readWhole(kJob + "transcript.txt");

  medianJobSeconds(transcript);  // warm-up
  const double fresh = medianJobSeconds(transcript);
  std::printf("known-words job on a fresh store:        %8.4f s\n", fresh);
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < newWords; first += kWordsPerBatch) {
    std::vector<Word> batch;
    for (size_t n = first; n < std::min(newWords, first + kWordsPerBatch); n++)
      batch.push_back(WordFromString(madeUpWord(n)));
    Lexicon::getInstance().addPronunciationToLexiconForWords(batch);
  }
  const double adding = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("words added by prediction:               %8zu (%.2f s)\n", newWords, adding);
  std::fflush(stdout);

  const double grown = medianJobSeconds(transcript);
  std::printf("known-words job after the lexicon grew:  %8.4f s\n", grown);
  std::printf("ratio:                                   %8.2f\n", grown / fresh);
  return 0;
}
