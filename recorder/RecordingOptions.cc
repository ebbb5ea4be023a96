// parseRecordingOptions: absent keys take their defaults; a key present with null counts as
// present and converts like any other value.
#include "RecordingOptions.h"

#include <algorithm>
#include <cmath>

namespace
{
// The library's own conversion casts a double straight to int, which is undefined beyond the
// int range (1e300 in a command); saturate instead, truncating toward zero as it does.
juce::int32 toInt32(const juce::var& value)
{
  if (value.isDouble()) {
    const double d = static_cast<double>(value);
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return -2147483647 - 1;
    return static_cast<juce::int32>(d);
  }
  if (value.isString()) {
    // Leading blanks, an optional sign and decimal digits, saturated rather than overflowing.
    auto p = value.toString().getCharPointer();
    while (juce::CharacterFunctions::isWhitespace(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = (p.getAndAdvance() == '-');
    juce::int64 magnitude = 0;
    while (*p >= '0' && *p <= '9') {
      magnitude = std::min<juce::int64>(magnitude * 10 + (p.getAndAdvance() - '0'), 2147483648LL);
    }
    const juce::int64 signedValue = negative ? -magnitude : magnitude;
    return static_cast<juce::int32>(std::clamp<juce::int64>(signedValue, -2147483648LL, 2147483647LL));
  }
  return static_cast<int>(value);
}

juce::String textOrDefault(const juce::var& command, const char* key, const juce::String& fallback)
{
  const auto* object = command.getDynamicObject();
  if (object == nullptr || !object->hasProperty(key)) return fallback;
  return object->getProperty(key).toString();
}
}  // namespace

RecordingOptions parseRecordingOptions(const juce::var& command)
{
  static const juce::String defaultDeviceName;
  static const juce::String defaultOutputFile("/tmp/quorvale-recorder.wav");
  static const juce::String defaultLowSamepleRateOutputFilename;
  static const std::vector<juce::int32> defaultChannels;

  RecordingOptions options;
  const auto* object = command.getDynamicObject();
  options.interval = (object != nullptr && object->hasProperty("interval"))
                         ? toInt32(object->getProperty("interval"))
                         : 100;
  options.device = textOrDefault(command, "device", defaultDeviceName);
  options.deviceType = textOrDefault(command, "deviceType", "CoreAudio");
  options.output = textOrDefault(command, "output", defaultOutputFile);
  options.lowSampleRateOutput =
      textOrDefault(command, "lowSampleRateOutput", defaultLowSamepleRateOutputFilename);

  options.channels = defaultChannels;
  if (object != nullptr && object->hasProperty("channels")) {
    if (const auto* items = object->getProperty("channels").getArray())
      for (const auto& item : *items) options.channels.push_back(toInt32(item));
  }
  return options;
}
