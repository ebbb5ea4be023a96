// WAV header parsing and sample reading. Every size in the header is distrusted: skips go
// through istream::ignore and sample data is read in fixed blocks, so memory only grows with
// bytes that are really there.
#include "feat/wave-reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"

namespace kaldi {

namespace {

// Bytes of sample data read per step, so that a lying data size cannot drive the allocation.
const int64 kReadBlockBytes = 1 << 20;

// Data sizes that writers use when they do not know the length (SoX writes 0x7FFFF000 to pipes).
bool IsStreamSize(uint32 size) {
  return size == 0 || size == 0xFFFFFFFFu || size == 0x7FFFF000u;
}

// Reads little- or big-endian header fields and counts what it consumed.
class HeaderReader {
 public:
  explicit HeaderReader(std::istream &is) : is_(is) {}

  void SetReverse(bool reverse) { reverse_ = reverse; }
  int64 Consumed() const { return consumed_; }

  std::string Tag() {
    char buf[4];
    if (!is_.read(buf, 4)) KALDI_ERR << "WaveData: expected 4-byte chunk-name, got read error";
    consumed_ += 4;
    return std::string(buf, 4);
  }

  void ExpectTag(const char *expected) {
    std::string tag = Tag();
    if (tag != expected) KALDI_ERR << "WaveData: expected " << expected << ", got " << tag;
  }

  uint32 Uint32() {
    unsigned char b[4];
    if (!is_.read(reinterpret_cast<char *>(b), 4))
      KALDI_ERR << "WaveData: unexpected end of file or read error";
    consumed_ += 4;
    if (reverse_) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    return uint32(b[0]) | (uint32(b[1]) << 8) | (uint32(b[2]) << 16) | (uint32(b[3]) << 24);
  }

  uint16 Uint16() {
    unsigned char b[2];
    if (!is_.read(reinterpret_cast<char *>(b), 2))
      KALDI_ERR << "WaveData: unexpected end of file or read error";
    consumed_ += 2;
    if (reverse_) std::swap(b[0], b[1]);
    return uint16(b[0] | (b[1] << 8));
  }

  // Skipping past the end is no error by itself: the next field read reports it.
  void Skip(int64 bytes) {
    if (bytes <= 0) return;
    is_.ignore(bytes);
    consumed_ += is_.gcount();
  }

  // RIFF pads an odd-sized chunk with one zero byte. A chunk id never starts with a zero byte,
  // so files that leave the pad out (some writers do) are read as well.
  void SkipChunk(uint32 size) { SkipRest(size, size); }

  // Skips the unread `bytes` of a chunk of `chunk_size` bytes, and its pad byte.
  void SkipRest(int64 bytes, uint32 chunk_size) {
    Skip(bytes);
    if (chunk_size % 2 == 1 && is_.peek() == 0) {
      is_.get();
      consumed_ += 1;
    }
  }

