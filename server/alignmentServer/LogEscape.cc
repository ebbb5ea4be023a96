/*
 * Walks the text one byte at a time, copying printable bytes unchanged and swapping each control
 * byte for an escape. A C1 control arrives in UTF-8 as 0xC2 followed by a byte in 0x80..0x9F, so
 * that pair is handled together, and a lone 0xC2 is copied as it is.
 */
#include "LogEscape.h"

#include <cstdio>

std::string escapeForLog(const std::string &text) {
    std::string escaped;
    escaped.reserve(text.size());
    char spelled[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(spelled, sizeof(spelled), "\\x%02X", c);
            escaped += spelled;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, which some terminals take as the start of a control sequence.
            std::snprintf(spelled, sizeof(spelled), "\\u%04X",
                          static_cast<unsigned char>(text[i + 1]));
            escaped += spelled;
            ++i;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}
