// Helpers on lattices: topological sorting when needed, frame times of compact-lattice states,
// and forward-backward pruning to a beam around the best path.

#ifndef KALDI_LAT_LATTICE_FUNCTIONS_H_
#define KALDI_LAT_LATTICE_FUNCTIONS_H_

#include <vector>

#include "base/kaldi-types.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

// Sorts `clat` topologically unless its properties already say it is; a cycle is a Kaldi error.
void TopSortCompactLatticeIfNeeded(CompactLattice *clat);
void TopSortLatticeIfNeeded(Lattice *lat);

// For a topologically sorted compact lattice: the frame index of every state (the number of
// transition-ids on any path from the start). Returns the number of frames of the utterance.
int32 CompactLatticeStateTimes(const CompactLattice &clat, std::vector<int32> *times);

// Removes the arcs and final weights that lie on no path within `beam` of the best one; sorts the
// lattice topologically first if needed. Returns false for an empty or cyclic lattice.
bool PruneLattice(BaseFloat beam, Lattice *lat);

}  // namespace kaldi

#endif  // KALDI_LAT_LATTICE_FUNCTIONS_H_
