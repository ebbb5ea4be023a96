// Result assembly of a job: the aligned run of words with its times, the words around it
// spread over the rest of the window and marked failed, then padding and silence left out.
#include "engine/ResultAssembly.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace QuorvaleTextAudioAlignment {

namespace {

using WordIterator = std::vector<Word>::const_iterator;

// Clamps a word-list index computed from alignment output into [0, size].
size_t clampIndex(int64_t index, size_t size) {
  return static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(index, 0), int64_t(size)));
}

bool holdsOutputWord(WordIterator first, WordIterator last) {
  return std::any_of(first, last, [](const Word &w) { return w.hasValidOutputToken(); });
}

// Appends the words with an output token, marked failed, each with an equal share of the time
// from `from` to `to`, in order; inserted silence tokens and "<UNK>" take no share.
void appendSpreadEvenly(WordIterator first, WordIterator last, double from, double to, std::vector<Word> &out) {
  const int64_t count = std::count_if(first, last, [](const Word &w) { return w.hasValidOutputToken(); });
  const double share = count == 0 ? 0.0 : std::max(0.0, to - from) / static_cast<double>(count);
  int64_t placed = 0;
  for (; first != last; ++first) {
    if (!first->hasValidOutputToken()) continue;
    Word word = *first;
    word.hasFailedAlignment = true;
    word.startTime = from + static_cast<double>(placed) * share;
    word.endTime = word.startTime + share;
    out.push_back(std::move(word));
    placed++;
  }
}

}  // namespace

std::vector<Word> assembleResult(const AlignedWordList &list, std::vector<Word> aligned, Range range,
                                 double windowStart, double windowEnd, bool &alignmentFailed) {
  const std::vector<Word> &wordList = list.words;
  const size_t N = wordList.size();
  const size_t transcriptBegin = std::min(list.leading, N);
  const size_t transcriptEnd = std::max(transcriptBegin, clampIndex(int64_t(N) - int64_t(list.trailing), N));
  const int64_t rs = range.start;
  // The aligned entries between the padding tokens; aligned entry j stands for word rs + j.
  const size_t aBegin = clampIndex(int64_t(transcriptBegin) - rs, aligned.size());
  const size_t aEnd = std::max(aBegin, clampIndex(int64_t(transcriptEnd) - rs, aligned.size()));

  std::vector<Word> result;
  if (!holdsOutputWord(aligned.begin() + aBegin, aligned.begin() + aEnd)) {
    // Nothing aligned, or only inserted silence or padding: the alignment failed as a whole.
    // (A transcript of nothing but "<UNK>" has no word to fail.)
    if (aligned.empty() || holdsOutputWord(wordList.begin() + transcriptBegin, wordList.begin() + transcriptEnd))
      alignmentFailed = true;
    appendSpreadEvenly(wordList.begin() + transcriptBegin, wordList.begin() + transcriptEnd, windowStart, windowEnd,
                       result);
  } else {
    // Alignment counts from the window start; the file's time line from the file's start.
    for (size_t j = aBegin; j < aEnd; j++) {
      aligned[j].startTime += windowStart;
      aligned[j].endTime += windowStart;
    }
    const size_t before = clampIndex(rs + int64_t(aBegin), transcriptEnd);
    const size_t after = std::max(before, clampIndex(rs + int64_t(aEnd), transcriptEnd));
    std::vector<Word> alignedWords;
    std::copy_if(aligned.begin() + aBegin, aligned.begin() + aEnd, std::back_inserter(alignedWords),
                 [](const Word &w) { return w.hasValidOutputToken(); });
    // An aligned silence at either edge of the part goes to the words beside it.
    appendSpreadEvenly(wordList.begin() + transcriptBegin, wordList.begin() + before, windowStart,
                       alignedWords.front().startTime, result);
    result.insert(result.end(), alignedWords.begin(), alignedWords.end());
    appendSpreadEvenly(wordList.begin() + after, wordList.begin() + transcriptEnd, alignedWords.back().endTime,
                       windowEnd, result);
  }
  result.erase(std::remove_if(result.begin(), result.end(), [](const Word &w) { return w.token == SilenceToken; }),
               result.end());
  return result;
}

}  // namespace QuorvaleTextAudioAlignment
