// The fixture readers the fidelity tests share: a file that is not there ends the asking test
// with an error that names the file, whichever reader asked, instead of an empty result to
// compare against or a null pointer to follow.
#include "reference-data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char kNoJob[] = "no-such-job";

TEST(ReferenceDataTest, EveryReaderNamesTheFileItCannotRead) {
  const std::string missing = reference::JobDir(kNoJob) + "/missing.txt";
  const std::string job_file_prefix = reference::JobDir(kNoJob) + "/";
  struct Case {
    const char *reader;
    std::function<void()> read;
    std::string named;
  };
  const Case cases[] = {
      {"Existing", [&] { reference::Existing(missing); }, missing},
      {"ReadFileBytes", [&] { reference::ReadFileBytes(missing); }, missing},
      {"ReadIntegers", [&] { reference::ReadIntegers(missing); }, missing},
      {"ReadKeyedIntegers", [&] { reference::ReadKeyedIntegers(missing); }, missing},
      {"ReadTextMatrix",
       [&] {
         kaldi::Matrix<kaldi::BaseFloat> m;
         reference::ReadTextMatrix(missing, &m);
       },
       missing},
      {"ReadFst", [&] { reference::ReadFst(missing); }, missing},
      {"ReadJobFst", [] { reference::ReadJobFst(kNoJob, "HCLG.fst"); }, job_file_prefix + "HCLG.fst"},
      {"JobWords", [] { reference::JobWords(kNoJob); }, job_file_prefix + "words.txt"},
      {"ReadIlabels", [] { reference::ReadIlabels(kNoJob); }, job_file_prefix + "ilabels.txt"},
  };
  for (const Case &c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.reader << " read " << c.named << " without an error";
    } catch (const std::exception &e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
          << c.reader << ": \"" << e.what() << "\" does not name " << c.named;
    }
  }
}

TEST(ReferenceDataTest, JobsAreListedInOrderAndFilteredByTheFileTheyHold) {
  const std::vector<std::string> all = reference::JobIds();
  ASSERT_FALSE(all.empty()) << reference::JobsDir();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(reference::FirstJob(), all.front());
  EXPECT_EQ(reference::JobIds("words.txt"), all);
  EXPECT_TRUE(reference::JobIds("no-such-file.txt").empty());
}

}  // namespace
