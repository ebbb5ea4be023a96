// A word becomes a linear acceptor over its graphemes with extra arcs for every grapheme
// cluster the model knows, so the model chooses the segmentation; the acceptor composed
// with the model is the lattice that the unique n-best search reads.
#include "PhonetisaurusScript.h"

#include <stdexcept>
#include <utility>

#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/float-weight.h>

namespace {

constexpr int kEpsilonLabel = 0;
constexpr int kTieLabel = 1;
constexpr int kSkipLabel = 2;

// A `pmass` at or above this value leaves the costs as the search found them.
constexpr double kNoProbabilityMass = 99.0;

}  // namespace

PhonetisaurusScript::PhonetisaurusScript(fst::VectorFst<fst::StdArc>* model,
                                         std::string delimiter)
    : model_(model), delimiter_(std::move(delimiter)) {
  if (model == nullptr) {
    throw std::invalid_argument("The pronunciation model is not loaded.");
  }
  if (model->InputSymbols() == nullptr || model->OutputSymbols() == nullptr) {
    throw std::invalid_argument("The pronunciation model has no symbol tables.");
  }
  if (model->Properties(fst::kILabelSorted, false) == 0) {
    fst::ArcSort(model, fst::ILabelCompare<fst::StdArc>());
  }
  isyms_ = model->InputSymbols();
  osyms_ = model->OutputSymbols();
  inputClusters_ = phonetisaurus::LoadClusters(*isyms_);
  outputClusters_ = phonetisaurus::LoadClusters(*osyms_);
  vetoedLabels_ = {kEpsilonLabel, kTieLabel, kSkipLabel};
}

fst::VectorFst<fst::StdArc> PhonetisaurusScript::WordAcceptor(
    const std::vector<int>& graphemes) const {
  using Arc = fst::StdArc;
  fst::VectorFst<Arc> acceptor;
  acceptor.AddState();
  acceptor.SetStart(0);
  const std::size_t length = graphemes.size();
  for (std::size_t i = 0; i < length; ++i) {
    const int grapheme = graphemes[i];
    acceptor.AddArc(i, Arc(grapheme, grapheme, Arc::Weight::One(), i + 1));
    for (std::size_t span = 2; span <= inputClusters_.maxLength && i + span <= length; ++span) {
      const std::vector<int> parts(graphemes.begin() + i, graphemes.begin() + i + span);
      const auto cluster = inputClusters_.clusterOf.find(parts);
      if (cluster != inputClusters_.clusterOf.end()) {
        acceptor.AddArc(i, Arc(cluster->second, cluster->second, Arc::Weight::One(), i + span));
      }
    }
    acceptor.AddState();
  }
  acceptor.SetFinal(length, Arc::Weight::One());
  acceptor.SetInputSymbols(isyms_);
  acceptor.SetOutputSymbols(isyms_);
  return acceptor;
}

std::vector<PathData> PhonetisaurusScript::Phoneticize(const std::string& word, int nbest,
                                                       int beam, float threshold,
                                                       bool write_fsts, bool accumulate,
                                                       double pmass) const {
  const std::vector<int> graphemes = tokenize2ints(&word, &delimiter_, isyms_);
  const fst::VectorFst<fst::StdArc> acceptor = WordAcceptor(graphemes);
  if (write_fsts) acceptor.Write(word + ".fst");

  fst::VectorFst<fst::StdArc> lattice;
  fst::Compose(acceptor, *model_, &lattice);
  if (write_fsts) lattice.Write(word + ".lat.fst");

  phonetisaurus::UniquePathOptions options;
  options.nbest = nbest;
  options.beam = beam;
  options.threshold = threshold;
  options.accumulate = accumulate;
  std::vector<PathData> found =
      phonetisaurus::ShortestUniquePaths(lattice, outputClusters_, vetoedLabels_, options);
  if (pmass >= kNoProbabilityMass) return found;

  // Costs relative to the log-sum over all answers (seeded with the "off" value, as the
  // reference decoder does); answers are kept until their probability mass reaches pmass.
  float total = static_cast<float>(kNoProbabilityMass);
  for (const PathData& path : found) {
    total = fst::Plus(fst::LogWeight(total), fst::LogWeight(path.PathWeight)).Value();
  }
  fst::LogWeight collected(static_cast<float>(kNoProbabilityMass));
  std::vector<PathData> kept;
  for (PathData& path : found) {
    path.PathWeight -= total;
    collected = fst::Plus(collected, fst::LogWeight(path.PathWeight));
    kept.push_back(std::move(path));
    if (collected.Value() < pmass) break;
  }
  return kept;
}

std::string PhonetisaurusScript::FindIsym(int symbol_id) const { return isyms_->Find(symbol_id); }

int PhonetisaurusScript::FindIsym(const std::string& symbol) const {
  return static_cast<int>(isyms_->Find(symbol));
}

std::string PhonetisaurusScript::FindOsym(int symbol_id) const { return osyms_->Find(symbol_id); }

int PhonetisaurusScript::FindOsym(const std::string& symbol) const {
  return static_cast<int>(osyms_->Find(symbol));
}
