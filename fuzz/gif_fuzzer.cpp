// Feeds arbitrary bytes to the GIF reader (with the frame composition); every image it accepts is
// written again and the written file must read back whole at the same size. The same bytes, taken as
// pixels, must survive an LZW encode and decode unchanged, every pixel accounted for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/img_bitmap.h"
#include "io/formats/gif.h"
#include "io/coders/gif_lzw.h"
#include "io/engine.h"
#include "io/img_io.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartEngine();
    // Small enough that a lying header cannot make the fuzzer spend its time allocating.
    SetMaxImagePixels(int64_t(1) << 16);
    return 0;
}

namespace {

void LzwRoundTrip(const uint8_t* data, size_t size, uint8_t opts) {
    const int bits = 1 + (opts & 7);
    const int width = 1 + (opts >> 3);
    const int n = int(std::min<size_t>(size, 20000));
    const int height = n / width;
    if (height == 0) return;
    std::vector<uint8_t> pixels(size_t(width) * size_t(height));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(data[i] & ((1 << bits) - 1));
    const bool interlaced = opts & 0x80;
    TMemoryStream s;
    GifLzwEncode(s, height, width, interlaced, pixels.data(), bits);
    s.Seek(0);
    std::vector<uint8_t> back(pixels.size(), 0xEE);
    const GifLzwOutcome outcome = GifLzwDecodeFrame(s, height, width, back.data(), interlaced);
    if (s.Position() != s.Size() || back != pixels) std::abort();
    if (outcome.refused || outcome.brokenCode || outcome.pixels != int64_t(pixels.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte also picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    LzwRoundTrip(data, size, opts);

    TImgIO io;
    io.Params.IsNativePixelFormat = opts & 1;
    io.Params.ImageIndex = (opts >> 1) & 3;
    TMemoryStream in(data, size);
    io.LoadFromStreamGIF(in);
    TImgBitmap& bmp = *io.AttachedImgBitmap();
    if (io.Aborting || bmp.IsEmpty()) return 0;
    if (bmp.Width() > 65535 || bmp.Height() > 65535) std::abort();

    // Write with what the read left in the parameters, varied by the option bits.
    io.Params.BitsPerSample = 1 + ((opts >> 3) & 7);
    io.Params.GifInterlaced = opts & 0x40;
    TMemoryStream out;
    io.SaveToStreamGIF(out);
    if (io.Aborting) std::abort();

    // A colour frame above 65000 pixels a side in a short file is refused by design.
    if (bmp.Width() > 65000 || bmp.Height() > 65000) return 0;
    TImgIO again;
    TMemoryStream back(out.Data());
    again.LoadFromStreamGIF(back);
    const TImgBitmap& b2 = *again.AttachedImgBitmap();
    if (again.Aborting || b2.Width() != bmp.Width() || b2.Height() != bmp.Height()) std::abort();
    if (!again.DamageReason.empty()) std::abort();  // our own file is whole
    return 0;
}
