// fstext/remove-eps-local.h
//
// Local epsilon removal: merges an arc with what follows it wherever that needs neither new
// states nor more arcs, so the graph can only shrink. Unlike full epsilon removal it never
// blows up; where it moves weight it pushes it so the machine stays stochastic.

#ifndef KALDI_FSTEXT_REMOVE_EPS_LOCAL_H_
#define KALDI_FSTEXT_REMOVE_EPS_LOCAL_H_

#include <fst/fstlib.h>

#include <vector>

#include "base/kaldi-error.h"

namespace fst {

// How the weights leaving a state are totalled when weight is pushed.
template <class Weight>
struct ReweightPlusDefault {
  Weight operator()(const Weight &a, const Weight &b) const { return Plus(a, b); }
};

// Totals tropical weights as log-semiring sums: a tropical graph then stays stochastic in the
// log sense, which is what the decoder's probabilities mean.
struct ReweightPlusLogArc {
  TropicalWeight operator()(const TropicalWeight &a, const TropicalWeight &b) const {
    return TropicalWeight(Plus(LogWeight(a.Value()), LogWeight(b.Value())).Value());
  }
};

// Does the work in its constructor. Arcs are deleted by pointing them at an extra state that
// Connect removes at the end.
template <class Arc, class ReweightPlus = ReweightPlusDefault<typename Arc::Weight>>
class RemoveEpsLocalClass {
 public:
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  explicit RemoveEpsLocalClass(MutableFst<Arc> *fst) : fst_(fst) {
    if (fst_->Start() == kNoStateId) return;
    deleted_ = fst_->AddState();
    CountArcs();
    const StateId num_states = fst_->NumStates();
    for (StateId s = 0; s < num_states; ++s) {
      // NumArcs is re-read: arcs appended to s while it is processed are processed too.
      for (size_t pos = 0; pos < fst_->NumArcs(s); ++pos) RemoveEps(s, pos);
    }
    Connect(fst_);
  }

 private:
  // Two arcs can be merged when at most one carries an input label and at most one an
  // output label.
  static bool CombineArcs(const Arc &a, const Arc &b, Arc *combined) {
    if ((a.ilabel != 0 && b.ilabel != 0) || (a.olabel != 0 && b.olabel != 0)) return false;
    combined->ilabel = a.ilabel != 0 ? a.ilabel : b.ilabel;
    combined->olabel = a.olabel != 0 ? a.olabel : b.olabel;
    combined->weight = Times(a.weight, b.weight);
    combined->nextstate = b.nextstate;
    return true;
  }

  static bool CombineFinal(const Arc &a, const Weight &final_weight, Weight *combined) {
    if (a.ilabel != 0 || a.olabel != 0) return false;
    *combined = Times(a.weight, final_weight);
    return true;
  }

  // The start counts as an arc in, a final weight as an arc out.
  void CountArcs() {
    const StateId num_states = fst_->NumStates();
    arcs_in_.assign(num_states, 0);
    arcs_out_.assign(num_states, 0);
    ++arcs_in_[fst_->Start()];
    for (StateId s = 0; s < num_states; ++s) {
      if (fst_->Final(s) != Weight::Zero()) ++arcs_out_[s];
      for (ArcIterator<MutableFst<Arc>> aiter(*fst_, s); !aiter.Done(); aiter.Next()) {
        ++arcs_in_[aiter.Value().nextstate];
        ++arcs_out_[s];
      }
    }
  }

  Arc GetArc(StateId s, size_t pos) const {
    ArcIterator<MutableFst<Arc>> aiter(*fst_, s);
    aiter.Seek(pos);
    return aiter.Value();
  }

  void SetArc(StateId s, size_t pos, const Arc &arc) {
    MutableArcIterator<MutableFst<Arc>> aiter(fst_, s);
    aiter.Seek(pos);
    aiter.SetValue(arc);
  }

  void DeleteArc(StateId s, size_t pos, Arc arc) {
    --arcs_out_[s];
    --arcs_in_[arc.nextstate];
    arc.nextstate = deleted_;
    SetArc(s, pos, arc);
  }

  void AddFinal(StateId s, const Weight &weight) {
    if (fst_->Final(s) == Weight::Zero()) ++arcs_out_[s];
    fst_->SetFinal(s, Plus(fst_->Final(s), weight));
  }

  void AppendArc(StateId s, const Arc &arc) {
    ++arcs_out_[s];
    ++arcs_in_[arc.nextstate];
    fst_->AddArc(s, arc);
  }

