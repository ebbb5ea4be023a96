// hmm/hmm-utils.cc
//
// H transducer and self-loop insertion (see hmm-utils.h).

#include "hmm/hmm-utils.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <utility>

#include "base/kaldi-error.h"
#include "fstext/make-loop-fst.h"
#include "fstext/make-preceding-input-symbols-same.h"
#include "fstext/remove-eps-local.h"

namespace kaldi {

namespace {

using fst::StdArc;
using fst::VectorFst;

// HMMs are shared between windows whose central phone and pdfs agree.
typedef std::map<std::pair<int32, std::vector<int32>>, std::unique_ptr<VectorFst<StdArc>>>
    HmmCache;

// True when local epsilon removal would leave the HMM as it is: no arc without a label and
// every state on a path from the start to the final state. Most HMMs are such, and the
// removal (with its Connect) costs more than building them.
bool EpsilonRemovalLeavesUnchanged(const VectorFst<StdArc> &hmm) {
  // Fails fast on any arc with an epsilon on either side, since local removal would change such an
  // HMM. States with a final weight seed the backward set and the start state seeds the forward
  // set.
  const int32 num_states = hmm.NumStates();
  std::vector<char> from_start(num_states, 0), to_final(num_states, 0);
  from_start[hmm.Start()] = 1;
  for (int32 s = 0; s < num_states; ++s) {
    if (hmm.Final(s) != StdArc::Weight::Zero()) to_final[s] = 1;
    for (fst::ArcIterator<VectorFst<StdArc>> aiter(hmm, s); !aiter.Done(); aiter.Next())
      if (aiter.Value().ilabel == 0 || aiter.Value().olabel == 0) return false;
  }
  // A handful of states: passes until nothing changes are cheap enough.
  for (bool changed = true; changed;) {
    changed = false;
    for (int32 s = 0; s < num_states; ++s) {
      for (fst::ArcIterator<VectorFst<StdArc>> aiter(hmm, s); !aiter.Done(); aiter.Next()) {
        const int32 next = aiter.Value().nextstate;
        if (from_start[s] && !from_start[next]) from_start[next] = changed = true;
        if (to_final[next] && !to_final[s]) to_final[s] = changed = true;
      }
    }
  }
  // A state that is unreachable or cannot reach a final state would be trimmed by the removal's
  // Connect, so the HMM would change.
  for (int32 s = 0; s < num_states; ++s)
    if (!from_start[s] || !to_final[s]) return false;
  return true;
}

// The HMM of one phone window as an acceptor of transition-ids, without self-loops: one state
// per topology state, forward transitions weighted by their probability renormalised without
// the self-loop.
const VectorFst<StdArc> *GetHmmAsFst(const std::vector<int32> &phone_window,
                                     const ContextDependency &ctx_dep,
                                     const TransitionModel &trans_model,
                                     const HTransducerConfig &config, HmmCache *cache) {
  // Every window from the context FST must be exactly as wide as the tree's context, or
  // CentralPosition and Compute would read the wrong phones.
  if (static_cast<int32>(phone_window.size()) != ctx_dep.ContextWidth())
    KALDI_ERR << "Context size mismatch, ilabel-info [from context FST is "
              << phone_window.size() << ", context-dependency object expects "
              << ctx_dep.ContextWidth();
  const int32 phone = phone_window[ctx_dep.CentralPosition()];
  if (phone == 0) KALDI_ERR << "phone == 0.  Some mismatch happened, or there is a code error.";

  const HmmTopology &topo = trans_model.GetTopo();
  const HmmTopology::TopologyEntry &entry = topo.TopologyForPhone(phone);
  // One pdf id for each pdf class of the central phone. For example, a three-class topology fills
  // pdfs[0..2] from the tree for this window.
  std::vector<int32> pdfs(topo.NumPdfClasses(phone));  // indexed by pdf-class
  for (int32 pdf_class = 0; pdf_class < static_cast<int32>(pdfs.size()); ++pdf_class) {
    if (!ctx_dep.Compute(phone_window, pdf_class, &pdfs[pdf_class])) {
      std::ostringstream window;
      for (int32 p : phone_window) window << p << ' ';
      KALDI_ERR << "GetHmmAsFst: context-dependency object could not produce an answer: "
                << "pdf-class = " << pdf_class << " ctx-window = " << window.str();
    }
  }
  // Windows that differ only in outer phones often map to the same pdfs. They then share one
  // cached FST. The cache owns it through a unique_ptr, so the returned pointer stays valid as
  // long as the cache lives.
  std::pair<int32, std::vector<int32>> key(phone, pdfs);
  auto cached = cache->find(key);
  if (cached != cache->end()) return cached->second.get();

  std::unique_ptr<VectorFst<StdArc>> hmm(new VectorFst<StdArc>);
  KALDI_ASSERT(!entry.empty());
  // One FST state per topology state. The last topology state is the non-emitting final one, so it
  // alone gets weight One.
  for (size_t i = 0; i < entry.size(); ++i) hmm->AddState();
  hmm->SetStart(0);
  hmm->SetFinal(static_cast<int32>(entry.size()) - 1, StdArc::Weight::One());
  for (int32 hmm_state = 0; hmm_state < static_cast<int32>(entry.size()); ++hmm_state) {
    const HmmTopology::HmmState &state = entry[hmm_state];
    // at() raises an exception rather than reading out of range when a state's pdf class exceeds
    // NumPdfClasses.
    const int32 forward_pdf =
        state.forward_pdf_class == kNoPdf ? kNoPdf : pdfs.at(state.forward_pdf_class);
    const int32 self_loop_pdf =
        state.self_loop_pdf_class == kNoPdf ? kNoPdf : pdfs.at(state.self_loop_pdf_class);
    for (int32 trans_index = 0; trans_index < static_cast<int32>(state.transitions.size());
         ++trans_index) {
      const int32 dest = state.transitions[trans_index].first;
      // Self-loops are dropped here so that H and the graph built from it stay without them until
      // AddSelfLoops adds them back.
      if (dest == hmm_state) continue;  // self-loops come back in AddSelfLoops
      BaseFloat log_prob;
      int32 label;
      // Example: a raw probability of 0.5 gives log_prob ≈ -0.693 and arc weight 0.693 with
      // epsilon labels. Such arcs are what can trigger epsilon removal below.
      if (state.forward_pdf_class == kNoPdf) {
        // A non-emitting state has no transition-state: its raw topology probability.
        log_prob = std::log(state.transitions[trans_index].second);
        label = 0;
      } else {
        // Raises an error when the tree yields a (phone, state, pdf, pdf) combination that the
        // model has no tuple for.
        const int32 trans_state =
            trans_model.TupleToTransitionState(phone, hmm_state, forward_pdf, self_loop_pdf);
        label = trans_model.PairToTransitionId(trans_state, trans_index);
        // For example, with a self-loop probability of 0.75 and a forward probability of 0.25,
        // this gives log(0.25) − log(0.25) = 0. The forward arc then has weight 0 (probability 1),
        // and the loop's cost is added later.
        log_prob = trans_model.GetTransitionLogProbIgnoringSelfLoops(label);
      }
      hmm->AddArc(hmm_state, StdArc(label, label, -log_prob, dest));
    }
  }
  // Removal is skipped for the common epsilon-free, fully connected HMM, which the check above
  // detects cheaply.
  if (!EpsilonRemovalLeavesUnchanged(*hmm)) fst::RemoveEpsLocal(hmm.get());
  fst::ApplyProbabilityScale(config.transition_scale, hmm.get());
  // Take the raw pointer before the unique_ptr is moved into the cache.
  const VectorFst<StdArc> *result = hmm.get();
  (*cache)[key] = std::move(hmm);
  return result;
}

}  // namespace

std::unique_ptr<VectorFst<StdArc>> GetHTransducer(
    const std::vector<std::vector<int32>> &ilabel_info, const ContextDependency &ctx_dep,
    const TransitionModel &trans_model, const HTransducerConfig &config,
    std::vector<int32> *disambig_syms_left) {
  // Entry 0 is left null in fsts, since ilabel 0 is epsilon and has no HMM.
  KALDI_ASSERT(!ilabel_info.empty() && ilabel_info[0].empty());  // ilabel 0 is epsilon
  KALDI_ASSERT(disambig_syms_left != nullptr);
  if (config.nonterm_phones_offset >= 0)
    KALDI_ERR << "GetHTransducer: grammar-FST nonterminal phones are not supported";
  disambig_syms_left->clear();
  HmmCache cache;
  // These vectors and the cache own every FST that fsts points to. They must outlive the
  // MakeLoopFst call below, which reads through those pointers.
  std::vector<std::unique_ptr<VectorFst<StdArc>>> disambig_fsts;
  std::vector<const fst::ExpandedFst<StdArc> *> fsts(ilabel_info.size(), nullptr);
  // Disambiguation symbols are numbered after the last transition-id so they never collide with
  // one. For example, with 500 transition-ids the first disambiguation ilabel becomes 501 and the
  // next 502, in ilabel order.
  int32 next_disambig_sym = trans_model.NumTransitionIds() + 1;
  for (size_t j = 1; j < ilabel_info.size(); ++j) {
    const std::vector<int32> &info = ilabel_info[j];
    KALDI_ASSERT(!info.empty());
    // A single non-positive entry marks a disambiguation symbol. Every other entry is a phone
    // window.
    if (info.size() == 1 && info[0] <= 0) {
      // A disambiguation symbol passes through H as its own transition-id-side symbol.
      const int32 symbol = next_disambig_sym++;
      disambig_syms_left->push_back(symbol);
      std::unique_ptr<VectorFst<StdArc>> acceptor(new VectorFst<StdArc>);
      acceptor->AddState();
      acceptor->AddState();
      acceptor->SetStart(0);
      acceptor->SetFinal(1, StdArc::Weight::One());
      acceptor->AddArc(0, StdArc(symbol, symbol, StdArc::Weight::One(), 1));
      fsts[j] = acceptor.get();
      disambig_fsts.push_back(std::move(acceptor));
    } else {
      fsts[j] = GetHmmAsFst(info, ctx_dep, trans_model, config, &cache);
    }
  }
  // Each non-null fsts[j] becomes the path that H takes for label j.
  return fst::MakeLoopFst(fsts);
}

namespace {

// Maps a label to the class that decides a state's self-loop: a transition-id to its
// transition-state, epsilon and disambiguation symbols to 0, kNoLabel to -1.
class TidToTstateMapper {
 public:
  TidToTstateMapper(const TransitionModel &trans_model, const std::vector<int32> &disambig_syms,
                    bool check_no_self_loops)
      : trans_model_(trans_model),
        disambig_syms_(disambig_syms),
        check_no_self_loops_(check_no_self_loops) {
    // Sorted once so that operator() can check labels by binary search.
    std::sort(disambig_syms_.begin(), disambig_syms_.end());
  }

