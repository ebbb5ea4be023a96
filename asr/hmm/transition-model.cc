// TransitionModel: the file holds the topology, the sorted tuples and one log probability per
// transition-id; the numbering of transition-states and transition-ids is rebuilt on read
// from the tuples in file order and the topology's transition lists.
#include "hmm/transition-model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "base/kaldi-math.h"

namespace kaldi {

// The order matters. ComputeDerived needs the topology and tuples, Check needs the transition-id
// count that ComputeDerived sets, and ComputeDerivedOfProbs needs log probabilities that have
// passed Check.
void TransitionModel::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<TransitionModel>");
  topo_.Read(is, binary);
  std::string token;
  ReadToken(is, binary, &token);
  bool has_self_loop_pdfs = false;
  // The <Triples> form stores no self-loop pdf. Each tuple then gets self_loop_pdf equal to
  // forward_pdf.
  if (token == "<Triples>")
    has_self_loop_pdfs = false;
  else if (token == "<Tuples>")
    has_self_loop_pdfs = true;
  else
    KALDI_ERR << "Reading TransitionModel, expected <Triples> or <Tuples>, got " << token;
  int32 num_tuples;
  ReadBasicType(is, binary, &num_tuples);
  if (num_tuples < 0) KALDI_ERR << "Reading TransitionModel, bad number of tuples " << num_tuples;
  tuples_.clear();
  for (int32 i = 0; i < num_tuples; i++) {
    Tuple tuple;
    ReadBasicType(is, binary, &tuple.phone);
    ReadBasicType(is, binary, &tuple.hmm_state);
    ReadBasicType(is, binary, &tuple.forward_pdf);
    if (has_self_loop_pdfs)
      ReadBasicType(is, binary, &tuple.self_loop_pdf);
    else
      tuple.self_loop_pdf = tuple.forward_pdf;
    tuples_.push_back(tuple);
  }
  ReadToken(is, binary, &token);
  // Either closing token is accepted, whichever opening token was read.
  if (token != "</Triples>" && token != "</Tuples>")
    KALDI_ERR << "Reading TransitionModel, expected </Triples> or </Tuples>, got " << token;
  ComputeDerived();
  ExpectToken(is, binary, "<LogProbs>");
  log_probs_.Read(is, binary);
  ExpectToken(is, binary, "</LogProbs>");
  ExpectToken(is, binary, "</TransitionModel>");
  Check();
  ComputeDerivedOfProbs();
}

