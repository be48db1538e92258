#pragma once
#include <memory>
#include <string>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/coders/gif_lzw.h"
#include "io/img_io.h"

namespace tvx {

// Walks the whole file from the stream's position and decodes frame ImageIndex into image (unless
// paramsOnly), filling the GIF group and the common fields. frameCount (also ImageCount) receives the
// number of image descriptors met. A transparent index comes back as an 8-bit mask (255 opaque, 0
// transparent) unless ignoreAlpha; the mask is freed when every pixel is opaque. Data that ends early
// (a frame's codes or sub-blocks, or the file before its trailer) loads as far as it goes and is noted
// with progress.Damaged; a frame above 16 megapixels that its image data cannot fill is refused.
void GifRead(TStream& s, TImgBitmap& image, int& frameCount, TImgIOParams& params, ProgressRec& progress,
             bool paramsOnly, std::unique_ptr<TImgMask>& mask, bool ignoreAlpha);

// Writes image (px1g, px8p or px24RGB; other formats go through a px24RGB copy) as a one-frame GIF of
// BitsPerSample bits at (0, 0) of a screen of its size, with an alpha channel as a transparent index.
// At one bit an image of exactly two colours keeps them as its table (the darker first).
void GifWrite(TStream& s, const TImgBitmap& image, TImgIOParams& params, ProgressRec& progress);

// Renders frame params.ImageIndex into bmp as LoadFromStreamGIF does; returns the frame count. The
// logical screen of a file of several frames is refused when it is above 16 megapixels and more than
// 16 times the area its frames' image data can fill.
int GifLoadFrames(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);

// Number of image descriptors of a file (opened for reading; EFileError when it cannot be) or of the
// data from a stream's position.
int GifFrameCount(const std::string& name);
int GifFrameCount(TStream& s);

}  // namespace tvx
