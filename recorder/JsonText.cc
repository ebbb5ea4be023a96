// The recorder's JSON writer: number, string, array and object forms, one-line and indented.
#include "JsonText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace JsonText
{
namespace
{
// The indented layout breaks lines with CR LF, while the one-line layout puts ", " between items
// and never breaks.
const char* const kPrettyLineBreak = "\r\n";

// Drops trailing zeros after the decimal point of a fixed-notation text, keeping one digit.
std::string shortenFraction(std::string digits)
{
  // Text without a point is returned as it is; otherwise the loop stops one place after the point,
  // so "1.2500" becomes "1.25" and "3.000" becomes "3.0".
  const auto point = digits.find('.');
  if (point == std::string::npos) return digits;
  auto end = digits.size();
  while (end > point + 2 && digits[end - 1] == '0') --end;
  digits.resize(end);
  return digits;
}

// Called only on "%e" output, so an 'e' is always present; "1.000000000000000e+06" gives mantissa
// "1.0" and exponent digits "6", hence "1.0e6", and "e-05" becomes "e-5".
std::string shortenScientific(const std::string& text)
{
  const auto e = text.find('e');
  std::string mantissa = shortenFraction(text.substr(0, e));
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  std::size_t pos = 0;
  if (pos < exponent.size() && (exponent[pos] == '+' || exponent[pos] == '-')) {
    negative = exponent[pos] == '-';
    ++pos;
  }
  while (pos < exponent.size() && exponent[pos] == '0') ++pos;
  const std::string digits = exponent.substr(pos);
  // A zero exponent such as "+00" leaves no digits, so only the mantissa is returned: 0.0 prints
  // as "%e" text "0.000000000000000e+00" and comes out as "0.0".
  if (digits.empty()) return mantissa;
  return mantissa + "e" + (negative ? "-" : "") + digits;
}

// Chooses the digits after the point so that the integer and fraction digits together always make
// 16 significant digits: 3.7 gets 15, 0.05 gets 17 (one leading zero after the point), and
// 123456.7 gets 10.
int fractionDigitsFor(double magnitude)
{
  if (magnitude < 1.0) {
    if (magnitude >= 0.1) return 16;
    if (magnitude >= 0.01) return 17;
    if (magnitude >= 0.001) return 18;
    if (magnitude >= 0.0001) return 19;
    return 20;
  }
  if (magnitude < 10.0) return 15;
  if (magnitude < 100.0) return 14;
  if (magnitude < 1000.0) return 13;
  if (magnitude < 10000.0) return 12;
  if (magnitude < 100000.0) return 11;
  return 10;
}

std::string printfDouble(const char* format, int digits, double value)
{
  // The longest texts asked for, 20 fraction digits for values under 1e6 or 15 digits in "%e"
  // form, fit well within 512 bytes.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, digits, value);
  return buffer;
}

void appendHex4(std::string& out, unsigned unit)
{
  static const char* const kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xfu];
}

void appendIndent(std::string& out, int depth)
{
  // Two spaces per nesting level.
  out.append(static_cast<std::size_t>(2 * depth), ' ');
}

void appendValue(std::string& out, const juce::var& value, bool oneLine, int depth);

void appendArray(std::string& out, const juce::Array<juce::var>& items, bool oneLine, int depth)
{
  // An empty array is "[]" in both layouts, with no line break inside.
  if (items.isEmpty()) {
    out += "[]";
    return;
  }
  out += '[';
  if (!oneLine) out += kPrettyLineBreak;
  for (int i = 0; i < items.size(); ++i) {
    if (i > 0) out += oneLine ? ", " : std::string(",") + kPrettyLineBreak;
    if (!oneLine) appendIndent(out, depth + 1);
    // Items sit one level deeper, and the closing bracket goes back to the indent of the array's
    // own level.
    appendValue(out, items.getReference(i), oneLine, depth + 1);
  }
  if (!oneLine) {
    out += kPrettyLineBreak;
    appendIndent(out, depth);
  }
  out += ']';
}

void appendObject(std::string& out, juce::DynamicObject& object, bool oneLine, int depth)
{
  const auto& properties = object.getProperties();
  if (properties.isEmpty()) {
    out += "{}";
    return;
  }
  out += '{';
  if (!oneLine) out += kPrettyLineBreak;
  for (int i = 0; i < properties.size(); ++i) {
    if (i > 0) out += oneLine ? ", " : std::string(",") + kPrettyLineBreak;
    if (!oneLine) appendIndent(out, depth + 1);
    // Keys are written in the object's own property order, so the output keeps the order in which
    // the properties were set.
    out += quoteString(properties.getName(i).toString());
    out += ": ";
    appendValue(out, properties.getValueAt(i), oneLine, depth + 1);
  }
  if (!oneLine) {
    out += kPrettyLineBreak;
    appendIndent(out, depth);
  }
  out += '}';
}

void appendValue(std::string& out, const juce::var& value, bool oneLine, int depth)
{
  if (value.isVoid() || value.isUndefined()) {
    out += "null";
  } else if (value.isString()) {
    out += quoteString(value.toString());
  } else if (value.isBool()) {
    out += static_cast<bool>(value) ? "true" : "false";
  } else if (value.isInt() || value.isInt64()) {
    // Integers print as plain decimal text without ".0", unlike doubles, which always carry a
    // point or an exponent.
    out += std::to_string(static_cast<juce::int64>(value));
  } else if (value.isDouble()) {
    out += formatNumber(static_cast<double>(value));
  } else if (const auto* items = value.getArray()) {
    appendArray(out, *items, oneLine, depth);
  } else if (auto* object = value.getDynamicObject()) {
    appendObject(out, *object, oneLine, depth);
  } else {
    // Methods and binary blocks never reach the recorder's output; keep the text valid anyway.
    out += "null";
  }
}
}  // namespace