void TransitionModel::Write(std::ostream &os, bool binary) const {
  // When every topology state's forward and self-loop pdf classes agree, the three-field <Triples>
  // form is written. On reading it back, Read sets self_loop_pdf to forward_pdf.
  const bool is_hmm = IsHmm();
  WriteToken(os, binary, "<TransitionModel>");
  if (!binary) os << "\n";
  topo_.Write(os, binary);
  WriteToken(os, binary, is_hmm ? "<Triples>" : "<Tuples>");
  WriteBasicType(os, binary, static_cast<int32>(tuples_.size()));
  if (!binary) os << "\n";
  for (const Tuple &tuple : tuples_) {
    WriteBasicType(os, binary, tuple.phone);
    WriteBasicType(os, binary, tuple.hmm_state);
    WriteBasicType(os, binary, tuple.forward_pdf);
    if (!is_hmm) WriteBasicType(os, binary, tuple.self_loop_pdf);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, is_hmm ? "</Triples>" : "</Tuples>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<LogProbs>");
  if (!binary) os << "\n";
  log_probs_.Write(os, binary);
  WriteToken(os, binary, "</LogProbs>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "</TransitionModel>");
  if (!binary) os << "\n";
}

// Validates the tuples against the topology before numbering their transitions, so that a
// damaged file raises an error instead of indexing out of range.
void TransitionModel::ComputeDerived() {
  for (size_t i = 0; i < tuples_.size(); i++) {
    const Tuple &tuple = tuples_[i];
    // Tuples must be strictly increasing under Tuple::operator<. This rejects duplicates and lets
    // TupleToTransitionState use binary search.
    if (i > 0 && !(tuples_[i - 1] < tuple))
      KALDI_ERR << "TransitionModel: tuples are not sorted and unique (tuple " << i << ")";
    const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(tuple.phone);
    // hmm_state may not be the entry's last, non-emitting state. For example, an entry of 4 states
    // allows only hmm_state 0 to 2.
    if (tuple.hmm_state < 0 || tuple.hmm_state + 1 >= static_cast<int32>(entry.size()))
      KALDI_ERR << "TransitionModel: tuple " << i << " has bad HMM state " << tuple.hmm_state;
    if (tuple.forward_pdf < 0 || tuple.self_loop_pdf < 0)
      KALDI_ERR << "TransitionModel: tuple " << i << " has a negative pdf";
  }

  // Index 0 is unused and index n + 1 holds a sentinel one past the last id, so state2id_[s + 1] −
  // state2id_[s] counts the transitions of s.
  state2id_.assign(tuples_.size() + 2, 0);
  int32 next_id = 1;
  num_pdfs_ = 0;
  // Ids are consecutive per state in tuple order. Example: states with 2 and 3 transitions give
  // state2id_ = {0, 1, 3, 6}, so ids 1–2 belong to state 1 and ids 3–5 to state 2, and
  // NumTransitionIds is 5.
  for (size_t s = 1; s <= tuples_.size(); s++) {
    state2id_[s] = next_id;
    const Tuple &tuple = tuples_[s - 1];
    // num_pdfs_ is one more than the largest pdf in any tuple, whether forward or self-loop.
    num_pdfs_ = std::max(num_pdfs_, 1 + std::max(tuple.forward_pdf, tuple.self_loop_pdf));
    next_id += static_cast<int32>(StateOf(static_cast<int32>(s)).transitions.size());
  }
  state2id_[tuples_.size() + 1] = next_id;

  // Sized next_id so that ids 1..next_id−1 are valid and index 0 is unused, which NumTransitionIds
  // relies on.
  id2state_.assign(next_id, 0);
  id2pdf_id_.assign(next_id, 0);
  for (size_t s = 1; s <= tuples_.size(); s++) {
    const Tuple &tuple = tuples_[s - 1];
    const HmmTopology::HmmState &state = StateOf(static_cast<int32>(s));
    for (int32 id = state2id_[s]; id < state2id_[s + 1]; id++) {
      id2state_[id] = static_cast<int32>(s);
      // Only the transition back to the tuple's own HMM state uses the self-loop pdf; every other
      // transition uses the forward pdf.
      const bool self_loop = state.transitions[id - state2id_[s]].first == tuple.hmm_state;
      id2pdf_id_[id] = self_loop ? tuple.self_loop_pdf : tuple.forward_pdf;
    }
  }
}

// Float arithmetic as in Kaldi, so that graph weights built from these values agree.
void TransitionModel::ComputeDerivedOfProbs() {
  // One extra slot so the vector can be indexed directly by the 1-based transition-state.
  non_self_loop_log_probs_.Resize(NumTransitionStates() + 1);
  for (int32 s = 1; s <= NumTransitionStates(); s++) {
    const int32 self_loop = SelfLoopOf(s);
    // Without a self-loop the state is always left, so the probability is 1 and its log is 0.
    if (self_loop == 0) {
      non_self_loop_log_probs_(s) = 0.0;
    } else {
      const BaseFloat self_loop_prob = std::exp(GetTransitionLogProb(self_loop));
      BaseFloat non_self_loop_prob = 1.0 - self_loop_prob;
      // A self-loop probability of 1, or one rounded to above 1, would make log(0) infinite. It is
      // floored at 1e-10, whose log is about -23.
      if (non_self_loop_prob <= 0.0) {
        KALDI_WARN << "ComputeDerivedOfProbs(): non-self-loop prob is " << non_self_loop_prob;
        non_self_loop_prob = 1.0e-10;
      }
      non_self_loop_log_probs_(s) = std::log(non_self_loop_prob);
    }
  }
}

void TransitionModel::Check() const {
  if (NumTransitionIds() <= 0 || NumTransitionStates() <= 0)
    KALDI_ERR << "TransitionModel has no transition-states.";
  // Slot 0 of log_probs_ is unused, so the dimension is one more than the number of
  // transition-ids.
  if (log_probs_.Dim() != NumTransitionIds() + 1)
    KALDI_ERR << "TransitionModel: " << log_probs_.Dim() << " log probabilities for "
              << NumTransitionIds() << " transition-ids.";
  for (int32 id = 1; id <= NumTransitionIds(); id++) {
    const BaseFloat log_prob = log_probs_(id);
    // The negated test also rejects NaN, which fails every comparison. isfinite rejects -inf, for
    // example a log of zero probability.
    if (!(log_prob <= 0.0) || !std::isfinite(log_prob))
      KALDI_ERR << "TransitionModel: bad log probability " << log_prob << " for transition-id "
                << id;
  }
}

// No range check here; callers check trans_state first, or obtain it from validated data.
const HmmTopology::HmmState &TransitionModel::StateOf(int32 trans_state) const {
  const Tuple &tuple = tuples_[trans_state - 1];
  return topo_.TopologyForPhone(tuple.phone)[tuple.hmm_state];
}

void TransitionModel::CheckTransitionState(int32 trans_state) const {
  if (trans_state < 1 || trans_state > NumTransitionStates())
    KALDI_ERR << "Bad transition-state " << trans_state;
}

void TransitionModel::CheckTransitionId(int32 trans_id) const {
  if (trans_id < 1 || trans_id > NumTransitionIds())
    KALDI_ERR << "Bad transition-id " << trans_id;
}

int32 TransitionModel::TupleToTransitionState(int32 phone, int32 hmm_state, int32 forward_pdf,
                                              int32 self_loop_pdf) const {
  const Tuple key(phone, hmm_state, forward_pdf, self_loop_pdf);
  // Binary search is valid because ComputeDerived rejected unsorted or duplicate tuples.
  auto it = std::lower_bound(tuples_.begin(), tuples_.end(), key);
  if (it == tuples_.end() || !(*it == key))
    KALDI_ERR << "TransitionModel::TupleToTransitionState(), tuple not found"
              << " (incompatible tree and model?)";
  // Transition-states are 1-based, so the tuple at offset 0 is state 1.
  return static_cast<int32>(it - tuples_.begin()) + 1;
}

int32 TransitionModel::PairToTransitionId(int32 trans_state, int32 trans_index) const {
  CheckTransitionState(trans_state);
  if (trans_index < 0 || trans_index >= NumTransitionIndices(trans_state))
    KALDI_ERR << "Bad transition index " << trans_index << " for transition-state "
              << trans_state;
  return state2id_[trans_state] + trans_index;
}

int32 TransitionModel::TransitionIdToTransitionState(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return id2state_[trans_id];
}

int32 TransitionModel::TransitionIdToTransitionIndex(int32 trans_id) const {
  CheckTransitionId(trans_id);
  // The index is the id's offset from its state's first id. In the example above, id 4 is index 1
  // of state 2.
  return trans_id - state2id_[id2state_[trans_id]];
}

int32 TransitionModel::TransitionStateToPhone(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].phone;
}