 private:
  std::istream &is_;
  bool reverse_ = false;
  int64 consumed_ = 0;
};

// The sub-format GUID of integer PCM, as four little-endian 32-bit words.
const uint32 kPcmSubFormat[4] = {0x00000001u, 0x00100000u, 0xAA000080u, 0x719B3800u};

void PutUint32(std::ostream &os, uint32 v) {
  char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
  os.write(b, 4);
}

void PutUint16(std::ostream &os, uint16 v) {
  char b[2] = {char(v & 0xFF), char(v >> 8)};
  os.write(b, 2);
}

}  // namespace

void WaveInfo::Read(std::istream &is) {
  HeaderReader reader(is);
  std::string riff = reader.Tag();
  if (riff == "RIFX") {
    reverse_bytes_ = true;
  } else if (riff == "RIFF") {
    reverse_bytes_ = false;
  } else {
    KALDI_ERR << "WaveData: expected RIFF or RIFX, got " << riff;
  }
  reader.SetReverse(reverse_bytes_);
  uint32 riff_size = reader.Uint32();
  reader.ExpectTag("WAVE");

  // Apple's writers put a JUNK chunk before "fmt "; anything else there is skipped too.
  std::string tag = reader.Tag();
  while (tag != "fmt ") {
    reader.SkipChunk(reader.Uint32());
    tag = reader.Tag();
  }

  uint32 fmt_size = reader.Uint32();
  uint16 format_tag = reader.Uint16();
  uint16 num_channels = reader.Uint16();
  uint32 sample_rate = reader.Uint32();
  uint32 byte_rate = reader.Uint32();
  uint16 block_align = reader.Uint16();
  uint16 bits_per_sample = reader.Uint16();
  uint32 fmt_read = 16;
  if (format_tag == 1) {
    if (fmt_size < 16)
      KALDI_ERR << "WaveData: expect PCM format data to have fmt chunk of at least size 16.";
  } else if (format_tag == 0xFFFE) {
    if (fmt_size < 40 || reader.Uint16() < 22)
      KALDI_ERR << "WaveData: malformed WAVE_FORMAT_EXTENSIBLE format data.";
    reader.Uint16();  // valid bits per sample: not consulted
    reader.Uint32();  // channel mask: not consulted
    uint32 guid[4];
    for (uint32 &word : guid) word = reader.Uint32();
    if (!std::equal(guid, guid + 4, kPcmSubFormat))
      KALDI_ERR << "WaveData: unsupported WAVE_FORMAT_EXTENSIBLE format.";
    fmt_read = 40;
  } else {
    KALDI_ERR << "WaveData: can read only PCM data, format id in file is: " << format_tag;
  }
  reader.SkipRest(int64(fmt_size) - fmt_read, fmt_size);
  if (num_channels == 0) KALDI_ERR << "WaveData: no channels present";
  if (bits_per_sample != 16)
    KALDI_ERR << "WaveData: unsupported bits_per_sample = " << bits_per_sample;
  uint64 expected_byte_rate = uint64(sample_rate) * (bits_per_sample / 8) * num_channels;
  if (byte_rate != expected_byte_rate)
    KALDI_ERR << "Unexpected byte rate " << byte_rate << " vs. " << sample_rate << " * "
              << (bits_per_sample / 8) << " * " << num_channels;
  if (block_align != uint32(num_channels) * (bits_per_sample / 8))
    KALDI_ERR << "Unexpected block_align: " << block_align << " vs. " << num_channels << " * "
              << (bits_per_sample / 8);
  num_channels_ = num_channels;
  samp_freq_ = static_cast<BaseFloat>(sample_rate);

  tag = reader.Tag();
  uint32 data_size = reader.Uint32();
  while (tag != "data") {
    if (tag == "fact" && data_size != 4) KALDI_WARN << "Expected fact chunk to be 4 bytes long.";
    reader.SkipChunk(data_size);
    tag = reader.Tag();
    data_size = reader.Uint32();
  }

  if (IsStreamSize(riff_size) || IsStreamSize(data_size)) {
    samp_count_ = -1;
    return;
  }
  samp_count_ = data_size / BlockAlign();
  // The RIFF size counts from after its own field; one byte of slack allows the data pad byte.
  int64 riff_expected = reader.Consumed() - 8 + int64(data_size);
  if (std::abs(int64(riff_size) - riff_expected) > 1)
    KALDI_WARN << "Expected " << riff_size << " bytes in RIFF chunk, but "
               << "after first data block there will be " << reader.Consumed() - 8 << " + "
               << data_size << " bytes (we do not support reading multiple data chunks).";
}

WaveData::WaveData(BaseFloat samp_freq, const MatrixBase<BaseFloat> &data)
    : data_(data.NumRows(), data.NumCols(), kUndefined), samp_freq_(samp_freq) {
  data_.CopyFromMat(data);
}

void WaveData::Read(std::istream &is) {
  Clear();
  WaveInfo header;
  header.Read(is);

  // Read in blocks: the announced size only bounds the read, it never sizes a buffer.
  std::vector<char> bytes;
  const int64 wanted = header.IsStreamed() ? -1 : header.DataBytes();
  while (wanted < 0 || int64(bytes.size()) < wanted) {
    int64 step = kReadBlockBytes;
    if (wanted >= 0) step = std::min<int64>(step, wanted - int64(bytes.size()));
    size_t old_size = bytes.size();
    bytes.resize(old_size + step);
    is.read(bytes.data() + old_size, step);
    bytes.resize(old_size + is.gcount());
    if (is.gcount() < step) break;
  }
  if (is.bad()) KALDI_ERR << "WaveData: file read error";
  if (bytes.empty()) KALDI_ERR << "WaveData: empty file (no data)";
  if (wanted >= 0 && int64(bytes.size()) < wanted)
    KALDI_WARN << "Expected " << wanted << " bytes of wave data, but read only " << bytes.size()
               << " bytes. Truncated file?";

  const int32 num_channels = header.NumChannels();
  const int64 num_samples = int64(bytes.size()) / header.BlockAlign();
  if (num_samples > std::numeric_limits<int32>::max())
    KALDI_ERR << "WaveData: too many samples (" << num_samples << ") to hold in memory";

  data_.Resize(num_channels, static_cast<MatrixIndexT>(num_samples), kUndefined);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const int lo = header.ReverseBytes() ? 1 : 0, hi = 1 - lo;
  for (int64 i = 0; i < num_samples; i++) {
    for (int32 c = 0; c < num_channels; c++, p += 2) {
      int16 value = static_cast<int16>(uint16(p[lo]) | (uint16(p[hi]) << 8));
      data_.RowData(c)[i] = value;
    }
  }
  samp_freq_ = header.SampFreq();
}

void WaveData::Write(std::ostream &os) const {
  const int64 num_channels = data_.NumRows(), num_samples = data_.NumCols();
  if (num_channels == 0 || num_samples == 0)
    KALDI_ERR << "Error: attempting to write empty WAVE file";
  const int64 data_bytes = 2 * num_channels * num_samples;
  if (num_channels > 0xFFFF || data_bytes > int64(0xFFFFFFFFu) - 36)
    KALDI_ERR << "WaveData: too much data to write as one WAVE file";
  const uint32 rate = static_cast<uint32>(samp_freq_);

  os.write("RIFF", 4);
  PutUint32(os, static_cast<uint32>(36 + data_bytes));
  os.write("WAVEfmt ", 8);
  PutUint32(os, 16);
  PutUint16(os, 1);
  PutUint16(os, static_cast<uint16>(num_channels));
  PutUint32(os, rate);
  PutUint32(os, static_cast<uint32>(rate * 2 * num_channels));
  PutUint16(os, static_cast<uint16>(2 * num_channels));
  PutUint16(os, 16);
  os.write("data", 4);
  PutUint32(os, static_cast<uint32>(data_bytes));
  for (int64 i = 0; i < num_samples; i++) {
    for (int64 c = 0; c < num_channels; c++) {
      double value = std::trunc(data_.RowData(c)[i]);
      value = std::max(-32768.0, std::min(32767.0, value));
      PutUint16(os, static_cast<uint16>(static_cast<int16>(value)));
    }
  }
  if (!os) KALDI_ERR << "Error writing wave data to stream.";
}

void WaveData::CopyFrom(const WaveData &other) {
  samp_freq_ = other.samp_freq_;
  data_.Resize(other.data_.NumRows(), other.data_.NumCols(), kUndefined);
  data_.CopyFromMat(other.data_);
}

void WaveData::Clear() {
  data_.Resize(0, 0);
  samp_freq_ = 0.0;
}

void WaveData::Swap(WaveData *other) {
  data_.Swap(&other->data_);
  std::swap(samp_freq_, other->samp_freq_);
}

bool WaveHolder::Write(std::ostream &os, bool binary, const T &t) {
  if (!binary) KALDI_ERR << "Wave data can only be written in binary mode.";
  try {
    t.Write(os);
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught in WaveHolder::Write(). " << e.what();
    return false;
  }
}

bool WaveHolder::Read(std::istream &is) {
  t_.Clear();
  try {
    t_.Read(is);
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught in WaveHolder::Read(). " << e.what();
    return false;
  }
}

}  // namespace kaldi