std::string formatNumber(double value)
{
  // NaN and the infinities have no JSON form and become null.
  if (!std::isfinite(value)) return "null";
  const double magnitude = std::fabs(value);
  // Zero also takes this path because its magnitude is at most 0.00001; 2500000.0 becomes "2.5e6".
  if (magnitude >= 1000000.0 || magnitude <= 0.00001)
    return shortenScientific(printfDouble("%.*e", 15, value));
  // Under 1e6 the value always fits an int32, so the cast is defined; 42.0 prints as "42.0".
  if (value == static_cast<double>(static_cast<juce::int32>(value)))
    return printfDouble("%.*f", 1, value);
  // Example: 0.5 prints as "0.5000000000000000" with 16 fraction digits and is trimmed to "0.5".
  return shortenFraction(printfDouble("%.*f", fractionDigitsFor(magnitude), value));
}

std::string quoteString(const juce::String& text)
{
  std::string out = "\"";
  for (auto p = text.getCharPointer(); !p.isEmpty();) {
    const auto c = static_cast<juce::uint32>(p.getAndAdvance());
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 7: out += "\\a"; break;
      case 8: out += "\\b"; break;
      case 12: out += "\\f"; break;
      case 9: out += "\\t"; break;
      case 13: out += "\\r"; break;
      case 10: out += "\\n"; break;
      default:
        // Printable ASCII passes through unchanged; DEL (127) and any code point above 126 are
        // escaped, so the text is always 7-bit.
        if (c >= 32 && c <= 126) {
          out += static_cast<char>(c);
        } else if (c > 0xffff) {
          const auto offset = c - 0x10000;
          appendHex4(out, 0xd800 + (offset >> 10));
          appendHex4(out, 0xdc00 + (offset & 0x3ff));
        } else {
          appendHex4(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toText(const juce::var& value, bool allOnOneLine)
{
  std::string out;
  appendValue(out, value, allOnOneLine, 0);
  return out;
}

void writeLine(const std::string& text)
{
  // Flushing after every line lets the reading process see each result or level report as soon as
  // it is written.
  std::cout << text << '\n' << std::flush;
}
}  // namespace JsonText
