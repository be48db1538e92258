#pragma once
// GIF fields of the parameter record (TImgIOParams inherits them, so they read as params.GifXxx).
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

struct TGifParams {
    // Every field of the group to its default.
    void SetGifDefaults() {}
    // The group's metadata cleared at the start of every load.
    void ResetGifInfo() {}
};

}  // namespace tvx
