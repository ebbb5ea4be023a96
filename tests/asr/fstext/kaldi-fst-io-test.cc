// Reading OpenFst files as Kaldi does: the reference lexicon transducer from a file and from
// memory, the pronunciation model with its symbol tables, and the failures.
#include "fstext/kaldi-fst-io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "base/kaldi-error.h"

namespace fst {
namespace {

// The trailing slash lets file names be appended directly.
const std::string kModelDir =
    std::string(QUORVALE_SHARED_DIR) + "/reference/model/OBRTAA_Alignment_v2/";

// The file is read whole in binary mode. A missing file yields an empty string rather than an
// error.
std::string ReadFileBytes(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

// The counts are those of the reference lexicon file. Three entry points are checked: by path,
// from a named stream, and by path into an existing FST.
TEST(ReadFstKaldiTest, ReadsTheLexiconTransducer) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kModelDir + "OBRTAA_L_disambig.fst"));
  ASSERT_NE(fst, nullptr);
  EXPECT_EQ(fst->Start(), 0);
  EXPECT_EQ(fst->NumStates(), 28057);
  EXPECT_EQ(fst->NumArcs(0), 2u);
  EXPECT_EQ(fst->NumArcs(1), 6001u);
  EXPECT_EQ(fst->Final(1), StdArc::Weight::One());

  // The same bytes from memory give the same transducer.
  std::istringstream is(ReadFileBytes(kModelDir + "OBRTAA_L_disambig.fst"));
  // The stream overload, fed the same bytes, must give a transducer equal to the one read by path.
  std::unique_ptr<VectorFst<StdArc>> from_memory(ReadFstKaldi(is, "memory"));
  EXPECT_TRUE(Equal(*fst, *from_memory));

  VectorFst<StdArc> into;
  // This overload fills a caller-owned FST in place of returning a new one.
  ReadFstKaldi(kModelDir + "OBRTAA_L_disambig.fst", &into);
  EXPECT_EQ(into.NumStates(), 28057);
}

TEST(ReadFstKaldiTest, KeepsTheSymbolTablesOfThePronunciationModel) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kModelDir + "OBRTAA_phonetisaurus.fst"));
  ASSERT_NE(fst->InputSymbols(), nullptr);
  ASSERT_NE(fst->OutputSymbols(), nullptr);
  // The reader must keep the input symbol table, so ids 1 and 2 still map to their symbols.
  EXPECT_EQ(fst->InputSymbols()->Find(int64_t{1}), "|");
  EXPECT_EQ(fst->InputSymbols()->Find(int64_t{2}), "_");
}

TEST(ReadFstKaldiTest, Failures) {
  EXPECT_THROW(ReadFstKaldi("/nonexistent/L.fst"), kaldi::KaldiFatalError);
  std::istringstream not_fst("this is not an fst");
  EXPECT_THROW(ReadFstKaldi(not_fst, "junk"), kaldi::KaldiFatalError);
  // A whole header with a body cut short.
  std::istringstream truncated(ReadFileBytes(kModelDir + "OBRTAA_L_disambig.fst").substr(0, 200));
  // The first 200 bytes hold a complete header but cut the body short, so reading must fail inside
  // the arcs.
  EXPECT_THROW(ReadFstKaldi(truncated, "truncated"), kaldi::KaldiFatalError);
  // A const FST is not a vector FST.
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kModelDir + "OBRTAA_L_disambig.fst"));
  ConstFst<StdArc> const_fst(*fst);
  std::ostringstream os;
  // The header written here records the const type, so a reader that accepts only vector FSTs must
  // throw.
  const_fst.Write(os, FstWriteOptions("const"));
  std::istringstream const_stream(os.str());
  EXPECT_THROW(ReadFstKaldi(const_stream, "const"), kaldi::KaldiFatalError);
}

TEST(WriteFstKaldiTest, RoundTrips) {
  VectorFst<StdArc> fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, StdArc(3, 4, 0.5, 1));
  fst.SetFinal(1, 0.25);
  // The process id in the path keeps concurrent test runs from clashing.
  const std::string path = "/tmp/kaldi-fst-io-test-" + std::to_string(getpid()) + ".fst";
  WriteFstKaldi(fst, path);
  std::unique_ptr<VectorFst<StdArc>> back(ReadFstKaldi(path));
  EXPECT_TRUE(Equal(fst, *back));
  std::remove(path.c_str());
  // A path inside a missing directory cannot be opened, so writing must raise a fatal error.
  EXPECT_THROW(WriteFstKaldi(fst, "/nonexistent/dir/x.fst"), kaldi::KaldiFatalError);
}

}  // namespace
}  // namespace fst
