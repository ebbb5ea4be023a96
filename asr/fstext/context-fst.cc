// fstext/context-fst.cc
//
// The on-demand inverse context transducer and its composition with LG (see context-fst.h).

#include "fstext/context-fst.h"

#include <algorithm>
#include <queue>
#include <unordered_map>
#include <utility>

#include "base/kaldi-error.h"
#include "fstext/fstext-utils.h"

namespace fst {

using kaldi::int32;

// The asserts below hold for every later lookup: GetArc tests disambiguation symbols, then phones,
// then the subsequential symbol, so the three sets must not overlap, and 0 is kept free for
// epsilon and the "no phone yet" history slot.
InverseContextFst::InverseContextFst(Label subsequential_symbol,
                                     const std::vector<int32> &phones,
                                     const std::vector<int32> &disambig_syms,
                                     int32 context_width, int32 central_position)
    : context_width_(context_width),
      central_position_(central_position),
      subsequential_symbol_(subsequential_symbol),
      phones_(phones.begin(), phones.end()),
      disambig_syms_(disambig_syms.begin(), disambig_syms.end()) {
  KALDI_ASSERT(context_width_ > 0 && central_position_ >= 0 &&
               central_position_ < context_width_);
  KALDI_ASSERT(subsequential_symbol_ != 0 && phones_.count(subsequential_symbol_) == 0 &&
               disambig_syms_.count(subsequential_symbol_) == 0);
  KALDI_ASSERT(phones_.count(0) == 0 && disambig_syms_.count(0) == 0);
  for (int32 phone : phones) KALDI_ASSERT(disambig_syms_.count(phone) == 0);
  if (phones_.empty())
    KALDI_WARN << "Context FST created but there are no phone symbols: probably input FST "
                  "was empty.";

  // These two lookups must be the first on empty tables, so that ilabel 0 is the empty window
  // (epsilon) and state 0 is the all-zero history that Start() returns. For width 3 the start
  // history is [0, 0]; for width 1 it is empty and stays the only state.
  const Label epsilon = FindLabel(std::vector<int32>());
  const StateId start = FindState(std::vector<int32>(context_width_ - 1, 0));
  KALDI_ASSERT(epsilon == 0 && start == 0);
  // With right context, a disambiguation symbol can move ahead of the phone it followed in
  // LG; at the very start that would make CLG non-determinisable. A special symbol "#-1"
  // (ilabel 1, window [0]) takes the place of epsilon there.
  if (context_width_ > central_position_ + 1 && !disambig_syms_.empty()) {
    // This yields 1 only because it is the second FindLabel call made on the table.
    pseudo_eps_symbol_ = FindLabel(std::vector<int32>(1, 0));
    KALDI_ASSERT(pseudo_eps_symbol_ == 1);
  }
}

InverseContextFst::Weight InverseContextFst::Final(StateId s) const {
  KALDI_ASSERT(static_cast<size_t>(s) < state_histories_.size());
  // With right context a state is final only once every pending phone has been output,
  // i.e. the central slot already holds the subsequential symbol.
  if (central_position_ == context_width_ - 1) return Weight::One();
  // Example with width 3, central 1: history [a, $] has $ in slot 1, so it is final, while [a, b]
  // is not.
  return state_histories_[s][central_position_] == subsequential_symbol_ ? Weight::One()
                                                                         : Weight::Zero();
}

bool InverseContextFst::GetArc(StateId s, Label ilabel, Arc *arc) {
  KALDI_ASSERT(ilabel != 0 && static_cast<size_t>(s) < state_histories_.size());
  // Disambiguation symbols are tested first and keep the state unchanged, so they never enter a
  // history or a window.
  if (disambig_syms_.count(ilabel) != 0) {
    // Disambiguation symbols pass through as self-loops; their ilabel window is [-symbol].
    *arc = Arc(ilabel, FindLabel(std::vector<int32>(1, -ilabel)), Weight::One(), s);
    return true;
  }
  const std::vector<int32> &history = state_histories_[s];
  if (phones_.count(ilabel) != 0) {
    if (!history.empty() && history.back() == subsequential_symbol_)
      return false;  // nothing follows the end of the utterance
    PhoneOrEndArc(s, ilabel, arc);
    return true;
  }
  if (ilabel == subsequential_symbol_) {
    // Width 3, central 1: from [a, b] the symbol $ gives window [a, b, 0] and state [b, $]; a
    // second $ from [b, $] is refused here, and so is any phone, by the check above.
    if (central_position_ + 1 == context_width_ ||
        history[central_position_] == subsequential_symbol_)
      return false;  // every phone has been output already
    PhoneOrEndArc(s, ilabel, arc);
    return true;
  }
  KALDI_ERR << "ContextFst: CreateArc, invalid ilabel supplied [confusion about phone list or "
               "disambig symbols?]: "
            << ilabel;
  return false;
}

// A history of length context_width - 1 plus one label gives a window of context_width entries, so
// every index in the loop is in range.
std::vector<int32> InverseContextFst::Window(const std::vector<int32> &history,
                                             Label label) const {
  std::vector<int32> window(history);
  window.push_back(label);
  for (int32 i = central_position_ + 1; i < context_width_; ++i)
    if (window[i] == subsequential_symbol_) window[i] = 0;
  return window;
}

// The next history drops the oldest entry and appends ilabel. Width 3, central 1 from [0, 0] on
// phone a: window [0, 0, a] has central 0, so the output is pseudo_eps_symbol_ (epsilon unless
// "#-1" exists), next state [0, a]; then b gives window [0, a, b], a real ilabel, and state [a,
// b].
void InverseContextFst::PhoneOrEndArc(StateId s, Label ilabel, Arc *arc) {
  const std::vector<int32> window = Window(state_histories_[s], ilabel);
  std::vector<int32> next_history(state_histories_[s]);
  if (!next_history.empty()) {
    next_history.erase(next_history.begin());
    next_history.push_back(ilabel);
  }
  const StateId next = FindState(next_history);
  // A window whose central phone is 0 starts before the utterance: nothing to output yet.
  const Label olabel = window[central_position_] == 0 ? pseudo_eps_symbol_ : FindLabel(window);
  *arc = Arc(ilabel, olabel, Weight::One(), next);
}

// Ids are dense in creation order, and state_histories_ maps each id back to its history;
// FindLabel does the same for ilabel_info_.
InverseContextFst::StateId InverseContextFst::FindState(const std::vector<int32> &history) {
  auto it = state_ids_.find(history);
  if (it != state_ids_.end()) return it->second;
  const StateId id = static_cast<StateId>(state_histories_.size());
  state_histories_.push_back(history);
  state_ids_.emplace(history, id);
  return id;
}

InverseContextFst::Label InverseContextFst::FindLabel(const std::vector<int32> &window) {
  auto it = ilabel_ids_.find(window);
  if (it != ilabel_ids_.end()) return it->second;
  const Label id = static_cast<Label>(ilabel_info_.size());
  ilabel_info_.push_back(window);
  ilabel_ids_.emplace(window, id);
  return id;
}

// Final states are gathered before the new state is added, so the new state is never among them,
// and no arc is added while the states are being iterated.
void AddSubsequentialLoop(StdArc::Label subseq_symbol, MutableFst<StdArc> *fst) {
  using Weight = StdArc::Weight;
  std::vector<StdArc::StateId> final_states;
  for (StateIterator<MutableFst<StdArc>> siter(*fst); !siter.Done(); siter.Next())
    if (fst->Final(siter.Value()) != Weight::Zero()) final_states.push_back(siter.Value());
  const StdArc::StateId superfinal = fst->AddState();
  fst->AddArc(superfinal, StdArc(subseq_symbol, 0, Weight::One(), superfinal));
  fst->SetFinal(superfinal, Weight::One());
  for (StdArc::StateId s : final_states)
    fst->AddArc(s, StdArc(subseq_symbol, 0, fst->Final(s), superfinal));
}

namespace {

struct StatePairHash {
  size_t operator()(const std::pair<StdArc::StateId, StdArc::StateId> &p) const {
    // Different pairs may give the same value; that only costs lookup time, since the map still
    // compares whole pairs.
    return static_cast<size_t>(p.first) * 7853 + static_cast<size_t>(p.second);
  }
};

// ofst = inverse(left) o right, expanding state pairs breadth first in order of discovery and
// the right operand's arcs in stored order. No Connect.
void ComposeInverseContext(const Fst<StdArc> &right, InverseContextFst *left,
                           MutableFst<StdArc> *ofst) {
  using StateId = StdArc::StateId;
  using StatePair = std::pair<StateId, StateId>;
  // The result is built from nothing: with no start state in right, ofst stays empty.
  ofst->DeleteStates();
  if (right.Start() == kNoStateId) return;
  std::unordered_map<StatePair, StateId, StatePairHash> ids;
  std::queue<StatePair> queue;
  const StatePair start(left->Start(), right.Start());
  // Being the first state added after DeleteStates, the start pair gets id 0, which SetStart
  // relies on.
  ids.emplace(start, ofst->AddState());
  ofst->SetStart(0);
  queue.push(start);
  // Only pairs not seen before are queued, so each pair is expanded exactly once.
  auto id_of = [&](const StatePair &pair) {
    auto it = ids.find(pair);
    if (it != ids.end()) return it->second;
    const StateId id = ofst->AddState();
    ids.emplace(pair, id);
    queue.push(pair);
    return id;
  };
  while (!queue.empty()) {
    const StatePair pair = queue.front();
    queue.pop();
    // Every queued pair was inserted by id_of or as the start, so this lookup never creates an
    // entry.
    const StateId s = ids[pair];
    ofst->SetFinal(s, Times(left->Final(pair.first), right.Final(pair.second)));
    for (ArcIterator<Fst<StdArc>> aiter(right, pair.second); !aiter.Done(); aiter.Next()) {
      const StdArc &arc = aiter.Value();
      // An input epsilon in right leaves the context state where it is.
      if (arc.ilabel == 0) {
        const StateId next = id_of(StatePair(pair.first, arc.nextstate));
        ofst->AddArc(s, StdArc(0, arc.olabel, arc.weight, next));
        continue;
      }
      StdArc context_arc;
      // When the context has no such arc the path is dropped here; states reached only through
      // dropped paths may remain without a way to a final state.
      if (!left->GetArc(pair.first, arc.ilabel, &context_arc)) continue;
      const StateId next = id_of(StatePair(context_arc.nextstate, arc.nextstate));
      ofst->AddArc(s, StdArc(context_arc.olabel, arc.olabel,
                             Times(context_arc.weight, arc.weight), next));
    }
  }
}

}  // namespace

void ComposeContext(const std::vector<int32> &disambig_syms_in, int32 context_width,
                    int32 central_position, VectorFst<StdArc> *ifst, VectorFst<StdArc> *ofst,
                    std::vector<std::vector<int32>> *ilabels_out, bool project_ifst) {
  KALDI_ASSERT(ifst != nullptr && ofst != nullptr && ilabels_out != nullptr);
  KALDI_ASSERT(context_width > 0 && central_position >= 0 && central_position < context_width);
  std::vector<int32> disambig_syms(disambig_syms_in);
  // Sorted so that binary_search can tell disambiguation symbols apart from phones.
  std::sort(disambig_syms.begin(), disambig_syms.end());
  std::vector<int32> all_syms;
  GetInputSymbols(*ifst, false, &all_syms);
  std::vector<int32> phones;
  for (int32 sym : all_syms)
    if (!std::binary_search(disambig_syms.begin(), disambig_syms.end(), sym))
      phones.push_back(sym);

  // A symbol that is neither a phone nor a disambiguation symbol.
  int32 subseq_sym = 1;
  // all_syms.back() is taken as the largest input symbol. Example: phones 1..40 and disambiguation
  // symbols 41..45 give subseq_sym 46.
  if (!all_syms.empty()) subseq_sym = std::max(subseq_sym, all_syms.back() + 1);
  if (!disambig_syms.empty()) subseq_sym = std::max(subseq_sym, disambig_syms.back() + 1);

  // Left-only context needs no end-of-utterance symbol.
  if (central_position != context_width - 1) {
    // ifst itself is changed, so callers see the added loop after the call.
    AddSubsequentialLoop(subseq_sym, ifst);
    if (project_ifst) Project(ifst, ProjectType::INPUT);
  }
  InverseContextFst inverse_context(subseq_sym, phones, disambig_syms, context_width,
                                    central_position);
  ComposeInverseContext(*ifst, &inverse_context, ofst);
  // The ilabel table moves to ilabels_out without copying, and the context object then holds what
  // ilabels_out held before.
  inverse_context.SwapIlabelInfo(ilabels_out);
}

}  // namespace fst
