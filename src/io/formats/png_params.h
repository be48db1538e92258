#pragma once
// PNG fields of the parameter record (TImgIOParams inherits them, so they read as params.PngXxx).
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

struct TPngParams {
    // Every field of the group to its default.
    void SetPngDefaults() {}
    // The group's metadata cleared at the start of every load.
    void ResetPngInfo() {}
};

}  // namespace tvx
