// fstext/minimize-encoded.h
//
// Minimisation that treats each (input label, output label, weight) triple as one symbol, so
// no weights or labels are pushed. Weights are quantised first so that nearly equal weights
// count as equal; the graphs keep the form determinisation gave them.

#ifndef KALDI_FSTEXT_MINIMIZE_ENCODED_H_
#define KALDI_FSTEXT_MINIMIZE_ENCODED_H_

#include <fst/fstlib.h>

namespace fst {

template <class Arc>
void MinimizeEncoded(VectorFst<Arc> *fst, float delta = kDelta) {
  ArcMap(fst, QuantizeMapper<Arc>(delta));
  EncodeMapper<Arc> encoder(kEncodeLabels | kEncodeWeights, ENCODE);
  Encode(fst, &encoder);
  internal::AcceptorMinimize(fst);
  Decode(fst, encoder);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_MINIMIZE_ENCODED_H_
