// Splitting of words into graphemes for pronunciation prediction, and of transcripts into
// UTF-8 characters for the alignment engine. Behaves as Phonetisaurus's tokenizer does, so
// that words are cut exactly as the pronunciation models were trained on them.
#ifndef QUORVALE_G2P_UTF8_TOKENIZE_H_
#define QUORVALE_G2P_UTF8_TOKENIZE_H_

#include <string>
#include <vector>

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

// The tokens of `word` as ids of `symbols`. A token the table does not hold is left out,
// with a note on standard error, so an unknown character never stops a prediction.
std::vector<int> tokenize2ints(const std::string* word, const std::string* delimiter,
                               const fst::SymbolTable* symbols);

#endif  // QUORVALE_G2P_UTF8_TOKENIZE_H_
