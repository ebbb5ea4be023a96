// Plain integer-list files, read and written as text without a Kaldi header.
#include "util/simple-io-funcs.h"

#include <fstream>

namespace kaldi {

bool ReadIntegerVectorSimple(const std::string &filename, std::vector<int32> *list) {
  list->clear();
  std::ifstream is(filename);
  if (!is.is_open()) return false;
  int32 value;
  while (is >> value) list->push_back(value);
  if (is.bad()) return false;
  is.clear();
  is >> std::ws;
  return is.eof();
}

bool WriteIntegerVectorSimple(const std::string &filename, const std::vector<int32> &list) {
  std::ofstream os(filename);
  if (!os.is_open()) return false;
  for (int32 value : list) os << value << "\n";
  os.flush();
  return !os.fail();
}

}  // namespace kaldi
