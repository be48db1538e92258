/*
 * Answers the bit count, channel count and name of a pixel-format code from one table indexed by
 * the code; codes past pxCIELab give 0, 0 and "pxNone".
 */
#include "image/pixel_format.h"

namespace tvx {

TGrayWeights GrayWeights;

namespace {
struct FormatInfo {
    int bits, channels;
    const char* name;
};
// Entries sit in the enum's numeric order, so each code is its own subscript.
constexpr FormatInfo kFormats[] = {
    {0, 0, "pxNone"},  {1, 1, "px1g"},  {8, 1, "px8p"},  {8, 1, "px8g"},    {16, 1, "px16g"},
    {24, 3, "px24RGB"}, {32, 1, "px32f"}, {32, 4, "pxCMYK"}, {48, 3, "pxRGB48"}, {24, 3, "pxCIELab"},
};
}  // namespace

int FormatBitCount(TPixelFormat f) { return f <= pxCIELab ? kFormats[f].bits : 0; }
int FormatChannelCount(TPixelFormat f) { return f <= pxCIELab ? kFormats[f].channels : 0; }
const char* FormatName(TPixelFormat f) { return f <= pxCIELab ? kFormats[f].name : "pxNone"; }

}  // namespace tvx
