// fstext/determinize-star.h
//
// Weighted determinisation that removes input epsilons as it goes (no separate epsilon
// removal, which would blow up graphs like L o G). Output states are numbered in creation
// order and expanded depth first, so results are reproducible state for state.
// DeterminizeStarInLog runs it in the log semiring, which keeps the graph stochastic.

#ifndef KALDI_FSTEXT_DETERMINIZE_STAR_H_
#define KALDI_FSTEXT_DETERMINIZE_STAR_H_

#include <fst/fstlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"

namespace fst {

namespace internal {

// Interns output-label sequences so that subsets compare and hash by integer id.
// Id 0 is the empty sequence.
template <class Label>
class LabelSequenceRepository {
 public:
  using StringId = int32_t;

  LabelSequenceRepository() { IdOf(std::vector<Label>()); }

  static StringId EmptyId() { return 0; }

  StringId IdOf(const std::vector<Label> &seq) {
    auto it = ids_.find(seq);
    if (it != ids_.end()) return it->second;
    const StringId id = static_cast<StringId>(sequences_.size());
    sequences_.push_back(seq);
    ids_.emplace(seq, id);
    return id;
  }

  StringId Append(StringId id, Label label) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(id)) << 32) |
                         static_cast<uint32_t>(label);
    auto it = append_cache_.find(key);
    if (it != append_cache_.end()) return it->second;
    std::vector<Label> seq(sequences_[id]);
    seq.push_back(label);
    const StringId result = IdOf(seq);
    append_cache_.emplace(key, result);
    return result;
  }

  StringId RemovePrefix(StringId id, size_t prefix_length) {
    if (prefix_length == 0) return id;
    const std::vector<Label> &seq = sequences_[id];
    if (prefix_length == seq.size()) return EmptyId();
    return IdOf(std::vector<Label>(seq.begin() + prefix_length, seq.end()));
  }

  const std::vector<Label> &Sequence(StringId id) const { return sequences_[id]; }

 private:
  struct SequenceHash {
    size_t operator()(const std::vector<Label> &seq) const {
      size_t hash = seq.size();
      for (Label label : seq) hash = hash * 7853 + static_cast<size_t>(label);
      return hash;
    }
  };

  std::deque<std::vector<Label>> sequences_;  // deque: references stay valid as it grows
  std::unordered_map<std::vector<Label>, StringId, SequenceHash> ids_;
  std::unordered_map<uint64_t, StringId> append_cache_;
};

// Works in the semiring of Arc on an input (and output) of InArc, whose weights hold the same
// values: a tropical graph determinised in the log semiring needs no converted copies.
template <class Arc, class InArc = Arc>
class DeterminizerStar {
 public:
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using InWeight = typename InArc::Weight;

  DeterminizerStar(const Fst<InArc> &ifst, float delta, int max_states, bool allow_partial)
      : ifst_(ifst),
        delta_(delta),
        max_states_(max_states),
        allow_partial_(allow_partial),
        input_sorted_(ifst.Properties(kILabelSorted, false) & kILabelSorted),
        subset_ids_(64, SubsetHash(), SubsetEqual(delta)) {}

  // Returns true when max_states stopped the expansion early (only with allow_partial).
  bool Determinize() {
    const StateId start = ifst_.Start();
    if (start == kNoStateId) return false;
    Subset start_subset{Element{start, Repository::EmptyId(), Weight::One()}};
    FindOrAddSubset(start_subset);
    while (!queue_.empty()) {
      const StateId id = queue_.front();
      queue_.pop_front();
      ProcessSubset(id);
      if (max_states_ > 0 && out_arcs_.size() > static_cast<size_t>(max_states_)) {
        if (!allow_partial_) {
          KALDI_ERR << "Determinization aborted since passed " << max_states_ << " states";
        }
        KALDI_WARN << "Determinization terminated since passed " << max_states_
                   << " states, partial results will be generated.";
        return true;
      }
    }
    return false;
  }

  // Writes the result; output strings longer than one label become chains of new states,
  // appended after the subset states in order of (source state, arc).
  void Output(MutableFst<InArc> *ofst) {
    ofst->DeleteStates();
    const StateId num_subsets = static_cast<StateId>(out_arcs_.size());
    if (num_subsets == 0) return;
    for (StateId s = 0; s < num_subsets; ++s) ofst->AddState();
    ofst->SetStart(0);
    for (StateId s = 0; s < num_subsets; ++s) {
      for (const TempArc &temp : out_arcs_[s]) {
        const std::vector<Label> &seq = strings_.Sequence(temp.ostring);
        if (temp.nextstate == kNoStateId) {
          OutputFinal(s, temp, seq, ofst);
        } else {
          OutputArc(s, temp, seq, ofst);
        }
      }
      std::vector<TempArc>().swap(out_arcs_[s]);
    }
  }

