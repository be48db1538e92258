// Feeds arbitrary bytes to the Photoshop reader. Every failure must say why; every image it accepts is
// written again and must read back whole at the same size.
// seeds: psd
#include "fuzz_support.h"
#include "io/formats/formats.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartFuzzEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the reader's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
    TReadRequest options;
    options.ParamsOnly = (opts & 0xE0) == 0xE0;

    TImgBitmap bmp;
    if (!fuzz::ReadFuzzed(kPsdFormat, data, size, params, options, bmp)) return 0;
    if (bmp.Width() > 30000 || bmp.Height() > 30000) return 0;  // beyond a document's limit: the writer refuses
    // The option bits vary the depth written.
    if (opts & 2) params.BitsPerSample = 16;
    fuzz::WriteMustReadBack(kPsdFormat, bmp, params, params);
    return 0;
}
