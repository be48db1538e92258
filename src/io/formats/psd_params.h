#pragma once
// Photoshop fields of the parameter record (TImgIOParams inherits them).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

struct TPsdParams {
    // Colour mode of the document read (0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel,
    // 8 duotone, 9 Lab).
    int32_t PsdColorMode = 3;
    // Every field of the group to its default.
    void SetPsdDefaults() {
        PsdColorMode = 3;
        ResetPsdInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPsdInfo() {

    }
};

}  // namespace tvx
