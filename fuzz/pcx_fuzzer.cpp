// Feeds arbitrary bytes to the PCX and the DCX reader; every image either accepts is written again (as
// PCX, and as a DCX page) and the written file must read back whole at the same size.
// seeds: pcx dcx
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
    return 0;
}

namespace {

struct Run {
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    Run() {
        progress.Aborting = &aborting;
        progress.Reason = &reason;
        progress.Damage = &damage;
    }
    // A failure without a reason is a fault of its own.
    bool Failed() const {
        if (aborting && reason.empty()) std::abort();
        return aborting != 0;
    }
};

void ReadWriteRead(const TImgFileFormat& format, const uint8_t* data, size_t size, int imageIndex) {
    TImgIOParams params;
    params.ImageIndex = imageIndex;
    Run read;
    TMemoryStream in(data, size);
    TImgBitmap bmp;
    std::unique_ptr<TImgMask> mask;
    format.Read(in, bmp, params, read.progress, mask, TReadOptions{});
    if (read.Failed() || bmp.IsEmpty()) return;
    bmp.SetAlphaFromMask(mask.get());

    Run write;
    TMemoryStream out;
    format.Write(out, bmp, params, write.progress);
    if (write.Failed()) return;  // e.g. a width whose 8-bit line needs more than 65535 bytes

    Run again;
    TMemoryStream back(out.Data());
    TImgBitmap bmp2;
    std::unique_ptr<TImgMask> mask2;
    params.ImageIndex = 0;
    format.Read(back, bmp2, params, again.progress, mask2, TReadOptions{});
    if (again.Failed() || !again.damage.empty() || bmp2.Width() != bmp.Width() || bmp2.Height() != bmp.Height())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the DCX page, so that every page of a table is reachable.
    const int page = size ? data[size - 1] % 8 : 0;
    ReadWriteRead(kPcxFormat, data, size, 0);
    ReadWriteRead(kDcxFormat, data, size, page);
    return 0;
}
