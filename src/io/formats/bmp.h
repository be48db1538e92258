#pragma once
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io.h"

namespace tvx {

// size: bytes available from the start (<1: take the header's file size). mask receives an 8-bit alpha
// mask for 32-bit files (or a wrapped PNG's transparency) unless ignoreAlpha, or stays empty. Data that
// ends early loads as far as it goes and is reported through progress.Damaged.
void BmpRead(TStream& s, TImgBitmap& bmp, int64_t size, bool ignoreAlpha, std::unique_ptr<TImgMask>& mask,
             bool noFileHeader, bool paramsOnly, ProgressRec& progress, TImgIOParams& params);
void BmpWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, bool handleTransparency, ProgressRec& progress);

// One row of indices (one per byte) run-length coded; rle4 selects the 4-bit form. Appends to out,
// ending with the end-of-line pair.
void BmpEncodeRleRow(const uint8_t* indices, int count, bool rle4, std::vector<uint8_t>& out);

}  // namespace tvx
