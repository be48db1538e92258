// Feeds arbitrary bytes to the PCX and the DCX reader; every image either accepts is written again (as
// PCX, and as a DCX page) and the written file must read back whole at the same size.
// seeds: pcx dcx
#include "fuzz_support.h"
#include "io/formats/formats.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartFuzzEngine();
    return 0;
}

namespace {

void ReadWriteRead(const TImgFileFormat& format, const uint8_t* data, size_t size, int imageIndex) {
    TImgIOParams params;
    params.ImageIndex = imageIndex;
    TImgBitmap bmp;
    if (!fuzz::ReadFuzzed(format, data, size, params, TReadRequest{}, bmp)) return;
    TImgIOParams readBack = params;
    readBack.ImageIndex = 0;
    // A refusal is allowed: a width whose 8-bit line needs more than 65535 bytes cannot be written.
    fuzz::WriteMustReadBack(format, bmp, params, readBack, fuzz::Refusal::Allowed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the DCX page, so that every page of a table is reachable.
    const int page = size ? data[size - 1] % 8 : 0;
    ReadWriteRead(kPcxFormat, data, size, 0);
    ReadWriteRead(kDcxFormat, data, size, page);
    return 0;
}
