// fstext/context-fst.h
//
// Phonetic context expansion: turns the phone side of a graph (LG) into a side of
// phones-in-context ("ilabels"), giving CLG. The context transducer is built on demand, only
// for the histories the graph reaches; ilabel_info says which phone window each new input
// label of CLG stands for.

#ifndef KALDI_FSTEXT_CONTEXT_FST_H_
#define KALDI_FSTEXT_CONTEXT_FST_H_

#include <fst/fstlib.h>

#include <map>
#include <unordered_set>
#include <vector>

#include "base/kaldi-types.h"

namespace fst {

// The inverse of the context transducer C: input phones (and disambiguation symbols and the
// subsequential symbol), output ilabels. States are phone histories of length
// context_width - 1, created when first reached; state 0 is the all-zero history (no phone
// seen yet).
class InverseContextFst {
 public:
  using Arc = StdArc;
  using Label = Arc::Label;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;

  InverseContextFst(Label subsequential_symbol, const std::vector<kaldi::int32> &phones,
                    const std::vector<kaldi::int32> &disambig_syms, kaldi::int32 context_width,
                    kaldi::int32 central_position);

  StateId Start() const { return 0; }

  Weight Final(StateId s) const;

  // The arc leaving s with input ilabel; false when there is none.
  bool GetArc(StateId s, Label ilabel, Arc *arc);

  const std::vector<std::vector<kaldi::int32>> &IlabelInfo() const { return ilabel_info_; }

  void SwapIlabelInfo(std::vector<std::vector<kaldi::int32>> *out) { out->swap(ilabel_info_); }

 private:
  StateId FindState(const std::vector<kaldi::int32> &history);
  Label FindLabel(const std::vector<kaldi::int32> &window);
  // The full window: history followed by label, with a subsequential symbol right of the
  // central position written as 0 (end of utterance).
  std::vector<kaldi::int32> Window(const std::vector<kaldi::int32> &history, Label label) const;
  void PhoneOrEndArc(StateId s, Label ilabel, Arc *arc);

  const kaldi::int32 context_width_;
  const kaldi::int32 central_position_;
  const Label subsequential_symbol_;
  std::unordered_set<kaldi::int32> phones_;
  std::unordered_set<kaldi::int32> disambig_syms_;
  Label pseudo_eps_symbol_ = 0;  // "#-1": what leaves the start before a central phone exists

  std::vector<std::vector<kaldi::int32>> state_histories_;
  std::map<std::vector<kaldi::int32>, StateId> state_ids_;
  std::vector<std::vector<kaldi::int32>> ilabel_info_;
  std::map<std::vector<kaldi::int32>, Label> ilabel_ids_;
};

// Adds a new final state with a self-loop on subseq_symbol, entered on subseq_symbol from
// every final state with that state's final weight (the old final weights stay).
void AddSubsequentialLoop(StdArc::Label subseq_symbol, MutableFst<StdArc> *fst);

// ofst = C o ifst, where C is the context transducer of the given width and central position.
// ifst gets the subsequential loop (unless the context is left-only); with project_ifst its
// output side is then dropped. ilabels_out receives the ilabel info of ofst's input labels.
void ComposeContext(const std::vector<kaldi::int32> &disambig_syms, kaldi::int32 context_width,
                    kaldi::int32 central_position, VectorFst<StdArc> *ifst,
                    VectorFst<StdArc> *ofst, std::vector<std::vector<kaldi::int32>> *ilabels_out,
                    bool project_ifst = false);

}  // namespace fst

#endif  // KALDI_FSTEXT_CONTEXT_FST_H_
