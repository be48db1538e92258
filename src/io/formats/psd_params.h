#pragma once
// The Photoshop format's own parameters (params.Group<TPsdParams>()).
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TPsdParams : TParamGroup<TPsdParams> {
    // Colour mode of the document read (0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel,
    // 8 duotone, 9 Lab).
    int32_t PsdColorMode = 3;
};

}  // namespace tvx
