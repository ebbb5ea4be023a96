// The last step of a job's run: from the word list it aligned and what alignment returned, the
// result words a caller sees, in transcript order, without padding or silence tokens. Words
// that alignment did not place come back marked failed with evenly spread times, so a caller
// can always tell an aligned word from a guessed one.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/Aligner.h"
#include "engine/Word.h"

namespace QuorvaleTextAudioAlignment {

// The job's word list: `leading` padding tokens, the transcript words with their inserted
// silence tokens, `trailing` padding tokens.
struct AlignedWordList {
  const std::vector<Word> &words;
  size_t leading;
  size_t trailing;
};

// `aligned` stands for the entries range.start .. range.start + range.count - 1 of the word
// list, with times counted from the window start; empty when alignment found nothing. The
// aligned transcript words keep their times, shifted onto the file's time line; the words
// before them share the time from the window start to the aligned part's start, those after
// them the time from its end to the window end. When no transcript word was aligned, every
// word shares the whole window and `alignmentFailed` is set.
std::vector<Word> assembleResult(const AlignedWordList &list, std::vector<Word> aligned, Range range,
                                 double windowStart, double windowEnd, bool &alignmentFailed);

}  // namespace QuorvaleTextAudioAlignment
