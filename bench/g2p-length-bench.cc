// Times pronunciation prediction of one made-up word against its length: random lower-case
// letters and one letter repeated, the two shapes whose search grows fastest. Prints the
// length, the milliseconds per word of each shape and the phonemes predicted for the last one.
// Usage: g2p-length-bench [DATA_DIRECTORY] [LENGTH...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "engine/Lexicon.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

double MillisecondsFor(const std::string &word, size_t *phonemes) {
  const auto start = std::chrono::steady_clock::now();
  *phonemes = Lexicon::getInstance().phonemesFromText(word).size();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  Aligner::setExternalDataDirectory(argc > 1 ? argv[1] : std::string(QUORVALE_SHARED_DIR) + "/reference/model");
  Aligner::prepareResources();
  std::vector<size_t> lengths;
  for (int i = 2; i < argc; i++) lengths.push_back(std::strtoul(argv[i], nullptr, 10));
  if (lengths.empty()) lengths = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 128};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::printf("%8s %12s %12s %10s\n", "letters", "random ms", "repeated ms", "phonemes");
  for (size_t length : lengths) {
    std::string made, repeated(length, 'a');
    for (size_t i = 0; i < length; i++) made += static_cast<char>(letter(random));
    size_t phonemes = 0;
    const double madeMs = MillisecondsFor(made, &phonemes);
    const double repeatedMs = MillisecondsFor(repeated, &phonemes);
    std::printf("%8zu %12.2f %12.2f %10zu\n", length, madeMs, repeatedMs, phonemes);
  }
  return 0;
}
