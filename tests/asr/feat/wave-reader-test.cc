// WaveHolder on hand-built WAV files: what it accepts (and how it lays out the samples) and
// what it refuses, always with its warning and never with a crash or a header-sized allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "feat/wave-reader.h"

namespace kaldi {
namespace {

// Little-endian (or, for RIFX, big-endian) byte builder for WAV files.
class WavBytes {
 public:
  explicit WavBytes(bool big_endian = false) : big_(big_endian) {}
  WavBytes &Tag(const std::string &t) { bytes_ += t; return *this; }
  WavBytes &U32(uint32_t v) { return Int(v, 4); }
  WavBytes &U16(uint32_t v) { return Int(v, 2); }
  WavBytes &Raw(const std::string &b) { bytes_ += b; return *this; }
  // A "fmt " chunk of the given format, channels, rate and bits, with consistent rates.
  WavBytes &Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                uint32_t size = 16) {
    Tag("fmt ").U32(size).U16(format).U16(channels).U32(rate);
    U32(rate * channels * bits / 8).U16(channels * bits / 8).U16(bits);
    bytes_ += std::string(size - 16, '\0');
    return *this;
  }
  // An extensible "fmt " chunk with the given sub-format first word (1 = PCM, 3 = float).
  WavBytes &FmtExtensible(uint16_t channels, uint32_t rate, uint32_t subformat) {
    Tag("fmt ").U32(40).U16(0xFFFE).U16(channels).U32(rate);
    U32(rate * channels * 2).U16(channels * 2).U16(16);
    U16(22).U16(16).U32(0);
    return U32(subformat).U32(0x00100000u).U32(0xAA000080u).U32(0x719B3800u);
  }
  WavBytes &Samples(const std::vector<int16_t> &s) {
    for (int16_t v : s) U16(static_cast<uint16_t>(v));
    return *this;
  }
  // Wraps the body in a RIFF header with a correct size.
  std::string File(const std::string &riff = "RIFF") const {
    WavBytes head(big_);
    head.Tag(riff).U32(static_cast<uint32_t>(bytes_.size() + 4)).Tag("WAVE");
    return head.bytes_ + bytes_;
  }

