// ContextDependency I/O ("ContextDependency N P ToPdf <map> EndContextDependency", bare tokens
// without angle brackets) and the pdf lookup for a phone window.
#include "tree/context-dep.h"

#include <string>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"

namespace kaldi {

// Deep-copies the tree through Copy so the two objects never share nodes; an empty tree stays
// empty.
ContextDependency::ContextDependency(const ContextDependency &other)
    : N_(other.N_), P_(other.P_), to_pdf_(other.to_pdf_ ? other.to_pdf_->Copy() : nullptr) {}

ContextDependency &ContextDependency::operator=(const ContextDependency &other) {
  if (this != &other) {
    // Builds the full copy first and then moves it in, so if copying the tree throws, this object
    // keeps its old contents.
    ContextDependency copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void ContextDependency::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "ContextDependency");
  int32 N, P;
  ReadBasicType(is, binary, &N);
  ReadBasicType(is, binary, &P);
  // N is the window length and P the index of the central phone within it, so a triphone tree has
  // N = 3 and P = 1.
  if (N <= 0 || P < 0 || P >= N)
    KALDI_ERR << "Reading context-dependency object, bad context width " << N
              << " and central position " << P;
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "ToLength") {  // older files carry a map that is no longer used
    // The unique_ptr frees the discarded map as soon as the block ends.
    std::unique_ptr<EventMap> unused(EventMap::Read(is, binary));
    ReadToken(is, binary, &token);
  }
  if (token != "ToPdf")
    KALDI_ERR << "Got unexpected token " << token << " reading context-dependency object.";
  std::unique_ptr<EventMap> to_pdf(EventMap::Read(is, binary));
  ExpectToken(is, binary, "EndContextDependency");
  if (!to_pdf) KALDI_ERR << "Reading context-dependency object, the tree is NULL.";
  // Members are assigned only after every part has been read and checked, which keeps a failed
  // read from changing the object.
  N_ = N;
  P_ = P;
  to_pdf_ = std::move(to_pdf);
}

void ContextDependency::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "ContextDependency");
  WriteBasicType(os, binary, N_);
  WriteBasicType(os, binary, P_);
  WriteToken(os, binary, "ToPdf");
  EventMap::Write(os, binary, to_pdf_.get());
  WriteToken(os, binary, "EndContextDependency");
}

bool ContextDependency::Compute(const std::vector<int32> &phoneseq, int32 pdf_class,
                                int32 *pdf_id) const {
  if (static_cast<int32>(phoneseq.size()) != N_)
    KALDI_ERR << "ContextDependency::Compute, expected " << N_ << " phones, got "
              << phoneseq.size();
  if (!to_pdf_) KALDI_ERR << "ContextDependency::Compute on an empty tree.";
  EventType event;
  // Keys are added in ascending order, -1 and then 0 to N-1, so the event meets the sorted-key
  // rule Lookup's binary search needs; phones {5, 12, 7} with pdf class 2 give {(-1,2), (0,5),
  // (1,12), (2,7)}.
  event.reserve(N_ + 1);
  event.emplace_back(kPdfClass, pdf_class);  // key -1 sorts first
  for (int32 i = 0; i < N_; i++) {
    // Phone 0 is allowed, standing for no phone at a window boundary; only negative phones are
    // rejected.
    if (phoneseq[i] < 0) KALDI_ERR << "ContextDependency::Compute, negative phone " << phoneseq[i];
    event.emplace_back(i, phoneseq[i]);
  }
  return to_pdf_->Map(event, pdf_id);
}

// With leaves numbered 0 to 99 this returns 100; with no tree it returns 0.
int32 ContextDependency::NumPdfs() const { return to_pdf_ ? to_pdf_->MaxResult() + 1 : 0; }

const EventMap &ContextDependency::ToPdfMap() const {
  if (!to_pdf_) KALDI_ERR << "ContextDependency has no tree.";
  return *to_pdf_;
}

}  // namespace kaldi
