/*
 * Keeps the single dialog hook that the desktop program installs, and runs ShowPreviews.
 * ShowPreviews locks the canvas, builds the px24RGB source, hands the request to the hook and, on
 * OK, stores the "Lock Preview" choice and writes the result back with undo. The guard's
 * destructor unlocks the canvas and runs DoFinishWork on every return, including each early false.
 */
#include "processing/previews.h"

#include "processing/dialog_pages.h"
#include "processing/img_proc.h"

namespace tvx {

namespace {
// A function-local static, built on first use; setting the hook replaces the previous one.
TPreviewsDialogHook& HookSlot() {
    static TPreviewsDialogHook hook;
    return hook;
}
}  // namespace

void SetPreviewsDialogHook(TPreviewsDialogHook hook) { HookSlot() = std::move(hook); }
const TPreviewsDialogHook& PreviewsDialogHook() { return HookSlot(); }

bool TImgProc::ShowPreviews(int effects, bool resizable, int width, int height) {
    // The canvas stays locked while the dialog reads the container; the finish notification runs
    // whatever the outcome.
    struct CanvasLock {
        TImgProc& proc;
        IImgProcView* view;
        explicit CanvasLock(TImgProc& p) : proc(p), view(p.AttachedImgView()) {
            if (view) view->LockCanvas();
        }
        ~CanvasLock() {
            if (view) view->UnlockCanvas();
            proc.DoFinishWork();
        }
    } lock(*this);

    TImgBitmap source;
    if (!PreparePreviewSource(*this, source)) return false;
    const TPreviewsDialogHook& hook = PreviewsDialogHook();
    if (!hook) return false;

    TPreviewsRequest request;
    request.Proc = this;
    request.Effects = effects;
    request.Resizable = resizable;
    request.Width = width;
    request.Height = height;
    request.LockPreview = (PreviewsParams & ppDefaultLockPreview) != 0;
    request.Background = Background();
    request.Source = &source;
    request.Settings = &previewsSettings_;
    TPreviewsOutcome outcome;
    // A hook that fails or a cancelled dialog leaves the image and PreviewsParams unchanged.
    if (!hook(request, outcome) || !outcome.Accepted) return false;

    // The checkbox state carries over to the next opening through ppDefaultLockPreview.
    if (outcome.LockPreview)
        PreviewsParams |= ppDefaultLockPreview;
    else
        PreviewsParams &= ~TImgPreviewsParams(ppDefaultLockPreview);
    ApplyDialogResult(*this, outcome.Result, outcome.Caption);
    return true;
}

}  // namespace tvx
