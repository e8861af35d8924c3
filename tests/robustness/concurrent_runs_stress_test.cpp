// Two runs that write one output at once, as two build jobs of one target can: they must take
// turns, so that the image left is always the complete image of one of them, and a run exits 0
// only once its own complete image is written. Repeated, since an overlap is a matter of timing.
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarnvik_test::BackgroundProgram;
using tarnvik_test::TempTree;

constexpr int kRounds = 20;

TEST(ConcurrentRuns, TwoRunsOnOneOutputAlwaysLeaveTheWholeImageOfOne) {
    const TempTree tree;
    std::uint32_t seed = 1;
    for (int i = 0; i < 300; i++) {
        tree.WriteFile("small/f" + std::to_string(i), tarnvik_test::PatternBytes(100, seed++));
    }
    for (int i = 0; i < 30; i++) {
        tree.WriteFile("large/f" + std::to_string(i), tarnvik_test::PatternBytes(200000, seed++));
    }
    const std::string sources[] = {"small", "large"};
    std::string alone[2];
    for (int i = 0; i < 2; i++) {
        const tarnvik_test::RunResult run =
            tarnvik_test::RunTarnvik({sources[i], sources[i] + ".img"}, tree.Root());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        alone[i] = tarnvik_test::ReadWholeFile(tree.Path(sources[i] + ".img"));
    }

    int lastWasSmall = 0;
    int lastWasLarge = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts the other tree first, so that either may come to the output first.
        const int first = round % 2;
        BackgroundProgram one(
            tarnvik_test::TarnvikRequest({sources[first], "out.img"}, tree.Root()));
        BackgroundProgram other(
            tarnvik_test::TarnvikRequest({sources[1 - first], "out.img"}, tree.Root()));
        EXPECT_EQ(one.Wait(), 0) << one.Err();
        EXPECT_EQ(other.Wait(), 0) << other.Err();
        const std::string image = tarnvik_test::ReadWholeFile(tree.Path("out.img"));
        EXPECT_EQ(tarnvik_test::CheckFinishedImage(image), "");
        const bool small = image == alone[0];
        const bool large = image == alone[1];
        EXPECT_TRUE(small || large) << "the image is neither run's whole image";
        lastWasSmall += small;
        lastWasLarge += large;
        if (HasFailure()) {
            break;
        }
    }
    std::printf("the small tree's run wrote last in %d rounds, the large tree's in %d\n",
                lastWasSmall, lastWasLarge);
}

} // namespace
