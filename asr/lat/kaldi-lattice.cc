// Text reading and writing of lattices, for tests and diagnostics.

#include "lat/kaldi-lattice.h"

#include <sstream>
#include <vector>

#include "base/kaldi-error.h"

namespace kaldi {

namespace {

// Splits on runs of whitespace, so a line holding only spaces or tabs gives no fields and counts
// as blank.
std::vector<std::string> SplitFields(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream is(line);
  std::string f;
  while (is >> f) fields.push_back(f);
  return fields;
}

// Base-10 parse; an empty field or trailing characters, as in "12x", raise a Kaldi error that
// quotes the whole line.
int32 ParseInt(const std::string &s, const std::string &line) {
  char *end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') KALDI_ERR << "Bad integer in lattice line: " << line;
  return static_cast<int32>(v);
}

// State ids may appear in any order, so states are added up to the one named: with 2 states and s
// = 5, states 2 to 5 are added.
template <class Arc>
void EnsureState(fst::VectorFst<Arc> *fst, typename Arc::StateId s) {
  while (fst->NumStates() <= s) fst->AddState();
}

// label_fields is 1 for an acceptor, whose output label copies the input label, or 2 for a
// transducer; parse_weight returns false on text it cannot read.
template <class Arc, class ParseWeight>
bool ReadLatticeTextGeneric(std::istream &is, std::string *key, fst::VectorFst<Arc> *fst, size_t label_fields,
                            ParseWeight parse_weight) {
  typedef typename Arc::Weight Weight;
  std::string line;
  // The key line; skip blank lines between lattices.
  do {
    if (!std::getline(is, line)) return false;
  } while (SplitFields(line).empty());
  std::vector<std::string> head = SplitFields(line);
  *key = head[0];
  // Clears the previous lattice, so one object can be reused for key after key.
  fst->DeleteStates();
  while (std::getline(is, line)) {
    std::vector<std::string> f = SplitFields(line);
    if (f.empty()) break;
    int32 src = ParseInt(f[0], line);
    EnsureState(fst, src);
    // The first state named becomes the start, which matches the writer printing the start state
    // first.
    if (fst->Start() == fst::kNoStateId) fst->SetStart(src);
    // A line of one or two fields is a final state: "3" gets weight One and "3 w" gets the parsed
    // weight; arc lines always have at least three fields.
    if (f.size() <= 2) {  // final state, optional weight
      Weight w = Weight::One();
      if (f.size() == 2 && !parse_weight(f[1], &w)) KALDI_ERR << "Bad final weight in line: " << line;
      fst->SetFinal(src, w);
      continue;
    }
    // For a Lattice (two label fields) an arc line has 4 fields, or 5 with a weight; for a
    // CompactLattice it has 3 or 4.
    if (f.size() != 2 + label_fields && f.size() != 3 + label_fields)
      KALDI_ERR << "Bad lattice line: " << line;
    int32 dst = ParseInt(f[1], line);
    EnsureState(fst, dst);
    int32 ilabel = ParseInt(f[2], line);
    int32 olabel = label_fields == 2 ? ParseInt(f[3], line) : ilabel;
    Weight w = Weight::One();
    if (f.size() == 3 + label_fields && !parse_weight(f[2 + label_fields], &w))
      KALDI_ERR << "Bad arc weight in line: " << line;
    fst->AddArc(src, Arc(ilabel, olabel, w, dst));
  }
  // Also reached at end of input without a closing blank line; the lattice read so far is kept.
  return true;
}

template <class Arc>
void WriteLatticeTextGeneric(std::ostream &os, const std::string &key, const fst::VectorFst<Arc> &fst,
                             bool acceptor) {
  typedef typename Arc::Weight Weight;
  os << key << " \n";
  // States in id order, start first as OpenFst's printer does.
  std::vector<typename Arc::StateId> order;
  if (fst.Start() != fst::kNoStateId) order.push_back(fst.Start());
  for (typename Arc::StateId s = 0; s < fst.NumStates(); s++)
    if (s != fst.Start()) order.push_back(s);
  for (auto s : order) {
    for (fst::ArcIterator<fst::VectorFst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      os << s << '\t' << arc.nextstate << '\t' << arc.ilabel;
      if (!acceptor) os << '\t' << arc.olabel;
      os << '\t' << arc.weight << '\n';
    }
    Weight final_weight = fst.Final(s);
    // A Zero final weight marks a non-final state and is not written; a One weight is left out, as
    // the reader defaults to One.
    if (final_weight != Weight::Zero()) {
      os << s;
      if (final_weight != Weight::One()) os << '\t' << final_weight;
      os << '\n';
    }
  }
  // The empty line ends the lattice, and the reader stops there.
  os << '\n';
}

}  // namespace

bool ReadCompactLatticeText(std::istream &is, std::string *key, CompactLattice *clat) {
  // A compact lattice is an acceptor, so each arc has one label field.
  return ReadLatticeTextGeneric(is, key, clat, 1, [](const std::string &s, CompactLatticeWeight *w) {
    return fst::ParseCompactLatticeWeight(s, w);
  });
}

void WriteCompactLatticeText(std::ostream &os, const std::string &key, const CompactLattice &clat) {
  WriteLatticeTextGeneric(os, key, clat, true);
}

bool ReadLatticeText(std::istream &is, std::string *key, Lattice *lat) {
  return ReadLatticeTextGeneric(is, key, lat, 2, [](const std::string &s, LatticeWeight *w) {
    return fst::ParseLatticeWeight(s, w);
  });
}

void WriteLatticeText(std::ostream &os, const std::string &key, const Lattice &lat) {
  WriteLatticeTextGeneric(os, key, lat, false);
}

}  // namespace kaldi
