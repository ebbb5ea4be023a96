// Sines keep their phase in double precision across blocks, so a long run stays on pitch.
#include "SimulatedSignal.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

SimulatedSignal::SimulatedSignal(const SimulatedSignalSpec& spec, double sampleRate)
  : kind(spec.kind), amplitude(spec.amplitude)
{
  if (kind == SimulatedSignalSpec::Kind::sine) {
    // This is the phase step in radians per sample. For example, 440 Hz at 48000 Hz gives
    // 2π·440/48000 ≈ 0.0576.
    phaseStep = 2.0 * juce::MathConstants<double>::pi * spec.frequency / sampleRate;
  } else if (kind == SimulatedSignalSpec::Kind::file) {
    juce::WavAudioFormat wav;
    // A relative path becomes the default File, which does not exist as a file, so the signal ends
    // up as silence.
    const juce::File file(juce::File::isAbsolutePath(spec.path) ? spec.path : juce::String());
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (file.existsAsFile())
      if (auto stream = file.createInputStream()) reader.reset(wav.createReaderFor(stream.release(), true));
    if (reader != nullptr && reader->lengthInSamples > 0 && reader->numChannels > 0) {
      // The loop is capped at 28,800,000 samples, which is ten minutes at 48000 Hz and also fits
      // in an int.
      constexpr juce::int64 kMaxLoopSamples = 10 * 60 * 48000;
      const auto length = static_cast<int>(std::min(reader->lengthInSamples, kMaxLoopSamples));
      juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), length);
      reader->read(&buffer, 0, length, 0, true, true);
      loop.assign(buffer.getReadPointer(0), buffer.getReadPointer(0) + length);
    }
    // A file that cannot be opened, cannot be read as WAV, or is empty turns into silence. As a
    // result, render never indexes an empty loop.
    if (loop.empty()) kind = SimulatedSignalSpec::Kind::silence;
  }
}

void SimulatedSignal::render(float* destination, int numSamples) noexcept
{
  switch (kind) {
    case SimulatedSignalSpec::Kind::silence:
      std::fill(destination, destination + numSamples, 0.0f);
      break;
    case SimulatedSignalSpec::Kind::sine:
      for (int i = 0; i < numSamples; ++i) {
        destination[i] = static_cast<float>(amplitude * std::sin(phase));
        phase += phaseStep;
        // Subtracting one period keeps the phase within a single period as long as the step is
        // below 2π, so std::sin receives small arguments.
        if (phase >= 2.0 * juce::MathConstants<double>::pi) phase -= 2.0 * juce::MathConstants<double>::pi;
      }
      break;
    case SimulatedSignalSpec::Kind::file:
      for (int i = 0; i < numSamples; ++i) {
        destination[i] = static_cast<float>(amplitude * loop[loopPosition]);
        if (++loopPosition == loop.size()) loopPosition = 0;
      }
      break;
  }
}
