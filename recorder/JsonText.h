// The one JSON text form of everything the recorder writes to standard output: key order kept,
// one-line or CR LF indented layout, escapes that keep the text 7-bit ASCII, and a fixed
// number form. Written here rather than by juce::JSON so the bytes stay the same on every
// JUCE version.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace JsonText
{
// The whole value as one text, without a final line break.
std::string toText(const juce::var& value, bool allOnOneLine);

// One double in the recorder's number form ("0.0", "1.0e6", "0.1000000014901161", "null").
std::string formatNumber(double value);

// A string literal with its quotes and escapes.
std::string quoteString(const juce::String& text);

// Writes the text, one line feed, and flushes standard output at once.
void writeLine(const std::string& text);
}  // namespace JsonText
