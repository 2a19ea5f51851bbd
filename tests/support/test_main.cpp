// main() of every suite that has none of its own: gtest's, with skips counted as skips.
#include "tests/support/skips.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return testsupport::run_all_tests();
}
