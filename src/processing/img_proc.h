#pragma once
// The processing component: operations on an attached image in place (ResampleInto writes into another
// container), inside one frame shared by all of them: format conversion to what the operation accepts,
// the selection's bounding box and the write-back through its mask, undo snapshots, progress.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "processing/previews.h"
#include "processing/resample.h"

namespace tvx {

enum TImgUndoSource : uint8_t { undoUnknown = 0, undoImage = 1, undoSelection = 2, undoObject = 3 };

// What a view offers the component; the desktop program implements it. No GUI types here.
class IImgProcView {
public:
    virtual ~IImgProcView() = default;
    virtual TImgBitmap* ViewBitmap() = 0;
    // The view's selection mask (nullptr when it has none) and whether a selection is active.
    virtual TImgMask* SelectionMask() = 0;
    virtual bool HasSelection() = 0;
    virtual void Refresh() = 0;       // repaint from the container
    virtual void ImageChanged() = 0;  // tell listeners the image changed
    virtual TColor Background() = 0;
    virtual void SetBackground(TColor c) = 0;
    // Layers: a plain view has one, index 0.
    virtual int CurrentLayer() { return 0; }
    virtual int LayerCount() { return 1; }
    virtual TImgBitmap* LayerBitmap(int index) { return ViewBitmap(); }
    // Selection snapshots for undoSelection; empty by default.
    virtual std::vector<uint8_t> SaveSelection() { return {}; }
    virtual void LoadSelection(const std::vector<uint8_t>& data) {}
    // Held while the previews dialog reads the container, so that the view does not repaint from it.
    virtual void LockCanvas() {}
    virtual void UnlockCanvas() {}
};

// A 3x3 convolution kernel: k[0..2] row above, k[3..5] own row, k[6..8] row below; divisor 0 counts as 1.
struct TConvolutionKernel {
    int32_t k[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    int32_t divisor = 0;
};

// Set of pixel-format codes an operation accepts; empty = any.
using TPixelFormatSet = uint16_t;
constexpr TPixelFormatSet FormatBit(TPixelFormat f) { return TPixelFormatSet(1u << f); }

class TImgProc {
public:
    TImgProc();
    ~TImgProc();
    TImgProc(const TImgProc&) = delete;
    TImgProc& operator=(const TImgProc&) = delete;

    // --- attachment ---
    TImgBitmap* AttachedImgBitmap() const { return bitmap_; }
    void SetAttachedImgBitmap(TImgBitmap* bmp);
    IImgProcView* AttachedImgView() const { return view_; }
    void SetAttachedImgView(IImgProcView* view);

    // --- settings ---
    bool AutoUndo = true;
    int UndoLimit() const { return undoLimit_; }
    void SetUndoLimit(int n) { undoLimit_ = n < 1 ? 1 : n; }
    bool AutoConvertFormat = true;
    // Threads a filtered resample may use for one image when no progress handler is set; the result is
    // the same for any count. The batch keeps 1 (it runs files side by side); the live preview, one image
    // at a time, uses every core.
    int ResampleThreads = 1;
    TColor Background() const;
    void SetBackground(TColor c);
    std::function<void(TImgProc* sender, int percent)> OnProgress;
    std::function<void(TImgProc* sender)> OnFinishWork;
    std::function<void(TImgProc* sender, TImgUndoSource source)> OnSaveUndo;
    // The previews dialog is about to be shown; previewForm is the window (the desktop program's type).
    std::function<void(TImgProc* sender, void* previewForm)> OnPreview;
    TImgPreviewsParams PreviewsParams = 0;
    TImgPreviewsSettings& PreviewsSettings() { return previewsSettings_; }

    // Opens the previews dialog on the selection's box (or the whole image) with the pages of effects;
    // on OK writes the result back with an undo snapshot and returns true. False, showing nothing, for an
    // image smaller than 2 pixels in both directions.
    bool ShowPreviews(int effects, bool resizable = true, int width = -1, int height = -1);

