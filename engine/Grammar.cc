// The word grammar and the HCLG cascade (see Grammar.h). Only the grammar and its composition
// with the lexicon transducer need the lexicon lock; everything after works on this call's
// own machines and the read-only models.

#include "engine/Grammar.h"

#include <fst/script/compile-impl.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/Constants.h"
#include "engine/Resources.h"
#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/minimize-encoded.h"
#include "fstext/remove-eps-local.h"
#include "fstext/remove-some-input-symbols.h"
#include "fstext/table-matcher.h"
#include "hmm/hmm-utils.h"

namespace QuorvaleTextAudioAlignment {

namespace {

using fst::StdArc;
using fst::VectorFst;

// Every word and the end of the chain cost the same, so the grammar favours no hypothesis.
const char *const kWordCost = "1.0";
// The same tolerance serves determinization and encoded minimization, so weights that differ by
// less than it count as equal in both steps.
const float kDeterminizeDelta = fst::kDelta;  // 1/1024
// A negative state limit lets determinization grow the graph without a cap.
const int kNoStateLimit = -1;
const float kSelfLoopScale = 0.1f;
const bool kReorderSelfLoops = true;
const bool kCheckNoSelfLoops = true;

const char *const kMissingPronunciationError =
    "Could not build FST from text transcript. Did not have pronunciation of every word in "
    "the transcript. Replace words with homophones.";

// Both compositions, lexicon with grammar and HMMs with context graph, use these options; connect
// trims states that lie on no path from start to a final state.
fst::TableComposeOptions tableComposeOptions() {
  fst::TableComposeOptions options;
  options.table_ratio = 0.25;
  options.min_table_size = 4;
  options.connect = true;
  options.filter_type = fst::SEQUENCE_FILTER;
  options.table_match_type = fst::MATCH_OUTPUT;
  return options;
}

// Sorts every state's arcs by input label, which the composition or determinization that next
// takes the graph relies on.
void sortByInputLabel(VectorFst<StdArc> *graph) {
  fst::StateMap(graph, fst::ArcSortMapper<StdArc, fst::ILabelCompare<StdArc>>(
                           *graph, fst::ILabelCompare<StdArc>()));
}

}  // namespace

Grammar &Grammar::getInstance() {
  static Grammar instance;
  return instance;
}

bool Grammar::compileWords(std::vector<Word> words, fst::SymbolTable *wordTable,
                           VectorFst<StdArc> *grammar) {
  std::ostringstream text;
  // Words "a" and "b" give the lines "0 1 a a 1.0", "1 2 b b 1.0" and the final "2 1.0"; no words
  // give only "0 1.0", a machine that accepts the empty sequence.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &token = words[i].token;
    // Returns before compiling, so a missing token leaves grammar as it was.
    if (wordTable->Find(token) == fst::kNoSymbol) return false;
    text << i << ' ' << i + 1 << ' ' << token << ' ' << token << ' ' << kWordCost << '\n';
  }
  text << words.size() << ' ' << kWordCost << '\n';

  std::istringstream source(text.str());
  fst::FstCompiler<StdArc> compiler(source, "", wordTable, wordTable, nullptr,
                                    /*accep=*/false, /*ikeep=*/false, /*okeep=*/false,
                                    /*nkeep=*/false, /*allow_negative_labels=*/false);
  *grammar = compiler.Fst();
  // The compiler reports bad input through the error property rather than by throwing.
  return grammar->Properties(fst::kError, true) == 0;
}

VectorFst<StdArc> Grammar::buildHCLGWithWords(std::vector<Word> words,
                                              const std::function<void()> &betweenSteps) {
  const auto step = [&betweenSteps] {
    if (betweenSteps) betweenSteps();
  };
  Resources *resources = Resources::getInstance();
  VectorFst<StdArc> lg;
  bool compiled = false;
  // The lexicon transducer and word table grow as other jobs add words, so grammar compilation and
  // the composition that reads them run under the lock.
  resources->runLexiconBlock([&](Resources::Lexicon *, VectorFst<StdArc> *lexiconFst,
                                 fst::SymbolTable *wordTable) {
    VectorFst<StdArc> grammar;
    compiled = compileWords(words, wordTable, &grammar);
    if (compiled) fst::TableCompose(*lexiconFst, grammar, &lg, tableComposeOptions());
  });
  // The error is raised after the locked block has returned, carried out of it by the flag.
  if (!compiled) throw std::runtime_error(kMissingPronunciationError);

  step();
  sortByInputLabel(&lg);
  fst::DeterminizeStarInLog(&lg, kDeterminizeDelta, kNoStateLimit);
  step();
  fst::MinimizeEncoded(&lg, kDeterminizeDelta);
  sortByInputLabel(&lg);
  step();

  VectorFst<StdArc> clg;
  std::vector<std::vector<kaldi::int32>> ilabelInfo;
  // ilabelInfo records, for each new input label, the phone context it stands for; the HMM
  // transducer below is built from it.
  fst::ComposeContext(resources->disambiguationPhonemeInputSymbols(), kContextWidth,
                      kCentralPosition, &lg, &clg, &ilabelInfo);
  sortByInputLabel(&clg);
  step();

  std::vector<kaldi::int32> transitionDisambiguationSymbols;
  VectorFst<StdArc> hclg;
  {
    kaldi::HTransducerConfig hConfig;
    hConfig.transition_scale = 1.0;
    hConfig.nonterm_phones_offset = -1;
    // Collects the transition-level disambiguation symbols, which stay in the graph through
    // determinization and are removed just after it.
    const std::unique_ptr<VectorFst<StdArc>> h =
        kaldi::GetHTransducer(ilabelInfo, resources->grammarTree(), resources->transitionModel(),
                              hConfig, &transitionDisambiguationSymbols);
    step();
    fst::TableCompose(*h, clg, &hclg, tableComposeOptions());
  }
  step();
  sortByInputLabel(&hclg);
  fst::DeterminizeStarInLog(&hclg, kDeterminizeDelta, kNoStateLimit);
  step();
  fst::RemoveSomeInputSymbols(transitionDisambiguationSymbols, &hclg);
  fst::RemoveEpsLocalClass<StdArc, fst::ReweightPlusLogArc> removeEpsLocal(&hclg);
  step();
  fst::MinimizeEncoded(&hclg, kDeterminizeDelta);
  step();
  // The disambiguation list is empty because those symbols were already removed above; self-loops
  // are added last, after minimization, which keeps the earlier steps on the smaller graph.
  kaldi::AddSelfLoops(resources->transitionModel(), std::vector<kaldi::int32>(), kSelfLoopScale,
                      kReorderSelfLoops, kCheckNoSelfLoops, &hclg);
  return hclg;
}

}  // namespace QuorvaleTextAudioAlignment
