// Feeds arbitrary bytes to the portable anymap reader (P1..P7) and, for input that starts with a zero
// byte as every WBMP does, to the WBMP reader. Every failure must say why; every image a reader accepts
// is written again in that format and the written file must read back whole at the same size.
// seeds: ppm pgm pbm wbmp
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/engine.h"
#include "io/formats/formats.h"
#include "io/img_io.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartEngine();
    // Small enough that a lying header cannot make the fuzzer spend its time allocating.
    SetMaxImagePixels(int64_t(1) << 16);
    SetMaxDecodeBytes(int64_t(64) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    const TImgFileFormat& format = size && data[0] == 0 ? kWbmpFormat : kPxmFormat;

    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    progress.Damage = &damage;

    TMemoryStream in(data, size);
    TImgBitmap bmp;
    std::unique_ptr<TImgMask> mask;
    TReadOptions options;
    options.ParamsOnly = (opts & 0x80) && (opts & 0x40);
    format.Read(in, bmp, params, progress, mask, options);
    if (aborting && reason.empty()) std::abort();  // every failure says why
    if (aborting || options.ParamsOnly || bmp.IsEmpty()) return 0;
    if (mask && (mask->Width() != bmp.Width() || mask->Height() != bmp.Height())) std::abort();
    bmp.SetAlphaFromMask(mask.get());

    // Write with what the read left in the parameters; the name picks the anymap's form.
    static const char* const kNames[] = {"", "x.pbm", "x.pgm", "x.ppm"};
    params.FileName = kNames[(opts >> 1) & 3];
    params.PxmAscii = opts & 8;
    TMemoryStream out;
    format.Write(out, bmp, params, progress);
    if (aborting) std::abort();

    TImgBitmap back;
    std::unique_ptr<TImgMask> mask2;
    TImgIOParams params2;
    TMemoryStream again(out.Data());
    damage.clear();
    format.Read(again, back, params2, progress, mask2, TReadOptions{});
    if (aborting || !damage.empty() || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    return 0;
}