 private:
  WavBytes &Int(uint32_t v, int n) {
    for (int i = 0; i < n; i++) {
      const int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      bytes_ += static_cast<char>((v >> shift) & 0xFF);
    }
    return *this;
  }
  bool big_;
  std::string bytes_;
};

WavBytes PlainBody(uint16_t channels, uint32_t rate, const std::vector<int16_t> &samples) {
  WavBytes body;
  body.Fmt(1, channels, rate, 16).Tag("data").U32(2 * samples.size()).Samples(samples);
  return body;
}

// Reads `bytes`; returns whether it was accepted and what went to standard error.
bool ReadWav(const std::string &bytes, WaveHolder *holder, std::string *stderr_text) {
  std::istringstream is(bytes);
  ::testing::internal::CaptureStderr();
  bool ok = holder->Read(is);
  *stderr_text = ::testing::internal::GetCapturedStderr();
  return ok;
}

const std::vector<int16_t> kSamples = {0, 1, -1, 32767, -32768, 1234};

TEST(WaveHolderTest, AcceptedFilesKeepTheirSamplesOnThe16BitScale) {
  WavBytes junk_first;
  junk_first.Tag("JUNK").U32(4).Raw("abcd");
  junk_first.Fmt(1, 1, 16000, 16).Tag("data").U32(12).Samples(kSamples);

  WavBytes odd_list_padded;  // a 3-byte LIST chunk followed by the RIFF pad byte
  odd_list_padded.Fmt(1, 1, 16000, 16).Tag("LIST").U32(3).Raw(std::string("abc\0", 4));
  odd_list_padded.Tag("data").U32(12).Samples(kSamples);

  WavBytes odd_list_unpadded;  // written by writers that forget the pad byte
  odd_list_unpadded.Fmt(1, 1, 16000, 16).Tag("LIST").U32(3).Raw("abc");
  odd_list_unpadded.Tag("data").U32(12).Samples(kSamples);

  WavBytes odd_fmt_padded;  // an odd-sized fmt chunk, padded
  odd_fmt_padded.Fmt(1, 1, 16000, 16, 17).Raw(std::string(1, '\0'));
  odd_fmt_padded.Tag("data").U32(12).Samples(kSamples);

  WavBytes extensible;
  extensible.FmtExtensible(1, 16000, 1).Tag("data").U32(12).Samples(kSamples);

  WavBytes fact_after_fmt;
  fact_after_fmt.Fmt(1, 1, 16000, 16, 18).Tag("fact").U32(4).U32(6);
  fact_after_fmt.Tag("data").U32(12).Samples(kSamples);

  WavBytes streamed;  // data size 0: samples run to the end of the file
  streamed.Fmt(1, 1, 16000, 16).Tag("data").U32(0).Samples(kSamples);

  WavBytes big(true);
  big.Fmt(1, 1, 16000, 16).Tag("data").U32(12).Samples(kSamples);

  WavBytes trailing_chunk;  // chunks after the data are not samples
  trailing_chunk.Fmt(1, 1, 16000, 16).Tag("data").U32(12).Samples(kSamples);
  trailing_chunk.Tag("LIST").U32(4).Raw("abcd");

  const struct {
    const char *name;
    std::string file;
  } cases[] = {
      {"plain", PlainBody(1, 16000, kSamples).File()},
      {"JUNK before fmt", junk_first.File()},
      {"odd chunk with pad byte", odd_list_padded.File()},
      {"odd chunk without pad byte", odd_list_unpadded.File()},
      {"odd fmt chunk with pad byte", odd_fmt_padded.File()},
      {"extensible PCM", extensible.File()},
      {"fact chunk", fact_after_fmt.File()},
      {"streamed", streamed.File()},
      {"RIFX", big.File("RIFX")},
      {"chunk after data", trailing_chunk.File()},
  };
  for (const auto &c : cases) {
    WaveHolder holder;
    std::string err;
    ASSERT_TRUE(ReadWav(c.file, &holder, &err)) << c.name << ": " << err;
    const Matrix<BaseFloat> &data = holder.Value().Data();
    ASSERT_EQ(data.NumRows(), 1) << c.name;
    ASSERT_EQ(data.NumCols(), static_cast<MatrixIndexT>(kSamples.size())) << c.name;
    for (size_t i = 0; i < kSamples.size(); i++) EXPECT_EQ(data(0, i), kSamples[i]) << c.name;
    EXPECT_EQ(holder.Value().SampFreq(), 16000) << c.name;
  }
}

TEST(WaveHolderTest, ChannelsBecomeRows) {
  // Three frames of (left, right), any sample rate.
  WaveHolder holder;
  std::string err;
  ASSERT_TRUE(ReadWav(PlainBody(2, 44100, {1, -1, 2, -2, 3, -3}).File(), &holder, &err)) << err;
  const Matrix<BaseFloat> &data = holder.Value().Data();
  ASSERT_EQ(data.NumRows(), 2);
  ASSERT_EQ(data.NumCols(), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(data(0, i), i + 1);
    EXPECT_EQ(data(1, i), -(i + 1));
  }
  EXPECT_EQ(holder.Value().SampFreq(), 44100);
}

TEST(WaveHolderTest, TruncatedDataIsReadAsFarAsItGoes) {
  // The header promises a gigabyte; four samples are there. Reading must not size a buffer by
  // the header, and keeps what it read (with a warning), as Kaldi does.
  WavBytes body;
  body.Fmt(1, 1, 16000, 16).Tag("data").U32(0x40000000u).Samples({5, 6, 7, 8});
  WaveHolder holder;
  std::string err;
  ASSERT_TRUE(ReadWav(body.File(), &holder, &err));
  EXPECT_NE(err.find("Truncated file?"), std::string::npos) << err;
  ASSERT_EQ(holder.Value().Data().NumCols(), 4);
  EXPECT_EQ(holder.Value().Data()(0, 3), 8);
}

TEST(WaveHolderTest, RefusedFilesGiveTheWarningAndNoData) {
  WavBytes eight_bit;
  eight_bit.Fmt(1, 1, 16000, 8).Tag("data").U32(4).Raw("abcd");
  WavBytes twenty_four_bit;
  twenty_four_bit.Fmt(1, 1, 16000, 24).Tag("data").U32(6).Raw("abcdef");
  WavBytes float_wav;
  float_wav.Fmt(3, 1, 16000, 32).Tag("data").U32(4).Raw("abcd");
  WavBytes float_extensible;
  float_extensible.FmtExtensible(1, 16000, 3).Tag("data").U32(4).Samples({1, 2});
  WavBytes mulaw;
  mulaw.Fmt(7, 1, 8000, 8).Tag("data").U32(4).Raw("abcd");
  WavBytes no_channels;
  no_channels.Tag("fmt ").U32(16).U16(1).U16(0).U32(16000).U32(0).U16(0).U16(16);
  no_channels.Tag("data").U32(4).Samples({1, 2});
  WavBytes bad_byte_rate;
  bad_byte_rate.Tag("fmt ").U32(16).U16(1).U16(1).U32(16000).U32(12345).U16(2).U16(16);
  bad_byte_rate.Tag("data").U32(4).Samples({1, 2});
  WavBytes short_fmt;
  short_fmt.Tag("fmt ").U32(14).U16(1).U16(1).U32(16000).U32(32000).U16(2).U16(16);
  short_fmt.Tag("data").U32(4).Samples({1, 2});
  WavBytes no_samples;
  no_samples.Fmt(1, 1, 16000, 16).Tag("data").U32(4);
  WavBytes no_data_chunk;
  no_data_chunk.Fmt(1, 1, 16000, 16);
  WavBytes absurd_chunk;  // a chunk claiming 4 GB before the data chunk
  absurd_chunk.Fmt(1, 1, 16000, 16).Tag("LIST").U32(0xFFFFFFF0u).Raw("ab");
  absurd_chunk.Tag("data").U32(4).Samples({1, 2});
  const std::string plain = PlainBody(1, 16000, kSamples).File();

  const struct {
    const char *name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not a wave file\n"},
      {"RIFF only", "RIFF"},
      {"not WAVE", std::string("RIFF\x10\0\0\0AVI LIST", 16)},
      {"8-bit", eight_bit.File()},
      {"24-bit", twenty_four_bit.File()},
      {"float", float_wav.File()},
      {"extensible float", float_extensible.File()},
      {"mu-law", mulaw.File()},
      {"no channels", no_channels.File()},
      {"bad byte rate", bad_byte_rate.File()},
      {"short fmt chunk", short_fmt.File()},
      {"data chunk without samples", no_samples.File()},
      {"no data chunk", no_data_chunk.File()},
      {"absurd chunk size", absurd_chunk.File()},
      {"truncated in the header", plain.substr(0, 30)},
      {"cut before the data size", plain.substr(0, 40)},
  };
  for (const auto &c : cases) {
    WaveHolder holder;
    std::string err;
    EXPECT_FALSE(ReadWav(c.file, &holder, &err)) << c.name;
    EXPECT_NE(err.find("Exception caught in WaveHolder::Read(). "), std::string::npos)
        << c.name << ": " << err;
    EXPECT_EQ(holder.Value().Data().NumRows(), 0) << c.name;
  }
}

TEST(WaveHolderTest, WriteThenReadGivesTheSamplesBack) {
  Matrix<BaseFloat> samples(2, 3);
  const float values[2][3] = {{1.9f, -2.9f, 40000.0f}, {-40000.0f, 0.0f, 7.0f}};
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 3; c++) samples(r, c) = values[r][c];
  std::ostringstream os;
  ASSERT_TRUE(WaveHolder::Write(os, true, WaveData(22050, samples)));
  WaveHolder holder;
  std::string err;
  ASSERT_TRUE(ReadWav(os.str(), &holder, &err)) << err;
  const Matrix<BaseFloat> &data = holder.Value().Data();
  ASSERT_EQ(data.NumRows(), 2);
  ASSERT_EQ(data.NumCols(), 3);
  // Truncated towards zero and clipped to the 16-bit range.
  const float expected[2][3] = {{1, -2, 32767}, {-32768, 0, 7}};
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 3; c++) EXPECT_EQ(data(r, c), expected[r][c]);
  EXPECT_EQ(holder.Value().SampFreq(), 22050);
}

}  // namespace
}  // namespace kaldi
