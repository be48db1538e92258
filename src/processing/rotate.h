#pragma once
// What the previews dialog's "Rotate" page computes on the dialog's copy of the image: the mirror boxes
// first, then the turn by the slider's angle, as TImgProc::Flip and TImgProc::Rotate do them.
#include <functional>
#include <string>

#include "image/img_bitmap.h"

namespace tvx {

// Undo caption of the page's effect and the slider's range and step, in degrees.
inline constexpr const char* kRotatePageCaption = "Rotate";
inline constexpr double kRotatePageMinAngle = -180.0;
inline constexpr double kRotatePageMaxAngle = 180.0;
inline constexpr double kRotatePageStep = 0.01;

struct TRotatePageSettings {
    bool Horizontally = false;  // Flip 0 before the rotation
    bool Vertically = false;    // Flip 1 before the rotation
    double Angle = 0.0;         // clamped to the slider's range
};

// Mirrors and turns the copy in place (Antialias on, AntialiasMode 0, the given background), without undo;
// progress gets the rotation's percentages.
void RotatePageApply(TImgBitmap& copy, const TRotatePageSettings& settings, TColor background,
                     const std::function<void(int percent)>& progress = {});

// The angle as the undo caption "Rotate " + angle shows it: the shortest general form with up to 15
// significant digits ("45", "-30", "22.5", "0.00001", "1E-6", "1.5E20").
std::string FloatToStrGeneral(double v);

}  // namespace tvx
