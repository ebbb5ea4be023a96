// Audio input of a job: a WAV file read with Kaldi's reader, or in-memory samples scaled to the
// reader's 16-bit integer range. Both give one matrix row per channel and the sample rate.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "engine/Aligner.h"
#include "feat/wave-reader.h"

namespace QuorvaleTextAudioAlignment {

namespace {

const char *const kNoSuchFileText =
    "Audio file read error. The audio file does not exist on the filesystem.";
const char *const kCannotReadText = "Audio file read error. Could not read audio file.";
const char *const kCannotHoldText =
    "Audio data error. In-memory audio must hold between 1 and 2147483647 samples.";
const char *const kNotANumberText =
    "Audio data error. In-memory audio holds a sample that is not a finite number.";

}  // namespace

kaldi::WaveData prepareAudio(std::string audioPath) {
  struct stat status;
  if (stat(audioPath.c_str(), &status) != 0) throw std::runtime_error(kNoSuchFileText);
  std::ifstream stream(audioPath, std::ios::in | std::ios::binary);
  if (!stream.is_open()) throw std::runtime_error(kCannotReadText);
  kaldi::WaveHolder holder;
  // The reader writes its own warning on standard error when it refuses the file.
  if (!holder.Read(stream)) throw std::runtime_error(kCannotReadText);
  // A data chunk shorter than one sample frame gives no samples: nothing to cut a window from.
  if (holder.Value().Data().NumCols() == 0) throw std::runtime_error(kCannotReadText);
  kaldi::WaveData wave;
  wave.Swap(&holder.Value());
  return wave;
}

kaldi::WaveData prepareAudio(AudioData *audioData) {
  if (audioData == nullptr || audioData->samples == nullptr || audioData->sampleCount == 0 ||
      audioData->sampleCount > uint64_t(std::numeric_limits<kaldi::MatrixIndexT>::max()))
    throw std::runtime_error(kCannotHoldText);
  const kaldi::MatrixIndexT count = static_cast<kaldi::MatrixIndexT>(audioData->sampleCount);
  kaldi::Matrix<kaldi::BaseFloat> samples(1, count, kaldi::kUndefined);
  kaldi::BaseFloat *row = samples.RowData(0);
  const float kFullScale = 32768.0f;
  for (kaldi::MatrixIndexT i = 0; i < count; i++) {
    const float scaled = audioData->samples[i] * kFullScale;
    if (!std::isfinite(scaled)) throw std::runtime_error(kNotANumberText);
    // Truncated towards zero like an integer conversion, without clipping.
    row[i] = std::trunc(scaled);
  }
  return kaldi::WaveData(static_cast<kaldi::BaseFloat>(audioData->sampleRate), samples);
}

}  // namespace QuorvaleTextAudioAlignment
