// Feeds arbitrary bytes to the portable-anymap reader, or to the WBMP reader when the first byte is 0 (a
// WBMP's type field). Every failure must say why; every image accepted is written again, in the form the
// option bits pick, and must read back whole at the same size.
// seeds: ppm pgm pbm wbmp
#include "fuzz_support.h"
#include "io/formats/formats.h"
#include "io/formats/pxm_params.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartFuzzEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;
    const TImgFileFormat& format = size && data[0] == 0 ? kWbmpFormat : kPxmFormat;
    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
    TReadRequest options;
    options.ParamsOnly = (opts & 0x80) && (opts & 0x40);

    TImgBitmap bmp;
    if (!fuzz::ReadFuzzed(format, data, size, params, options, bmp)) return 0;
    // The name picks the anymap's form.
    static const char* const kNames[] = {"", "x.pbm", "x.pgm", "x.ppm"};
    params.FileName = kNames[(opts >> 1) & 3];
    params.Group<TPxmParams>().PxmAscii = opts & 8;
    fuzz::WriteMustReadBack(format, bmp, params, TImgIOParams{});
    return 0;
}
