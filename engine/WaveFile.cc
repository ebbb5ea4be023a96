// WAV header parsing with Kaldi's own rules (kaldi::WaveInfo) over the file descriptor, then
// positioned reads of the sample frames a window asks for.
#include "engine/WaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <istream>
#include <limits>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "feat/wave-reader.h"

namespace QuorvaleTextAudioAlignment {

namespace {

const char *const kNoSuchFileText =
    "Audio file read error. The audio file does not exist on the filesystem.";
const char *const kCannotReadText = "Audio file read error. Could not read audio file.";
// The file may be fine: the process (or the system) has no descriptor left to open it with.
const char *const kOutOfDescriptorsText =
    "Audio file read error. The server has too many files open; try again later.";

// Bytes fetched per read, for the header and for windows of narrow frames alike.
const size_t kReadBlockBytes = 1 << 16;
// Frames wider than this (many channels) are read one sample at a time, so that the bytes
// read follow the window's length and not its length times the channel count.
const int32_t kContiguousFrameBytes = 64;

// Reads the whole buffer at `offset`; false on a read error or when the file ends first.
bool readFully(int fd, char *buffer, size_t bytes, int64_t offset) {
  while (bytes > 0) {
    const ssize_t got = pread(fd, buffer, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    bytes -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Sequential input over a descriptor that knows how many bytes it has handed out, so that the
// header reader can tell where the samples begin.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(kReadBlockBytes) {}

  int64_t consumed() const { return fetched_ - (egptr() - gptr()); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = read(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return traits_type::eof();
    fetched_ += got;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  int64_t fetched_ = 0;
};

float sampleValue(const unsigned char *bytes, bool reverse) {
  const int lo = reverse ? 1 : 0, hi = 1 - lo;
  return static_cast<int16_t>(uint16_t(bytes[lo]) | (uint16_t(bytes[hi]) << 8));
}

}  // namespace

WaveFile::WaveFile(const std::string &path) {
  // The system calls see the path only up to a NUL byte, which would name another file; no
  // file can have a name that holds one.
  if (path.find('\0') != std::string::npos) throw std::runtime_error(kNoSuchFileText);
  struct stat status;
  if (stat(path.c_str(), &status) != 0) throw std::runtime_error(kNoSuchFileText);
  // Opening a FIFO or a device can block or act on the device: only regular files are opened,
  // and without blocking in case the path is swapped for something else in between.
  if (!S_ISREG(status.st_mode)) throw std::runtime_error(kCannotReadText);
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0)
    throw std::runtime_error(errno == EMFILE || errno == ENFILE ? kOutOfDescriptorsText : kCannotReadText);
  try {
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) throw std::runtime_error(kCannotReadText);
    DescriptorBuffer buffer(fd_);
    std::istream stream(&buffer);
    kaldi::WaveInfo header;
    try {
      header.Read(stream);  // Kaldi writes its own error line when it refuses the header
    } catch (const std::exception &) {
      throw std::runtime_error(kCannotReadText);
    }
    dataOffset_ = buffer.consumed();
    channelCount_ = header.NumChannels();
    sampleRate_ = header.SampFreq();
    reverseBytes_ = header.ReverseBytes();
    const int64_t present = std::max<int64_t>(int64_t(status.st_size) - dataOffset_, 0) / header.BlockAlign();
    sampleCount_ = header.IsStreamed() ? present : std::min(present, header.SampleCount());
    // No sample frame, or more than a Kaldi matrix row can hold, as the whole-file reader refuses.
    if (sampleCount_ <= 0 || sampleCount_ > std::numeric_limits<kaldi::MatrixIndexT>::max())
      throw std::runtime_error(kCannotReadText);
  } catch (...) {
    close(fd_);
    throw;
  }
}

WaveFile::~WaveFile() { close(fd_); }

void WaveFile::readChannel(int32_t channel, int64_t first, int64_t count, kaldi::VectorBase<float> *samples,
                           const std::function<void()> &betweenBlocks) const {
  const int64_t frameBytes = 2 * int64_t(channelCount_);
  if (channel < 0 || channel >= channelCount_ || first < 0 || count < 0 || first + count > sampleCount_ ||
      samples->Dim() != count)
    throw std::logic_error("WaveFile::readChannel: range outside the file");
  float *out = samples->Data();
  if (frameBytes > kContiguousFrameBytes) {
    const int64_t framesPerBlock = kReadBlockBytes / 2;
    for (int64_t i = 0; i < count; i++) {
      if (i % framesPerBlock == 0 && betweenBlocks) betweenBlocks();
      unsigned char bytes[2];
      if (!readFully(fd_, reinterpret_cast<char *>(bytes), 2, dataOffset_ + (first + i) * frameBytes + 2 * channel))
        throw std::runtime_error(kCannotReadText);
      out[i] = sampleValue(bytes, reverseBytes_);
    }
    return;
  }
  const int64_t framesPerBlock = kReadBlockBytes / frameBytes;
  std::vector<unsigned char> block(static_cast<size_t>(std::min(count, framesPerBlock) * frameBytes));
  for (int64_t done = 0; done < count;) {
    if (betweenBlocks) betweenBlocks();
    const int64_t frames = std::min(count - done, framesPerBlock);
    if (!readFully(fd_, reinterpret_cast<char *>(block.data()), static_cast<size_t>(frames * frameBytes),
                   dataOffset_ + (first + done) * frameBytes))
      throw std::runtime_error(kCannotReadText);
    for (int64_t i = 0; i < frames; i++) out[done + i] = sampleValue(&block[i * frameBytes + 2 * channel], reverseBytes_);
    done += frames;
  }
}

}  // namespace QuorvaleTextAudioAlignment