  int32 operator()(int32 label) const {
    // kNoLabel gets its own class, -1, distinct from every real transition-state (≥ 1) and from 0.
    if (label == static_cast<int32>(fst::kNoLabel)) return -1;
    if (label >= 1 && label <= trans_model_.NumTransitionIds()) {
      // Self-loop transition-ids would otherwise be given self-loops a second time.
      if (check_no_self_loops_ && trans_model_.IsSelfLoop(label))
        KALDI_ERR << "AddSelfLoops: graph already has self-loops.";
      return trans_model_.TransitionIdToTransitionState(label);
    }
    // Epsilon and every listed disambiguation symbol share class 0, so they never carry a
    // self-loop. Any other label outside the transition-id range fails the assertion.
    if (label != 0)
      KALDI_ASSERT(std::binary_search(disambig_syms_.begin(), disambig_syms_.end(), label));
    return 0;
  }

 private:
  const TransitionModel &trans_model_;
  std::vector<int32> disambig_syms_;
  bool check_no_self_loops_;
};

// Self-loops on the destination of each HMM transition ("reordered"): a state entered by
// transition-state t gets t's self-loop, and everything leaving it pays for not looping.
void AddSelfLoopsReorder(const TransitionModel &trans_model,
                         const std::vector<int32> &disambig_syms, BaseFloat self_loop_scale,
                         bool check_no_self_loops, VectorFst<StdArc> *fst) {
  using Weight = StdArc::Weight;
  const TidToTstateMapper f(trans_model, disambig_syms, check_no_self_loops);
  // After this call, every arc entering a state has an input label of one class under f. The
  // assertions below depend on that.
  fst::MakePrecedingInputSymbolsSameClass(true, fst, f);

  const int32 kNoTransState = -1;
  // The class of the arcs entering each state. States with no incoming arc keep kNoTransState.
  std::vector<int32> state_in(fst->NumStates(), kNoTransState);
  for (fst::StateIterator<VectorFst<StdArc>> siter(*fst); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<VectorFst<StdArc>> aiter(*fst, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const StdArc &arc = aiter.Value();
      const int32 trans_state = f(arc.ilabel);
      if (state_in[arc.nextstate] == kNoTransState) {
        state_in[arc.nextstate] = trans_state;
      } else {
        KALDI_ASSERT(state_in[arc.nextstate] == trans_state);
      }
    }
  }
  // The start state is entered without an arc, so it must not need a transition-state's self-loop.
  KALDI_ASSERT(state_in[fst->Start()] == kNoTransState || state_in[fst->Start()] == 0);

  for (int32 s = 0; s < static_cast<int32>(state_in.size()); ++s) {
    const int32 trans_state = state_in[s];
    // States entered by epsilon or disambiguation arcs (class 0), or entered by nothing (-1), get
    // no self-loop.
    if (trans_state <= 0) continue;
    // Example: a self-loop probability of 0.75 gives a non-self-loop log of log(0.25) ≈ -1.386.
    // With self_loop_scale 0.1, this adds 0.1386 to every arc leaving s and to its final weight.
    const Weight forward(-trans_model.GetNonSelfLoopLogProb(trans_state) * self_loop_scale);
    // In the tropical semiring Times(Zero, x) stays Zero, so non-final states remain non-final.
    fst->SetFinal(s, Times(fst->Final(s), forward));
    for (fst::MutableArcIterator<VectorFst<StdArc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      StdArc arc = aiter.Value();
      arc.weight = Times(arc.weight, forward);
      aiter.SetValue(arc);
    }
    // The self-loop is added only after the scaling loop, so it is not charged the cost of
    // leaving.
    const int32 self_loop = trans_model.SelfLoopOf(trans_state);
    if (self_loop != 0) {
      const Weight loop_weight(-trans_model.GetTransitionLogProb(self_loop) * self_loop_scale);
      fst->AddArc(s, StdArc(self_loop, 0, loop_weight, s));
    }
  }
}

// Self-loops on the source of each HMM transition: states whose outgoing transitions belong
// to several transition-states are split first.
void AddSelfLoopsNoReorder(const TransitionModel &trans_model,
                           const std::vector<int32> &disambig_syms, BaseFloat self_loop_scale,
                           bool check_no_self_loops, VectorFst<StdArc> *fst) {
  using Weight = StdArc::Weight;
  const TidToTstateMapper f(trans_model, disambig_syms, check_no_self_loops);
  // Split states left by transitions of several classes: each arc with a non-epsilon input
  // moves behind a new state entered by epsilon (which keeps the output and weight).
  std::vector<int32> mixed;
  for (fst::StateIterator<VectorFst<StdArc>> siter(*fst); !siter.Done(); siter.Next()) {
    const int32 s = siter.Value();
    int32 c = -1;
    bool is_mixed = false;
    for (fst::ArcIterator<VectorFst<StdArc>> aiter(*fst, s); !aiter.Done(); aiter.Next()) {
      const int32 this_class = f(aiter.Value().ilabel);
      if (c == -1) {
        c = this_class;
      } else if (c != this_class) {
        is_mixed = true;
        break;
      }
    }
    // Splitting a final state moves its arcs behind new states. This leaves s with epsilon arcs
    // only, so s gets no self-loop and its final weight stays unscaled.
    if (c > 0 && fst->Final(s) != Weight::Zero()) is_mixed = true;
    if (is_mixed) mixed.push_back(s);
  }
  for (int32 s : mixed) {
    // Arcs are copied first, because rewriting arc j in place would lose its ilabel and
    // destination. Example: s with arcs a (state 3) and b (state 5) becomes s -eps-> s1 -a->
    // dest_a and s -eps-> s2 -b-> dest_b. Each arc keeps its original output and weight on the
    // epsilon arc.
    std::vector<StdArc> arcs;
    for (fst::ArcIterator<VectorFst<StdArc>> aiter(*fst, s); !aiter.Done(); aiter.Next())
      arcs.push_back(aiter.Value());
    for (size_t j = 0; j < arcs.size(); ++j) {
      if (arcs[j].ilabel == 0) continue;
      const int32 split = fst->AddState();
      fst->AddArc(split, StdArc(arcs[j].ilabel, 0, Weight::One(), arcs[j].nextstate));
      fst::MutableArcIterator<VectorFst<StdArc>> aiter(fst, s);
      aiter.Seek(j);
      aiter.SetValue(StdArc(0, arcs[j].olabel, arcs[j].weight, split));
    }
  }
  // Read after splitting so that the new split states are also given self-loops.
  const int32 num_states = fst->NumStates();
  for (int32 s = 0; s < num_states; ++s) {
    int32 trans_state = -1;
    for (fst::MutableArcIterator<VectorFst<StdArc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      StdArc arc = aiter.Value();
      // The class comes from the first arc, and the assertion holds because mixed states were
      // split. A state without arcs keeps -1 and gets nothing.
      if (trans_state == -1) trans_state = f(arc.ilabel);
      KALDI_ASSERT(trans_state == f(arc.ilabel));
      if (trans_state > 0) {
        arc.weight = Times(arc.weight,
                           Weight(-trans_model.GetNonSelfLoopLogProb(trans_state) *
                                  self_loop_scale));
        aiter.SetValue(arc);
      }
    }
    // The self-loop is added after the arc loop, so it is neither scaled by the cost of leaving
    // nor revisited by the iterator.
    if (trans_state > 0) {
      const int32 self_loop = trans_model.SelfLoopOf(trans_state);
      if (self_loop != 0) {
        const Weight loop_weight(-trans_model.GetTransitionLogProb(self_loop) * self_loop_scale);
        fst->AddArc(s, StdArc(self_loop, 0, loop_weight, s));
      }
    }
  }
}

}  // namespace

void AddSelfLoops(const TransitionModel &trans_model, const std::vector<int32> &disambig_syms,
                  BaseFloat self_loop_scale, bool reorder, bool check_no_self_loops,
                  VectorFst<StdArc> *fst) {
  // Both variants index per-state vectors and check the start state, so an FST without a start is
  // rejected here.
  KALDI_ASSERT(fst->Start() != fst::kNoStateId);
  if (reorder) {
    AddSelfLoopsReorder(trans_model, disambig_syms, self_loop_scale, check_no_self_loops, fst);
  } else {
    AddSelfLoopsNoReorder(trans_model, disambig_syms, self_loop_scale, check_no_self_loops, fst);
  }
}

}  // namespace kaldi
