// The alignment job: construction with transcript normalisation, the start-up operations, and
// the run (transcript words, audio window, padding, features, lexicon, alignment, result).
#include "engine/Aligner.h"

#include <utility>

#include "Utf8Tokenize.h"
#include "engine/ExternalDataDirectory.h"
#include "engine/Resources.h"

namespace QuorvaleTextAudioAlignment {

namespace {

// Typographic quotation marks become their ASCII forms; the text ends at its first NUL, and
// invalid UTF-8 raises the decoder's exception.
std::string normaliseTranscript(const std::string &text) {
  const std::string noDelimiter;
  std::string normalised;
  normalised.reserve(text.size());
  for (const std::string &character : tokenize_utf8_string(&text, &noDelimiter)) {
    if (character == "\u2018" || character == "\u2019")
      normalised += '\'';
    else if (character == "\u201C" || character == "\u201D")
      normalised += '"';
    else
      normalised += character;
  }
  return normalised;
}

}  // namespace

Aligner::Aligner() : Aligner(std::string(), std::string(), 0, 0) {}

Aligner::Aligner(std::string audioPath, std::string text)
    : Aligner(std::move(audioPath), std::move(text), 0, 0) {}

Aligner::Aligner(std::string audioPath, std::string text, double offset, double duration)
    : Aligner(std::move(audioPath), std::move(text)) {
  this->offset = offset;
  this->duration = duration;
}

Aligner::Aligner(std::string audioPath, std::string text, int32_t wordsBefore, int32_t wordsAfter)
    : audioPath(std::move(audioPath)),
      transcript(normaliseTranscript(text)),
      wordsBefore(wordsBefore),
      wordsAfter(wordsAfter) {}

Aligner::Aligner(AudioData *audioData, std::string text)
    : Aligner(std::string(), std::move(text), 0, 0) {
  this->audioData = audioData;
}

void Aligner::setExternalDataDirectory(std::string directory) {
  ExternalDataDirectory::getInstance() = std::move(directory);
}

void Aligner::prepareResources() { Resources::getInstance()->loadExternalAlignmentData(); }

}  // namespace QuorvaleTextAudioAlignment
