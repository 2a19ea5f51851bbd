/*
 * Runs every test, then gives a failed run gtest's own exit status. A run with skips and no
 * failures gets SKIPPED_EXIT_CODE, after one line per skipped test and a summary.
 */
#include "tests/support/skips.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testsupport {

namespace {

// What GTEST_SKIP() was told, or "no reason given".
std::string skip_reason(const testing::TestResult& result) {
    // Takes the first skipped part that has a non-empty message, in the order gtest recorded them.
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped() && part.message() != nullptr && *part.message() != '\0')
            return part.message();
    }
    return "no reason given";
}

} // namespace

int run_all_tests() {
    // Any failure returns here first, so a run with both failures and skips never reaches the skip
    // code.
    const int result = RUN_ALL_TESTS();
    if (result != 0)
        return result;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0)
        return 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            // Tests left out by a filter report should_run() false and are passed over.
            if (test.should_run() && test.result()->Skipped())
                std::printf("SKIPPED %s.%s: %s\n", suite.name(), test.name(),
                            skip_reason(*test.result()).c_str());
        }
    }
    // "0 failed" can be a literal because every failing run has already returned above.
    std::printf("%d passed, 0 failed, %d skipped\n", unit.successful_test_count(),
                unit.skipped_test_count());
    std::fflush(stdout);
    return SKIPPED_EXIT_CODE;
}

} // namespace testsupport
