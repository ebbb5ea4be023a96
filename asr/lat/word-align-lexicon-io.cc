// The word-alignment lexicon reader. Fields are split at every separator without collapsing
// runs, so a doubled space or a CRLF line ending makes the line invalid, as in Kaldi.
#include "lat/word-align-lexicon-io.h"

#include <string>

#include "base/kaldi-error.h"
#include "util/text-utils.h"

namespace kaldi {

bool ReadLexiconForWordAlign(std::istream &is, std::vector<std::vector<int32>> *lexicon) {
  lexicon->clear();
  std::string line;
  while (std::getline(is, line)) {
    std::vector<int32> entry;
    if (!SplitStringToIntegers(line, " \t\r", false, &entry) || entry.size() < 2) {
      KALDI_WARN << "Lexicon line '" << line << "' is invalid";
      return false;
    }
    lexicon->push_back(entry);
  }
  return !lexicon->empty();
}

}  // namespace kaldi
