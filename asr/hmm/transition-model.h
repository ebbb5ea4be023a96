// The transition model: the (phone, HMM state, forward pdf, self-loop pdf) tuples of a trained
// model, numbered as transition-states from 1, and the transition-ids that number every
// transition of every transition-state, with their log probabilities. Graph building, the
// decoder and lattice word alignment map transition-ids to pdfs, phones and HMM states here.
#ifndef KALDI_HMM_TRANSITION_MODEL_H_
#define KALDI_HMM_TRANSITION_MODEL_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-types.h"
#include "hmm/hmm-topology.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class TransitionModel {
 public:
  struct Tuple {
    int32 phone;
    int32 hmm_state;
    int32 forward_pdf;
    int32 self_loop_pdf;
    Tuple() : phone(0), hmm_state(0), forward_pdf(0), self_loop_pdf(0) {}
    Tuple(int32 p, int32 h, int32 f, int32 s)
        : phone(p), hmm_state(h), forward_pdf(f), self_loop_pdf(s) {}
    bool operator<(const Tuple &other) const {
      if (phone != other.phone) return phone < other.phone;
      if (hmm_state != other.hmm_state) return hmm_state < other.hmm_state;
      if (forward_pdf != other.forward_pdf) return forward_pdf < other.forward_pdf;
      return self_loop_pdf < other.self_loop_pdf;
    }
    bool operator==(const Tuple &other) const {
      return phone == other.phone && hmm_state == other.hmm_state &&
             forward_pdf == other.forward_pdf && self_loop_pdf == other.self_loop_pdf;
    }
  };

  TransitionModel() : num_pdfs_(0) {}

  // Reads the whole object; a failure leaves the model in an unspecified state.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  const HmmTopology &GetTopo() const { return topo_; }
  const std::vector<int32> &GetPhones() const { return topo_.GetPhones(); }
  bool IsHmm() const { return topo_.IsHmm(); }

  // Transition-states are 1-based; 0 is never valid.
  int32 TupleToTransitionState(int32 phone, int32 hmm_state, int32 forward_pdf,
                               int32 self_loop_pdf) const;
  int32 PairToTransitionId(int32 trans_state, int32 trans_index) const;
  int32 TransitionIdToTransitionState(int32 trans_id) const;
  int32 TransitionIdToTransitionIndex(int32 trans_id) const;
  int32 TransitionStateToPhone(int32 trans_state) const;
  int32 TransitionStateToHmmState(int32 trans_state) const;
  int32 TransitionStateToForwardPdfClass(int32 trans_state) const;
  int32 TransitionStateToSelfLoopPdfClass(int32 trans_state) const;
  int32 TransitionStateToForwardPdf(int32 trans_state) const;
  int32 TransitionStateToSelfLoopPdf(int32 trans_state) const;
  // The self-loop transition-id of a transition-state, or 0 when it has none.
  int32 SelfLoopOf(int32 trans_state) const;
  int32 NumTransitionIndices(int32 trans_state) const;

  int32 TransitionIdToPdf(int32 trans_id) const;
  // Without the range check, for the decoder's inner loop.
  int32 TransitionIdToPdfFast(int32 trans_id) const { return id2pdf_id_[trans_id]; }
  int32 TransitionIdToPhone(int32 trans_id) const;
  int32 TransitionIdToPdfClass(int32 trans_id) const;
  int32 TransitionIdToHmmState(int32 trans_id) const;
  bool IsFinal(int32 trans_id) const;     // leads to the final state of the phone's HMM
  bool IsSelfLoop(int32 trans_id) const;  // destination equals source HMM state

  BaseFloat GetTransitionProb(int32 trans_id) const;
  BaseFloat GetTransitionLogProb(int32 trans_id) const;
  // Log probability of leaving the transition-state by anything but its self-loop.
  BaseFloat GetNonSelfLoopLogProb(int32 trans_state) const;
  // The transition's log probability renormalised as if the self-loop did not exist; for
  // non-self-loop transitions only.
  BaseFloat GetTransitionLogProbIgnoringSelfLoops(int32 trans_id) const;

  int32 NumTransitionIds() const { return static_cast<int32>(id2state_.size()) - 1; }
  int32 NumTransitionStates() const { return static_cast<int32>(tuples_.size()); }
  int32 NumPdfs() const { return num_pdfs_; }
  // The largest phone id with a transition-state.
  int32 NumPhones() const;

  const std::vector<Tuple> &GetTuples() const { return tuples_; }
  const Vector<BaseFloat> &LogProbs() const { return log_probs_; }

  // Same topology, tuples and numbering (log probabilities are not compared).
  bool Compatible(const TransitionModel &other) const;

 private:
  void ComputeDerived();
  void ComputeDerivedOfProbs();
  void Check() const;
  void CheckTransitionState(int32 trans_state) const;
  void CheckTransitionId(int32 trans_id) const;
  const HmmTopology::HmmState &StateOf(int32 trans_state) const;

  HmmTopology topo_;
  std::vector<Tuple> tuples_;       // transition-state s is tuples_[s - 1]
  std::vector<int32> state2id_;     // first transition-id of each state, plus a sentinel
  std::vector<int32> id2state_;     // transition-id -> transition-state (index 0 unused)
  std::vector<int32> id2pdf_id_;    // transition-id -> pdf (index 0 unused)
  Vector<BaseFloat> log_probs_;     // indexed by transition-id; element 0 unused
  Vector<BaseFloat> non_self_loop_log_probs_;  // indexed by transition-state
  int32 num_pdfs_;
};

}  // namespace kaldi

#endif  // KALDI_HMM_TRANSITION_MODEL_H_
