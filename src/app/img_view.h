#pragma once
// The image view: shows a container (its alpha over the background colour) fitted to the view or at a
// zoom in per cent, with scroll bars and a rectangular selection drawn with the mouse. The selection is
// the view's mask, which the view's own processing component works inside.
#include <QAbstractScrollArea>
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRect>

#include <functional>
#include <utility>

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
    // The same with read filling the container through the view's I/O component its own way (the main
    // window reads as the batch does).
    void LoadWith(const std::function<void(tvx::TImgIO&)>& read);
    // A line shown in the middle of an empty view ("cannot read: ..."); a load or SetMessage("") removes it.
    void SetMessage(const QString& text);
    QString Message() const { return message_; }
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
    // Whether the mouse draws a selection (on by default; the main window's panes turn it off).
    void SetMouseSelection(bool on) { mouseSelection_ = on; }

    // The container as shown at 100 %: alpha blended over the background (for tests and screenshots).
    QImage ToQImage() const;

    // Position in the image (pixel edges: 0 .. width) of a point of the viewport, and back, at the
    // current zoom and scroll position; unclamped.
    QPointF ViewToImage(const QPointF& viewportPos) const;
    QPointF ImageToView(const QPointF& imagePos) const;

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
    // The selection rectangle as 16 bytes (left, top, width, height), empty without a selection.
    std::vector<uint8_t> SaveSelection() override;
    void LoadSelection(const std::vector<uint8_t>& data) override;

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
    void wheelEvent(QWheelEvent* e) override;

private:
    // Declared first: the components hold pointers to it and go before it.
    tvx::TImgBitmap bitmap_;
    tvx::TImgIO io_;
    tvx::TImgProc proc_;
    tvx::TImgMask mask_;
    bool maskValid_ = false;
    QString message_;
    QRect selection_;
    double zoom_ = 100;
    bool autoFit_ = false;
    tvx::TColor background_ = 0;
    int canvasLocks_ = 0;
    QImage shown_;  // the container rendered at 100 %, remade on Refresh
    QPoint dragStart_;
    bool dragging_ = false;
    bool mouseSelection_ = true;
    // Set by a refresh asked for while the canvas was locked; the last unlock carries it out.
    bool repaintDue_ = false;
    bool pressed_ = false;  // the left button went down on the image with mouse selection on
    QPointF dragStartImage_;
    // shown_ scaled to the current zoom, kept while zoom and image stay (only made when shrinking).
    QPixmap scaled_;
    QSize scaledFor_;
    bool updatingBars_ = false;

    void UpdateScrollBars();
    void Rerender();
    // ToQImage into img, reusing its pixels when it already has the size.
    void RenderInto(QImage& img) const;
    // shown_'s size at the current zoom (at least 1 x 1 for a non-empty image).
    QSize ScaledSize() const;
    // Top left of the zoomed image in viewport coordinates: centred when smaller than the viewport.
    QPointF Origin() const;
    // The viewport's size when no scroll bar is shown.
    QSize FullViewportSize() const { return contentsRect().size(); }
    // Which scroll bars (horizontal, vertical) an image of this zoomed size needs, and the viewport
    // left beside them. Decided here rather than by the scroll area, so that it holds at once.
    std::pair<bool, bool> NeededBars(const QSize& scaled) const;
    QSize ViewportFor(const QSize& scaled) const;
    // Zoom at which imageRect fills the viewport area left beside the scroll bars that zoom will need.
    double FillZoom(const QSizeF& imageRect) const;
    void CentreOn(const QPointF& imagePos);
    QRect DragRect(const QPointF& viewportPos) const;
};
