// What a decoder asks of the acoustic side: a scaled log-likelihood per (frame, index), where
// the index is the graph's input label (a transition-id), and how many frames there are.
// Frames are 0-based; indices are 1-based because label 0 is epsilon.

#ifndef KALDI_ITF_DECODABLE_ITF_H_
#define KALDI_ITF_DECODABLE_ITF_H_

#include "base/kaldi-types.h"

namespace kaldi {

class DecodableInterface {
 public:
  virtual ~DecodableInterface() {}

  // The (acoustically scaled) log-likelihood of frame `frame` for input label `index`.
  virtual BaseFloat LogLikelihood(int32 frame, int32 index) = 0;

  // True when `frame` is the last frame; IsLastFrame(-1) is true for an empty utterance.
  virtual bool IsLastFrame(int32 frame) const = 0;

  // Frames available so far (all of them for a whole-utterance decodable).
  virtual int32 NumFramesReady() const = 0;

  // The largest valid index.
  virtual int32 NumIndices() const = 0;
};

}  // namespace kaldi

#endif  // KALDI_ITF_DECODABLE_ITF_H_
