/*
 * Runs the engine's process-wide set-up once: std::call_once makes repeated or concurrent callers
 * wait until the single set-up has finished.
 */
#include "io/engine.h"

#include <mutex>

#include "common/system_memory.h"
#include "image/img_bitmap.h"
#include "image/pixel_format.h"
#include "io/coders/gif_lzw.h"
#include "io/coders/tiff_lzw.h"
#include "io/img_io.h"
#include "io/url_loader.h"
#include "processing/img_proc.h"

namespace tvx {

void StartEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        GrayWeights = TGrayWeights{};
        TImgBitmap::DefaultMemoryThreshold = -1;  // automatic: half the free memory when a container is made
        ResetPresets();
        SetGifSystemHooks(GifLzwDecode, GifLzwEncode);
        // The built-in TIFF LZW factories become the process-wide pair that new parameter records
        // take as their starting hooks.
        SetTiffSystemHooks(NewTiffLzwDecoder, NewTiffLzwEncoder);
        BuildFileFormatRegistry();
        SetMaxDecodeBytes(DefaultMemoryBudget());
        StartHttp();
        KeepFreedImageMemory();
    });
}

}  // namespace tvx
