// The per-job decoding graph. A job's words become a word grammar G (a chain that accepts
// exactly those words in order), which the classic cascade turns into HCLG: lexicon,
// phonetic context, HMMs, self-loops. A new graph is built for every alignment attempt and
// handed to the caller; nothing is kept between calls.
#pragma once

#include <functional>
#include <vector>

#include <fst/fstlib.h>

#include "engine/Word.h"

namespace QuorvaleTextAudioAlignment {

class Grammar {
 public:
  static Grammar &getInstance();

  Grammar(const Grammar &) = delete;
  Grammar &operator=(const Grammar &) = delete;

  // Compiles the chain of the words' tokens, each arc and the final state costing 1.0, into
  // grammar. False, with grammar untouched, when the word table lacks a token; false also
  // when OpenFst flags the compiled machine as erroneous. Call it with the lexicon lock held:
  // the word table grows while other jobs run.
  bool compileWords(std::vector<Word> words, fst::SymbolTable *wordTable,
                    fst::VectorFst<fst::StdArc> *grammar);

  // HCLG for the words: input labels are transition-ids, output labels word ids. Raises
  // std::runtime_error when some token has no pronunciation; Kaldi errors
  // (kaldi::KaldiFatalError) pass through. `betweenSteps` (optional) runs between the
  // construction steps and may throw to end the build early.
  fst::VectorFst<fst::StdArc> buildHCLGWithWords(std::vector<Word> words,
                                                 const std::function<void()> &betweenSteps = nullptr);

 private:
  Grammar() = default;
};

}  // namespace QuorvaleTextAudioAlignment
