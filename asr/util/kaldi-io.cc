// File and in-memory streams for Kaldi objects; see kaldi-io.h.
#include "util/kaldi-io.h"

#include <fstream>
#include <sstream>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"

namespace kaldi {

// Unlike Open, a failure here throws instead of returning false.
Input::Input(const std::string& filename, bool* binary) {
  if (!Open(filename, binary)) KALDI_ERR << "Error opening input stream " << filename;
}

bool Input::Open(const std::string& filename, bool* binary) {
  // Closing first means a failed open leaves no earlier stream behind.
  Close();
  // Opened in binary mode so no line-end translation alters binary data.
  auto file = std::make_unique<std::ifstream>(filename, std::ios::in | std::ios::binary);
  if (!file->is_open() || !file->good()) {
    KALDI_WARN << "Failed to open file " << filename;
    return false;
  }
  stream_ = std::move(file);
  return Detect(filename, binary);
}

bool Input::OpenFromMemory(std::string bytes, bool* binary, const std::string& name) {
  Close();
  // The bytes are moved into the string stream, which owns them from then on.
  stream_ = std::make_unique<std::istringstream>(std::move(bytes),
                                                 std::ios::in | std::ios::binary);
  return Detect(name, binary);
}

bool Input::Detect(const std::string& name, bool* binary) {
  // With no binary flag requested, no header is read and reading starts at the first byte.
  if (binary == nullptr) return true;
  if (!InitKaldiInputStream(*stream_, binary)) {
    KALDI_WARN << "Error reading binary header in file " << name;
    // Closing on a bad header keeps IsOpen false after a failed open.
    Close();
    return false;
  }
  return true;
}

std::istream& Input::Stream() {
  if (!stream_) KALDI_ERR << "Input::Stream(), not open.";
  return *stream_;
}

Output::Output(const std::string& filename, bool binary, bool write_header) {
  if (!Open(filename, binary, write_header))
    KALDI_ERR << "Error opening output stream " << filename;
}

// Closes a stream that is still open so its buffered data reaches the file.
Output::~Output() {
  if (stream_ && !Close()) {
    // A destructor must not throw; a failed final write is reported instead.
    KALDI_WARN << "Error closing output file " << filename_;
  }
}

bool Output::Open(const std::string& filename, bool binary, bool write_header) {
  if (stream_) Close();
  auto file = std::make_unique<std::ofstream>(filename, std::ios::out | std::ios::binary |
                                                            std::ios::trunc);
  // filename_ is set only after opening succeeds, so messages name the file actually open.
  if (!file->is_open()) return false;
  filename_ = filename;
  stream_ = std::move(file);
  // The header goes out before any object data, and the return value reflects whether writing it
  // failed.
  if (write_header) InitKaldiOutputStream(*stream_, binary);
  return !stream_->fail();
}

std::ostream& Output::Stream() {
  if (!stream_) KALDI_ERR << "Output::Stream(), not open.";
  return *stream_;
}

bool Output::Close() {
  if (!stream_) return true;
  stream_->flush();
  bool ok = !stream_->fail();
  // Only a file stream needs an explicit close; a failure there, such as a failed final write,
  // also makes the result false.
  if (auto* file = dynamic_cast<std::ofstream*>(stream_.get())) {
    file->close();
    ok = ok && !file->fail();
  }
  // The stream is dropped even on failure, so a second Close returns true.
  stream_.reset();
  return ok;
}

}  // namespace kaldi
