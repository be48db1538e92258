#pragma once
// The previews dialog as the processing component sees it: the options, the page flags, the settings the
// dialog remembers between openings, and the hook through which the desktop program opens its window.
// The engine keeps the frame (source copy, undo, write-back); the window only shows pages and sliders.
#include <cstdint>
#include <functional>
#include <string>

#include "image/img_bitmap.h"

namespace tvx {

class TImgProc;

enum TImgPreviewsOption : uint32_t { ppDefaultLockPreview = 1u << 0 };
using TImgPreviewsParams = uint32_t;  // set of TImgPreviewsOption bits

// Effect flags of ShowPreviews: which pages the dialog shows (bit 0 = every page that is built).
enum : int {
    kPreviewAllPages = 1,
    kPreviewContrast = 2,
    kPreviewHSV = 4,
    kPreviewHSL = 8,
    kPreviewRGB = 16,
    kPreviewUserFilter = 32,
    kPreviewEqualization = 64,
    kPreviewBumpMap = 128,
    kPreviewLens = 256,
    kPreviewWave = 512,
    kPreviewMorph = 1024,
    kPreviewRotate = 2048,
    kPreviewFFT = 4096,
    kPreviewGamma = 8192,
    kPreviewSharpen = 16384,
};

// Slider positions and boxes of the pages, kept by the component so that a dialog opens where the last
// one was left.
struct TImgPreviewsSettings {
    int Contrast = 0, Brightness = 0;  // "Contrast" page, -100..100
    int Red = 0, Green = 0, Blue = 0;  // "RGB" page, -255..255
    double RotateAngle = 0;            // "Rotate" page, -180.00..180.00
    bool FlipHorizontal = false, FlipVertical = false;
};

// What ShowPreviews hands the window.
struct TPreviewsRequest {
    TImgProc* Proc = nullptr;
    int Effects = 0;
    bool Resizable = true;
    int Width = -1, Height = -1;  // > 0: the dialog's size
    bool LockPreview = false;     // "Lock Preview" starts checked
    TColor Background = 0;        // of both preview panes
    const TImgBitmap* Source = nullptr;    // px24RGB copy of the selection's box (or of the whole image)
    TImgPreviewsSettings* Settings = nullptr;  // read at opening, written back by the window on OK
};

// What the window answers. On OK Result holds the px24RGB image to write back and Caption the applied
// effects' undo caption.
struct TPreviewsOutcome {
    bool Accepted = false;
    bool LockPreview = false;
    TImgBitmap Result;
    std::string Caption;
};

// Opens the window modally and fills the outcome; returns Accepted. The window fires proc->OnPreview with
// itself before it is shown. Without a hook ShowPreviews answers false.
using TPreviewsDialogHook = std::function<bool(const TPreviewsRequest& request, TPreviewsOutcome& outcome)>;
void SetPreviewsDialogHook(TPreviewsDialogHook hook);
const TPreviewsDialogHook& PreviewsDialogHook();

}  // namespace tvx
