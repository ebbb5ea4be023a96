// Token normalisation: C-locale upper case, punctuation removed, one apostrophe trimmed at each
// end, ASCII white space trimmed. The two inserted tokens keep their punctuation.
#include "engine/Word.h"

#include <utility>

namespace QuorvaleTextAudioAlignment {
namespace {

// The apostrophe is not in this set, so apostrophes inside a word survive; '$', '+', '<', '=',
// '>', '^', '`', '|' and '~' survive as well.
bool isBadPunct(int c) {
  switch (c) {
    case '!': case '"': case '#': case '%': case '&': case '(': case ')': case '*':
    case ',': case '-': case '.': case '/': case ':': case ';': case '?': case '@':
    case '[': case '\\': case ']': case '_': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Only ASCII white space: bytes of multi-byte UTF-8 characters must never be trimmed.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string upperCaseAscii(const std::string &text) {
  std::string upper = text;
  for (char &c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Apostrophes are trimmed before white space, so an apostrophe inside surrounding spaces stays: "
// 'DON'T!' " loses '!' to give " 'DON'T' ", whose ends are spaces, and comes out as "'DON'T'".
std::string normaliseToken(const std::string &upper) {
  std::string token;
  token.reserve(upper.size());
  for (char c : upper) {
    if (!isBadPunct(static_cast<unsigned char>(c))) token.push_back(c);
  }
  if (!token.empty() && token.front() == '\'') token.erase(0, 1);
  if (!token.empty() && token.back() == '\'') token.pop_back();
  size_t begin = 0;
  while (begin < token.size() && isAsciiSpace(token[begin])) ++begin;
  size_t end = token.size();
  while (end > begin && isAsciiSpace(token[end - 1])) --end;
  return token.substr(begin, end - begin);
}

}  // namespace

// hasToken reads the member `token` after the move, so it is false when normalisation left
// nothing, as for "--".
Word::Word(std::string text, std::string normalisedToken)
    : word(std::move(text)),
      token(std::move(normalisedToken)),
      startTime(0.0),
      endTime(0.0),
      textPosition(0),
      textLength(0),
      hasToken(!token.empty()),
      hasFailedAlignment(false) {}

bool Word::hasValidOutputToken() const {
  return word != SilenceToken && word != UnknownToken;
}

Word WordFromString(std::string text) {
  std::string upper = upperCaseAscii(text);
  // The comparison is made after upper-casing, so the inserted tokens are recognised in any letter
  // case while `word` keeps the text as written.
  if (upper == SpokenNoiseToken || upper == SilenceToken) {
    return Word(std::move(text), std::move(upper));
  }
  // For example, "Rock-n-Roll." becomes "ROCK-N-ROLL." and then "ROCKNROLL".
  std::string token = normaliseToken(upper);
  return Word(std::move(text), std::move(token));
}

}  // namespace QuorvaleTextAudioAlignment
