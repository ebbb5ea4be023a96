// Reading OpenFst binary files the way Kaldi's tools do: the FST header first (no Kaldi
// binary header), then a vector FST over tropical-weight arcs with that header. From a file,
// or from a stream such as the bytes of a decompressed .gz file.
#ifndef KALDI_FSTEXT_KALDI_FST_IO_H_
#define KALDI_FSTEXT_KALDI_FST_IO_H_

#include <istream>
#include <string>

#include <fst/fstlib.h>

namespace fst {

// Raises kaldi::KaldiFatalError when the file cannot be opened ("Error opening input stream"),
// its header cannot be read, or its body is not a vector FST of standard arcs. The caller owns
// the result.
VectorFst<StdArc> *ReadFstKaldi(const std::string &filename);
void ReadFstKaldi(const std::string &filename, VectorFst<StdArc> *ofst);
// The same over a stream; name appears in messages only.
VectorFst<StdArc> *ReadFstKaldi(std::istream &is, const std::string &name);

// Writes an OpenFst binary file; raises kaldi::KaldiFatalError on failure.
void WriteFstKaldi(const VectorFst<StdArc> &fst, const std::string &filename);

}  // namespace fst

#endif  // KALDI_FSTEXT_KALDI_FST_IO_H_
