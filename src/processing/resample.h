#pragma once
#include <functional>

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
// Every pixel format; the palette of a px8p source is copied too. rowProgress, when given, hears the per
// cent before each destination row.
void ResampleNearest(TImgBitmap& src, TImgBitmap& dst, const std::function<void(int)>& rowProgress = {});

class TImgProc;
// Progress in per cent, with the sender handed to the routine.
using TResampleProgress = std::function<void(TImgProc* sender, int percent)>;

// The resampler behind every caller: reads the target size from dst (already allocated at that size) and
// writes it, alpha channel included. px1g sources leave dst px24RGB grey (or px1g for the projections and
// for a same-size fast filter), the projections leave it px1g; a source in a format other than px24RGB
// and px1g is filtered through a px24RGB copy, so dst comes out px24RGB. Transparent pixels of a px24RGB
// source are set to grey 128 first (this changes src).
void ResampleImage(TImgBitmap& src, TImgBitmap& dst, TResampleFilter filter, TImgProc* sender = nullptr,
                   const TResampleProgress& progress = {});

// The px24RGB filter path alone (contributor, fast linear/box, area-interpolating, projections): no alpha
// pass and no greying of transparent pixels. Does nothing unless src is px24RGB and the filter is not rfNone.
void ResampleRGB24(TImgBitmap& src, TImgBitmap& dst, TResampleFilter filter, TImgProc* sender = nullptr,
                   const TResampleProgress& progress = {});

}  // namespace tvx
