#pragma once
#include "image/img_bitmap.h"

namespace tvx {

enum TResampleFilter : uint8_t {
    rfNone = 0,
    rfTriangle,
    rfHermite,
    rfBell,
    rfBSpline,
    rfLanczos3,
    rfMitchell,
    rfNearest,
    rfLinear,
    rfFastLinear,
    rfBilinear,
    rfBicubic,
    rfProjectBW,
    rfProjectWB,
};

// Nearest-neighbour copy of src into dst, which is already allocated at the target size in src's format.
// Every pixel format; the palette of a px8p source is copied too.
void ResampleNearest(TImgBitmap& src, TImgBitmap& dst);

}  // namespace tvx
