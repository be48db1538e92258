// Feeds arbitrary bytes to the icon and cursor readers (and through them to the BMP and PNG readers of
// bitmap files and PNG-compressed entries). Every failure must say why; every icon it accepts is written
// again as an icon and must read back whole at the same size.
// seeds: ico cur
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
    // The last byte picks the reader and its options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    const TImgFileFormat& format = (opts & 1) ? kCurFormat : kIcoFormat;
    TImgIOParams params;
    params.ImageIndex = (opts >> 1) & 3;
    params.IcoBackground = (opts & 8) ? TRGB{0, 0, 0} : TRGB{255, 255, 255};
    params.BmpHandleTransparency = opts & 16;
    TReadOptions options;
    options.ParamsOnly = (opts & 0xE0) == 0xE0;

    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    progress.Damage = &damage;

    TMemoryStream in(data, size);
    TImgBitmap bmp;
    std::unique_ptr<TImgMask> mask;
    format.Read(in, bmp, params, progress, mask, options);
    if (aborting && reason.empty()) std::abort();  // every failure says why
    if (aborting || options.ParamsOnly || bmp.IsEmpty()) return 0;
    if (mask && (mask->Width() != bmp.Width() || mask->Height() != bmp.Height())) std::abort();
    bmp.SetAlphaFromMask(mask.get());
    if (bmp.Width() > 256 || bmp.Height() > 256) return 0;  // no icon can hold it: the writer refuses

    // Whatever the reader delivers (up to an icon's size), the writer takes, with what the read left in
    // the parameters.
    TMemoryStream out;
    kIcoFormat.Write(out, bmp, params, progress);
    if (aborting) std::abort();

    damage.clear();
    params.ImageIndex = 0;
    TMemoryStream again(out.Data());
    TImgBitmap back;
    std::unique_ptr<TImgMask> mask2;
    kIcoFormat.Read(again, back, params, progress, mask2, TReadOptions{});
    if (aborting || !damage.empty() || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    return 0;
}
