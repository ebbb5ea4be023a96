// fstext/remove-some-input-symbols.h
//
// Turns chosen input symbols into epsilon, keeping every arc and its output label. Used to
// drop the disambiguation symbols once determinisation no longer needs them.

#ifndef KALDI_FSTEXT_REMOVE_SOME_INPUT_SYMBOLS_H_
#define KALDI_FSTEXT_REMOVE_SOME_INPUT_SYMBOLS_H_

#include <fst/fstlib.h>

#include <unordered_set>
#include <vector>

namespace fst {

template <class Arc, class I>
void RemoveSomeInputSymbols(const std::vector<I> &to_remove, MutableFst<Arc> *fst) {
  const std::unordered_set<typename Arc::Label> removed(to_remove.begin(), to_remove.end());
  if (removed.empty()) return;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next()) {
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel != 0 && removed.count(arc.ilabel) != 0) {
        arc.ilabel = 0;
        aiter.SetValue(arc);
      }
    }
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_REMOVE_SOME_INPUT_SYMBOLS_H_
