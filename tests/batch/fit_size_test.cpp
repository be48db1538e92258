#include <gtest/gtest.h>

#include "batch/settings.h"
#include "common/error.h"

namespace tvx {
namespace {

struct FitCase {
    uint32_t w, h, boxW, boxH;
    uint16_t newW, newH;
};

TEST(ComputeFitSize, Table) {
    const FitCase cases[] = {
        {4000, 3000, 100, 75, 100, 75},
        {3000, 4000, 100, 75, 56, 75},
        {1000, 10, 100, 75, 100, 1},
        {50, 50, 100, 75, 75, 75},     // scaled up
        {100, 75, 100, 75, 100, 75},   // equal ratios take the width branch
        {100, 75, 300, 150, 199, 150}, // 150 x R is just below 200 in extended precision
        {100, 75, 300, 75, 100, 75},   // source height equals the box height: source width kept
        {1, 3, 100, 75, 24, 75},       // 75 x R is 24.999...; a double product would give 25
        {0, 0, 100, 75, 75, 75},       // 0 x 0 is taken as 1 x 1
        {640, 480, 0, 75, 1, 1},       // box width 0
        {640, 480, 1, 1, 1, 1},
        {75, 100, 100, 75, 56, 75},
        {9999, 1, 9999, 9999, 9999, 1},
        {65536 + 50, 50, 100, 75, 100, 1},   // sources are fitted by their full size
        {65536, 8, 100, 75, 100, 1},
        {8, 70000, 100, 75, 1, 75},
        {70000, 70000, 100, 75, 75, 75},
        {300, 200, 65536 + 100, 65536 + 75, 100, 66},
    };
    for (const FitCase& c : cases) {
        auto [w, h] = ComputeFitSize(c.w, c.h, c.boxW, c.boxH);
        EXPECT_EQ(w, c.newW) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
        EXPECT_EQ(h, c.newH) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
    }
}

TEST(ComputeFitSize, ResultNeverLeavesTheBox) {
    for (uint32_t w = 1; w <= 60; ++w)
        for (uint32_t h = 1; h <= 60; ++h) {
            auto [nw, nh] = ComputeFitSize(w, h, 37, 23);
            EXPECT_LE(nw, 37u);
            EXPECT_LE(nh, 23u);
            EXPECT_GE(nw, 1u);
            EXPECT_GE(nh, 1u);
        }
}

TEST(ComputeFitSize, BoxHeightZeroIsRefused) {
    EXPECT_THROW(ComputeFitSize(100, 75, 100, 0), Error);
    EXPECT_THROW(ComputeFitSize(100, 75, 0, 65536), Error);  // cut to 16 bits: 0
}

}  // namespace
}  // namespace tvx
