// Lattice helpers shared by determinisation, word alignment and MBR.

#include "lat/lattice-functions.h"

#include <limits>

#include "base/kaldi-error.h"

namespace kaldi {

// Properties with compute set to true tests the lattice itself when the flag is unknown, so
// TopSort runs only on lattices that are really unsorted; TopSort fails on a cycle.
void TopSortCompactLatticeIfNeeded(CompactLattice *clat) {
  if (clat->Properties(fst::kTopSorted, true) == 0) {
    if (!fst::TopSort(clat)) KALDI_ERR << "Topological sorting failed";
  }
}

void TopSortLatticeIfNeeded(Lattice *lat) {
  if (lat->Properties(fst::kTopSorted, true) == 0) {
    if (!fst::TopSort(lat)) KALDI_ERR << "Topological sorting failed";
  }
}

// Because the lattice is sorted, every arc leads to a higher state, so a state's time is set
// before its own arcs are read.
int32 CompactLatticeStateTimes(const CompactLattice &clat, std::vector<int32> *times) {
  if (clat.Properties(fst::kTopSorted, true) == 0)
    KALDI_ERR << "Input lattice must be topologically sorted.";
  times->clear();
  int32 num_states = clat.NumStates();
  if (num_states == 0) return 0;
  // Time 0 is seeded at state 0, so the start must be state 0.
  KALDI_ASSERT(clat.Start() == 0);
  times->resize(num_states, -1);
  (*times)[0] = 0;
  int32 utt_len = -1;
  for (int32 state = 0; state < num_states; state++) {
    int32 cur_time = (*times)[state];
    for (fst::ArcIterator<CompactLattice> aiter(clat, state); !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      int32 arc_len = static_cast<int32>(arc.weight.String().size());
      // The first arc into a state fixes its time, and later arcs must agree: an arc holding 3
      // transition-ids from a state at time 4 gives its target time 7.
      if ((*times)[arc.nextstate] == -1)
        (*times)[arc.nextstate] = cur_time + arc_len;
      else if ((*times)[arc.nextstate] != cur_time + arc_len)
        KALDI_ERR << "Lattice is not consistent in its times: state " << arc.nextstate;
    }
    // A final weight's string adds trailing frames; the first final state sets the length, and a
    // later mismatch only warns.
    if (clat.Final(state) != CompactLatticeWeight::Zero()) {
      int32 this_utt_len = cur_time + static_cast<int32>(clat.Final(state).String().size());
      if (utt_len == -1) utt_len = this_utt_len;
      else if (this_utt_len != utt_len) KALDI_WARN << "Utterance does not seem to have a consistent length.";
    }
  }
  // With no final state the length is 0.
  return utt_len == -1 ? 0 : utt_len;
}

bool PruneLattice(BaseFloat beam, Lattice *lat) {
  KALDI_ASSERT(beam > 0.0);
  if (lat->Properties(fst::kTopSorted, true) == 0 && !fst::TopSort(lat)) {
    KALDI_WARN << "Cycles detected in lattice";
    return false;
  }
  int32 start = lat->Start();
  int32 num_states = lat->NumStates();
  if (num_states == 0 || start == fst::kNoStateId) return false;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> forward_cost(num_states, inf);
  forward_cost[start] = 0.0;
  double best_final_cost = inf;
  // Forward costs are complete in id order, since every arc goes from a lower to a higher id.
  for (int32 state = 0; state < num_states; state++) {
    double this_forward_cost = forward_cost[state];
    for (fst::ArcIterator<Lattice> aiter(*lat, state); !aiter.Done(); aiter.Next()) {
      const LatticeArc &arc = aiter.Value();
      double next_forward_cost = this_forward_cost + fst::ConvertToCost(arc.weight);
      if (forward_cost[arc.nextstate] > next_forward_cost) forward_cost[arc.nextstate] = next_forward_cost;
    }
    double this_final_cost = this_forward_cost + fst::ConvertToCost(lat->Final(state));
    if (this_final_cost < best_final_cost) best_final_cost = this_final_cost;
  }
  // Pruned arcs are pointed at a non-final dead state, which Connect then removes.
  int32 bad_state = lat->AddState();
  // With a best path cost of 100 and a beam of 8, anything only on paths above 108 is cut.
  double cutoff = best_final_cost + beam;
  std::vector<double> backward_cost(num_states, inf);
  // Reverse order makes the backward cost of every successor complete before it is read.
  for (int32 state = num_states - 1; state >= 0; state--) {
    double this_forward_cost = forward_cost[state];
    double this_backward_cost = fst::ConvertToCost(lat->Final(state));
    if (this_backward_cost != inf && this_backward_cost + this_forward_cost > cutoff)
      lat->SetFinal(state, LatticeWeight::Zero());
    for (fst::MutableArcIterator<Lattice> aiter(lat, state); !aiter.Done(); aiter.Next()) {
      LatticeArc arc = aiter.Value();
      double arc_backward_cost = fst::ConvertToCost(arc.weight) + backward_cost[arc.nextstate];
      if (arc_backward_cost < this_backward_cost) this_backward_cost = arc_backward_cost;
      // The forward cost plus the arc's backward cost is the best full path through this arc.
      if (this_forward_cost + arc_backward_cost > cutoff) {
        arc.nextstate = bad_state;
        aiter.SetValue(arc);
      }
    }
    backward_cost[state] = this_backward_cost;
  }
  // bad_state has no arcs and is not final, so Connect removes it along with whatever can no
  // longer be reached.
  fst::Connect(lat);
  return lat->NumStates() > 0;
}

}  // namespace kaldi
