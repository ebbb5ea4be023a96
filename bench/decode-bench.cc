// Real-time factor of alignment on the longest reference job (most feature frames): the decode
// plus the lattice steps (determinisation, word alignment, MBR) on its graph, and the whole
// alignWords call with graph building, each the mean of several runs. RTF = time / audio time.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "decoder/lattice-faster-decoder.h"
#include "engine/Aligner.h"
#include "engine/ExternalDataDirectory.h"
#include "engine/Grammar.h"
#include "engine/Resources.h"
#include "engine/Word.h"
#include "fstext/lattice-utils.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/lattice-functions.h"
#include "lat/sausages.h"
#include "lat/word-align-lattice-lexicon.h"
#include "matrix/kaldi-matrix.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

// A non-numeric argument makes atoi return 0, which max raises to one run.
int runs = 20;  // or the first argument: one run is enough under callgrind
const std::string kJobs = std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/";

kaldi::Matrix<float> readFeatures(const std::string &job) {
  kaldi::Matrix<float> feats;
  std::ifstream is(kJobs + job + "/feats.txt");
  feats.Read(is, false);
  return feats;
}

// Only directories holding words_times.txt count, and each one's whole feature matrix is read just
// to count rows. The strict > keeps the first job met in directory order on a tie. The result is
// empty if no job qualifies.
std::string longestJob() {
  std::string best;
  kaldi::int32 most = -1;
  for (const auto &entry : std::filesystem::directory_iterator(kJobs)) {
    if (!std::filesystem::exists(entry.path() / "words_times.txt")) continue;
    std::string id = entry.path().filename().string();
    kaldi::int32 frames = readFeatures(id).NumRows();
    if (frames > most) {
      most = frames;
      best = id;
    }
  }
  return best;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The engine's decode and lattice steps on a ready graph.
size_t decodeAndLatticeSteps(const fst::VectorFst<fst::StdArc> &hclg, const kaldi::Matrix<float> &feats,
                             const kaldi::WordAlignLatticeLexiconInfo &lexiconInfo) {
  Resources *resources = Resources::getInstance();
  kaldi::LatticeFasterDecoderConfig config;
  config.beam = 26.0f;
  config.max_active = 20000;
  config.lattice_beam = 6.0f;
  kaldi::LatticeFasterDecoder decoder(hclg, config);
  // The decodable scales acoustic likelihoods by 0.083333. After determinisation the lattice is
  // scaled by the inverse, so word alignment sees unscaled costs. It is scaled back before MBR.
  kaldi::DecodableAmDiagGmmScaled decodable(resources->amDiagonalGmm(), resources->transitionModel(), feats,
                                            0.083333f);
  decoder.Decode(&decodable);
  kaldi::Lattice lattice;
  decoder.GetRawLattice(&lattice, true);
  // Connect drops states that lie on no path from start to a final state, before determinisation.
  fst::Connect(&lattice);
  kaldi::CompactLattice clat, aligned;
  fst::DeterminizeLatticePhonePrunedWrapper(resources->transitionModel(), &lattice, 6.0, &clat, config.det_opts);
  fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / 0.083333), &clat);
  kaldi::WordAlignLatticeLexicon(clat, resources->transitionModel(), lexiconInfo, kaldi::WordAlignLatticeLexiconOpts(),
                                 &aligned);
  // The lattice is topologically sorted before MinimumBayesRisk reads it.
  kaldi::TopSortCompactLatticeIfNeeded(&aligned);
  fst::ScaleLattice(fst::AcousticLatticeScale(0.083333), &aligned);
  kaldi::MinimumBayesRisk mbr(aligned);
  // The count is returned so that main can sum and check it.
  return mbr.GetOneBestTimes().size();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  // The data directory must be set before the resources are loaded.
  ExternalDataDirectory::getInstance() = std::string(QUORVALE_SHARED_DIR) + "/reference/model";
  Resources::getInstance()->loadExternalAlignmentData();
  const std::string job = longestJob();
  kaldi::Matrix<float> feats = readFeatures(job);
  kaldi::Matrix<double> cmvn;
  std::vector<Word> words;
  {
    std::ifstream in(kJobs + job + "/words.txt");
    for (std::string token; in >> token;) words.push_back(WordFromString(token));
  }
  // This takes 10 ms per feature row, so 3000 rows count as 30 s.
  const double audioSeconds = feats.NumRows() * 0.01;
  std::unique_ptr<kaldi::WordAlignLatticeLexiconInfo> lexiconInfo;
  Resources::getInstance()->runLexiconBlock([&](Resources::Lexicon *lexicon, auto *, auto *) {
    lexiconInfo.reset(new kaldi::WordAlignLatticeLexiconInfo(*lexicon));
  });
  // The graph is built once and shared by every run of the first timing, so that timing leaves
  // graph building out.
  fst::VectorFst<fst::StdArc> hclg = Grammar::getInstance().buildHCLGWithWords(words);

  // The warm-up run is outside the clock but still adds to timed.
  size_t timed = decodeAndLatticeSteps(hclg, feats, *lexiconInfo);  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; i++) timed += decodeAndLatticeSteps(hclg, feats, *lexiconInfo);
  double decodeSeconds = secondsSince(start) / runs;

  start = std::chrono::steady_clock::now();
  size_t aligned = 0;
  // A fresh Aligner is made on each run. alignWords builds its own graph, so this timing includes
  // it.
  for (int i = 0; i < runs; i++) {
    Aligner aligner;
    Range range{0, static_cast<int32_t>(words.size())};
    aligned += alignWords(&aligner, words, feats, cmvn, &range, 0).size();
  }
  double alignSeconds = secondsSince(start) / runs;

  std::cout << "job " << job << ": " << words.size() << " words, " << feats.NumRows() << " frames ("
            << audioSeconds << " s of audio), " << runs << " runs each\n";
  std::cout << "decode + lattice steps: " << decodeSeconds * 1000.0 << " ms, real-time factor "
            << decodeSeconds / audioSeconds << "\n";
  std::cout << "alignWords (graph, decode, lattice steps): " << alignSeconds * 1000.0 << " ms, real-time factor "
            << alignSeconds / audioSeconds << "\n";
  // The exit status is 1 if either timing produced no times or no aligned words.
  return timed > 0 && aligned > 0 ? 0 : 1;
}
