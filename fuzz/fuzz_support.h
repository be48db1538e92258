#pragma once
// What the reader fuzzers share: the engine's start-up with limits small enough that a lying header
// cannot make a run spend its time allocating, and the read / write / read-back round they all make.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/engine.h"
#include "io/file_format.h"
#include "io/img_io.h"

namespace tvx::fuzz {

inline void StartFuzzEngine() {
    StartEngine();
    SetMaxImagePixels(int64_t(1) << 16);
    SetMaxDecodeBytes(int64_t(64) << 20);
}

// The progress of one read or write, with the rule every reader and writer keeps: a failure says why.
struct Run {
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec progress;
    Run() {
        progress.Aborting = &aborting;
        progress.Reason = &reason;
        progress.Damage = &damage;
    }
    bool Failed() const {
        if (aborting && reason.empty()) std::abort();
        return aborting != 0;
    }
};

// Reads the bytes; true when an image came out (its mask, which must have the image's size, applied as
// alpha), false for a refusal, a params-only read or an empty image.
inline bool ReadFuzzed(const TImgFileFormat& format, const uint8_t* data, size_t size, TImgIOParams& params,
                       const TReadRequest& options, TImgBitmap& bmp) {
    Run run;
    TMemoryStream in(data, size);
    std::unique_ptr<TImgMask> mask;
    format.Read(in, bmp, params, run.progress, mask, options);
    if (run.Failed() || options.ParamsOnly || bmp.IsEmpty()) return false;
    if (mask && (mask->Width() != bmp.Width() || mask->Height() != bmp.Height())) std::abort();
    bmp.SetAlphaFromMask(mask.get());
    return true;
}

enum class Refusal { Fault, Allowed };

// Writes the image with what the read left in params; the written file must read back whole (with
// readParams) at the same size. A writer's refusal (with its reason) is a fault unless allowed.
inline void WriteMustReadBack(const TImgFileFormat& format, TImgBitmap& bmp, TImgIOParams& params,
                              TImgIOParams readParams, Refusal refusal = Refusal::Fault) {
    Run write;
    TMemoryStream out;
    format.Write(out, bmp, params, write.progress);
    if (write.Failed()) {
        if (refusal == Refusal::Allowed) return;
        std::abort();
    }
    Run again;
    TMemoryStream back(out.Data());
    TImgBitmap bmp2;
    std::unique_ptr<TImgMask> mask2;
    format.Read(back, bmp2, readParams, again.progress, mask2, TReadRequest{});
    if (again.Failed() || !again.damage.empty() || bmp2.Width() != bmp.Width() || bmp2.Height() != bmp.Height())
        std::abort();
}

}  // namespace tvx::fuzz
