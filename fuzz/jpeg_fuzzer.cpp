// Feeds arbitrary bytes to the JPEG reader (through the codec entry, so the "JFIF" stream header and
// the metadata parsers run too); every image it accepts is written again with its markers and the
// written file must read back at the same size.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/formats/jpeg.h"
#include "io/engine.h"
#include "io/img_io.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartEngine();
    // Small enough that a lying header cannot make the fuzzer spend its time allocating and decoding
    // (the memory limit also caps the library's coefficient buffers).
    SetMaxImagePixels(int64_t(1) << 16);
    SetMaxDecodeBytes(int64_t(16) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte also picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;

    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
    params.JpegScale = (opts >> 1) & 7;  // 5..7 fall back to full size
    params.JpegDCTMethod = (opts >> 4) & 3;
    params.JpegEnableAdjustOrientation = opts & 0x40;
    if (params.JpegScale == 0) {
        params.Width = 3;
        params.Height = 2;
    }
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    progress.Damage = &damage;

    TMemoryStream in(data, size);
    TImgBitmap bmp;
    // The header-only path first; it must leave the container alone.
    JpegRead(in, bmp, progress, params, {.ReadICC = true, .ParseMetadata = true, .ParamsOnly = true});
    if (!bmp.IsEmpty()) std::abort();
    aborting = 0;
    params.Width = params.JpegScale == 0 ? 3 : 0;  // the header read left the full size there
    params.Height = params.JpegScale == 0 ? 2 : 0;
    in.Seek(0);
    std::unique_ptr<TImgMask> mask;
    JpegCodecRead(in, bmp, params, progress, mask);
    if (aborting || bmp.IsEmpty()) return 0;

    // Write with what the read left in the parameters (markers included), varied by the option bits.
    params.JpegProgressive = opts & 0x80;
    params.JpegOptimalHuffman = opts & 0x20;
    params.JpegQuality = 1 + opts % 100;
    TMemoryStream out;
    JpegCodecWrite(out, bmp, params, progress);
    if (aborting) std::abort();

    TMemoryStream again(out.Data());
    TImgBitmap back;
    params.JpegScale = 1;
    params.IsNativePixelFormat = false;
    params.JpegEnableAdjustOrientation = false;
    damage.clear();
    JpegCodecRead(again, back, params, progress, mask);
    if (aborting || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    // What our own writer made is whole.
    if (!damage.empty()) std::abort();
    return 0;
}
