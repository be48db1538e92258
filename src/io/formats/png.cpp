#include "io/formats/png.h"

namespace tvx {

void PngCodecRead(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec& progress, std::unique_ptr<TImgMask>&) {
    progress.Fail("no PNG reader in this build");
}

void PngCodecWrite(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec& progress) {
    progress.Fail("no PNG writer in this build");
}

}  // namespace tvx
