// Lexicon-based word alignment of a compact lattice: rewrites it so that every arc carries exactly
// one word (or optional silence, label 0) together with that word's complete transition-ids,
// using the pronunciations of the word-alignment lexicon ("old-word new-word phone...").

#ifndef KALDI_LAT_WORD_ALIGN_LATTICE_LEXICON_H_
#define KALDI_LAT_WORD_ALIGN_LATTICE_LEXICON_H_

#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-types.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "lat/word-align-lexicon-io.h"

namespace kaldi {

struct WordAlignLatticeLexiconOpts {
  int32 partial_word_label = 0;  // label of the arc that holds what could not be aligned
  bool reorder = true;           // the graph was built with self-loops after the forward transition
  BaseFloat max_expand = -1.0;   // > 0: give up above max_expand times the input's state count
};

// The lexicon indexed for alignment: pronunciations by (word, phones), the range of phone counts
// per word, and every phone sequence that can still grow into a pronunciation.
class WordAlignLatticeLexiconInfo {
 public:
  WordAlignLatticeLexiconInfo() = default;
  explicit WordAlignLatticeLexiconInfo(const std::vector<std::vector<int32>> &lexicon);

  // Indexes the entries of `lexicon` beyond the first NumEntries(), those indexed so far: a
  // lexicon that only grows at its end stays indexed without indexing it again from the start.
  void AddNewEntries(const std::vector<std::vector<int32>> &lexicon);
  size_t NumEntries() const { return num_entries_; }

  // The output word of the pronunciation `key` = (word, phone...), or -1 if there is none.
  int32 LookUp(const std::vector<int32> &key) const;
  bool HasWord(int32 word) const { return num_phones_map_.count(word) != 0; }
  // Smallest and largest phone count of the word's pronunciations.
  std::pair<int32, int32> NumPhones(int32 word) const { return num_phones_map_.at(word); }
  // True when `phones` can still be split into pronunciations: whole ones followed by the
  // beginning of one (words may lag behind their phones).
  bool IsViable(const std::vector<int32> &phones) const;

 private:
  struct VectorHasher {
    size_t operator()(const std::vector<int32> &v) const {
      size_t h = v.size();
      for (int32 x : v) h = h * 7853 + static_cast<size_t>(x);
      return h;
    }
  };
  std::unordered_map<std::vector<int32>, int32, VectorHasher> lexicon_map_;
  std::unordered_map<int32, std::pair<int32, int32>> num_phones_map_;
  // Every beginning of a pronunciation; true when it is also a whole pronunciation.
  std::unordered_map<std::vector<int32>, bool, VectorHasher> prefixes_;
  size_t num_entries_ = 0;
};

// Aligns `lat` (deterministic on words, as lattice determinisation leaves it) into `lat_out`.
// Returns false when the input is empty, when no path could be aligned to the end (the remainder
// of such paths is put on an arc labelled partial_word_label), or when max_expand was exceeded.
// A word without a pronunciation in the lexicon is a Kaldi error.
bool WordAlignLatticeLexicon(const CompactLattice &lat, const TransitionModel &tmodel,
                             const WordAlignLatticeLexiconInfo &lexicon_info,
                             const WordAlignLatticeLexiconOpts &opts, CompactLattice *lat_out);

}  // namespace kaldi

#endif  // KALDI_LAT_WORD_ALIGN_LATTICE_LEXICON_H_
