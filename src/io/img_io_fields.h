#pragma once
// The fields of the parameter record that the classic formats' descriptions name (JpegQuality, PngFilter,
// GifDelay, TiffCompression, PcxVersion, PxmComments, IcoSizes ...): TImgIOParams inherits them, so they
// read as params.JpegQuality. What a format keeps beyond them is its own parameter group, behind its
// record (TImgIOParams::Group).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "io/coders/tiff_lzw.h"
#include "io/jpeg_markers.h"

namespace tvx {

struct TJpegFields {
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

struct TPngFields {
    // Read: the file is interlaced (Adam7). Write: interlace the output.
    bool PngInterlaced = false;
    // Written as the background chunk, and the colour of the transparent palette entry 0. The reader
    // does not take it from the file.
    TRGB PngBackground{0, 0, 0};
    // Row filter of the writer: 0 none, 1 sub, 2 Paeth; any other value leaves libpng's own choice.
    int32_t PngFilter = 0;
    // Deflate level of the writer, 0..9.
    int32_t PngCompression = 5;
    // Text chunks: keyword and text, in file order. The writer writes as many pairs as the shorter list.
    std::vector<std::string> PngTextKeys;
    std::vector<std::string> PngTextValues;

    // Every field of the group to its default.
    void SetPngDefaults() {
        PngInterlaced = false;
        PngBackground = TRGB{0, 0, 0};
        PngFilter = 0;
        PngCompression = 5;
        ResetPngInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPngInfo() {
        PngTextKeys.clear();
        PngTextValues.clear();
    }
};

class TStream;

// LZW decoder: the stream stands on the minimum-code-size byte; pixels holds width x height bytes,
// row-major, row 0 first. Success leaves the stream after the terminating zero-length sub-block;
// failure returns it to where it stood, which is how the caller tells the two apart.
using TGifDecodeProc = void (*)(TStream& s, int height, int width, uint8_t* pixels, bool interlaced);
// LZW encoder: writes the minimum-code-size byte, the data sub-blocks and the terminating zero byte
// for width x height indices 0..2^bits-1.
using TGifEncodeProc = void (*)(TStream& s, int height, int width, bool interlaced, const uint8_t* pixels,
                                int bits);

// The process-wide coder pair (the engine's start-up installs GifLzwDecode / GifLzwEncode). A record's
// own hooks start from these.
extern TGifDecodeProc GifSystemDecodeHook;
extern TGifEncodeProc GifSystemEncodeHook;

struct TGifFields {
    // Signature and version: the reader stores the file's first six bytes, the writer writes six.
    std::string GifVersion = "GIF89a";
    // Position of the frame read on its logical screen. The writer's screen is the image itself, so it
    // places its one frame at (0, 0).
    int32_t GifFrameLeft = 0, GifFrameTop = 0;
    // Frame delay of the graphic control extension, hundredths of a second (written as 16 bits).
    int32_t GifDelay = 0;
    bool GifTransparent = false;
    // Colour of the transparent index as read; the writer maps it to an index.
    TRGB GifTransparentColor{0, 0, 0};
    bool GifInterlaced = false;
    // Logical screen size of the file read (the writer uses the image size).
    int32_t GifScreenWidth = 0, GifScreenHeight = 0;
    // Colour of the background index of the global colour table.
    TRGB GifBackgroundColor{0, 0, 0};
    // Raw pixel-aspect byte of the file read (the writer writes 0).
    int32_t GifAspectRatio = 0;
    // Comment extension texts, one entry per sub-block.
    std::vector<std::string> GifComments;
    // Disposal method (bits 2..4 of the graphic control flags).
    uint8_t GifDisposal = 2;
    // The coder this record uses; null falls back to the process-wide pair.
    TGifDecodeProc GifDecodeHook = nullptr;
    TGifEncodeProc GifEncodeHook = nullptr;

    // Every field of the group to its default.
    void SetGifDefaults() {
        GifVersion = "GIF89a";
        GifFrameLeft = GifFrameTop = 0;
        GifDelay = 0;
        GifTransparent = false;
        GifTransparentColor = TRGB{0, 0, 0};
        GifInterlaced = false;
        GifScreenWidth = GifScreenHeight = 0;
        GifBackgroundColor = TRGB{0, 0, 0};
        GifAspectRatio = 0;
        GifDisposal = 2;
        GifDecodeHook = GifSystemDecodeHook;
        GifEncodeHook = GifSystemEncodeHook;
        ResetGifInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetGifInfo() { GifComments.clear(); }
};

struct TTiffFields {
    int32_t TiffCompression = 0;   // 0 none, 1 modified Huffman, 2 T.4 1-D, 3 T.4 2-D, 4 T.6, 5 LZW,
                                   // 6 old-style JPEG, 7 JPEG, 8 PackBits, 9 deflate, 10 Adobe deflate,
                                   // 11 unknown, 12 LZMA (read only)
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
    TTiffLzwDecoderFactory TiffDecodeHook = nullptr;
    TTiffLzwEncoderFactory TiffEncodeHook = nullptr;

    void SetTiffDefaults() {
        *this = TTiffFields{};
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

struct TPcxFields {
    // Byte 1 of the header of the PCX page read. The writer always writes 5, the only version whose
    // files carry the 256-colour palette and 24-bit pixels that every reader understands.
    int32_t PcxVersion = 5;
    // Every field of the group to its default.
    void SetPcxDefaults() {
        PcxVersion = 5;
        ResetPcxInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPcxInfo() {}
};

struct TPxmFields {
    // The "#" comment lines of the file read (without the "#", trimmed); written back as comments.
    std::vector<std::string> PxmComments;
    // Every field of the group to its default.
    void SetPxmDefaults() {
        ResetPxmInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPxmInfo() {
        PxmComments.clear();
    }
};

struct TIcoFields {
    struct TIcoSize {
        int32_t Width = 0, Height = 0, BitCount = 0;
    };
    // The icons of the directory read (up to 16).
    std::vector<TIcoSize> IcoSizes;
    // Colour against which 1-bit icons are drawn.
    TRGB IcoBackground{255, 255, 255};
    // Every field of the group to its default.
    void SetIcoDefaults() {
        IcoBackground = TRGB{255, 255, 255};
        ResetIcoInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetIcoInfo() {
        IcoSizes.clear();
    }
};

}  // namespace tvx
