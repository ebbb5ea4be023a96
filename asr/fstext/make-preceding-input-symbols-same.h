// fstext/make-preceding-input-symbols-same.h
//
// Makes every state entered by input labels of one class only, by routing the arcs of other
// classes through new epsilon states. Adding self-loops needs this: a state's self-loop must
// belong to the one HMM state that enters it.

#ifndef KALDI_FSTEXT_MAKE_PRECEDING_INPUT_SYMBOLS_SAME_H_
#define KALDI_FSTEXT_MAKE_PRECEDING_INPUT_SYMBOLS_SAME_H_

#include <fst/fstlib.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace fst {

// f maps a label to its class (f(kNoLabel) = "no class yet", f(0) = the epsilon class). With
// start_is_epsilon the start state counts as entered by an epsilon. Each arc with a non-epsilon
// input into a state entered by several classes is sent to a dummy state, one per (state,
// class), appended in order of first need, with one epsilon arc on to the original state.
template <class Arc, class F>
void MakePrecedingInputSymbolsSameClass(bool start_is_epsilon, MutableFst<Arc> *fst, const F &f) {
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Class = decltype(f(kNoLabel));
  const Class no_class = f(kNoLabel);
  std::vector<Class> entered_by;
  if (start_is_epsilon) {
    const StateId start = fst->Start();
    if (start == kNoStateId) return;
    entered_by.resize(start + 1, no_class);
    entered_by[start] = f(0);
  }
  std::set<StateId> mixed;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next()) {
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, siter.Value()); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (entered_by.size() <= static_cast<size_t>(arc.nextstate))
        entered_by.resize(arc.nextstate + 1, no_class);
      const Class c = f(arc.ilabel);
      if (entered_by[arc.nextstate] == no_class) {
        entered_by[arc.nextstate] = c;
      } else if (entered_by[arc.nextstate] != c) {
        mixed.insert(arc.nextstate);
      }
    }
  }
  if (mixed.empty()) return;
  // Collected first: adding states while iterating would invalidate the iterators.
  std::vector<std::pair<StateId, size_t>> to_redirect;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next()) {
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, siter.Value()); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0 && mixed.count(arc.nextstate) != 0)
        to_redirect.emplace_back(siter.Value(), aiter.Position());
    }
  }
  std::map<std::pair<StateId, Class>, StateId> dummies;
  for (const auto &position : to_redirect) {
    Arc arc;
    {
      ArcIterator<MutableFst<Arc>> aiter(*fst, position.first);
      aiter.Seek(position.second);
      arc = aiter.Value();
    }
    const std::pair<StateId, Class> key(arc.nextstate, f(arc.ilabel));
    auto it = dummies.find(key);
    if (it == dummies.end()) {
      const StateId dummy = fst->AddState();
      fst->AddArc(dummy, Arc(0, 0, Weight::One(), arc.nextstate));
      it = dummies.emplace(key, dummy).first;
    }
    arc.nextstate = it->second;
    // Only now: adding a state may invalidate arc iterators.
    MutableArcIterator<MutableFst<Arc>> aiter(fst, position.first);
    aiter.Seek(position.second);
    aiter.SetValue(arc);
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_MAKE_PRECEDING_INPUT_SYMBOLS_SAME_H_
