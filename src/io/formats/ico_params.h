#pragma once
// The icon and cursor formats' own parameters (params.Group<TIcoParams>()).
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TIcoParams : TParamGroup<TIcoParams> {
    // Hot spot of the cursor read.
    int32_t CurHotSpotX = 0, CurHotSpotY = 0;
    void ResetInfo() override { CurHotSpotX = CurHotSpotY = 0; }
};

}  // namespace tvx
