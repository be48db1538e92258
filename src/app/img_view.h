#pragma once
// The image view: shows a container (its alpha over the background colour) fitted to the view or at a
// zoom in per cent, with scroll bars and a rectangular selection drawn with the mouse. The selection is
// the view's mask, which the view's own processing component works inside.
#include <QAbstractScrollArea>
#include <QImage>
#include <QRect>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io.h"
#include "processing/img_proc.h"

class TImgView : public QAbstractScrollArea, public tvx::IImgProcView {
    Q_OBJECT
public:
    explicit TImgView(QWidget* parent = nullptr);
    ~TImgView() override;

    // The view's container, and its I/O and processing components (both attached to it).
    tvx::TImgBitmap& Bitmap() { return bitmap_; }
    tvx::TImgIO& IO() { return io_; }
    tvx::TImgProc& Proc() { return proc_; }

    // Loads through the view's I/O component, drops the selection and repaints (refitted when AutoFit).
    void LoadFromFile(const QString& path);
    // Empties the container and the selection.
    void Clear();
    bool IsEmpty() const;

    // Zoom in per cent (1.0 = 1 %). SetZoom ignores values of 0 or less.
    double Zoom() const { return zoom_; }
    void SetZoom(double percent);
    // Zoom to the smaller of the width and height ratios of the viewport and the image.
    void ZoomToFit();
    // Refit whenever the image or the view's size changes (the main window's original pane).
    bool AutoFit() const { return autoFit_; }
    void SetAutoFit(bool on);
    // Zoom so that the image rectangle fills the viewport with its aspect kept, and centre it; ignored for a
    // rectangle narrower or lower than 2 pixels.
    void ZoomToRect(const QRect& imageRect);
    // ZoomToRect of the selection's bounding box (nothing without a selection).
    void ZoomSelection();

    // Selection in image coordinates; setting an empty rectangle removes it. Each change emits
    // selectionChanged.
    void SetSelection(const QRect& imageRect);
    void ClearSelection() { SetSelection(QRect()); }
    QRect Selection() const { return selection_; }

    // The container as shown at 100 %: alpha blended over the background (for tests and screenshots).
    QImage ToQImage() const;

    // tvx::IImgProcView
    tvx::TImgBitmap* ViewBitmap() override { return &bitmap_; }
    tvx::TImgMask* SelectionMask() override;
    bool HasSelection() override { return !selection_.isEmpty(); }
    void Refresh() override;
    void ImageChanged() override;
    tvx::TColor Background() override { return background_; }
    void SetBackground(tvx::TColor c) override;
    void LockCanvas() override { ++canvasLocks_; }
    void UnlockCanvas() override;

signals:
    void selectionChanged();
    void imageChanged();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Declared first: the components hold pointers to it and go before it.
    tvx::TImgBitmap bitmap_;
    tvx::TImgIO io_;
    tvx::TImgProc proc_;
    tvx::TImgMask mask_;
    bool maskValid_ = false;
    QRect selection_;
    double zoom_ = 100;
    bool autoFit_ = false;
    tvx::TColor background_ = 0;
    int canvasLocks_ = 0;
    QImage shown_;  // the container rendered at 100 %, remade on Refresh
    QPoint dragStart_;
    bool dragging_ = false;

    void UpdateScrollBars();
    void Rerender();
};
