#include <cfloat>
#include <cmath>

#include "batch/settings.h"
#include "common/error.h"

namespace tvx {

// The sizes must come out of an extended-precision product (64-bit mantissa); with plain double
// arithmetic a 1 x 3 image in a 100 x 75 box would become 25 wide instead of 24.
static_assert(LDBL_MANT_DIG >= 64, "ComputeFitSize needs an extended-precision long double");

std::pair<uint16_t, uint16_t> ComputeFitSize(uint32_t srcWidth, uint32_t srcHeight, uint32_t boxWidth,
                                              uint32_t boxHeight) {
    const uint16_t bw = static_cast<uint16_t>(boxWidth);
    const uint16_t bh = static_cast<uint16_t>(boxHeight);
    if (bh == 0) throw Error("The box height must be at least 1.");
    // The source sides keep their full width (a 65,536 x 8 strip is not a 0 x 8 one); the results
    // still fit 16 bits because they fit the box.
    uint32_t w = srcWidth;
    uint32_t h = srcHeight;
    if (w == 0) w = 1;
    if (h == 0) h = 1;

    const double r = static_cast<double>(w) / static_cast<double>(h);
    const double s = static_cast<double>(bw) / static_cast<double>(bh);

    long double newWidth, newHeight;
    if (s > r) {
        // The box is relatively wider: the height limits.
        newHeight = bh;
        newWidth = (h == bh) ? static_cast<long double>(w)
                             : std::trunc(static_cast<long double>(bh) * static_cast<long double>(r));
    } else {
        // Equal ratios land here too: the width limits.
        newWidth = bw;
        newHeight = (w == bw) ? static_cast<long double>(h)
                              : std::trunc(static_cast<long double>(bw) / static_cast<long double>(r));
    }
    // The results stay inside the box by construction; the clamp only keeps the casts defined.
    auto to16 = [](long double v) -> uint16_t {
        if (!(v >= 1)) return 1;
        if (v > 65535) return 65535;
        return static_cast<uint16_t>(v);
    };
    return {to16(newWidth), to16(newHeight)};
}

}  // namespace tvx
