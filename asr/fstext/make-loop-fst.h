// fstext/make-loop-fst.h
//
// Joins a list of acceptors into one transducer that loops through a single start/final
// state: the i-th acceptor is entered from there with output label i. This is how the HMM
// transducer H puts one small HMM per ilabel side by side.

#ifndef KALDI_FSTEXT_MAKE_LOOP_FST_H_
#define KALDI_FSTEXT_MAKE_LOOP_FST_H_

#include <fst/fstlib.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/kaldi-error.h"

namespace fst {

// Whether some path from the start comes back to it (OpenFst's kInitialCyclic), found by a
// search from the start: for the small acceptors joined here that is far cheaper than
// computing their properties.
template <class Arc>
bool StartOnCycle(const ExpandedFst<Arc> &fst) {
  using StateId = typename Arc::StateId;
  const StateId start = fst.Start();
  std::vector<char> seen(fst.NumStates(), 0);
  std::vector<StateId> stack(1, start);
  seen[start] = 1;
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (ArcIterator<ExpandedFst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const StateId next = aiter.Value().nextstate;
      if (next == start) return true;
      if (!seen[next]) {
        seen[next] = 1;
        stack.push_back(next);
      }
    }
  }
  return false;
}

// fsts[i] may be null (no path for label i) or repeat an earlier pointer: a repeated acceptor
// is not copied again, only entered with its new label. State 0 is start and final; an
// acceptor whose start has exactly one arc, no final weight and no arcs in shares state 0
// (its first arc then carries the label), otherwise it is entered by an epsilon arc.
template <class Arc>
std::unique_ptr<VectorFst<Arc>> MakeLoopFst(const std::vector<const ExpandedFst<Arc> *> &fsts) {
  using StateId = typename Arc::StateId;
  using Label = typename Arc::Label;
  using Weight = typename Arc::Weight;
  std::unique_ptr<VectorFst<Arc>> loop(new VectorFst<Arc>);
  const StateId loop_state = loop->AddState();
  loop->SetStart(loop_state);
  loop->SetFinal(loop_state, Weight::One());
  loop->ReserveArcs(loop_state, fsts.size());  // about one arc in per label
  // The arc that enters each acceptor already added, so repeats only add that arc.
  std::unordered_map<const ExpandedFst<Arc> *, Arc> entry_arcs;
  for (Label i = 0; i < static_cast<Label>(fsts.size()); ++i) {
    const ExpandedFst<Arc> *fst = fsts[i];
    if (fst == nullptr) continue;
    auto cached = entry_arcs.find(fst);
    if (cached != entry_arcs.end()) {
      Arc arc = cached->second;
      arc.olabel = i;
      loop->AddArc(loop_state, arc);
      continue;
    }
    KALDI_ASSERT(fst->Properties(kAcceptor, true) == kAcceptor);
    const StateId start = fst->Start();
    if (start == kNoStateId) continue;
    const bool share_start = fst->NumArcs(start) == 1 && fst->Final(start) == Weight::Zero() &&
                             !StartOnCycle(*fst);
    std::vector<StateId> state_map(fst->NumStates());
    for (StateId s = 0; s < fst->NumStates(); ++s)
      state_map[s] = (s == start && share_start) ? loop_state : loop->AddState();
    if (!share_start) {
      const Arc entry(0, i, Weight::One(), state_map[start]);
      entry_arcs[fst] = entry;
      loop->AddArc(loop_state, entry);
    }
    for (StateId s = 0; s < fst->NumStates(); ++s) {
      const bool shared = s == start && share_start;
      for (ArcIterator<ExpandedFst<Arc>> aiter(*fst, s); !aiter.Done(); aiter.Next()) {
        const Arc &arc = aiter.Value();
        const Arc copy(arc.ilabel, shared ? i : 0, arc.weight, state_map[arc.nextstate]);
        loop->AddArc(state_map[s], copy);
        if (shared) entry_arcs[fst] = copy;
      }
      if (fst->Final(s) != Weight::Zero()) {
        KALDI_ASSERT(!shared);
        loop->AddArc(state_map[s], Arc(0, 0, fst->Final(s), loop_state));
      }
    }
  }
  return loop;
}

// Multiplies every arc and final cost by scale (a power of the probabilities).
template <class Arc>
void ApplyProbabilityScale(float scale, MutableFst<Arc> *fst) {
  using Weight = typename Arc::Weight;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next()) {
    const auto s = siter.Value();
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = Weight(arc.weight.Value() * scale);
      aiter.SetValue(arc);
    }
    if (fst->Final(s) != Weight::Zero()) fst->SetFinal(s, Weight(fst->Final(s).Value() * scale));
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_MAKE_LOOP_FST_H_
