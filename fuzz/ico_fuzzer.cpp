// Feeds arbitrary bytes to the icon and cursor readers (and through them to the BMP and PNG readers of
// bitmap files and PNG-compressed entries). Every failure must say why; every icon it accepts is written
// again as an icon and must read back whole at the same size.
// seeds: ico cur
#include "fuzz_support.h"
#include "io/formats/formats.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartFuzzEngine();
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
    TReadRequest options;
    options.ParamsOnly = (opts & 0xE0) == 0xE0;

    TImgBitmap bmp;
    if (!fuzz::ReadFuzzed(format, data, size, params, options, bmp)) return 0;
    if (bmp.Width() > 256 || bmp.Height() > 256) return 0;  // no icon can hold it: the writer refuses
    // Whatever the reader delivers (up to an icon's size), the icon writer takes.
    TImgIOParams readBack = params;
    readBack.ImageIndex = 0;
    fuzz::WriteMustReadBack(kIcoFormat, bmp, params, readBack);
    return 0;
}
