// Feeds arbitrary bytes to the Targa reader. Every failure must say why; every image it accepts is
// written again (raw or run-length, true-colour or 8-bit, as the option bits pick) and must read back
// whole at the same size.
// seeds: tga
#include "fuzz_support.h"
#include "io/formats/formats.h"
#include "io/formats/tga_params.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartFuzzEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    TImgIOParams params;
    TReadRequest options;
    options.ParamsOnly = (opts & 0xC0) == 0xC0;

    TImgBitmap bmp;
    if (!fuzz::ReadFuzzed(kTgaFormat, data, size, params, options, bmp)) return 0;
    params.Group<TTgaParams>().TgaRle = opts & 1;
    if (opts & 2) params.SamplesPerPixel = 1;  // 8 bits: grey or colour-mapped
    fuzz::WriteMustReadBack(kTgaFormat, bmp, params, TImgIOParams{});
    return 0;
}
