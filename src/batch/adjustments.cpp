#include "batch/batch.h"
#include "processing/img_proc.h"

namespace tvx {

// Every step runs for every image, also with neutral settings: each may convert the image to 24-bit
// colour on the way, and the output depends on that.
void ApplyAdjustments(TImgProc& proc, const BatchSettings& settings) {
    proc.Rotate(settings.RotateAngle, true, 0, -1);  // an angle of exactly 0 does nothing
    proc.AdjustBrightnessContrastSaturation(settings.Brightness, settings.Contrast, settings.Saturation);
    proc.IntensityRGBall(settings.Red, settings.Green, settings.Blue);
    proc.Sharpen(settings.SharpenAmount, 4);
    if (settings.Effect == kGrayScaleEffect)
        proc.ConvertToGray();
    else
        proc.ApplyPreset(settings.Effect);
}

}  // namespace tvx
