// Splitting of words into graphemes for pronunciation prediction, and of transcripts into
// UTF-8 characters for the alignment engine. Behaves as Phonetisaurus's tokenizer does, so
// that words are cut exactly as the pronunciation models were trained on them.
#ifndef QUORVALE_G2P_UTF8_TOKENIZE_H_
#define QUORVALE_G2P_UTF8_TOKENIZE_H_

#include <cstring>
#include <string>
#include <vector>

#include <utf8.h>

namespace fst {
class SymbolTable;
}

// Splits `utf8_string` into tokens. With an empty delimiter every UTF-8 character is one
// token. With a delimiter, tokens are the runs between occurrences of the delimiter
// character, so leading, trailing and doubled delimiters give empty tokens; a delimiter
// longer than one character never matches. The text ends at its first NUL byte. Invalid
// UTF-8 raises utfcpp's exception (utf8::invalid_utf8 and its siblings).
std::vector<std::string> tokenize_utf8_string(const std::string* utf8_string,
                                              const std::string* delimiter);

// Calls `visit(begin, end)` for every UTF-8 character of `utf8_string` in order, under the rules
// of tokenize_utf8_string with an empty delimiter, without building the list: long texts are
// walked in place.
template <class Visit>
void for_each_utf8_character(const std::string& utf8_string, Visit visit) {
  // The text is read as a C string: decoding stops at the first NUL. The terminating NUL
  // stays inside the decoded range so that a sequence cut short by the end of the text is
  // reported as invalid UTF-8 rather than as a lack of room.
  const char* const text = utf8_string.c_str();
  const char* const end = text + std::strlen(text) + 1;
  const char* cursor = text;
  while (cursor < end) {
    const char* const characterStart = cursor;
    if (utf8::next(cursor, end) == 0) continue;
    visit(characterStart, cursor);
  }
}

// The tokens of `word` as ids of `symbols`. A token the table does not hold is left out,
// with a note on standard error, so an unknown character never stops a prediction.
std::vector<int> tokenize2ints(const std::string* word, const std::string* delimiter,
                               const fst::SymbolTable* symbols);

#endif  // QUORVALE_G2P_UTF8_TOKENIZE_H_
