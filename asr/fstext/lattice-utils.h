// Conversions between the state-level lattice (transition-ids and words on the arcs) and the
// compact lattice (words on the arcs, transition-id strings in the weights), and the 2x2 scaling
// of graph and acoustic costs that decoding uses to apply and undo the acoustic scale.

#ifndef KALDI_FSTEXT_LATTICE_UTILS_H_
#define KALDI_FSTEXT_LATTICE_UTILS_H_

#include <vector>

#include <fst/fstlib.h>

#include "fstext/lattice-weight.h"

namespace fst {

inline std::vector<std::vector<double>> LatticeScale(double lmwt, double acwt) {
  return {{lmwt, 0.0}, {0.0, acwt}};
}
inline std::vector<std::vector<double>> AcousticLatticeScale(double acwt) {
  return LatticeScale(1.0, acwt);
}

// Applies the scale to every arc and final weight; the identity is skipped.
template <class Weight, class ScaleFloat>
void ScaleLattice(const std::vector<std::vector<ScaleFloat>> &scale, MutableFst<ArcTpl<Weight>> *fst) {
  if (scale.size() != 2 || scale[0].size() != 2 || scale[1].size() != 2)
    FSTERROR() << "ScaleLattice: scale must be 2x2";
  if (scale[0][0] == 1 && scale[0][1] == 0 && scale[1][0] == 0 && scale[1][1] == 1) return;
  typedef ArcTpl<Weight> Arc;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next()) {
    typename Arc::StateId s = siter.Value();
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = ScaleTupleWeight(arc.weight, scale);
      aiter.SetValue(arc);
    }
    Weight final_weight = fst->Final(s);
    if (final_weight != Weight::Zero()) fst->SetFinal(s, ScaleTupleWeight(final_weight, scale));
  }
}

// Compact to state level: each compact arc becomes a chain carrying one transition-id per arc;
// the word and the weight sit on the first arc of the chain. With invert (the usual case) the
// transition-ids go on the input side and the words on the output side.
template <class Weight, class Int>
void ConvertLattice(const ExpandedFst<ArcTpl<CompactLatticeWeightTpl<Weight, Int>>> &ifst,
                    MutableFst<ArcTpl<Weight>> *ofst, bool invert = true) {
  typedef ArcTpl<CompactLatticeWeightTpl<Weight, Int>> CompactArc;
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  ofst->DeleteStates();
  StateId num_states = ifst.NumStates();
  for (StateId s = 0; s < num_states; s++) ofst->AddState();
  ofst->SetStart(ifst.Start());
  auto make_arc = [invert](Int tid, typename Arc::Label word, const Weight &w, StateId next) {
    return invert ? Arc(tid, word, w, next) : Arc(word, tid, w, next);
  };
  for (StateId s = 0; s < num_states; s++) {
    CompactLatticeWeightTpl<Weight, Int> final_weight = ifst.Final(s);
    if (final_weight != CompactLatticeWeightTpl<Weight, Int>::Zero()) {
      const std::vector<Int> &str = final_weight.String();
      StateId cur = s;
      for (size_t i = 0; i < str.size(); i++) {
        StateId next = ofst->AddState();
        ofst->AddArc(cur, make_arc(str[i], 0, i == 0 ? final_weight.Weight() : Weight::One(), next));
        cur = next;
      }
      ofst->SetFinal(cur, str.empty() ? final_weight.Weight() : Weight::One());
    }
    for (ArcIterator<ExpandedFst<CompactArc>> aiter(ifst, s); !aiter.Done(); aiter.Next()) {
      const CompactArc &arc = aiter.Value();
      const std::vector<Int> &str = arc.weight.String();
      if (str.size() <= 1) {
        ofst->AddArc(s, make_arc(str.empty() ? 0 : str[0], arc.ilabel, arc.weight.Weight(), arc.nextstate));
        continue;
      }
      StateId cur = s;
      for (size_t i = 0; i < str.size(); i++) {
        StateId next = (i + 1 == str.size()) ? arc.nextstate : ofst->AddState();
        ofst->AddArc(cur, make_arc(str[i], i == 0 ? arc.ilabel : 0,
                                   i == 0 ? arc.weight.Weight() : Weight::One(), next));
        cur = next;
      }
    }
  }
}

// State level to compact: one compact arc per arc, its transition-id (if any) as the string.
template <class Weight, class Int>
void ConvertLattice(const ExpandedFst<ArcTpl<Weight>> &ifst,
                    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, Int>>> *ofst, bool invert = true) {
  typedef ArcTpl<CompactLatticeWeightTpl<Weight, Int>> CompactArc;
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  typedef CompactLatticeWeightTpl<Weight, Int> CompactWeight;
  ofst->DeleteStates();
  StateId num_states = ifst.NumStates();
  for (StateId s = 0; s < num_states; s++) ofst->AddState();
  ofst->SetStart(ifst.Start());
  for (StateId s = 0; s < num_states; s++) {
    Weight final_weight = ifst.Final(s);
    if (final_weight != Weight::Zero()) ofst->SetFinal(s, CompactWeight(final_weight, std::vector<Int>()));
    for (ArcIterator<ExpandedFst<Arc>> aiter(ifst, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      Int tid = invert ? arc.ilabel : arc.olabel;
      typename Arc::Label word = invert ? arc.olabel : arc.ilabel;
      std::vector<Int> str;
      if (tid != 0) str.push_back(tid);
      ofst->AddArc(s, CompactArc(word, word, CompactWeight(arc.weight, str), arc.nextstate));
    }
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_LATTICE_UTILS_H_
