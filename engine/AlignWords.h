// The decisions of the decoding core (alignWords, declared in Aligner.h) that do not need a
// decoder: the beam of an attempt, whether a wider retry is left, the decoder's token limit and lattice beam, whether a partial alignment
// may be tried, where it splits the word list, which part it keeps, and the quality score of a
// word-aligned lattice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Word.h"
#include "lat/kaldi-lattice.h"

namespace QuorvaleTextAudioAlignment {

class Aligner;

// The error of a job whose words cannot all be aligned: no final state and no part to keep.
extern const char *const kFinalStateNotReachedError;

// 26 normally; 104 x 2^depth when the job prefers an inaccurate alignment to none.
float alignmentBeam(const Aligner &job, int depth);

// True while a retry at depth + 1 stays within the widest beam (832).
bool retryAllowed(int depth);

// The most active tokens a decode of `frames` frames keeps per frame: 20000 while frames x
// 20000 stays within `activeTokenTotal`, then proportionally fewer so that frames x tokens
// does, never fewer than 200.
int32_t maxActiveTokens(int32_t frames, int64_t activeTokenTotal);

// The lattice beam of a decode of `frames` frames: 6 up to 2000 frames (20 s), 2 beyond.
float latticeBeam(int32_t frames);

// Whether a decode without a final state may be split into parts: only at depth 0 to 2, and
// only when its best path holds some but not all of its words.
bool partialAlignmentAllowed(int depth, int32_t wordsOnBestPath, int32_t words);

// 1 + the index of the first word whose written form ends with '.', '?', '!', ';' or ':';
// the number of words when none does.
size_t partialAlignmentSplitPoint(const std::vector<Word> &words);

// Which part of a partial alignment to keep: the first when it aligned and the second did not
// or scored lower; else the second when it aligned (equal scores keep the second).
enum class PartChoice { First, Second, Neither };
PartChoice choosePart(bool firstAligned, double firstScore, bool secondAligned, double secondScore);

// Minus the mean cost (graph plus acoustic, in single precision) of the arcs with a positive
// cost; the smallest positive double when there is none. Final weights do not count.
double latticeScore(const kaldi::CompactLattice &lattice);

}  // namespace QuorvaleTextAudioAlignment
