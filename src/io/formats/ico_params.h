#pragma once
// Windows icon and cursor fields of the parameter record (TImgIOParams inherits them).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

struct TIcoParams {
    struct TIcoSize {
        int32_t Width = 0, Height = 0, BitCount = 0;
    };
    // The icons of the directory read (up to 16).
    std::vector<TIcoSize> IcoSizes;
    // Colour against which 1-bit icons are drawn.
    TRGB IcoBackground{255, 255, 255};
    // Hot spot of the cursor read.
    int32_t CurHotSpotX = 0, CurHotSpotY = 0;
    // Every field of the group to its default.
    void SetIcoDefaults() {
        IcoBackground = TRGB{255, 255, 255};
        ResetIcoInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetIcoInfo() {
        IcoSizes.clear();
        CurHotSpotX = CurHotSpotY = 0;
    }
};

}  // namespace tvx
