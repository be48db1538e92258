// The processing component's frame: which image an operation sees, the format it gets, the part of it
// it may change, the undo snapshot taken before, and the write-back and refresh after.
#include "processing/img_proc.h"

#include <algorithm>
#include <cmath>

namespace tvx {

bool SkipIdentityPasses = true;

namespace {

// Candidates tried, in order, when an operation does not accept the current format. Indexed by format code.
constexpr TPixelFormat kPreference[10][6] = {
    /* pxNone   */ {pxNone, pxNone, pxNone, pxNone, pxNone, pxNone},
    /* px1g     */ {px8g, px16g, px32f, px24RGB, pxNone, pxNone},
    /* px8p     */ {px24RGB, pxCMYK, pxRGB48, pxCIELab, pxNone, pxNone},
    /* px8g     */ {px16g, px32f, px24RGB, pxCMYK, pxRGB48, pxNone},
    /* px16g    */ {px32f, px8g, pxRGB48, px24RGB, pxCMYK, pxNone},
    /* px24RGB  */ {pxCMYK, pxCIELab, pxRGB48, px8p, px16g, px8g},
    /* px32f    */ {px16g, px8g, px24RGB, pxRGB48, pxCIELab, pxNone},
    /* pxCMYK   */ {px24RGB, pxRGB48, pxCIELab, px8g, pxNone, pxNone},
    /* pxRGB48  */ {px24RGB, pxCMYK, pxCIELab, px16g, pxNone, pxNone},
    /* pxCIELab */ {px24RGB, pxCMYK, pxRGB48, px8g, pxNone, pxNone},
};

bool InSet(TPixelFormatSet set, int code) { return code >= 0 && code < 16 && (set & (1u << code)) != 0; }

}  // namespace

TImgProc::TImgProc() : own_(std::make_unique<TImgBitmap>()) { bitmap_ = own_.get(); }

TImgProc::~TImgProc() = default;

// ---------------------------------------------------------------------------------------------------
// Attachment

void TImgProc::SetAttachedImgBitmap(TImgBitmap* bmp) {
    // A nil container must not detach a view: the view still owns what we work on.
    if (!bmp && view_) return;
    own_.reset();
    bitmap_ = bmp;
    if (bmp) view_ = nullptr;
}

void TImgProc::SetAttachedImgView(IImgProcView* view) {
    view_ = view;
    if (!view) {
        own_ = std::make_unique<TImgBitmap>();
        bitmap_ = own_.get();
        return;
    }
    own_.reset();
    bitmap_ = view->ViewBitmap();
}

TColor TImgProc::Background() const { return view_ ? view_->Background() : background_; }

void TImgProc::SetBackground(TColor c) {
    if (view_)
        view_->SetBackground(c);
    else
        background_ = c;
}

// ---------------------------------------------------------------------------------------------------
// Frame

bool TImgProc::MakeConsistentBitmap(TPixelFormatSet allowed) {
    // The view may have replaced its container since we last looked (a load, a resample into it).
    if (view_) bitmap_ = view_->ViewBitmap();
    if (!bitmap_) return false;
    const int current = bitmap_->PixelFormat();
    if (allowed == 0 || InSet(allowed, current)) return true;
    if (!AutoConvertFormat) return false;
    if (current >= 0 && current <= 9) {
        for (TPixelFormat f : kPreference[current]) {
            if (f != pxNone && InSet(allowed, f)) {
                bitmap_->SetPixelFormat(f);
                return true;
            }
        }
    }
    for (int f = 9; f >= 0; --f) {
        if (InSet(allowed, f)) {
            bitmap_->SetPixelFormat(TPixelFormat(f));
            return true;
        }
    }
    return false;
}

TImgProc::SelectionBounds TImgProc::GetSelectionBounds() {
    SelectionBounds s;
    if (bitmap_) {
        s.x2 = bitmap_->Width();
        s.y2 = bitmap_->Height();
    }
    if (view_) {
        s.mask = view_->SelectionMask();
        s.active = view_->HasSelection();
        if (s.active && s.mask && !s.mask->IsEmpty()) {
            s.x1 = s.mask->Left();
            s.y1 = s.mask->Top();
            s.x2 = s.mask->Right() + 1;
            s.y2 = s.mask->Bottom() + 1;
        }
    }
    return s;
}

namespace {

// The mask's box must lie inside the image, or the write-back would reach outside it.
bool BoxInside(const TImgMask& m, const TImgBitmap& img) {
    return m.Left() >= 0 && m.Top() >= 0 && m.Left() <= m.Right() && m.Top() <= m.Bottom() &&
           m.Right() < img.Width() && m.Bottom() < img.Height();
}

// A container of the box's size holding that rectangle of img (pixels, palette, alpha).
std::unique_ptr<TImgBitmap> CopyOfBox(TImgBitmap& img, int left, int top, int w, int h) {
    auto copy = std::make_unique<TImgBitmap>(w, h, img.PixelFormat());
    for (int i = 0; i < img.PaletteLength() && i < copy->PaletteLength(); ++i)
        copy->SetPaletteEntry(i, img.PaletteEntry(i));
    img.CopyRectTo(*copy, left, top, 0, 0, w, h);
    if (const TImgBitmap* a = img.AlphaChannelIfAny()) {
        TImgBitmap* ca = copy->AlphaChannel();
        a->CopyRectTo(*ca, left, top, 0, 0, w, h);
        ca->SetFull(a->Full());
    }
    return copy;
}

}  // namespace

TImgProc::Operation TImgProc::BeginOperation(TPixelFormatSet allowed, const std::string& caption) {
    Operation op;
    // The snapshot comes first so that it holds the image before any conversion.
    if (AutoUndo) PushUndoCaptioned(caption, undoImage);
    if (!MakeConsistentBitmap(allowed)) return op;
    SelectionBounds s = GetSelectionBounds();
    op.x1 = s.x1;
    op.y1 = s.y1;
    op.x2 = s.x2;
    op.y2 = s.y2;
    if (!s.mask || s.mask->IsEmpty()) {
        op.work = bitmap_;
        op.ok = true;
        return op;
    }
    // A mask that does not fit the image cannot be written back through: leave the image alone.
    if (!BoxInside(*s.mask, *bitmap_)) return op;
    const int w = s.mask->Right() - s.mask->Left() + 1;
    const int h = s.mask->Bottom() - s.mask->Top() + 1;
    op.copy = CopyOfBox(*bitmap_, s.mask->Left(), s.mask->Top(), w, h);
    op.work = op.copy.get();
    op.mask = s.mask;
    op.x1 = 0;
    op.y1 = 0;
    op.x2 = w;
    op.y2 = h;
    op.ok = true;
    return op;
}

void TImgProc::EndOperation(Operation& op) {
    if (op.copy && op.mask && bitmap_) {
        op.mask->CopyMasked(*bitmap_, *op.copy);
        const TImgBitmap* ca = op.copy->AlphaChannelIfAny();
        if (ca && !ca->Full()) {
            TImgBitmap* a = bitmap_->AlphaChannel();
            op.mask->CopyMasked(*a, *ca);
            a->SetFull(false);
        }
    }
    op.copy.reset();
    op.work = nullptr;
    Update();
}

void TImgProc::Update() {
    if (view_) {
        view_->Refresh();
        view_->ImageChanged();
    }
}

void TImgProc::DoFinishWork() {
    if (OnProgress) OnProgress(this, 100);
    if (OnFinishWork) OnFinishWork(this);
}

void TImgProc::RowProgress(int y, int y1, int y2) {
    if (!OnProgress) return;
    // Deliberately not a plain percentage: the last row reports a little over 100.
    const double per = double(int64_t(y) - y1 + 1) * 100.0 / (double(int64_t(y2) - y1 - 1) + 0.5);
    OnProgress(this, int(std::trunc(per)));
}

// ---------------------------------------------------------------------------------------------------
// Undo and redo

// Snapshots up to this size are kept in memory.
constexpr int64_t kSnapshotMemoryBytes = 8 << 20;

void TImgProc::PushEntry(std::vector<UndoEntry>& list, TImgUndoSource source, bool fireEvent) {
    lastPushAppended_ = false;
    UndoEntry e;
    e.source = source;
    bool have = false;
    switch (source) {
        case undoImage:
            if (!MakeConsistentBitmap(0)) return;
            if (bitmap_->Width() >= 2 && bitmap_->Height() >= 2) {
                e.image = std::make_unique<TImgBitmap>();
                // Large snapshots go to a temporary file so that five undo steps of a big photo do not
                // hold five copies in memory; small ones (a preview's) stay in memory, where taking one
                // costs a copy instead of a file write.
                e.image->SetMemoryThreshold(kSnapshotMemoryBytes);
                e.image->Assign(*bitmap_);
                e.image->SetLayerIndex(view_ ? view_->CurrentLayer() : -1);
                have = true;
            }
            break;
        case undoSelection:
            if (view_) {
                e.data = view_->SaveSelection();
                have = true;
            }
            break;
        default:
            // undoObject needs a vector view, which this program has none of.
            break;
    }
    if (have) {
        // Trimming happens only here, so lowering the limit takes effect at the next push.
        while (!list.empty() && int(list.size()) >= undoLimit_) list.erase(list.begin());
        list.push_back(std::move(e));
        lastPushAppended_ = true;
    }
    if (fireEvent && OnSaveUndo) OnSaveUndo(this, source);
}

void TImgProc::PushUndo(TImgUndoSource source) { PushEntry(undo_, source, true); }

void TImgProc::PushUndoCaptioned(const std::string& caption, TImgUndoSource source) {
    if (!MakeConsistentBitmap(0)) return;
    if (bitmap_->Width() < 2 || bitmap_->Height() < 2) return;
    // Only a new entry takes the caption; an older one keeps its own.
    PushEntry(undo_, source, true);
    if (lastPushAppended_) undo_.back().caption = caption;
}

void TImgProc::RestoreEntry(std::vector<UndoEntry>& list, int position) {
    if (!MakeConsistentBitmap(0)) return;
    if (position < 0 || position >= int(list.size())) return;
    UndoEntry& e = list[list.size() - 1 - size_t(position)];
    switch (e.source) {
        case undoImage: {
            if (!e.image) return;
            TImgBitmap* target = bitmap_;
            if (view_ && e.image->LayerIndex() >= 0) {
                const int count = view_->LayerCount();
                if (count > 0) target = view_->LayerBitmap(std::min(e.image->LayerIndex(), count - 1));
            }
            if (target) target->Assign(*e.image);
            Update();
            break;
        }
        case undoSelection:
            if (view_) view_->LoadSelection(e.data);
            break;
        default:
            break;
    }
}

void TImgProc::RestoreUndo(int position) { RestoreEntry(undo_, position); }

void TImgProc::DropNewestUndo() {
    if (!undo_.empty()) undo_.pop_back();
}

void TImgProc::ClearUndoList() { undo_.clear(); }

std::string TImgProc::UndoCaption(int position) const {
    if (position < 0 || position >= int(undo_.size())) return {};
    return undo_[undo_.size() - 1 - size_t(position)].caption;
}

const TImgBitmap* TImgProc::UndoImage(int position) const {
    if (position < 0 || position >= int(undo_.size())) return nullptr;
    return undo_[undo_.size() - 1 - size_t(position)].image.get();
}

TImgUndoSource TImgProc::UndoSource(int position) const {
    if (position < 0 || position >= int(undo_.size())) return undoUnknown;
    return undo_[undo_.size() - 1 - size_t(position)].source;
}

void TImgProc::PushRedo(TImgUndoSource source) { PushEntry(redo_, source, false); }

void TImgProc::RestoreRedo(int position) { RestoreEntry(redo_, position); }

void TImgProc::DropNewestRedo() {
    if (!redo_.empty()) redo_.pop_back();
}

void TImgProc::ClearRedoList() { redo_.clear(); }

}  // namespace tvx