int32 TransitionModel::TransitionStateToHmmState(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].hmm_state;
}

int32 TransitionModel::TransitionStateToForwardPdfClass(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return StateOf(trans_state).forward_pdf_class;
}

int32 TransitionModel::TransitionStateToSelfLoopPdfClass(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return StateOf(trans_state).self_loop_pdf_class;
}

int32 TransitionModel::TransitionStateToForwardPdf(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].forward_pdf;
}

int32 TransitionModel::TransitionStateToSelfLoopPdf(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].self_loop_pdf;
}

// Scans for a transition whose destination is the tuple's own HMM state. If there are several, the
// first one's id is returned.
int32 TransitionModel::SelfLoopOf(int32 trans_state) const {
  CheckTransitionState(trans_state);
  const Tuple &tuple = tuples_[trans_state - 1];
  const HmmTopology::HmmState &state = StateOf(trans_state);
  for (size_t i = 0; i < state.transitions.size(); i++)
    if (state.transitions[i].first == tuple.hmm_state)
      return state2id_[trans_state] + static_cast<int32>(i);
  return 0;
}

int32 TransitionModel::NumTransitionIndices(int32 trans_state) const {
  CheckTransitionState(trans_state);
  // The sentinel in state2id_ makes this valid for the last state as well.
  return state2id_[trans_state + 1] - state2id_[trans_state];
}

