#pragma once
// JPEG fields of the parameter record (TImgIOParams inherits them, so they read as params.JpegXxx).
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

struct TJpegParams {
    int32_t JpegQuality = 80;

    // Every field of the group to its default.
    void SetJpegDefaults() { JpegQuality = 80; }
    // The group's metadata cleared at the start of every load.
    void ResetJpegInfo() {}
};

}  // namespace tvx