 private:
  using Repository = LabelSequenceRepository<Label>;

  static Weight In(const InWeight &w) {
    if constexpr (std::is_same_v<Weight, InWeight>) {
      return w;
    } else {
      return Weight(w.Value());
    }
  }
  static InWeight Out(const Weight &w) {
    if constexpr (std::is_same_v<Weight, InWeight>) {
      return w;
    } else {
      return InWeight(w.Value());
    }
  }
  using StringId = typename Repository::StringId;

  struct Element {
    StateId state;
    StringId string;
    Weight weight;
  };
  using Subset = std::vector<Element>;  // sorted by state, one element per state

  // An outgoing transition of an output state, or its final weight when nextstate is
  // kNoStateId.
  struct TempArc {
    Label ilabel;
    StringId ostring;
    StateId nextstate;
    Weight weight;
  };

  // Weights do not enter the hash: subsets equal up to delta must collide.
  struct SubsetHash {
    size_t operator()(const Subset *subset) const {
      size_t hash = 0;
      for (const Element &e : *subset) {
        hash = hash * 31567 + static_cast<size_t>(e.state) + 102407 * static_cast<size_t>(e.string);
      }
      return hash;
    }
  };

  struct SubsetEqual {
    explicit SubsetEqual(float d) : delta(d) {}
    bool operator()(const Subset *a, const Subset *b) const {
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i) {
        const Element &x = (*a)[i], &y = (*b)[i];
        if (x.state != y.state || x.string != y.string || !ApproxEqual(x.weight, y.weight, delta))
          return false;
      }
      return true;
    }
    float delta;
  };

  // Working record of one input state during epsilon closure: the weight already propagated
  // to its successors and the weight still waiting to be propagated.
  struct ClosureEntry {
    Element element;
    Weight pending;
    bool in_queue;
  };

  StateId FindOrAddSubset(const Subset &subset) {
    auto it = subset_ids_.find(&subset);
    if (it != subset_ids_.end()) return it->second;
    const StateId id = static_cast<StateId>(out_arcs_.size());
    subsets_.emplace_back(new Subset(subset));
    subset_ids_.emplace(subsets_.back().get(), id);
    out_arcs_.emplace_back();
    // Depth first (newest subset next) keeps the numbering of the reference tools; a partial
    // result instead wants the states nearest the start, hence breadth first.
    if (allow_partial_) {
      queue_.push_back(id);
    } else {
      queue_.push_front(id);
    }
    return id;
  }

  void ProcessSubset(StateId id) {
    EpsilonClosure(*subsets_[id], &closed_);
    ProcessFinal(closed_, id);
    ProcessTransitions(closed_, id);
  }

  [[noreturn]] static void NotFunctional() {
    KALDI_ERR << "Non-functional FST: cannot determinize.";
    throw std::logic_error("unreachable");
  }

  bool HasInputEpsilon(StateId s) const {
    for (ArcIterator<Fst<InArc>> aiter(ifst_, s); !aiter.Done(); aiter.Next()) {
      const Label ilabel = aiter.Value().ilabel;
      if (ilabel == 0) return true;
      if (input_sorted_ && ilabel > 0) return false;
    }
    return false;
  }

  void EpsilonClosure(const Subset &input, Subset *closed) {
    bool any_epsilon = false;
    for (const Element &e : input) {
      if (HasInputEpsilon(e.state)) {
        any_epsilon = true;
        break;
      }
    }
    if (!any_epsilon) {
      *closed = input;
      return;
    }
    closure_.clear();
    closure_queue_.clear();
    for (const Element &e : input) {
      closure_.push_back(ClosureEntry{Element{e.state, e.string, Weight::Zero()}, e.weight, true});
      SetClosureIndex(e.state, closure_.size() - 1);
    }
    // The input elements propagate their whole weight once; whatever reaches them later
    // through epsilons is propagated from the queue.
    for (size_t i = 0; i < input.size(); ++i) {
      PropagateEpsilons(input[i].state, input[i].string, input[i].weight);
      closure_[ClosureIndex(input[i].state)].in_queue = false;
    }
    while (!closure_queue_.empty()) {
      const StateId s = closure_queue_.front();
      closure_queue_.pop_front();
      ClosureEntry &entry = closure_[ClosureIndex(s)];
      const Weight pending = entry.pending;
      entry.element.weight = Plus(entry.element.weight, pending);
      entry.pending = Weight::Zero();
      entry.in_queue = false;
      const StringId string = entry.element.string;
      PropagateEpsilons(s, string, pending);
    }
    std::sort(closure_.begin(), closure_.end(),
              [](const ClosureEntry &a, const ClosureEntry &b) {
                return a.element.state < b.element.state;
              });
    closed->clear();
    closed->reserve(closure_.size());
    for (ClosureEntry &entry : closure_) {
      if (entry.pending != Weight::Zero())
        entry.element.weight = Plus(entry.element.weight, entry.pending);
      closed->push_back(entry.element);
    }
  }

  void PropagateEpsilons(StateId s, StringId string, const Weight &weight) {
    for (ArcIterator<Fst<InArc>> aiter(ifst_, s); !aiter.Done(); aiter.Next()) {
      const InArc &arc = aiter.Value();
      if (arc.ilabel != 0) {
        if (input_sorted_ && arc.ilabel > 0) break;
        continue;
      }
      const StringId next_string = arc.olabel == 0 ? string : strings_.Append(string, arc.olabel);
      AddToClosure(arc.nextstate, next_string, Times(weight, In(arc.weight)));
    }
  }

  void AddToClosure(StateId s, StringId string, const Weight &weight) {
    const ssize_t index = ClosureIndex(s);
    if (index < 0) {
      closure_.push_back(ClosureEntry{Element{s, string, Weight::Zero()}, weight, true});
      SetClosureIndex(s, closure_.size() - 1);
      closure_queue_.push_back(s);
      return;
    }
    ClosureEntry &entry = closure_[index];
    if (entry.element.string != string) NotFunctional();
    entry.pending = Plus(entry.pending, weight);
    if (!entry.in_queue) {
      // Changes below delta are kept but not propagated further, which ends the iteration
      // around weighted epsilon cycles.
      const Weight total = Plus(entry.element.weight, entry.pending);
      if (!ApproxEqual(total, entry.element.weight, delta_)) {
        entry.in_queue = true;
        closure_queue_.push_back(s);
      }
    }
  }

  ssize_t ClosureIndex(StateId s) const {
    if (static_cast<size_t>(s) >= closure_index_.size()) return -1;
    const ssize_t index = closure_index_[s];
    if (index < 0 || static_cast<size_t>(index) >= closure_.size() ||
        closure_[index].element.state != s)
      return -1;  // stale entry from an earlier closure
    return index;
  }

  void SetClosureIndex(StateId s, size_t index) {
    if (static_cast<size_t>(s) >= closure_index_.size()) closure_index_.resize(2 * s + 1, -1);
    closure_index_[s] = static_cast<ssize_t>(index);
  }

  void ProcessFinal(const Subset &closed, StateId id) {
    bool is_final = false;
    StringId final_string = Repository::EmptyId();
    Weight final_weight = Weight::Zero();
    for (const Element &e : closed) {
      const Weight f = In(ifst_.Final(e.state));
      if (f == Weight::Zero()) continue;
      if (!is_final) {
        is_final = true;
        final_string = e.string;
        final_weight = Times(e.weight, f);
      } else {
        if (final_string != e.string) NotFunctional();
        final_weight = Plus(final_weight, Times(e.weight, f));
      }
    }
    if (is_final) out_arcs_[id].push_back(TempArc{0, final_string, kNoStateId, final_weight});
  }

  void ProcessTransitions(const Subset &closed, StateId id) {
    std::vector<std::pair<Label, Element>> &targets = targets_;
    targets.clear();
    for (const Element &e : closed) {
      for (ArcIterator<Fst<InArc>> aiter(ifst_, e.state); !aiter.Done(); aiter.Next()) {
        const InArc &arc = aiter.Value();
        if (arc.ilabel == 0) continue;
        const StringId string = arc.olabel == 0 ? e.string : strings_.Append(e.string, arc.olabel);
        targets.emplace_back(arc.ilabel, Element{arc.nextstate, string, Times(e.weight, In(arc.weight))});
      }
    }
    std::sort(targets.begin(), targets.end(),
              [](const std::pair<Label, Element> &a, const std::pair<Label, Element> &b) {
                if (a.first != b.first) return a.first < b.first;
                return a.second.state < b.second.state;
              });
    Subset &subset = transition_subset_;
    for (size_t begin = 0; begin < targets.size();) {
      const Label ilabel = targets[begin].first;
      subset.clear();
      size_t end = begin;
      for (; end < targets.size() && targets[end].first == ilabel; ++end)
        subset.push_back(targets[end].second);
      ProcessTransition(id, ilabel, &subset);
      begin = end;
    }
  }

  // Merges the targets of one input label into a normalised subset: the common output
  // prefix and the total weight go on the arc, the elements keep the remainders.
  void ProcessTransition(StateId id, Label ilabel, Subset *subset) {
    size_t kept = 0;
    for (size_t i = 0; i < subset->size(); ++i) {
      if (kept > 0 && (*subset)[kept - 1].state == (*subset)[i].state) {
        Element &merged = (*subset)[kept - 1];
        if (merged.string != (*subset)[i].string) NotFunctional();
        merged.weight = Plus(merged.weight, (*subset)[i].weight);
      } else {
        (*subset)[kept++] = (*subset)[i];
      }
    }
    subset->resize(kept);

    // The repository keeps its sequences in place, so `first` stays valid as it grows.
    const std::vector<Label> &first = strings_.Sequence(subset->front().string);
    size_t prefix_length = first.size();
    for (size_t i = 1; i < subset->size() && prefix_length > 0; ++i) {
      const std::vector<Label> &seq = strings_.Sequence((*subset)[i].string);
      size_t common = 0;
      while (common < prefix_length && common < seq.size() && first[common] == seq[common]) ++common;
      prefix_length = common;
    }
    const StringId prefix_id =
        prefix_length == first.size()
            ? subset->front().string
            : strings_.IdOf(std::vector<Label>(first.begin(), first.begin() + prefix_length));

    Weight total = subset->front().weight;
    for (size_t i = 1; i < subset->size(); ++i) total = Plus(total, (*subset)[i].weight);
    for (Element &e : *subset) {
      e.weight = Divide(e.weight, total);
      e.string = strings_.RemovePrefix(e.string, prefix_length);
    }
    const StateId next = FindOrAddSubset(*subset);
    out_arcs_[id].push_back(TempArc{ilabel, prefix_id, next, total});
  }

  static void OutputFinal(StateId s, const TempArc &temp, const std::vector<Label> &seq,
                          MutableFst<InArc> *ofst) {
    StateId cur = s;
    for (size_t i = 0; i < seq.size(); ++i) {
      const StateId next = ofst->AddState();
      ofst->AddArc(cur, InArc(0, seq[i], i == 0 ? Out(temp.weight) : InWeight::One(), next));
      cur = next;
    }
    ofst->SetFinal(cur, seq.empty() ? Out(temp.weight) : InWeight::One());
  }

  static void OutputArc(StateId s, const TempArc &temp, const std::vector<Label> &seq,
                        MutableFst<InArc> *ofst) {
    StateId cur = s;
    for (size_t i = 0; i + 1 < seq.size(); ++i) {
      const StateId next = ofst->AddState();
      ofst->AddArc(cur, InArc(i == 0 ? temp.ilabel : 0, seq[i],
                              i == 0 ? Out(temp.weight) : InWeight::One(), next));
      cur = next;
    }
    const bool single = seq.size() <= 1;
    ofst->AddArc(cur, InArc(single ? temp.ilabel : 0, seq.empty() ? 0 : seq.back(),
                            single ? Out(temp.weight) : InWeight::One(), temp.nextstate));
  }

  const Fst<InArc> &ifst_;
  const float delta_;
  const int max_states_;
  const bool allow_partial_;
  const bool input_sorted_;

  Repository strings_;
  std::vector<std::unique_ptr<Subset>> subsets_;  // indexed by output state
  std::unordered_map<const Subset *, StateId, SubsetHash, SubsetEqual> subset_ids_;
  std::deque<StateId> queue_;
  std::vector<std::vector<TempArc>> out_arcs_;  // indexed by output state

  // Working space kept between subsets.
  Subset closed_;
  std::vector<std::pair<Label, Element>> targets_;
  Subset transition_subset_;
  std::vector<ClosureEntry> closure_;
  std::vector<ssize_t> closure_index_;
  std::deque<StateId> closure_queue_;
};

}  // namespace internal

