// Kaldi's stream conventions: exact bytes of basic types and tokens, the tolerant and strict
// readers, header detection, and the form of error lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

std::string Bytes(const std::ostringstream& os) { return os.str(); }

TEST(IoFuncs, BinaryBasicTypesCarryKaldiSizeBytes) {
  std::ostringstream os;
  WriteBasicType(os, true, static_cast<int32>(1));
  WriteBasicType(os, true, static_cast<uint16>(2));
  WriteBasicType(os, true, 0.75f);
  WriteBasicType(os, true, true);
  WriteToken(os, true, "<Topology>");
  // The length 25 is given explicitly because the literal holds NUL bytes, and a plain C string
  // would end at the first one.
  const std::string expected("\x04\x01\x00\x00\x00\xfe\x02\x00\x04\x00\x00\x40\x3f" "T<Topology> ", 25);
  EXPECT_EQ(Bytes(os), expected);
}

TEST(IoFuncs, TextFormIsSpaceSeparated) {
  std::ostringstream os;
  // With seven significant digits, -4.605170186f prints as -4.605170, and its trailing zero is
  // dropped to give -4.60517.
  os.precision(7);
  WriteBasicType(os, false, static_cast<int32>(39));
  WriteBasicType(os, false, -4.605170186f);
  WriteBasicType(os, false, false);
  WriteIntegerVector(os, false, std::vector<int32>{1, 2, 3});
  EXPECT_EQ(os.str(), "39 -4.60517 F [ 1 2 3 ]\n");
}

TEST(IoFuncs, RoundTripsInBothModes) {
  // The same sequence is written and then read back, first in binary and then in text. The reads
  // must follow the write order because the stream is consumed from the front.
  for (bool binary : {true, false}) {
    std::stringstream ss;
    WriteToken(ss, binary, "<X>");
    WriteBasicType(ss, binary, static_cast<int64>(-7));
    WriteBasicType(ss, binary, 2.5);
    WriteIntegerVector(ss, binary, std::vector<int32>{4, -5});
    WriteIntegerPairVector(ss, binary, std::vector<std::pair<int32, int32>>{{1, 2}, {3, 4}});
    ExpectToken(ss, binary, "<X>");
    int64 i;
    double d;
    std::vector<int32> v;
    std::vector<std::pair<int32, int32>> pairs;
    ReadBasicType(ss, binary, &i);
    ReadBasicType(ss, binary, &d);
    ReadIntegerVector(ss, binary, &v);
    ReadIntegerPairVector(ss, binary, &pairs);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(v, (std::vector<int32>{4, -5}));
    EXPECT_EQ(pairs, (std::vector<std::pair<int32, int32>>{{1, 2}, {3, 4}}));
  }
}

TEST(IoFuncs, FloatReaderWidensAndNarrows) {
  std::stringstream ss;
  // A double on disk is narrowed when read into a float, and a float is widened when read into a
  // double. So 0.1 comes back equal to 0.1f.
  WriteBasicType(ss, true, 0.1);  // double on disk
  WriteBasicType(ss, true, 0.25f);
  float f;
  double d;
  ReadBasicType(ss, true, &f);
  ReadBasicType(ss, true, &d);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(d, 0.25);
}

TEST(IoFuncs, StrictReadersRaiseWithKaldiTexts) {
  {
    std::stringstream ss;
    // An int64 read into an int32 does not match the stored size, so the strict reader throws
    // rather than truncating.
    WriteBasicType(ss, true, static_cast<int64>(1));
    int32 i;
    EXPECT_THROW(ReadBasicType(ss, true, &i), KaldiFatalError);
  }
  {
    std::stringstream ss("<A> ");
    try {
      ExpectToken(ss, false, "<B>");
      FAIL();
    } catch (const KaldiFatalError& e) {
      // what() gives only the exception type; the text of the error comes from KaldiMessage().
      EXPECT_STREQ(e.what(), "kaldi::KaldiFatalError");
      EXPECT_EQ(e.KaldiMessage(), "Expected token \"<B>\", got instead \"<A>\".");
    }
  }
  {
    // A count far beyond the stream must not be trusted.
    std::string bytes("\x04\xff\xff\xff\x7f", 5);
    std::stringstream ss(bytes);
    std::vector<int32> v;
    EXPECT_THROW(ReadIntegerVector(ss, true, &v), KaldiFatalError);
  }
  {
    // Here "x" follows "<A>" directly instead of whitespace, so reading the token throws.
    std::stringstream ss("<A>x");
    std::string token;
    EXPECT_THROW(ReadToken(ss, false, &token), KaldiFatalError);
  }
}

TEST(IoFuncs, ExpectTokenAcceptsMissingBracket) {
  // ExpectToken still matches when the token lacks its leading '<'.
  std::stringstream ss("Foo> ");
  EXPECT_NO_THROW(ExpectToken(ss, false, "<Foo>"));
}

TEST(KaldiError, ErrorLineNamesFunctionFileAndLine) {
  testing::internal::CaptureStderr();
  try {
    // KALDI_ERR writes its line to stderr and then throws; the catch only lets the test inspect
    // the captured text.
    KALDI_ERR << "Error opening input stream " << "/no/such";
  } catch (const KaldiFatalError&) {
  }
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with a start position of 0 succeeds only at the start, so this checks a prefix.
  EXPECT_TRUE(err.rfind("ERROR (TestBody():io-funcs-test.cc:", 0) == 0) << err;
  EXPECT_NE(err.find(") Error opening input stream /no/such\n"), std::string::npos) << err;
}

TEST(KaldiInput, DetectsBinaryHeaderInFilesAndMemory) {
  std::string path = testing::TempDir() + "/kaldi-input-test.bin";
  {
    // The inner scope destroys the Output, which closes the file before Input opens it.
    Output out(path, true);
    WriteToken(out.Stream(), true, "<A>");
  }
  bool binary = false;
  Input in(path, &binary);
  EXPECT_TRUE(binary);
  ExpectToken(in.Stream(), binary, "<A>");

  Input mem;
  // A leading space marks text mode, and ExpectToken skips the whitespace before "<B>".
  ASSERT_TRUE(mem.OpenFromMemory(" <B> ", &binary));
  EXPECT_FALSE(binary);
  ExpectToken(mem.Stream(), binary, "<B>");

  // The two-argument constructor keeps the embedded NUL. A NUL not followed by the binary marker
  // is neither form, so opening fails.
  EXPECT_FALSE(mem.OpenFromMemory(std::string("\0X", 2), &binary));
  EXPECT_THROW(Input("/no/such/file", &binary), KaldiFatalError);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kaldi
