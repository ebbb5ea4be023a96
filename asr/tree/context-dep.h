// The context-dependency tree of a trained model: context width N, central position P and
// the event map from (pdf class, phone window) to pdf. Graph building asks it for the pdf of
// each HMM state of a phone in its context.
#ifndef KALDI_TREE_CONTEXT_DEP_H_
#define KALDI_TREE_CONTEXT_DEP_H_

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "base/kaldi-types.h"
#include "tree/event-map.h"

namespace kaldi {

class ContextDependency {
 public:
  ContextDependency() : N_(0), P_(0) {}
  // Takes ownership of to_pdf.
  ContextDependency(int32 N, int32 P, std::unique_ptr<EventMap> to_pdf)
      : N_(N), P_(P), to_pdf_(std::move(to_pdf)) {}
  ContextDependency(const ContextDependency &other);
  ContextDependency &operator=(const ContextDependency &other);
  ContextDependency(ContextDependency &&) = default;
  ContextDependency &operator=(ContextDependency &&) = default;

  // Replaces the current contents; on failure the object is left unchanged.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  int32 ContextWidth() const { return N_; }
  int32 CentralPosition() const { return P_; }

  // The pdf of pdf_class for the phone window phoneseq (N phones, 0 = no phone at a
  // boundary). False when the tree has no answer for that event.
  bool Compute(const std::vector<int32> &phoneseq, int32 pdf_class, int32 *pdf_id) const;

  // One more than the largest pdf the tree can give.
  int32 NumPdfs() const;
  const EventMap &ToPdfMap() const;

 private:
  int32 N_;
  int32 P_;
  std::unique_ptr<EventMap> to_pdf_;
};

}  // namespace kaldi

#endif  // KALDI_TREE_CONTEXT_DEP_H_
