// Reads the labels and the total weight off an FST that is one linear path, such as a decoder's
// best path: input labels, output labels (epsilons dropped) and the product of the weights.

#ifndef KALDI_FSTEXT_GET_LINEAR_SYMBOL_SEQUENCE_H_
#define KALDI_FSTEXT_GET_LINEAR_SYMBOL_SEQUENCE_H_

#include <unordered_set>
#include <vector>

#include <fst/fstlib.h>

namespace fst {

// Returns false when the FST is not linear (a state with more than one arc, or a final state with
// an arc). An FST without states gives empty sequences, weight zero and true.
template <class Arc, class I>
bool GetLinearSymbolSequence(const Fst<Arc> &fst, std::vector<I> *isymbols_out, std::vector<I> *osymbols_out,
                             typename Arc::Weight *tot_weight_out) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  std::vector<I> ilabels, olabels;
  Weight tot_weight = Weight::One();
  StateId cur = fst.Start();
  if (cur == kNoStateId) {
    if (isymbols_out) isymbols_out->clear();
    if (osymbols_out) osymbols_out->clear();
    if (tot_weight_out) *tot_weight_out = Weight::Zero();
    return true;
  }
  std::unordered_set<StateId> visited;
  while (true) {
    if (!visited.insert(cur).second) return false;  // a cycle is not a linear path
    Weight final_weight = fst.Final(cur);
    size_t num_arcs = 0;
    Arc only_arc(0, 0, Weight::One(), kNoStateId);
    for (ArcIterator<Fst<Arc>> aiter(fst, cur); !aiter.Done(); aiter.Next()) {
      only_arc = aiter.Value();
      num_arcs++;
    }
    if (final_weight != Weight::Zero()) {
      if (num_arcs != 0) return false;
      tot_weight = Times(tot_weight, final_weight);
      break;
    }
    if (num_arcs != 1) return false;
    if (only_arc.ilabel != 0) ilabels.push_back(static_cast<I>(only_arc.ilabel));
    if (only_arc.olabel != 0) olabels.push_back(static_cast<I>(only_arc.olabel));
    tot_weight = Times(tot_weight, only_arc.weight);
    cur = only_arc.nextstate;
  }
  if (isymbols_out) isymbols_out->swap(ilabels);
  if (osymbols_out) osymbols_out->swap(olabels);
  if (tot_weight_out) *tot_weight_out = tot_weight;
  return true;
}

}  // namespace fst

#endif  // KALDI_FSTEXT_GET_LINEAR_SYMBOL_SEQUENCE_H_
