// Feeds arbitrary bytes to the BMP reader (and through compression 4 and 5 to the JPEG and PNG readers);
// every image it accepts is written again and the written file must read back whole.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/formats/bmp.h"
#include "io/engine.h"
#include "io/img_io.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartEngine();
    // Small enough that a lying header cannot make the fuzzer spend its time allocating.
    SetMaxImagePixels(int64_t(1) << 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte also picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;

    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    progress.Damage = &damage;  // data that ends early loads as far as it goes and is noted here

    TMemoryStream in(data, size);
    TImgBitmap bmp;
    std::unique_ptr<TImgMask> mask;
    BmpRead(in, bmp, mask, progress, params, {.IgnoreAlpha = !(opts & 2)});
    if (aborting || bmp.IsEmpty()) return 0;
    bmp.SetAlphaFromMask(mask.get());

    // Write with what the read left in the parameters, varied by the option bits.
    params.BmpCompression = (opts >> 2) & 1;
    params.BmpVersion = (opts >> 3) & 3;
    TMemoryStream out;
    BmpWrite(out, bmp, params, opts & 2, progress);
    if (aborting) return 0;  // e.g. a width the 16-bit core header cannot hold

    damage.clear();
    TMemoryStream again(out.Data());
    TImgBitmap back;
    std::unique_ptr<TImgMask> mask2;
    BmpRead(again, back, mask2, progress, params, {.IgnoreAlpha = true});
    if (aborting || !damage.empty() || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    return 0;
}
