// Feeds arbitrary bytes to the PNG reader; every image it accepts is written again and the written
// file must read back at the same size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <zlib.h>

#include "common/error.h"
#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/formats/png.h"
#include "io/engine.h"
#include "io/img_io.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartEngine();
    // Small enough that a lying header cannot make the fuzzer spend its time allocating.
    SetMaxImagePixels(int64_t(1) << 16);
    return 0;
}

// libpng refuses a critical chunk with a wrong CRC before looking at it, and a mutation almost always
// breaks one: give every complete chunk its right CRC so the mutations reach the chunk parsers and rows.
static std::vector<uint8_t> WithChunkCrcs(const uint8_t* data, size_t size) {
    std::vector<uint8_t> v(data, data + size);
    size_t pos = 8;
    while (pos + 12 <= v.size()) {
        const size_t len = (size_t(v[pos]) << 24) | (size_t(v[pos + 1]) << 16) | (size_t(v[pos + 2]) << 8) | v[pos + 3];
        if (len > v.size() - pos - 12) break;
        const uint32_t crc = uint32_t(crc32(0, v.data() + pos + 4, uInt(len + 4)));
        uint8_t* c = v.data() + pos + 8 + len;
        c[0] = uint8_t(crc >> 24), c[1] = uint8_t(crc >> 16), c[2] = uint8_t(crc >> 8), c[3] = uint8_t(crc);
        pos += len + 12;
    }
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t rawSize) {
    // Inputs whose last byte has its top bit set keep their CRCs as they are, so the checks stay fuzzed.
    const bool keepCrcs = rawSize && (raw[rawSize - 1] & 128);
    const std::vector<uint8_t> fixed = keepCrcs ? std::vector<uint8_t>(raw, raw + rawSize) : WithChunkCrcs(raw, rawSize);
    const uint8_t* data = fixed.data();
    const size_t size = fixed.size();
    // The last byte also picks the reader's and writer's options, so every branch is reachable.
    const uint8_t opts = size ? data[size - 1] : 0;

    TImgIOParams params;
    params.IsNativePixelFormat = opts & 1;
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    progress.Damage = &damage;

    TMemoryStream in(data, size);
    TImgBitmap bmp;
    std::unique_ptr<TImgMask> mask;
    PngRead(in, bmp, params, false, progress, mask);
    if (aborting && reason.empty()) std::abort();  // every failure says why
    if (aborting || bmp.IsEmpty()) return 0;
    bmp.SetAlphaFromMask(mask.get());

    // Write with what the read left in the parameters, varied by the option bits.
    params.PngInterlaced = opts & 2;
    params.PngFilter = (opts >> 2) & 3;
    if (opts & 16) params.SamplesPerPixel = 1;
    if (opts & 32) params.BitsPerSample = (opts & 64) ? 1 : 8;
    params.PngCompression = 1;
    TMemoryStream out;
    try {
        PngWrite(out, bmp, params, progress);
    } catch (const Error&) {
        std::abort();  // every image the reader delivers is writable, whatever the parameters ask for
    }
    if (aborting) std::abort();

    TMemoryStream again(out.Data());
    TImgBitmap back;
    std::unique_ptr<TImgMask> mask2;
    TImgIOParams params2;
    damage.clear();
    PngRead(again, back, params2, false, progress, mask2);
    if (aborting || !damage.empty() || back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
    return 0;
}
