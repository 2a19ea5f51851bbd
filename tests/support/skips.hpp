// The one way a test program ends: failures, passes, or passes with skipped cases, each with its
// own exit status, so that CTest counts a skip (SKIP_RETURN_CODE) instead of reading it as a pass.
#pragma once

namespace testsupport {

// ctest's SKIP_RETURN_CODE for every suite (tests/CMakeLists.txt).
inline constexpr int SKIPPED_EXIT_CODE = 77;

// RUN_ALL_TESTS(), then: its result when a test failed; SKIPPED_EXIT_CODE, after one line
// "SKIPPED Suite.Name: reason" per skipped test, when none failed and at least one was skipped;
// 0 otherwise. A failure always wins over a skip.
int run_all_tests();

} // namespace testsupport
