#pragma once
// The records of the formats (each defined in its format's file, or among the known formats without
// code), and the content tests the identification order asks besides the records' own.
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
// Known, without code in this build (known_formats.cpp).
extern const TImgFileFormat kWmfFormat;
extern const TImgFileFormat kEmfFormat;
extern const TImgFileFormat kJp2Format;
extern const TImgFileFormat kJ2kFormat;
extern const TImgFileFormat kPsFormat;
extern const TImgFileFormat kPdfFormat;
extern const TImgFileFormat kRawFormat;
extern const TImgFileFormat kAviFormat;  // known, but not in the registry
extern const TImgFileFormat kHeifFormat;
extern const TImgFileFormat kAvifFormat;
extern const TImgFileFormat kWebpFormat;
extern const TImgFileFormat kJxlFormat;
extern const TImgFileFormat kSvgFormat;
extern const TImgFileFormat kVideoFormat;

// The headers a stream save puts in front of the data ("JFIF", "PCX2"/"PCX", "TIFF").
bool SniffJpegStreamHeader(TSniff& data);
bool SniffPcxStreamHeader(TSniff& data);
bool SniffTiffStreamHeader(TSniff& data);
// A camera's raw picture in a TIFF structure (by its first directory).
bool SniffTiffBasedRaw(TSniff& data);

}  // namespace tvx
