// RIFF/RIFX WAV input and output with Kaldi's acceptance rules: 16-bit PCM (plain or
// WAVE_FORMAT_EXTENSIBLE), any channel count and sample rate, samples kept on the 16-bit integer
// scale with one matrix row per channel. WaveHolder is the table-reader face of WaveData: it
// turns every refusal into a warning and a false result.
#ifndef KALDI_FEAT_WAVE_READER_H_
#define KALDI_FEAT_WAVE_READER_H_

#include <istream>
#include <ostream>
#include <utility>

#include "base/kaldi-types.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {

// Full scale of the 16-bit samples WaveData holds.
const BaseFloat kWaveSampleMax = 32768.0;

// What the header of a WAV file says; Read() leaves the stream at the first sample byte.
class WaveInfo {
 public:
  WaveInfo() = default;

  // True when the header gives no usable data size, so the samples run to the end of the stream.
  bool IsStreamed() const { return samp_count_ < 0; }
  BaseFloat SampFreq() const { return samp_freq_; }
  // Number of sample frames the header announces; meaningless when IsStreamed().
  int64 SampleCount() const { return samp_count_; }
  BaseFloat Duration() const { return samp_count_ / samp_freq_; }
  int32 NumChannels() const { return num_channels_; }
  int32 BlockAlign() const { return 2 * num_channels_; }
  int64 DataBytes() const { return samp_count_ * BlockAlign(); }
  // True for RIFX files, whose fields and samples are big-endian.
  bool ReverseBytes() const { return reverse_bytes_; }

  // Throws KaldiFatalError (after Kaldi's ERROR line) on anything it does not accept.
  void Read(std::istream &is);

 private:
  BaseFloat samp_freq_ = 0.0;
  int64 samp_count_ = 0;
  int32 num_channels_ = 0;
  bool reverse_bytes_ = false;
};

class WaveData {
 public:
  WaveData() = default;
  WaveData(BaseFloat samp_freq, const MatrixBase<BaseFloat> &data);
  // Takes the samples over without copying them.
  WaveData(BaseFloat samp_freq, Matrix<BaseFloat> &&data) : data_(std::move(data)), samp_freq_(samp_freq) {}

  // Reads a whole file; throws KaldiFatalError when the file is refused.
  void Read(std::istream &is);
  // Writes a plain 16-bit PCM RIFF file; samples are truncated and clipped to 16 bits.
  void Write(std::ostream &os) const;

  const Matrix<BaseFloat> &Data() const { return data_; }
  BaseFloat SampFreq() const { return samp_freq_; }
  BaseFloat Duration() const { return data_.NumCols() / samp_freq_; }

  void CopyFrom(const WaveData &other);
  void Clear();
  void Swap(WaveData *other);

 private:
  Matrix<BaseFloat> data_;
  BaseFloat samp_freq_ = 0.0;
};

class WaveHolder {
 public:
  typedef WaveData T;

  static bool Write(std::ostream &os, bool binary, const T &t);
  // Never throws: a refused file gives a warning starting "Exception caught in
  // WaveHolder::Read(). " on standard error and a false result.
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }

  void Copy(const T &t) { t_.CopyFrom(t); }
  void Clear() { t_.Clear(); }
  void Swap(WaveHolder *other) { t_.Swap(&other->t_); }
  T &Value() { return t_; }

 private:
  T t_;
};

}  // namespace kaldi

#endif  // KALDI_FEAT_WAVE_READER_H_
