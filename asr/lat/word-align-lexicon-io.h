// Reading the word-alignment lexicon (align_lexicon.int): one entry per line, "old-word
// new-word phone...", which lexicon-based lattice word alignment indexes by word and phones.
#ifndef KALDI_LAT_WORD_ALIGN_LEXICON_IO_H_
#define KALDI_LAT_WORD_ALIGN_LEXICON_IO_H_

#include <istream>
#include <vector>

#include "base/kaldi-types.h"

namespace kaldi {

// Clears the lexicon, then reads entries until the end of the stream or the first invalid
// line (fewer than two integers, or anything but integers separated by single spaces, tabs or
// carriage returns), which is logged as "Lexicon line '...' is invalid". The entries before
// an invalid line stay. Returns true when the whole stream was valid and not empty.
bool ReadLexiconForWordAlign(std::istream &is, std::vector<std::vector<int32>> *lexicon);

}  // namespace kaldi

#endif  // KALDI_LAT_WORD_ALIGN_LEXICON_IO_H_
