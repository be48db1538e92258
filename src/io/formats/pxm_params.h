#pragma once
// Portable anymap (PBM, PGM, PPM) fields of the parameter record (TImgIOParams inherits them).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

struct TPxmParams {
    // The "#" comment lines of the file read (without the "#", trimmed); written back as comments.
    std::vector<std::string> PxmComments;
    // Write the plain (ASCII) forms P1, P2 and P3 instead of the raw ones; arbitrary maps (P7) have no
    // plain form and stay raw.
    bool PxmAscii = false;
    // Every field of the group to its default.
    void SetPxmDefaults() {
        PxmAscii = false;
        ResetPxmInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPxmInfo() {
        PxmComments.clear();
    }
};

}  // namespace tvx
