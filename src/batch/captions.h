#pragma once
// The names the window's lists (and the command line's value names) give the settings' values.

namespace tvx {

// Captions of the window's lists, in value order: the filter list (rfNone .. rfBicubic), the effect list,
// the output types and the four quality choices with their JpegQuality values.
inline constexpr const char* kFilterCaptions[12] = {"None",    "Triangle", "Hermite",    "Bell",
                                                    "BSpline", "Lanczos3", "Mitchell",   "Nearest",
                                                    "Linear",  "FastLinear", "Bilinear", "Bicubic"};
inline constexpr const char* kEffectCaptions[10] = {"None",      "Blur",      "Edge",     "Emboss",   "HighPass1",
                                                    "HighPass2", "HighPass3", "LowPass1", "LowPass2", "GrayScale"};
inline constexpr const char* kOutputTypeCaptions[4] = {"JPEG (*.jpg)", "GIF (*.gif)", "Windows Bitmap (*.bmp)",
                                                       "PNG (*.png)"};
inline constexpr const char* kQualityCaptions[4] = {"Low", "Med", "High", "Max"};
inline constexpr int kQualityValues[4] = {25, 50, 75, 100};

}  // namespace tvx