// Determinises ifst into ofst, removing input epsilons. ifst must be functional (equal input
// strings map to equal output strings), otherwise a Kaldi error is raised. With max_states > 0
// the expansion stops after that many states: an error, or with allow_partial a partial result
// (then the return value is true).
template <class Arc>
bool DeterminizeStar(const Fst<Arc> &ifst, MutableFst<Arc> *ofst, float delta = kDelta,
                     int max_states = -1, bool allow_partial = false) {
  internal::DeterminizerStar<Arc> determinizer(ifst, delta, max_states, allow_partial);
  const bool partial = determinizer.Determinize();
  determinizer.Output(ofst);
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  return partial;
}

// Sorts fst by input label and determinises it in the log semiring, in place.
inline void DeterminizeStarInLog(VectorFst<StdArc> *fst, float delta = kDelta,
                                 int max_states = -1) {
  ArcSort(fst, ILabelCompare<StdArc>());
  VectorFst<StdArc> determinized;
  {
    internal::DeterminizerStar<LogArc, StdArc> determinizer(*fst, delta, max_states, false);
    determinizer.Determinize();
    determinized.SetInputSymbols(fst->InputSymbols());
    determinized.SetOutputSymbols(fst->OutputSymbols());
    *fst = VectorFst<StdArc>();  // release the input while the result is written
    determinizer.Output(&determinized);
  }
  *fst = determinized;
}

}  // namespace fst

#endif  // KALDI_FSTEXT_DETERMINIZE_STAR_H_
