#pragma once
// PCX and DCX fields of the parameter record (TImgIOParams inherits them).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

struct TPcxParams {
    // Byte 1 of the header of the PCX page read. The writer always writes 5, the only version whose
    // files carry the 256-colour palette and 24-bit pixels that every reader understands.
    int32_t PcxVersion = 5;
    // Add the page to the end of the DCX file being saved over instead of replacing it.
    bool DcxAppend = false;
    // Every field of the group to its default.
    void SetPcxDefaults() {
        PcxVersion = 5;
        DcxAppend = false;
        ResetPcxInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPcxInfo() {}
};

}  // namespace tvx
