// The decoder's lattice types: Lattice carries transition-ids (input) and words (output) with
// (graph, acoustic) costs; CompactLattice is an acceptor on words whose weights also hold the
// arc's transition-ids. Text forms as Kaldi writes them ("key" line, arcs, final states, blank).

#ifndef KALDI_LAT_KALDI_LATTICE_H_
#define KALDI_LAT_KALDI_LATTICE_H_

#include <istream>
#include <ostream>
#include <string>

#include <fst/fstlib.h>

#include "base/kaldi-types.h"
#include "fstext/lattice-weight.h"

namespace kaldi {

typedef fst::LatticeWeightTpl<BaseFloat> LatticeWeight;
typedef fst::CompactLatticeWeightTpl<LatticeWeight, int32> CompactLatticeWeight;
typedef fst::ArcTpl<LatticeWeight> LatticeArc;
typedef fst::ArcTpl<CompactLatticeWeight> CompactLatticeArc;
typedef fst::VectorFst<LatticeArc> Lattice;
typedef fst::VectorFst<CompactLatticeArc> CompactLattice;

// One lattice in Kaldi's text archive form: "key" on the first line, then "src dst label weight"
// per arc (Lattice: "src dst ilabel olabel weight"), "state [weight]" per final state, and an
// empty line. Reading returns false at end of input; malformed text raises a Kaldi error.
bool ReadCompactLatticeText(std::istream &is, std::string *key, CompactLattice *clat);
void WriteCompactLatticeText(std::ostream &os, const std::string &key, const CompactLattice &clat);
bool ReadLatticeText(std::istream &is, std::string *key, Lattice *lat);
void WriteLatticeText(std::ostream &os, const std::string &key, const Lattice &lat);

}  // namespace kaldi

#endif  // KALDI_LAT_KALDI_LATTICE_H_
