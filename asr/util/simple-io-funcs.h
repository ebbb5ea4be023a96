// Plain integer lists such as phones/disambig.int: white-space-separated integers, no header.
#ifndef KALDI_UTIL_SIMPLE_IO_FUNCS_H_
#define KALDI_UTIL_SIMPLE_IO_FUNCS_H_

#include <string>
#include <vector>

#include "base/kaldi-types.h"

namespace kaldi {

// Reads integers until the first item that is not one. False when the file cannot be opened
// or holds anything after the integers but white space; the list then holds the integers
// read before that item.
bool ReadIntegerVectorSimple(const std::string &filename, std::vector<int32> *list);

// One integer per line.
bool WriteIntegerVectorSimple(const std::string &filename, const std::vector<int32> &list);

}  // namespace kaldi

#endif  // KALDI_UTIL_SIMPLE_IO_FUNCS_H_
