// A WAV file opened for reading a window of it: the header is parsed once, and only the sample
// frames a job's window needs are read, so a job's cost follows its window, not the file.
// Anything that is not a regular file (a FIFO, a device, a directory) is refused without ever
// blocking on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace QuorvaleTextAudioAlignment {

class WaveFile {
 public:
  // Throws std::runtime_error with the job's audio texts: no such file (also for a path holding
  // a NUL byte), no descriptor left to open it with, or a file that cannot be read as a 16-bit
  // PCM WAV file holding at least one sample frame.
  explicit WaveFile(const std::string &path);
  ~WaveFile();
  WaveFile(const WaveFile &) = delete;
  WaveFile &operator=(const WaveFile &) = delete;

  // Whole sample frames present: what the header announces, cut to what the file holds.
  int64_t sampleCount() const { return sampleCount_; }
  float sampleRate() const { return sampleRate_; }
  int32_t channelCount() const { return channelCount_; }

  // Frames first .. first + count - 1 of one channel on the 16-bit integer scale. The range
  // must lie within sampleCount(). `betweenBlocks` (optional) is called before each block read
  // and may throw to end the read early.
  void readChannel(int32_t channel, int64_t first, int64_t count, kaldi::VectorBase<float> *samples,
                   const std::function<void()> &betweenBlocks = nullptr) const;

 private:
  int fd_ = -1;
  int64_t dataOffset_ = 0;  // byte offset of the first sample frame
  int64_t sampleCount_ = 0;
  float sampleRate_ = 0.0f;
  int32_t channelCount_ = 0;
  bool reverseBytes_ = false;
};

}  // namespace QuorvaleTextAudioAlignment
