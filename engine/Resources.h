// The model store: every model of the data directory, read once at start-up in a fixed order
// (with a gzip fallback for the larger files) and then shared by all jobs. The lexicon, the
// lexicon transducer and the word symbol table grow as jobs add words, so they are reachable
// only through runLexiconBlock, under the lexicon lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fst/fstlib.h>

#include "engine/Constants.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "lat/word-align-lattice-lexicon.h"
#include "tree/context-dep.h"

namespace QuorvaleTextAudioAlignment {

class Resources {
 public:
  using Lexicon = std::vector<std::vector<int32_t>>;
  using LexiconBlock =
      std::function<void(Lexicon *lexicon, fst::VectorFst<fst::StdArc> *lexiconFst,
                         fst::SymbolTable *wordSymbols)>;

  // The process's store, created empty on first use.
  static Resources *getInstance();

  // Reads every model file of the data directory (ExternalDataDirectory) in load order;
  // throws on the first file that cannot be read.
  void loadExternalAlignmentData();
  // Reads the pronunciation model: main folder, then its .gz, then the alternate folder and
  // its .gz; throws the last failure when none can be read.
  void loadExternalPronouncerData();

  const kaldi::AmDiagGmm &amDiagonalGmm() const { return amDiagonalGmm_; }
  const std::vector<int32_t> &disambiguationPhonemeInputSymbols() const {
    return disambiguationPhonemeInputSymbols_;
  }
  const kaldi::ContextDependency &grammarTree() const { return grammarTree_; }
  const kaldi::TransitionModel &transitionModel() const { return transitionModel_; }
  const fst::SymbolTable *phonemeSymbolTable() const { return phonemeSymbolTable_.get(); }
  // Read-only after loading (its arcs are sorted then, as the pronunciation decoder needs), so
  // jobs predict on it at once without a lock; non-const for the decoder's interface.
  fst::VectorFst<fst::StdArc> *g2pFst() const { return g2pFst_.get(); }

  // Runs block on the lexicon, the lexicon transducer and the word symbol table while holding
  // the lexicon lock (not re-entrant: a block must not call runLexiconBlock). An empty block
  // throws std::bad_function_call. The lock is released however the block ends.
  void runLexiconBlock(LexiconBlock block);
  // Inside a lexicon block only, given the block's lexicon: the lexicon indexed for lattice
  // word alignment. It is kept between jobs and indexes only the entries added since its last
  // use, so it always holds exactly the current lexicon, however large it has grown.
  const kaldi::WordAlignLatticeLexiconInfo &wordAlignLexiconInfo(const Lexicon &lexicon);

  Resources(const Resources &) = delete;
  Resources &operator=(const Resources &) = delete;

 private:
  Resources() = default;

  kaldi::AmDiagGmm amDiagonalGmm_;
  std::vector<int32_t> disambiguationPhonemeInputSymbols_;
  kaldi::ContextDependency grammarTree_;
  Lexicon lexicon_;
  std::unique_ptr<fst::VectorFst<fst::StdArc>> lexiconFst_;
  std::unique_ptr<fst::SymbolTable> phonemeSymbolTable_;
  kaldi::TransitionModel transitionModel_;
  std::unique_ptr<fst::SymbolTable> wordSymbolTable_;
  std::unique_ptr<fst::VectorFst<fst::StdArc>> g2pFst_;
  kaldi::WordAlignLatticeLexiconInfo wordAlignLexiconInfo_;  // guarded by lexiconMutex
  std::mutex alignmentDataMutex;
  std::mutex pronouncerDataMutex;
  std::mutex lexiconMutex;
};

}  // namespace QuorvaleTextAudioAlignment
