#include "io/formats/gif.h"

namespace tvx {

void GifCodecRead(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec& progress, std::unique_ptr<TImgMask>&) {
    progress.Fail("no GIF reader in this build");
}

void GifCodecWrite(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec& progress) {
    progress.Fail("no GIF writer in this build");
}

}  // namespace tvx
