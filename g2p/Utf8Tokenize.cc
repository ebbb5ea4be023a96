// Grapheme splitting on top of utfcpp's checked decoder.
#include "Utf8Tokenize.h"

#include <iostream>

#include <fst/symbol-table.h>

std::vector<std::string> tokenize_utf8_string(const std::string* utf8_string,
                                              const std::string* delimiter) {
  const bool splitOnDelimiter = !delimiter->empty();
  std::vector<std::string> tokens;
  // With a delimiter the list starts with one empty token, so an empty text gives one empty token
  // and text before the first delimiter has a place to go; for example, "a,,b" with "," gives "a",
  // "", "b".
  if (splitOnDelimiter) tokens.emplace_back();
  for_each_utf8_character(*utf8_string, [&](const char* begin, const char* end) {
    const std::string character(begin, end);
    if (!splitOnDelimiter) {
      tokens.push_back(character);
    } else if (character == *delimiter) {
      tokens.emplace_back();
    } else {
      // A character that is not the delimiter extends the token opened by the most recent
      // delimiter, or the initial one.
      tokens.back() += character;
    }
  });
  return tokens;
}

std::vector<int> tokenize2ints(const std::string* word, const std::string* delimiter,
                               const fst::SymbolTable* symbols) {
  std::vector<int> ids;
  for (const std::string& token : tokenize_utf8_string(word, delimiter)) {
    const int64_t id = symbols->Find(token);
    if (id == fst::kNoSymbol) {
      std::cerr << "Symbol: '" << token << "' not found in input symbols table." << std::endl
                << "Mapping to null..." << std::endl;
      // The unknown token is skipped, not mapped to an id, so the result can be shorter than the
      // token list; an empty token from doubled delimiters is looked up like any other token.
      continue;
    }
    ids.push_back(static_cast<int>(id));
  }
  return ids;
}
