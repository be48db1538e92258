#include "io/formats/jpeg.h"

namespace tvx {

void JpegCodecRead(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec& progress, std::unique_ptr<TImgMask>&) {
    progress.Fail("no JPEG reader in this build");
}

void JpegCodecWrite(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec& progress) {
    progress.Fail("no JPEG writer in this build");
}

}  // namespace tvx
