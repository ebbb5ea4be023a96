// ReadFstKaldi: OpenFst's header reader, then VectorFst::Read with that header, so that the
// stream is read only once (it may be an in-memory copy of decompressed data).
#include "fstext/kaldi-fst-io.h"

#include <fstream>
#include <memory>

#include "base/kaldi-error.h"

namespace fst {

VectorFst<StdArc> *ReadFstKaldi(std::istream &is, const std::string &name) {
  FstHeader header;
  if (!header.Read(is, name)) KALDI_ERR << "Reading FST: error reading FST header from " << name;
  FstReadOptions options(name, &header);
  VectorFst<StdArc> *fst = VectorFst<StdArc>::Read(is, options);
  if (fst == nullptr) KALDI_ERR << "Could not read fst from " << name;
  return fst;
}

VectorFst<StdArc> *ReadFstKaldi(const std::string &filename) {
  std::ifstream is(filename, std::ios::in | std::ios::binary);
  if (!is.is_open()) KALDI_ERR << "Error opening input stream " << filename;
  return ReadFstKaldi(is, filename);
}

void ReadFstKaldi(const std::string &filename, VectorFst<StdArc> *ofst) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(filename));
  *ofst = *fst;
}

void WriteFstKaldi(const VectorFst<StdArc> &fst, const std::string &filename) {
  std::ofstream os(filename, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!os.is_open()) KALDI_ERR << "Error opening output stream " << filename;
  FstWriteOptions options(filename);
  if (!fst.Write(os, options)) KALDI_ERR << "Could not write fst to " << filename;
  os.flush();
  if (os.fail()) KALDI_ERR << "Could not write fst to " << filename;
}

}  // namespace fst
