// Pruned determinisation of lattices: keeps, for every word sequence within `beam` of the best
// path, only its best alignment, and writes a compact lattice that is deterministic on words.
// The phone-aware wrapper first determinises on words and phones (with phone labels inserted at
// phone starts), which shrinks the lattice before the word-level pass.

#ifndef KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_
#define KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_

#include <fst/fstlib.h>

#include "base/kaldi-types.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {
class TransitionModel;
}  // namespace kaldi

namespace fst {

struct DeterminizeLatticePrunedOptions {
  float delta = kDelta;        // tolerance when comparing subset weights
  int max_mem = -1;            // stop early above this many bytes of working memory (<= 0: no limit)
  int max_loop = -1;           // guard against epsilon loops in the closure (<= 0: no limit)
  int max_states = -1;         // stop early above this many output states (<= 0: no limit)
  int max_arcs = -1;           // stop early above this many output arcs (<= 0: no limit)
  float retry_cutoff = 0.5;    // retry on a pruned input when the beam reached is below this share
};

struct DeterminizeLatticePhonePrunedOptions {
  float delta = kDelta;
  int max_mem = 50000000;
  bool phone_determinize = true;
  bool word_determinize = true;
  bool minimize = false;
};

// Word-level pruned determinisation. `ifst` must be topologically sorted, with words on the input
// side and transition-ids on the output side. Returns false when it stopped early (memory or size
// limits); the output then holds what was built, pruned to the beam actually reached.
bool DeterminizeLatticePruned(const ExpandedFst<kaldi::LatticeArc> &ifst, double beam,
                              MutableFst<kaldi::CompactLatticeArc> *ofst,
                              DeterminizeLatticePrunedOptions opts = DeterminizeLatticePrunedOptions());

// The same, written as a state-level lattice (transition-id strings expanded into arc chains).
bool DeterminizeLatticePruned(const ExpandedFst<kaldi::LatticeArc> &ifst, double beam,
                              MutableFst<kaldi::LatticeArc> *ofst,
                              DeterminizeLatticePrunedOptions opts = DeterminizeLatticePrunedOptions());

// Phone-then-word determinisation of a lattice with words on the input side (see the wrapper).
bool DeterminizeLatticePhonePruned(const kaldi::TransitionModel &trans_model, MutableFst<kaldi::LatticeArc> *ifst,
                                   double beam, MutableFst<kaldi::CompactLatticeArc> *ofst,
                                   DeterminizeLatticePhonePrunedOptions opts = DeterminizeLatticePhonePrunedOptions());

// Takes the decoder's raw lattice (transition-ids in, words out), inverts it, sorts it and runs
// the phone-then-word determinisation; the result is connected. `ifst` is changed. Returns false
// when determinisation stopped earlier than the beam.
bool DeterminizeLatticePhonePrunedWrapper(
    const kaldi::TransitionModel &trans_model, MutableFst<kaldi::LatticeArc> *ifst, double beam,
    MutableFst<kaldi::CompactLatticeArc> *ofst,
    DeterminizeLatticePhonePrunedOptions opts = DeterminizeLatticePhonePrunedOptions());

}  // namespace fst

#endif  // KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_
