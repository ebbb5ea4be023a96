// fstext/fstext-utils.h
//
// Small FST queries shared by the graph-building algorithms.

#ifndef KALDI_FSTEXT_FSTEXT_UTILS_H_
#define KALDI_FSTEXT_FSTEXT_UTILS_H_

#include <fst/fstlib.h>

#include <algorithm>
#include <set>
#include <vector>

namespace fst {

// The distinct input labels on fst's arcs, sorted; epsilon only when include_eps.
template <class Arc, class I>
void GetInputSymbols(const Fst<Arc> &fst, bool include_eps, std::vector<I> *symbols) {
  std::set<I> found;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done(); aiter.Next()) {
      const auto label = aiter.Value().ilabel;
      if (label != 0 || include_eps) found.insert(static_cast<I>(label));
    }
  }
  symbols->assign(found.begin(), found.end());
}

// The distinct output labels on fst's arcs, sorted; epsilon only when include_eps.
template <class Arc, class I>
void GetOutputSymbols(const Fst<Arc> &fst, bool include_eps, std::vector<I> *symbols) {
  std::set<I> found;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done(); aiter.Next()) {
      const auto label = aiter.Value().olabel;
      if (label != 0 || include_eps) found.insert(static_cast<I>(label));
    }
  }
  symbols->assign(found.begin(), found.end());
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FSTEXT_UTILS_H_
