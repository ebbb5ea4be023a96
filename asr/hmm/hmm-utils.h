// hmm/hmm-utils.h
//
// The HMM level of the decoding graph: H, which maps transition-ids to the phones-in-context
// of CLG (one small HMM per ilabel, without self-loops), and AddSelfLoops, which puts the
// self-loops back once the graph has been determinised and minimised.

#ifndef KALDI_HMM_HMM_UTILS_H_
#define KALDI_HMM_HMM_UTILS_H_

#include <fst/fstlib.h>

#include <memory>
#include <vector>

#include "base/kaldi-types.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"

namespace kaldi {

struct HTransducerConfig {
  // Scale on the transition log-probabilities of H.
  BaseFloat transition_scale = 1.0;
  // First phone id of the grammar-FST nonterminals; -1: there are none (the only form
  // supported here).
  int32 nonterm_phones_offset = -1;
};

// Builds H (without self-loops) for the ilabels of CLG: ilabel_info[j] is the phone window of
// input label j of CLG, or [-d] / [0] for a disambiguation symbol. H's output label j is
// entered through that window's HMM; disambiguation ilabels become the transition-id
// disambiguation symbols NumTransitionIds()+1, +2, ..., returned in disambig_syms_left.
std::unique_ptr<fst::VectorFst<fst::StdArc>> GetHTransducer(
    const std::vector<std::vector<int32>> &ilabel_info, const ContextDependency &ctx_dep,
    const TransitionModel &trans_model, const HTransducerConfig &config,
    std::vector<int32> *disambig_syms_left);

// Adds the HMM self-loops to a graph whose input labels are transition-ids without
// self-loops, scaled by self_loop_scale; every other transition of a state is scaled by the
// probability of leaving it. With reorder the self-loop sits after the transition into the
// HMM state (on its destination) instead of before it. disambig_syms lists the input labels
// that are neither epsilon nor transition-ids. With check_no_self_loops a graph that already
// holds self-loop transition-ids is an error.
void AddSelfLoops(const TransitionModel &trans_model, const std::vector<int32> &disambig_syms,
                  BaseFloat self_loop_scale, bool reorder, bool check_no_self_loops,
                  fst::VectorFst<fst::StdArc> *fst);

}  // namespace kaldi

#endif  // KALDI_HMM_HMM_UTILS_H_
