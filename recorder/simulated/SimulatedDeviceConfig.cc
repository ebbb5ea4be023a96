// Reads the simulated device description; values outside sane bounds fall back to defaults.
#include "SimulatedDeviceConfig.h"

#include <cstdlib>

namespace SimulatedDeviceConfig
{
namespace
{
constexpr double kMinSampleRate = 8000.0;
constexpr double kMaxSampleRate = 384000.0;
constexpr int kMinBlockSize = 16;
constexpr int kMaxBlockSize = 8192;

// An unknown or missing type yields silence. A sine defaults to 440 Hz and amplitude 0.5, and a
// file to amplitude 1.0.
SimulatedSignalSpec parseSignal(const juce::var& value)
{
  SimulatedSignalSpec signal;
  const auto type = value.getProperty("type", "silence").toString();
  if (type == "sine") {
    signal.kind = SimulatedSignalSpec::Kind::sine;
    signal.frequency = static_cast<double>(value.getProperty("frequency", 440.0));
    signal.amplitude = static_cast<double>(value.getProperty("amplitude", 0.5));
  } else if (type == "file") {
    signal.kind = SimulatedSignalSpec::Kind::file;
    signal.path = value.getProperty("path", "").toString();
    signal.amplitude = static_cast<double>(value.getProperty("amplitude", 1.0));
  }
  return signal;
}
}  // namespace

juce::File configFile()
{
  const char* path = std::getenv(kEnvironmentVariable);
  // A relative path is rejected like an unset variable, so the result never depends on the working
  // directory.
  if (path == nullptr || *path == '\0' || !juce::File::isAbsolutePath(path)) return {};
  return juce::File(path);
}

std::vector<SimulatedDeviceSpec> parse(const juce::String& jsonText)
{
  std::vector<SimulatedDeviceSpec> devices;
  juce::var root;
  // Invalid JSON, a root without a "devices" array, or a non-array value all give an empty list
  // rather than an error.
  if (juce::JSON::parse(jsonText, root).failed()) return devices;
  const auto* list = root.getProperty("devices", juce::var()).getArray();
  if (list == nullptr) return devices;
  for (const auto& entry : *list) {
    SimulatedDeviceSpec device;
    device.name = entry.getProperty("name", "").toString();
    // Entries without a name are skipped, since devices are looked up by name.
    if (device.name.isEmpty()) continue;
    if (const auto* channels = entry.getProperty("channels", juce::var()).getArray())
      for (const auto& channel : *channels) device.channelNames.add(channel.toString());
    const double rate = static_cast<double>(entry.getProperty("sampleRate", 48000.0));
    // Out-of-range values keep the struct default; for example, a sampleRate of 1000 leaves 48000.
    // NaN fails both comparisons and also keeps the default.
    if (rate >= kMinSampleRate && rate <= kMaxSampleRate) device.sampleRate = rate;
    const double block = static_cast<double>(entry.getProperty("blockSize", 512));
    // The block size is read as a double and truncated, so 512.9 becomes 512.
    if (block >= kMinBlockSize && block <= kMaxBlockSize) device.blockSize = static_cast<int>(block);
    if (const auto* signals = entry.getProperty("signals", juce::var()).getArray())
      for (const auto& signal : *signals) device.signals.push_back(parseSignal(signal));
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<SimulatedDeviceSpec> load(const juce::File& file)
{
  // A missing file gives an empty list, which the device type presents as having no devices.
  if (file == juce::File() || !file.existsAsFile()) return {};
  return parse(file.loadFileAsString());
}
}  // namespace SimulatedDeviceConfig
