#pragma once
#include <functional>
#include <memory>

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

// The resampler of a px24RGB picture that arrives row by row (as a decoder delivers it), with the bytes
// ResampleImage gives for the whole picture, holding only the dstW x srcH rows between its two passes
// instead of the picture. Only the contributor filters (rfTriangle to rfLinear) work this way.
class TRowResampler {
public:
    static bool Supports(TResampleFilter filter);
    TRowResampler(int srcW, int srcH, int dstW, int dstH, TResampleFilter filter);
    ~TRowResampler();
    TRowResampler(const TRowResampler&) = delete;
    TRowResampler& operator=(const TRowResampler&) = delete;
    // Row y (0 <= y < srcH) of the source: srcW pixels of blue, green and red bytes. A row that never
    // comes counts as black, as in a container that a short file left partly unwritten.
    void Row(int y, const uint8_t* bgr);
    // The resampled picture, into dst allocated px24RGB at dstW x dstH.
    void Finish(TImgBitmap& dst);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tvx
