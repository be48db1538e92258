#pragma once
// JPEG fields of the parameter record (TImgIOParams inherits them, so they read as params.JpegXxx).
#include <cstdint>
#include <string>
#include <vector>

#include "io/formats/jpeg_markers.h"

namespace tvx {

struct TJpegParams {
    int32_t JpegColorSpace = 2;     // 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCbCrK
    int32_t JpegQuality = 80;       // 1..100
    int32_t JpegDCTMethod = 0;      // 0 accurate integer, 1 fast integer, 2 floating point
    bool JpegOptimalHuffman = false;
    int32_t JpegSmooth = 0;         // 0..100
    bool JpegProgressive = false;
    int32_t JpegScale = 1;          // 0 automatic, 1 full size, 2 half, 3 quarter, 4 eighth
    int32_t JpegScaleUsed = 1;      // denominator of the last decode
    int32_t JpegOriginalWidth = 0, JpegOriginalHeight = 0;
    int32_t JpegWarningTotal = 0, JpegWarningCode = 0;
    bool JpegEnableAdjustOrientation = false;

    // Metadata of the last load, written back by a save.
    TImgMarkerList JpegMarkers;
    TImgIPTCInfoList IPTC_Info;
    std::string XmpPacket;

    // Every field of the group to its default.
    void SetJpegDefaults() {
        JpegColorSpace = 2;
        JpegQuality = 80;
        JpegDCTMethod = 0;
        JpegOptimalHuffman = false;
        JpegSmooth = 0;
        JpegProgressive = false;
        JpegScale = 1;
        JpegScaleUsed = 1;
        JpegOriginalWidth = JpegOriginalHeight = 0;
        JpegWarningTotal = JpegWarningCode = 0;
        JpegEnableAdjustOrientation = false;
        ResetJpegInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetJpegInfo() {
        JpegMarkers.Clear();
        IPTC_Info.Clear();  // sets its changed flag; parsing a file's APP13 block clears it
        XmpPacket.clear();
    }
};

}  // namespace tvx
