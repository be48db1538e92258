// The rule every reader applies before it allocates for a header: a small image loads whatever its data
// holds, a large one only when its data can fill at least half of it.
#include <gtest/gtest.h>

#include <string>

#include "io/img_io.h"
#include "io/limits.h"

namespace tvx {
namespace {

// 2048 x 2048 is exactly 16 MiB decoded, the largest image that needs no data.
TEST(CheckDataCanFill, SmallImagesPassLargeOnesNeedDataForHalfOfThem) {
    struct Case {
        const char* what;
        int64_t width, height, need, canFill;
        bool passes;
    };
    const Case cases[] = {
        {"small, no data at all", 2048, 2048, 1'000'000, 0, true},
        {"small, a count that came out negative", 2048, 2048, 1'000'000, -5, true},
        {"one row more: large, no data", 2048, 2049, 1'000'000, 0, false},
        // A hundredth, which once passed, no longer does; a file cut short after half its picture does.
        {"large, a hundredth", 2048, 2049, 1'000'000, 10'000, false},
        {"large, one short of half", 2048, 2049, 1'000'001, 500'000, false},
        {"large, exactly half", 2048, 2049, 1'000'001, 500'001, true},
        {"large, all of it", 30000, 30000, 900'000'000, 900'000'000, true},
        {"large, a few header bytes", 30000, 30000, 900'000'000, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t aborting = 0;
        std::string reason;
        ProgressRec progress;
        progress.Aborting = &aborting;
        progress.Reason = &reason;
        const bool passed = CheckDataCanFill(c.width, c.height, c.need, c.canFill, progress,
                                             [] { return std::string("the reader's own words"); });
        EXPECT_EQ(passed, c.passes);
        EXPECT_EQ(aborting != 0, !c.passes);
        EXPECT_EQ(reason, c.passes ? "" : "the reader's own words");
        // A reader that counts only up to what it needs stops where the check passes.
        const int64_t least = LeastDataToFill(c.width, c.height, c.need);
        if (c.height == 2048) {
            EXPECT_EQ(least, 0);
        } else {
            EXPECT_EQ(c.canFill >= least, c.passes);
        }
    }
}

}  // namespace
}  // namespace tvx
