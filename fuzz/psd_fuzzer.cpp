// Feeds arbitrary bytes to the Photoshop reader (header, resources, the PackBits or raw composite in
// every colour mode). Every failure must say why; every image it accepts is written again and must read
// back whole at the same size.
// seeds: psd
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
    // The last byte picks the reader's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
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
    kPsdFormat.Read(in, bmp, params, progress, mask, options);
    if (aborting && reason.empty()) std::abort();  // every failure says why
    if (aborting || options.ParamsOnly || bmp.IsEmpty()) return 0;
    if (mask && (mask->Width() != bmp.Width() || mask->Height() != bmp.Height())) std::abort();
    bmp.SetAlphaFromMask(mask.get());
    if (bmp.Width() > 30000 || bmp.Height() > 30000) return 0;  // beyond a document's limit: the writer refuses

    // Whatever the reader delivers, the writer takes, with what the read left in the parameters (and
    // the option bits varying the depth).
    if (opts & 2) params.BitsPerSample = 16;
    TMemoryStream out;
    kPsdFormat.Write(out, bmp, params, progress);
    if (aborting) std::abort();

    damage.clear();
    TMemoryStream again(out.Data());
    TImgBitmap back;
    std::unique_ptr<TImgMask> mask2;
    kPsdFormat.Read(again, back, params, progress, mask2, TReadOptions{});
    if (aborting || !damage.empty() || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    return 0;
}
