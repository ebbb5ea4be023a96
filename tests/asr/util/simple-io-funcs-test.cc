// Plain integer lists: the reference disambiguation list, layouts, junk and missing files.
#include "util/simple-io-funcs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kaldi {
namespace {

// Creates an empty, uniquely named file with mkstemp and closes the descriptor at once, then
// reopens the path by name to write the content in binary. Each caller removes the file when done.
// A failed mkstemp is only recorded as a test failure, and the path is still returned.
std::string WriteTemp(const std::string &content) {
  char name[] = "/tmp/simple-io-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

TEST(ReadIntegerVectorSimpleTest, ReadsTheReferenceDisambiguationList) {
  std::vector<int32> list;
  EXPECT_TRUE(ReadIntegerVectorSimple(
      std::string(QUORVALE_SHARED_DIR) + "/reference/model/OBRTAA_Alignment_v2/OBRTAA_phones_disambig.int",
      &list));
  EXPECT_EQ(list, (std::vector<int32>{223, 224, 225, 226, 227}));
}

TEST(ReadIntegerVectorSimpleTest, LayoutsAndJunk) {
  struct Case {
    std::string content;
    bool ok;
    std::vector<int32> expected;
  };
  const std::vector<Case> cases = {
      {"1 2\n3\t4\n\n  5  \n", true, {1, 2, 3, 4, 5}},
      {"", true, {}},
      {" \n", true, {}},
      {"7 8 x 9\n", false, {7, 8}},
      {"7 8.5\n", false, {7, 8}},
  };
  for (const Case &c : cases) {
    const std::string path = WriteTemp(c.content);
    // Each case starts the list at {42} to show that the reader clears old content first. On bad
    // input it still keeps the integers read before the bad token, so "7 8 x 9" leaves {7, 8}.
    std::vector<int32> list = {42};
    EXPECT_EQ(ReadIntegerVectorSimple(path, &list), c.ok) << c.content;
    EXPECT_EQ(list, c.expected) << c.content;
    std::remove(path.c_str());
  }
  std::vector<int32> list = {42};
  // A file that cannot be opened fails and also leaves the list empty.
  EXPECT_FALSE(ReadIntegerVectorSimple("/nonexistent/disambig.int", &list));
  EXPECT_TRUE(list.empty());
}

TEST(WriteIntegerVectorSimpleTest, OneIntegerPerLine) {
  const std::string path = WriteTemp("");
  // Expects one integer per line, with a newline after the last one and the sign kept on
  // negatives.
  ASSERT_TRUE(WriteIntegerVectorSimple(path, {223, -1, 0}));
  std::ifstream is(path);
  std::string content((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "223\n-1\n0\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kaldi
