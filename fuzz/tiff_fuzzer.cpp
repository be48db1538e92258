// Feeds arbitrary bytes to the TIFF reader (and through it to the fax, LZW, PackBits, deflate and JPEG
// decoders of its strips and tiles). Every failure must say why; every image it accepts is written
// again and the written file must read back whole at the same size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/engine.h"
#include "io/formats/tiff.h"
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
    params.ImageIndex = (opts >> 1) & 3;
    params.TiffSubIndex = (opts & 8) ? 0 : -1;
    params.TiffAdjustOrientation = opts & 16;
    TiffReadOptions o;
    o.RelativeOffsets = opts & 32;
    o.ParamsOnly = (opts & 0xC0) == 0xC0;
    o.IgnoreAlpha = (opts & 0xC0) == 0x40;
    o.Preview = (opts & 0xC0) == 0x80;

    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    progress.Damage = &damage;

    // An embedded file starts a few bytes into its stream.
    std::vector<uint8_t> bytes;
    if (o.RelativeOffsets) bytes.assign(5, 0xA5);
    bytes.insert(bytes.end(), data, data + size);
    TMemoryStream in(bytes);
    in.Seek(o.RelativeOffsets ? 5 : 0);

    TImgBitmap bmp;
    std::unique_ptr<TImgMask> mask;
    int pages = -1;
    TiffRead(bmp, in, pages, o, mask, progress, params);
    if (pages < 0) std::abort();
    if (aborting && reason.empty()) std::abort();  // every failure says why
    if (aborting || o.ParamsOnly || bmp.IsEmpty()) return 0;
    if (mask && (mask->Width() != bmp.Width() || mask->Height() != bmp.Height())) std::abort();
    bmp.SetAlphaFromMask(mask.get());

    // Whatever the reader delivers, the writer takes (with what the read left in the parameters).
    params.ImageIndex = 0;
    TMemoryStream out;
    TiffWrite(out, false, bmp, progress, params);
    if (aborting) std::abort();

    TImgBitmap back;
    std::unique_ptr<TImgMask> mask2;
    TImgIOParams params2;
    TMemoryStream again(out.Data());
    damage.clear();
    TiffRead(back, again, pages, TiffReadOptions{}, mask2, progress, params2);
    if (aborting || !damage.empty() || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    return 0;
}