int32 TransitionModel::TransitionIdToPdf(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return id2pdf_id_[trans_id];
}

int32 TransitionModel::TransitionIdToPhone(int32 trans_id) const {
  // The range check inside TransitionIdToTransitionState guards this unchecked tuples_ access.
  return tuples_[TransitionIdToTransitionState(trans_id) - 1].phone;
}

int32 TransitionModel::TransitionIdToHmmState(int32 trans_id) const {
  return tuples_[TransitionIdToTransitionState(trans_id) - 1].hmm_state;
}

int32 TransitionModel::TransitionIdToPdfClass(int32 trans_id) const {
  const HmmTopology::HmmState &state = StateOf(TransitionIdToTransitionState(trans_id));
  return IsSelfLoop(trans_id) ? state.self_loop_pdf_class : state.forward_pdf_class;
}

bool TransitionModel::IsFinal(int32 trans_id) const {
  const int32 trans_state = TransitionIdToTransitionState(trans_id);
  const Tuple &tuple = tuples_[trans_state - 1];
  const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(tuple.phone);
  const int32 index = trans_id - state2id_[trans_state];
  // The final state of an entry is its last one, so a destination of entry.size() − 1 marks a
  // final transition.
  return entry[tuple.hmm_state].transitions[index].first + 1 == static_cast<int32>(entry.size());
}

bool TransitionModel::IsSelfLoop(int32 trans_id) const {
  const int32 trans_state = TransitionIdToTransitionState(trans_id);
  const Tuple &tuple = tuples_[trans_state - 1];
  const int32 index = trans_id - state2id_[trans_state];
  return StateOf(trans_state).transitions[index].first == tuple.hmm_state;
}

BaseFloat TransitionModel::GetTransitionProb(int32 trans_id) const {
  return std::exp(GetTransitionLogProb(trans_id));
}

BaseFloat TransitionModel::GetTransitionLogProb(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return log_probs_(trans_id);
}

BaseFloat TransitionModel::GetNonSelfLoopLogProb(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return non_self_loop_log_probs_(trans_state);
}

BaseFloat TransitionModel::GetTransitionLogProbIgnoringSelfLoops(int32 trans_id) const {
  // The check runs only when paranoid assertions are enabled. Example: a forward probability of
  // 0.2 with a non-self-loop probability of 0.25 gives log(0.2) − log(0.25) = log(0.8).
  KALDI_PARANOID_ASSERT(!IsSelfLoop(trans_id));
  return GetTransitionLogProb(trans_id) -
         GetNonSelfLoopLogProb(TransitionIdToTransitionState(trans_id));
}

int32 TransitionModel::NumPhones() const {
  // Returns 0 when there are no tuples.
  int32 max_phone = 0;
  for (const Tuple &tuple : tuples_) max_phone = std::max(max_phone, tuple.phone);
  return max_phone;
}

bool TransitionModel::Compatible(const TransitionModel &other) const {
  // Log probabilities, and the non-self-loop values derived from them, are left out. Two models
  // trained from the same tree and topology therefore compare equal.
  return topo_ == other.topo_ && tuples_ == other.tuples_ && state2id_ == other.state2id_ &&
         id2state_ == other.id2state_ && id2pdf_id_ == other.id2pdf_id_ &&
         num_pdfs_ == other.num_pdfs_;
}

}  // namespace kaldi
