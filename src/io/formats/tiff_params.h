#pragma once
// TIFF fields of the parameter record (TImgIOParams inherits them, so they read as params.TiffXxx).
#include <cstdint>
#include <string>

#include "io/coders/tiff_lzw.h"

namespace tvx {

struct TTiffParams {
    int32_t TiffCompression = 0;   // 0 none, 1 modified Huffman, 2 T.4 1-D, 3 T.4 2-D, 4 T.6, 5 LZW,
                                   // 6 old-style JPEG, 7 JPEG, 8 PackBits, 9 deflate, 10 Adobe deflate,
                                   // 11 unknown
    int32_t TiffPhotometric = 2;   // 0 white-is-zero, 1 black-is-zero, 2 RGB, 3 palette, 4 mask,
                                   // 5 separated (CMYK), 6 YCbCr, 7 CIE L*a*b*
    int32_t TiffPlanarConfig = 1;
    int32_t TiffSubIndex = -1;     // >= 0: that entry of the page's SubIFDs is read instead of the page
    std::string TiffDocumentName, TiffImageDescription, TiffPageName;
    int32_t TiffPageNumber[2] = {-1, -1};
    int32_t TiffFillOrder = 1;
    int32_t TiffXPos = 0, TiffYPos = 0;
    bool TiffLittleEndian = true;
    int32_t TiffOrientation = 1;
    bool TiffAdjustOrientation = false;
    int32_t TiffJpegQuality = 80;
    int32_t TiffJpegColorSpace = 2;  // 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 RGB
    int32_t TiffZipLevel = 1;        // 0 fastest, 1 default, 2 maximum
    // Append the page to the file being saved over instead of replacing it (after page ImageIndex when
    // that page exists, else at the end of the chain).
    bool TiffAppend = false;
    TTiffLzwDecoderFactory TiffDecodeHook = nullptr;
    TTiffLzwEncoderFactory TiffEncodeHook = nullptr;

    void SetTiffDefaults() {
        *this = TTiffParams{};
        TiffDecodeHook = TiffSystemDecodeHook();
        TiffEncodeHook = TiffSystemEncodeHook();
    }
    // The group's metadata cleared at the start of every load.
    void ResetTiffInfo() {
        TiffDocumentName.clear();
        TiffImageDescription.clear();
        TiffPageName.clear();
    }
};

}  // namespace tvx