  // Multiplies the arc at (s, pos) by factor and divides everything leaving its target (which
  // has no other way in) by it, so all paths keep their weights.
  void Reweight(StateId s, size_t pos, const Weight &factor) {
    KALDI_ASSERT(factor != Weight::Zero());
    Arc arc = GetArc(s, pos);
    KALDI_ASSERT(arcs_in_[arc.nextstate] == 1);
    arc.weight = Times(arc.weight, factor);
    SetArc(s, pos, arc);
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst_, arc.nextstate); !aiter.Done();
         aiter.Next()) {
      Arc next = aiter.Value();
      if (next.nextstate == deleted_) continue;
      next.weight = Divide(next.weight, factor, DIVIDE_LEFT);
      aiter.SetValue(next);
    }
    const Weight final_weight = fst_->Final(arc.nextstate);
    if (final_weight != Weight::Zero())
      fst_->SetFinal(arc.nextstate, Divide(final_weight, factor, DIVIDE_LEFT));
  }

  // The arc enters a state with no other way in and several ways out: every continuation that
  // can be merged with the arc moves to s; the arc keeps the share of what stays behind.
  void MergeIntoSingleEntryState(StateId s, size_t pos, const Arc &arc) {
    const StateId next = arc.nextstate;
    Weight removed = Weight::Zero(), kept = Weight::Zero();
    std::vector<Arc> to_add;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst_, next); !aiter.Done(); aiter.Next()) {
      Arc next_arc = aiter.Value();
      if (next_arc.nextstate == deleted_) continue;
      Arc combined;
      if (CombineArcs(arc, next_arc, &combined)) {
        removed = reweight_plus_(removed, next_arc.weight);
        --arcs_out_[next];
        --arcs_in_[next_arc.nextstate];
        next_arc.nextstate = deleted_;
        aiter.SetValue(next_arc);
        to_add.push_back(combined);
      } else {
        kept = reweight_plus_(kept, next_arc.weight);
      }
    }
    const Weight next_final = fst_->Final(next);
    if (next_final != Weight::Zero()) {
      Weight combined;
      if (CombineFinal(arc, next_final, &combined)) {
        removed = reweight_plus_(removed, next_final);
        AddFinal(s, combined);
        --arcs_out_[next];
        fst_->SetFinal(next, Weight::Zero());
      } else {
        kept = reweight_plus_(kept, next_final);
      }
    }
    if (removed != Weight::Zero()) {
      if (kept == Weight::Zero()) {
        DeleteArc(s, pos, arc);
      } else {
        const Weight total = reweight_plus_(removed, kept);
        Reweight(s, pos, Divide(kept, total, DIVIDE_LEFT));
      }
    }
    for (const Arc &added : to_add) AppendArc(s, added);
  }

  // The arc enters a state with exactly one way out: the two are merged at s; the
  // continuation goes only if nothing else enters its state.
  void MergeWithSingleExit(StateId s, size_t pos, const Arc &arc) {
    const StateId next = arc.nextstate;
    const bool single_entry = arcs_in_[next] == 1;
    bool merged = false;
    const Weight next_final = fst_->Final(next);
    if (next_final != Weight::Zero()) {
      Weight combined;
      if (CombineFinal(arc, next_final, &combined)) {
        AddFinal(s, combined);
        merged = true;
        if (single_entry) {
          --arcs_out_[next];
          fst_->SetFinal(next, Weight::Zero());
        }
      }
    } else {
      MutableArcIterator<MutableFst<Arc>> aiter(fst_, next);
      while (!aiter.Done() && aiter.Value().nextstate == deleted_) aiter.Next();
      KALDI_ASSERT(!aiter.Done());
      Arc next_arc = aiter.Value();
      Arc combined;
      if (CombineArcs(arc, next_arc, &combined)) {
        merged = true;
        if (single_entry) {
          --arcs_out_[next];
          --arcs_in_[next_arc.nextstate];
          next_arc.nextstate = deleted_;
          aiter.SetValue(next_arc);
        }
        AppendArc(s, combined);
      }
    }
    if (merged) DeleteArc(s, pos, arc);
  }

  void RemoveEps(StateId s, size_t pos) {
    const Arc arc = GetArc(s, pos);
    const StateId next = arc.nextstate;
    if (next == deleted_ || next == s) return;  // deleted, or a self-loop (left alone)
    if (arcs_in_[next] == 1 && arcs_out_[next] > 1) {
      MergeIntoSingleEntryState(s, pos, arc);
    } else if (arcs_out_[next] == 1) {
      MergeWithSingleExit(s, pos, arc);
    }
  }

  MutableFst<Arc> *fst_;
  StateId deleted_ = kNoStateId;
  std::vector<StateId> arcs_in_;
  std::vector<StateId> arcs_out_;
  ReweightPlus reweight_plus_;
};

// Local epsilon removal with the semiring's own sum for pushing weight.
template <class Arc>
void RemoveEpsLocal(MutableFst<Arc> *fst) {
  RemoveEpsLocalClass<Arc> remover(fst);
}

// Local epsilon removal on a tropical graph that keeps it stochastic in the log semiring.
inline void RemoveEpsLocalSpecial(MutableFst<StdArc> *fst) {
  RemoveEpsLocalClass<StdArc, ReweightPlusLogArc> remover(fst);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_REMOVE_EPS_LOCAL_H_
