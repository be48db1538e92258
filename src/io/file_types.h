#pragma once
// The file type codes. Codes 1 to 24 are the classic ones (21 to 23 unused, 15 is a frame of an ".avi"
// file and has no registry record); the formats added since take the codes from 25 on, in the order
// they were allocated, so that formats built side by side never collide.
#include <cstdint>

namespace tvx {

enum IOFileType : int32_t {
    iftUnknown = 0,
    iftTIFF = 1,
    iftGIF = 2,
    iftJPEG = 3,
    iftPCX = 4,
    iftBMP = 5,
    iftICO = 6,
    iftCUR = 7,
    iftPNG = 8,
    iftWMF = 9,
    iftEMF = 10,
    iftTGA = 11,
    iftPXM = 12,
    iftJP2 = 13,
    iftJ2K = 14,
    iftAVI = 15,
    iftWBMP = 16,
    iftPS = 17,
    iftPDF = 18,
    iftDCX = 19,
    iftRAW = 20,
    iftPSD = 24,
    // Formats beyond the classic set. Their records follow the classic twenty in the registry, and their
    // content tests run after the classic identification order.
    iftHEIF = 25,   // HEIC / HEIF stills
    iftAVIF = 26,   // AV1 stills in the HEIF container
    iftWEBP = 27,
    iftJXL = 28,    // JPEG XL, bare code stream or container
    iftSVG = 29,
    iftVideo = 30,  // frames of video containers other than ".avi" (MP4, MOV, MKV, WebM, MPEG, WMV)
};

// The first code of the formats beyond the classic set.
inline constexpr IOFileType kFirstAddedFileType = iftHEIF;

}  // namespace tvx
