#pragma once
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io.h"

namespace tvx {

// The entry points the I/O component's codec table calls.
void GifCodecRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                   std::unique_ptr<TImgMask>& mask);
void GifCodecWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);

}  // namespace tvx
