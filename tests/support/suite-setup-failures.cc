// Linked into every GoogleTest program. When a suite's SetUpTestSuite fails (a reference file
// that cannot be read, say), gtest marks each of its tests as skipped, and ctest counts a test
// whose output says "[  SKIPPED ]" as skipped, not failed: a run without its data would look
// green. This listener fails each such test instead, pointing at the set-up failure above it.

#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &test) override {
    const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    // gtest skips every test of a suite whose set-up recorded a failure; that record is the
    // suite's own result, apart from its tests'.
    if (suite != nullptr && suite->ad_hoc_test_result().Failed())
      ADD_FAILURE_AT(test.file(), test.line())
          << "not run: its test suite " << suite->name() << " could not be set up (see above)";
  }
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
  return true;
}();

}  // namespace
