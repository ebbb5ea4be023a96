// A suite whose set-up fails, run by ctest as a whole program: its test must come out failed,
// named as not run for its suite, and never as skipped (see suite-setup-failures.cc).
#include <gtest/gtest.h>

namespace {

class UnreadableFixtureSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the suite's fixture cannot be read"; }
};

TEST_F(UnreadableFixtureSuite, WouldPassWereItRun) { SUCCEED(); }

}  // namespace
