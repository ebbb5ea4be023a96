// The HMM topology of every phone: for each topology entry its states, their pdf classes and
// transitions with their initial probabilities, and which phones use which entry. Read and
// written in Kaldi's binary and text forms (the first object inside a model file).
#ifndef KALDI_HMM_HMM_TOPOLOGY_H_
#define KALDI_HMM_HMM_TOPOLOGY_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-types.h"

namespace kaldi {

// Pdf class of a non-emitting state.
const int32 kNoPdf = -1;

class HmmTopology {
 public:
  struct HmmState {
    int32 forward_pdf_class;
    int32 self_loop_pdf_class;
    // (destination state, probability), in file order.
    std::vector<std::pair<int32, BaseFloat>> transitions;

    HmmState() : forward_pdf_class(kNoPdf), self_loop_pdf_class(kNoPdf) {}
    explicit HmmState(int32 pdf_class)
        : forward_pdf_class(pdf_class), self_loop_pdf_class(pdf_class) {}
    HmmState(int32 forward, int32 self_loop)
        : forward_pdf_class(forward), self_loop_pdf_class(self_loop) {}
    bool operator==(const HmmState &other) const {
      return forward_pdf_class == other.forward_pdf_class &&
             self_loop_pdf_class == other.self_loop_pdf_class && transitions == other.transitions;
    }
  };
  // The states of one entry; the last one is the non-emitting final state.
  typedef std::vector<HmmState> TopologyEntry;

  HmmTopology() = default;

  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  // Raises KaldiFatalError unless the topology is well formed (see the .cc for the rules).
  void Check();

  // True when every state's forward and self-loop pdf classes agree.
  bool IsHmm() const;

  const TopologyEntry &TopologyForPhone(int32 phone) const;
  int32 NumPdfClasses(int32 phone) const;
  // Sorted phones the topology covers.
  const std::vector<int32> &GetPhones() const { return phones_; }
  // Indexed by phone, 0 for phones the topology does not cover.
  void GetPhoneToNumPdfClasses(std::vector<int32> *phone2num_pdf_classes) const;
  // Fewest emitting frames a phone can take from entry to final state.
  int32 MinLength(int32 phone) const;

  bool operator==(const HmmTopology &other) const {
    return phones_ == other.phones_ && phone2idx_ == other.phone2idx_ &&
           entries_ == other.entries_;
  }

 private:
  void ReadText(std::istream &is);
  void ReadBinary(std::istream &is);

  std::vector<int32> phones_;
  std::vector<int32> phone2idx_;  // phone -> entry index, -1 when not covered
  std::vector<TopologyEntry> entries_;
};

}  // namespace kaldi

#endif  // KALDI_HMM_HMM_TOPOLOGY_H_
