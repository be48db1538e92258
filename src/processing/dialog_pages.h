#pragma once
// What the previews dialog's "Contrast", "RGB" and "Rotate" pages compute on the dialog's copy of the
// image, the copy the dialog starts from, and the write-back of the dialog's result into the attached
// image with undo. The dialog itself is a window of the desktop program; these are the engine halves it
// calls.
#include <cstdint>
#include <functional>
#include <string>

#include "processing/img_proc.h"
#include "processing/rotate.h"

namespace tvx {

// Called with a percentage after each row of a page computation (the frame's row formula).
using TPageProgress = std::function<void(int percent)>;

// Undo captions of the "Contrast" and "RGB" pages' effects.
inline constexpr const char* kContrastPageCaption = "Contrast/Brightness";
inline constexpr const char* kRGBPageCaption = "RGB adjust";

// --- shared with IntensityRGBall ---
// table[i] = clamp(i + delta) to 0..255.
void BuildIntensityTable(int64_t delta, uint8_t table[256]);
// Maps the px24RGB pixels of columns x1..x2-1, rows y1..y2-1 through one table per channel and calls
// afterRow(y) after each row (when set). Other formats are left alone.
void MapRGBTables(TImgBitmap& img, int x1, int y1, int x2, int y2, const uint8_t red[256],
                  const uint8_t green[256], const uint8_t blue[256], const std::function<void(int y)>& afterRow);

// --- "Contrast" page ---
struct TChannelPivots {
    int r = 128, g = 128, b = 128;
};
// Per-channel mean of the copy (row means summed, then divided by the height); a set px1g bit counts 255.
// An empty copy gives 128 for every channel.
TChannelPivots ContrastPagePivots(const TImgBitmap& copy);
// Fixed-point (65536) contrast factor of slider value cs (clamped to the slider's -100..100).
int ContrastPageFactor(int cs);
// Contrast around the pivots with slider cs, then brightness bs (both clamped to -100..100), over the whole
// px24RGB copy; each of the two passes reports row progress.
void ContrastPageApply(TImgBitmap& copy, const TChannelPivots& pivots, int cs, int bs,
                       const TPageProgress& progress = {});

// --- "RGB" page ---
// The IntensityRGBall mapping with the three sliders (each clamped to -255..255) over the whole px24RGB copy.
void RGBPageApply(TImgBitmap& copy, int red, int green, int blue, const TPageProgress& progress = {});

// --- "Rotate" page ---
// Its undo caption, kRotatePageCaption, comes with processing/rotate.h.
// "Horizontally" (Flip 0) and "Vertically" (Flip 1) first, then Rotate(angle, antialias, mode 0,
// background), exactly as TImgProc::Flip and TImgProc::Rotate do them on an image of their own, without
// undo. The copy takes the turned size; the angle is held to the slider's -180..180.
void RotatePageApply(TImgBitmap& copy, double angle, bool flipHorizontal, bool flipVertical,
                     TColor background, const TPageProgress& progress = {});

// --- the dialog's source and result ---
// Fills source with what the dialog works on: the selection's bounding box (or the whole image) of the
// attached container as px24RGB, with the matching part of the alpha channel when there is one.
// False (source untouched) when there is no image or it is smaller than 2 pixels in both directions.
bool PreparePreviewSource(TImgProc& proc, TImgBitmap& source);

// The OK path: an undo snapshot with the caption (when AutoUndo), the attached image converted to px24RGB,
// then the result copied over it (the image takes the result's size) or, with a selection, written back
// through the mask at the selection's bounding box; then the view is refreshed. The caller still runs
// DoFinishWork when the dialog closes, as it does after a cancel. False when there is no image or the
// result is not a px24RGB image.
bool ApplyDialogResult(TImgProc& proc, const TImgBitmap& result, const std::string& caption);

}  // namespace tvx
