// Grapheme splitting on top of utfcpp's checked decoder.
#include "Utf8Tokenize.h"

#include <cstring>
#include <iostream>

#include <fst/symbol-table.h>
#include <utf8.h>

std::vector<std::string> tokenize_utf8_string(const std::string* utf8_string,
                                              const std::string* delimiter) {
  // The text is read as a C string: decoding stops at the first NUL. The terminating NUL
  // stays inside the decoded range so that a sequence cut short by the end of the text is
  // reported as invalid UTF-8 rather than as a lack of room.
  const char* const text = utf8_string->c_str();
  const char* const end = text + std::strlen(text) + 1;
  const bool splitOnDelimiter = !delimiter->empty();

  std::vector<std::string> tokens;
  if (splitOnDelimiter) tokens.emplace_back();

  const char* cursor = text;
  while (cursor < end) {
    const char* const characterStart = cursor;
    const uint32_t codePoint = utf8::next(cursor, end);
    if (codePoint == 0) continue;
    const std::string character(characterStart, cursor);
    if (!splitOnDelimiter) {
      tokens.push_back(character);
    } else if (character == *delimiter) {
      tokens.emplace_back();
    } else {
      tokens.back() += character;
    }
  }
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
      continue;
    }
    ids.push_back(static_cast<int>(id));
  }
  return ids;
}
