// Pronunciations for transcript words that the model's lexicon lacks: predicted from the
// written word by the pronunciation model, outside the lexicon lock, and then added under it to
// the word table, the word-alignment lexicon and the lexicon transducer, where they serve every
// later job until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include "engine/Word.h"

namespace QuorvaleTextAudioAlignment {

class Lexicon {
 public:
  static Lexicon &getInstance();

  Lexicon(const Lexicon &) = delete;
  Lexicon &operator=(const Lexicon &) = delete;

  // Gives every word whose token the word table lacks a pronunciation: looks the tokens up
  // under the lexicon lock, predicts the missing ones without it, then adds under it those that
  // are still missing (another job may have added one meanwhile; each token is added once,
  // complete). A token repeated in the list is predicted once, from its first occurrence.
  // `beforeEachWord` (optional) runs before each prediction, without the lock, and may throw
  // to end the work early; the words predicted before it are still added.
  void addPronunciationToLexiconForWords(std::vector<Word> words,
                                         const std::function<void()> &beforeEachWord = nullptr);

  // The predicted phonemes of `text`, lower-cased byte-wise first; empty when the text holds
  // a digit, is longer than any word the model can predict in a few milliseconds
  // (kMaxPredictedWordCharacters), or the model has no path for it. Only reads the shared
  // pronunciation model, so several threads may predict at once, with or without the lock.
  std::vector<std::string> phonemesFromText(std::string text);

  // Predicts `word.word` and adds `word.token` with that pronunciation. Must run with the
  // lexicon lock held. Raises std::runtime_error, before changing anything, when a phone is
  // missing from the phone table or the transducer has nowhere to attach the word.
  void addPronunciationToLexicon(std::vector<std::vector<int32_t>> *lexicon, Word word,
                                 fst::VectorFst<fst::StdArc> *lexiconFst,
                                 fst::SymbolTable *wordTable);

 private:
  Lexicon() = default;
};

// Longer words get the spoken-noise pronunciation unpredicted: the prediction's search grows
// faster than the word (a few milliseconds at this length, seconds at a few hundred letters),
// and the longest English words stay well below it.
inline constexpr size_t kMaxPredictedWordCharacters = 48;

// The phones of a predicted pronunciation: the phonemes that the phone table holds (bare or
// with a word-position suffix), suffixed by their position in the word; the spoken-noise
// phones when none is left.
std::vector<std::string> pronunciationPhones(const std::vector<std::string> &phonemes,
                                             const fst::SymbolTable &phoneTable);

// What addPronunciationToLexicon does once the phonemes are predicted, on explicit tables:
// adds `token` to the word table, its entry to the lexicon and its path to the transducer.
// Raises std::runtime_error, leaving all three untouched, when a phone is missing or the
// transducer lacks states 1 and 3 or the word table lacks "<eps>".
void addPredictedPronunciation(const std::vector<std::string> &phonemes, const std::string &token,
                               const fst::SymbolTable &phoneTable,
                               std::vector<std::vector<int32_t>> *lexicon,
                               fst::VectorFst<fst::StdArc> *lexiconFst,
                               fst::SymbolTable *wordTable);

}  // namespace QuorvaleTextAudioAlignment
