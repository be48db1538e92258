#pragma once
// The records of the formats with code in this build (each defined in its format's file).
#include "io/file_format.h"

namespace tvx {

extern const TImgFileFormat kBmpFormat;
extern const TImgFileFormat kGifFormat;
extern const TImgFileFormat kJpegFormat;
extern const TImgFileFormat kPngFormat;
extern const TImgFileFormat kTiffFormat;
extern const TImgFileFormat kPcxFormat;
extern const TImgFileFormat kDcxFormat;
extern const TImgFileFormat kIcoFormat;
extern const TImgFileFormat kCurFormat;
extern const TImgFileFormat kPsdFormat;
extern const TImgFileFormat kPxmFormat;
extern const TImgFileFormat kWbmpFormat;
extern const TImgFileFormat kTgaFormat;

}  // namespace tvx
