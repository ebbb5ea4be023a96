// Pronunciation prediction with a Phonetisaurus joint-sequence model: an OpenFst transducer
// from graphemes to phonemes whose symbol tables spell multi-letter and multi-phoneme units
// with a tie ("o|u", "K|S"). Gives the same n-best answers as Phonetisaurus's own decoder.
#ifndef QUORVALE_G2P_PHONETISAURUS_SCRIPT_H_
#define QUORVALE_G2P_PHONETISAURUS_SCRIPT_H_

#include <set>
#include <string>
#include <vector>

#include <fst/vector-fst.h>

#include "UniquePathSearch.h"
#include "Utf8Tokenize.h"

class PhonetisaurusScript {
 public:
  // Works on `model` in place; it must outlive this object. The search needs the model's
  // arcs sorted by input label: the first script built over an unsorted model sorts it,
  // which changes no path but is a write, so that first construction must not overlap
  // with other users of the model. `delimiter` splits words into graphemes; empty means
  // every UTF-8 character is a grapheme. Raises std::invalid_argument when the model is
  // missing or lacks its symbol tables.
  explicit PhonetisaurusScript(fst::VectorFst<fst::StdArc>* model, std::string delimiter = "");

  // The `nbest` cheapest pronunciations of `word` with distinct phoneme sequences, cheapest
  // first; empty when the model has no path for the word. Graphemes the model does not
  // know are left out. `beam` caps the expansions of each lattice state, `threshold` prunes
  // partial paths costing more than the best plus this, `write_fsts` writes the word's
  // acceptor and lattice to "<word>.fst" and "<word>.lat.fst" in the working directory,
  // `accumulate` log-adds the cost of a repeated phoneme sequence to its first path, and a
  // `pmass` below 99 normalises the costs over the answers and stops once their summed
  // probability reaches it. Raises utfcpp's exception when `word` is not valid UTF-8.
  std::vector<PathData> Phoneticize(const std::string& word, int nbest = 1, int beam = 10000,
                                    float threshold = 99, bool write_fsts = false,
                                    bool accumulate = false, double pmass = 99.0) const;

  std::string FindIsym(int symbol_id) const;
  int FindIsym(const std::string& symbol) const;
  std::string FindOsym(int symbol_id) const;
  int FindOsym(const std::string& symbol) const;

 private:
  fst::VectorFst<fst::StdArc> WordAcceptor(const std::vector<int>& graphemes) const;

  const fst::VectorFst<fst::StdArc>* model_;
  const fst::SymbolTable* isyms_;
  const fst::SymbolTable* osyms_;
  phonetisaurus::ClusterTable inputClusters_;
  phonetisaurus::ClusterTable outputClusters_;
  std::set<int> vetoedLabels_;  // epsilon, tie and skip: never part of a pronunciation
  std::string delimiter_;
};

#endif  // QUORVALE_G2P_PHONETISAURUS_SCRIPT_H_