    // --- undo / redo ---
    void PushUndo(TImgUndoSource source = undoImage);
    void PushUndoCaptioned(const std::string& caption, TImgUndoSource source = undoImage);
    void Undo() { RestoreUndo(0); }
    void RestoreUndo(int position);
    void DropNewestUndo();
    void ClearUndoList();
    int UndoCount() const { return int(undo_.size()); }
    std::string UndoCaption(int position) const;  // position 0 = newest
    // The snapshot and kind of an entry (position 0 = newest); nullptr / undoUnknown outside the list.
    const TImgBitmap* UndoImage(int position) const;
    TImgUndoSource UndoSource(int position) const;
    void PushRedo(TImgUndoSource source = undoImage);
    void Redo() { RestoreRedo(0); }
    void RestoreRedo(int position);
    void DropNewestRedo();
    void ClearRedoList();
    int RedoCount() const { return int(redo_.size()); }

    // --- operations ---
    void ResampleInto(TImgBitmap& dest, int newWidth, int newHeight, TResampleFilter filter);
    void Resample(int newWidth, int newHeight, TResampleFilter filter);
    void Rotate(double angle, bool antialias = true, int antialiasMode = 0, int64_t background = -1);
    void Flip(int direction);  // 0 horizontal, 1 vertical
    void AdjustBrightnessContrastSaturation(int brightness, int contrast, int saturation);
    void IntensityRGBall(int red, int green, int blue);
    void ConvertToGray();
    void ApplyFilter(const TConvolutionKernel& kernel);
    void ApplyPreset(int index);
    void Sharpen(int amount, int windowSize);
    void RemoveRedEyes();

    // --- the frame, for the operations ---
    bool MakeConsistentBitmap(TPixelFormatSet allowed = 0);
    struct SelectionBounds {
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        TImgMask* mask = nullptr;
        bool active = false;
    };
    SelectionBounds GetSelectionBounds();
    struct Operation {
        bool ok = false;
        TImgBitmap* work = nullptr;  // the attached container, or a copy of the selection's box
        std::unique_ptr<TImgBitmap> copy;
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        TImgMask* mask = nullptr;
    };
    Operation BeginOperation(TPixelFormatSet allowed, const std::string& caption);
    void EndOperation(Operation& op);
    void Update();
    void DoFinishWork();
    // Row progress of framed operations after finishing row y of y1..y2-1.
    void RowProgress(int y, int y1, int y2);

private:
    struct UndoEntry {
        std::unique_ptr<TImgBitmap> image;
        std::vector<uint8_t> data;
        TImgUndoSource source = undoUnknown;
        std::string caption;
    };
    void PushEntry(std::vector<UndoEntry>& list, TImgUndoSource source, bool fireEvent);
    void RestoreEntry(std::vector<UndoEntry>& list, int position);

    TImgBitmap* bitmap_ = nullptr;
    std::unique_ptr<TImgBitmap> own_;
    IImgProcView* view_ = nullptr;
    TColor background_ = 0;
    int undoLimit_ = 1;
    std::vector<UndoEntry> undo_, redo_;
    bool lastPushAppended_ = false;  // whether the last PushEntry added an entry (for its caption)
    TImgPreviewsSettings previewsSettings_;
};

// When set (the default), an operation whose tables or kernel map every value to itself skips its pixel
// pass; the frame (conversion, undo, progress end) still runs, so the result is the same byte for byte.
// Tests clear it to compare with the plain path.
extern bool SkipIdentityPasses;

// The convolution preset list, built once: count, kernel and name at an index, append.
// The nine built-in presets, in the effect list's order (what the engine's start-up installs).
void ResetPresets();
int PresetCount();
const TConvolutionKernel& PresetKernel(int index);
const std::string& PresetName(int index);
void AppendPreset(const std::string& name, const TConvolutionKernel& kernel);

}  // namespace tvx
