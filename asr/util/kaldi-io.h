// Kaldi's object-file input and output over plain files, plus input over bytes already in
// memory (such as a decompressed .gz model file). Input detects the binary header.
#ifndef KALDI_UTIL_KALDI_IO_H_
#define KALDI_UTIL_KALDI_IO_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace kaldi {

class Input {
 public:
  Input() = default;
  // Opens the file and detects binary mode; raises KaldiFatalError when it cannot.
  Input(const std::string& filename, bool* binary);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens a file and, when binary is non-null, reads the header; false on failure
  // (with a warning), leaving the input closed.
  bool Open(const std::string& filename, bool* binary = nullptr);
  // The same over bytes in memory; name only appears in messages.
  bool OpenFromMemory(std::string bytes, bool* binary = nullptr, const std::string& name = "memory");
  bool IsOpen() const { return stream_ != nullptr; }
  std::istream& Stream();
  void Close() { stream_.reset(); }

 private:
  bool Detect(const std::string& name, bool* binary);
  std::unique_ptr<std::istream> stream_;
};

class Output {
 public:
  Output() = default;
  // Opens the file for writing, with the binary header when write_header and binary;
  // raises KaldiFatalError when it cannot.
  Output(const std::string& filename, bool binary, bool write_header = true);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  bool Open(const std::string& filename, bool binary, bool write_header = true);
  bool IsOpen() const { return stream_ != nullptr; }
  std::ostream& Stream();
  // Flushes and closes; false when writing failed.
  bool Close();

 private:
  std::unique_ptr<std::ostream> stream_;
  std::string filename_;
};

// Reads a whole object from a file: Input, then object.Read(stream, binary).
template <class C>
void ReadKaldiObject(const std::string& filename, C* c) {
  bool binary;
  Input ki(filename, &binary);
  c->Read(ki.Stream(), binary);
}

template <class C>
void WriteKaldiObject(const C& c, const std::string& filename, bool binary) {
  Output ko(filename, binary);
  c.Write(ko.Stream(), binary);
}

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_IO_H_
