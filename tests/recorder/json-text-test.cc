// The recorder's JSON text form (numbers, escapes, layouts), the reply objects and the reading
// of command options.
#include "ActionResult.h"
#include "JsonText.h"
#include "LevelReporter.h"
#include "RecordingOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
// Whole numbers keep ".0", widened floats show all their double digits, and very small or very
// large magnitudes use an exponent with a mantissa that still has a decimal point ("1.0e-5",
// "4.2949672965e9"), while 99999.5 stays plain; NaN and both infinities become null.
TEST(JsonTextTest, NumberForm)
{
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {static_cast<double>(0.1f), "0.1000000014901161"},
      {0.00001, "1.0e-5"},
      {static_cast<double>(0.000001f), "9.999999974752427e-7"},
      {1000000.0, "1.0e6"},
      {-2500000.0, "-2.5e6"},
      {250.0, "250.0"},
      {-3.0, "-3.0"},
      {123.456, "123.456"},
      {0.25, "0.25"},
      {0.05, "0.05"},
      {1.5, "1.5"},
      {99999.5, "99999.5"},
      {4294967296.5, "4.2949672965e9"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText::formatNumber(c.value), c.text) << c.value;
}

TEST(JsonTextTest, StringEscapesKeepTheTextAscii)
{
  struct Case { juce::String text; const char* json; };
  const Case cases[] = {
      {"plain / text", "\"plain / text\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {juce::String::fromUTF8("\a\b\f\t\r\n"), "\"\\a\\b\\f\\t\\r\\n\""},
      {juce::String::fromUTF8("\x01\x1f\x7f"), "\"\\u0001\\u001f\\u007f\""},
      {juce::String::fromUTF8("caf\xc3\xa9"), "\"caf\\u00e9\""},
      {juce::String::fromUTF8("it\xe2\x80\x99s"), "\"it\\u2019s\""},
      {juce::String::fromUTF8("\xf0\x9f\x98\x80.wav"), "\"\\ud83d\\ude00.wav\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText::quoteString(c.text), c.json) << c.json;
}

// The properties come out in the order they were first set, and the layouts below depend on that
// order.
juce::var sampleObject()
{
  juce::DynamicObject::Ptr inner = new juce::DynamicObject();
  inner->setProperty("on", true);
  juce::Array<juce::var> list;
  list.add(1.0);
  list.add("two");
  juce::DynamicObject::Ptr root = new juce::DynamicObject();
  root->setProperty("name", "mic");
  root->setProperty("list", list);
  root->setProperty("empty", juce::Array<juce::var>());
  root->setProperty("inner", inner.get());
  root->setProperty("name", "mic 2");  // replaces in place, keeps the key's position
  return juce::var(root.get());
}

// ", " separates items and ": " follows each key; an empty array prints as "[]".
TEST(JsonTextTest, OneLineLayout)
{
  EXPECT_EQ(JsonText::toText(sampleObject(), true),
            "{\"name\": \"mic 2\", \"list\": [1.0, \"two\"], \"empty\": [], \"inner\": {\"on\": true}}");
}

// An empty array stays "[]" on its own line, and the text ends at the closing brace with no line
// break after it.
TEST(JsonTextTest, IndentedLayoutUsesCrLfAndTwoSpacesPerLevel)
{
  EXPECT_EQ(JsonText::toText(sampleObject(), false),
            "{\r\n"
            "  \"name\": \"mic 2\",\r\n"
            "  \"list\": [\r\n"
            "    1.0,\r\n"
            "    \"two\"\r\n"
            "  ],\r\n"
            "  \"empty\": [],\r\n"
            "  \"inner\": {\r\n"
            "    \"on\": true\r\n"
            "  }\r\n"
            "}");
}

// Keys come in a fixed order, action, success, then the optional fields, with reason last;
// file_path is printed even when empty, while low_samplerate_file_path appears only when it is
// given, and the reason is escaped like any other string.
TEST(ActionResultTest, RepliesInBothLayouts)
{
  struct Case { std::string text; const char* expected; };
  const Case cases[] = {
      {resultText(SuccessfulActionResult("start"), false), "{\"action\": \"start\", \"success\": true}"},
      {resultText(SuccessfulActionResult("start"), true),
       "{\r\n  \"action\": \"start\",\r\n  \"success\": true\r\n}"},
      {resultText(ErrorActionResult("monitor", "bad \"name\" \\ here"), false),
       "{\"action\": \"monitor\", \"success\": false, \"reason\": \"bad \\\"name\\\" \\\\ here\"}"},
      {resultText(RecordingStoppedActionResult(true, "/tmp/quorvale-recorder.wav", "", "Stop recording requested"), false),
       "{\"action\": \"stop-recording\", \"success\": true, \"file_path\": \"/tmp/quorvale-recorder.wav\", "
       "\"reason\": \"Stop recording requested\"}"},
      {resultText(RecordingStoppedActionResult(true, "", "/t/low\tfile.wav", "Recording device gone"), false),
       "{\"action\": \"stop-recording\", \"success\": true, \"file_path\": \"\", "
       "\"low_samplerate_file_path\": \"/t/low\\tfile.wav\", \"reason\": \"Recording device gone\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A reporter that has just been created reports an empty levels array.
TEST(LevelReporterTest, ReportWithoutPairIsAnEmptyList)
{
  LevelReporter reporter;
  EXPECT_EQ(reporter.reportText(), "{\"levels\": []}");
}

// Numbers are cut toward zero (250.9 gives 250) and strings are read from their leading digits ("
// 250 ms" gives 250); null and text without digits give 0, and values beyond the int32 range are
// clamped to its ends; a channels value that is not an array gives no channels, and each element
// is converted on its own, true to 1 and 1.7 to 1.
TEST(RecordingOptionsTest, DefaultsAndConversions)
{
  const auto defaults = parseRecordingOptions(juce::JSON::parse("{\"action\": \"start\"}"));
  EXPECT_EQ(defaults.device, "");
  EXPECT_EQ(defaults.deviceType, "CoreAudio");
  EXPECT_EQ(defaults.output, "/tmp/quorvale-recorder.wav");
  EXPECT_EQ(defaults.lowSampleRateOutput, "");
  EXPECT_TRUE(defaults.channels.empty());
  EXPECT_EQ(defaults.interval, 100);

  struct Case { const char* json; int interval; std::vector<juce::int32> channels; };
  const Case cases[] = {
      {"{\"interval\": 250.9, \"channels\": [0, 1, 1]}", 250, {0, 1, 1}},
      {"{\"interval\": \"  250 ms\", \"channels\": 3}", 250, {}},
      {"{\"interval\": null, \"channels\": [\"2\", true, -1, 1.7]}", 0, {2, 1, -1, 1}},
      {"{\"interval\": \"none\", \"channels\": []}", 0, {}},
      {"{\"interval\": 1e300, \"channels\": [-1e300]}", 2147483647, {-2147483647 - 1}},
      {"{\"interval\": \"99999999999999\"}", 2147483647, {}},
  };
  for (const auto& c : cases) {
    const auto options = parseRecordingOptions(juce::JSON::parse(c.json));
    EXPECT_EQ(options.interval, c.interval) << c.json;
    EXPECT_EQ(options.channels, c.channels) << c.json;
  }

  // A null device falls back to the empty default, a number for output is turned into its text,
  // and a top-level value that is not an object leaves every default in place.
  const auto nulls = parseRecordingOptions(juce::JSON::parse("{\"device\": null, \"output\": 5}"));
  EXPECT_EQ(nulls.device, "");
  EXPECT_EQ(nulls.output, "5");
  EXPECT_EQ(parseRecordingOptions(juce::JSON::parse("[1, 2]")).output, "/tmp/quorvale-recorder.wav");
}
}  // namespace
