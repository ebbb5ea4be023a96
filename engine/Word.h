// One transcript word as the engine carries it through a job: the text as written, the
// normalised token that decoding looks up, its aligned times and where it stood in the
// transcript. Every Word is made by WordFromString (or copied from one).
#pragma once

#include <cstdint>
#include <string>

#include "engine/Constants.h"

namespace QuorvaleTextAudioAlignment {

struct Word {
  std::string word;
  std::string token;
  double startTime;
  double endTime;
  int32_t textPosition;
  int32_t textLength;
  bool hasToken;
  bool hasFailedAlignment;

  Word(const Word &) = default;
  Word(Word &&) = default;
  Word &operator=(const Word &) = default;
  Word &operator=(Word &&) = default;

  // False for the silence and unknown tokens written exactly so; looks at `word`, not `token`.
  bool hasValidOutputToken() const;

 private:
  Word(std::string text, std::string normalisedToken);
  friend Word WordFromString(std::string text);
};

Word WordFromString(std::string text);

}  // namespace QuorvaleTextAudioAlignment
