// Audio input of a job as a whole: every sample of a WAV file (read through WaveFile), or
// in-memory samples scaled to the reader's 16-bit integer range. Both give one matrix row per
// channel and the sample rate. The checks and scaling of in-memory samples also serve a job that
// reads only its window.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/Aligner.h"
#include "engine/WaveFile.h"
#include "feat/wave-reader.h"

namespace QuorvaleTextAudioAlignment {

namespace {

const char *const kCannotHoldText =
    "Audio data error. In-memory audio must hold between 1 and 2147483647 samples.";
const char *const kNotANumberText =
    "Audio data error. In-memory audio holds a sample that is not a finite number.";

}  // namespace

kaldi::WaveData prepareAudio(std::string audioPath) {
  const WaveFile file(audioPath);
  const kaldi::MatrixIndexT count = static_cast<kaldi::MatrixIndexT>(file.sampleCount());
  kaldi::Matrix<kaldi::BaseFloat> samples(file.channelCount(), count, kaldi::kUndefined);
  for (int32_t channel = 0; channel < file.channelCount(); channel++) {
    kaldi::SubVector<kaldi::BaseFloat> row(samples, channel);
    file.readChannel(channel, 0, count, &row);
  }
  return kaldi::WaveData(file.sampleRate(), std::move(samples));
}

void checkAudioData(const AudioData *audioData) {
  if (audioData == nullptr || audioData->samples == nullptr || audioData->sampleCount == 0 ||
      audioData->sampleCount > uint64_t(std::numeric_limits<kaldi::MatrixIndexT>::max()))
    throw std::runtime_error(kCannotHoldText);
  for (uint64_t i = 0; i < audioData->sampleCount; i++)
    if (!std::isfinite(scaledSample(audioData->samples[i]))) throw std::runtime_error(kNotANumberText);
}

float scaledSample(float sample) {
  const float kFullScale = 32768.0f;
  // Truncated towards zero like an integer conversion, without clipping.
  return std::trunc(sample * kFullScale);
}

kaldi::WaveData prepareAudio(AudioData *audioData) {
  checkAudioData(audioData);
  const kaldi::MatrixIndexT count = static_cast<kaldi::MatrixIndexT>(audioData->sampleCount);
  kaldi::Matrix<kaldi::BaseFloat> samples(1, count, kaldi::kUndefined);
  kaldi::BaseFloat *row = samples.RowData(0);
  for (kaldi::MatrixIndexT i = 0; i < count; i++) row[i] = scaledSample(audioData->samples[i]);
  return kaldi::WaveData(static_cast<kaldi::BaseFloat>(audioData->sampleRate), std::move(samples));
}

}  // namespace QuorvaleTextAudioAlignment
