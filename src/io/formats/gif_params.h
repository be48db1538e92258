#pragma once
// GIF fields of the parameter record (TImgIOParams inherits them, so they read as params.GifXxx).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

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

struct TGifParams {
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

}  // namespace tvx
