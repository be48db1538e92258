/*
 * A zooming, scrolling view of a tvx image, with a rectangular selection in image pixels. The
 * attached I/O component loads into bitmap_. Refresh renders that bitmap into the 32-bit screen
 * copy shown_, blending any alpha channel over the background colour. Painting scales shown_ by
 * zoom_, a percentage, either through a cached pixmap or, when magnifying, only for the exposed
 * part. Scroll bar visibility and ranges are set by hand from the scaled size. While the canvas is
 * locked, refreshes are held back, and the last unlock carries out the one that was due. The
 * selection becomes a mask only when asked for, and is cached until it or the image size changes.
 */
#include "app/img_view.h"

#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPen>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "image/convert.h"

namespace {

// Zoomed sizes stay within what QRect and the scroll bars can carry.
constexpr double kMaxScaledSide = 1 << 28;

int ScaledSide(int side, double zoom) {
    // For a 300-pixel side at 33.3 %: 300 × 33.3 / 100 = 99.9, rounded to 100. The clamp keeps
    // every side at least 1, so the later divisions by scaled width or height never divide by
    // zero.
    const double s = std::round(double(side) * zoom / 100.0);
    return int(std::clamp(s, 1.0, kMaxScaledSide));
}

// The colour's lowest byte is taken as red, the next as green and the third as blue.
QColor ToQColor(tvx::TColor c) { return QColor(int(c & 255), int((c >> 8) & 255), int((c >> 16) & 255)); }

}  // namespace

TImgView::TImgView(QWidget* parent) : QAbstractScrollArea(parent) {
    // Loads through io_ land in this view's bitmap, and the processing component works on this
    // view.
    io_.SetAttachedImgBitmap(&bitmap_);
    proc_.SetAttachedImgView(this);
    // Every pixel of the viewport is painted by paintEvent (background included).
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

TImgView::~TImgView() {
    // The components point at this view and its container; let go of them before they are destroyed.
    proc_.SetAttachedImgView(nullptr);
}

bool TImgView::IsEmpty() const { return bitmap_.IsEmpty() || bitmap_.PixelFormat() == tvx::pxNone; }

void TImgView::LoadFromFile(const QString& path) {
    LoadWith([&path](tvx::TImgIO& io) { io.LoadFromFile(QFile::encodeName(path).toStdString()); });
}

void TImgView::SetMessage(const QString& text) {
    message_ = text;
    viewport()->update();
}

// The reader fills bitmap_ through io_; afterLoad then resets the selection, mask, zoom and scroll
// position to match whatever is now in it.
void TImgView::LoadWith(const std::function<void(tvx::TImgIO&)>& read) {
    message_.clear();
    // Whatever the reader left (even after it raised) is what the view shows from now on.
    auto afterLoad = [this] {
        ClearSelection();
        maskValid_ = false;
        Refresh();
        if (autoFit_) ZoomToFit();
        horizontalScrollBar()->setValue(0);
        verticalScrollBar()->setValue(0);
        emit imageChanged();
    };
    try {
        read(io_);
    } catch (...) {
        afterLoad();
        throw;
    }
    afterLoad();
}

// Unlike a load, this neither refits nor resets the scroll position; the scroll range shrinks when
// Refresh finds an empty image.
void TImgView::Clear() {
    bitmap_.FreeImage();
    ClearSelection();
    maskValid_ = false;
    Refresh();
    emit imageChanged();
}

// ---------------------------------------------------------------------------------------------------
// Rendering

QImage TImgView::ToQImage() const {
    QImage img;
    RenderInto(img);
    return img;
}

void TImgView::RenderInto(QImage& img) const {
    if (IsEmpty()) {
        img = QImage();
        return;
    }
    const int w = bitmap_.Width(), h = bitmap_.Height();
    const tvx::TImgBitmap* rgb = &bitmap_;
    std::unique_ptr<tvx::TImgBitmap> converted;
    // Every other pixel format goes through a temporary px24RGB copy; px24RGB is read in place.
    if (bitmap_.PixelFormat() != tvx::px24RGB) {
        converted = std::make_unique<tvx::TImgBitmap>(w, h, tvx::px24RGB);
        // Towards px24RGB the conversion reads its source without changing it.
        tvx::ConvertPixels(const_cast<tvx::TImgBitmap&>(bitmap_), *converted);
        rgb = converted.get();
    }
    const tvx::TImgBitmap* alpha = bitmap_.AlphaChannelIfAny();
    // An alpha channel is used only when it is 8-bit grey and exactly the image's size; otherwise
    // the pixels are drawn opaque.
    if (alpha && (alpha->PixelFormat() != tvx::px8g || alpha->Width() != w || alpha->Height() != h))
        alpha = nullptr;

    // A screen copy of the same size is written over: a fresh one of a large image costs more to allocate
    // than to fill.
    if (img.size() != QSize(w, h) || img.format() != QImage::Format_RGB32) {
        // Releasing the old buffer first means the old and the new image are never both held
        // during the allocation.
        img = QImage();
        img = QImage(w, h, QImage::Format_RGB32);
        // The caller is left with a null image, which paintEvent treats like an empty view.
        if (img.isNull()) return;  // too large for the screen copy
    }
    const tvx::TRGB bg = tvx::ColorToRGB(background_);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = rgb->Scanline(y);
        const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        auto* d = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x, s += 3) {
            // The 24-bit scanlines hold blue, green, red in that order.
            int b = s[0], g = s[1], r = s[2];
            if (a && a[x] != 255) {
                const int av = a[x], bv = 255 - av;
                // Rounded blend over the background: red 200 at alpha 128 over a black background
                // gives (25600 + 0 + 127) / 255 = 100. Fully opaque pixels skip the arithmetic.
                r = (r * av + bg.r * bv + 127) / 255;
                g = (g * av + bg.g * bv + 127) / 255;
                b = (b * av + bg.b * bv + 127) / 255;
            }
            d[x] = qRgb(r, g, b);
        }
    }
}

void TImgView::Rerender() {
    // Dropped first: at 100 % the pixmap may share shown_'s pixels, and writing would copy them.
    scaled_ = QPixmap();
    scaledFor_ = QSize();
    RenderInto(shown_);
}

void TImgView::Refresh() {
    // While any lock is held only a flag is set; UnlockCanvas repeats the call once the last lock
    // goes.
    if (canvasLocks_ > 0) {
        repaintDue_ = true;
        return;
    }
    repaintDue_ = false;
    const QSize before = shown_.size();
    Rerender();
    // Only a change of size touches the selection and the zoom; a same-size edit keeps both.
    if (shown_.size() != before) {
        maskValid_ = false;
        // A selection must stay inside the image it selects from (a rotation may have shrunk it).
        SetSelection(selection_);
        if (autoFit_) ZoomToFit();
    }
    UpdateScrollBars();
    viewport()->update();
}

// Lets the processing component announce a change to the bitmap it made itself.
void TImgView::ImageChanged() { emit imageChanged(); }

void TImgView::SetBackground(tvx::TColor c) {
    if (c == background_) return;
    background_ = c;
    Refresh();
}

void TImgView::UnlockCanvas() {
    // A surplus unlock is ignored rather than driving the count below zero.
    if (canvasLocks_ > 0) --canvasLocks_;
    if (canvasLocks_ == 0 && repaintDue_) Refresh();
}

QSize TImgView::ScaledSize() const {
    if (shown_.isNull()) return {0, 0};
    return {ScaledSide(shown_.width(), zoom_), ScaledSide(shown_.height(), zoom_)};
}

QPointF TImgView::Origin() const {
    const QSize s = ScaledSize(), vp = ViewportFor(s);
    // An image narrower than the room is centred, otherwise the scroll value shifts it left. With
    // room 500 and a scaled width of 301 the offset is (500 − 301) / 2 = 99, in integer
    // arithmetic.
    const double x = s.width() < vp.width() ? (vp.width() - s.width()) / 2 : -horizontalScrollBar()->value();
    const double y = s.height() < vp.height() ? (vp.height() - s.height()) / 2 : -verticalScrollBar()->value();
    return {x, y};
}

QPointF TImgView::ViewToImage(const QPointF& p) const {
    if (shown_.isNull()) return {};
    const QSize s = ScaledSize();
    const QPointF o = Origin();
    // Inverse of ImageToView: at 200 % with the origin at 0, view point 50 maps to image point 25.
    return {(p.x() - o.x()) * shown_.width() / s.width(), (p.y() - o.y()) * shown_.height() / s.height()};
}

QPointF TImgView::ImageToView(const QPointF& p) const {
    if (shown_.isNull()) return {};
    const QSize s = ScaledSize();
    const QPointF o = Origin();
    return {o.x() + p.x() * s.width() / shown_.width(), o.y() + p.y() * s.height() / shown_.height()};
}

void TImgView::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    p.fillRect(e->rect(), ToQColor(background_));
    if (shown_.isNull()) {
        if (!message_.isEmpty()) {
            // Drawn in the background's opposite, so that it reads on any background.
            const QColor back = ToQColor(background_);
            // The text is white on a background darker than mid lightness, and black otherwise.
            p.setPen(back.lightness() < 128 ? Qt::white : Qt::black);
            p.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, message_);
        }
        return;
    }
    const QSize s = ScaledSize();
    const QPointF o = Origin();
    const QRect target(o.toPoint(), s);
    const QRect exposed = e->rect() & target;
    if (!exposed.isEmpty()) {
        // The pixmap is remade only when the scaled size changes. At 100 % it is made from shown_
        // itself, without a scaling pass.
        if (s.width() <= shown_.width() && s.height() <= shown_.height()) {
            // Shrinking: scale the whole image once per zoom, smoothly, and blit from that.
            if (scaledFor_ != s || scaled_.isNull()) {
                scaled_ = QPixmap::fromImage(s == shown_.size() ? shown_
                                                                 : shown_.scaled(s, Qt::IgnoreAspectRatio,
                                                                                 Qt::SmoothTransformation));
                scaledFor_ = s;
            }
            p.drawPixmap(exposed.topLeft(), scaled_, exposed.translated(-target.topLeft()));
        } else {
            // Magnifying: a scaled copy could be huge, so draw only the exposed part, pixels as blocks.
            const double fx = double(s.width()) / shown_.width(), fy = double(s.height()) / shown_.height();
            // The source pixels touching the exposed area, widened outward and clamped to the
            // image. At 4× with the origin at 0, an exposed span from 10 to 29 needs pixels 2..7.
            const int x0 = std::max(0, int(std::floor((exposed.left() - o.x()) / fx)));
            const int y0 = std::max(0, int(std::floor((exposed.top() - o.y()) / fy)));
            const int x1 = std::min(shown_.width(), int(std::ceil((exposed.right() + 1 - o.x()) / fx)));
            const int y1 = std::min(shown_.height(), int(std::ceil((exposed.bottom() + 1 - o.y()) / fy)));
            if (x1 > x0 && y1 > y0) {
                // The clip stops the widened block row and column from painting outside the
                // exposed area.
                p.setClipRect(exposed);
                const QRectF dst(o.x() + x0 * fx, o.y() + y0 * fy, (x1 - x0) * fx, (y1 - y0) * fy);
                p.drawImage(dst, shown_, QRectF(x0, y0, x1 - x0, y1 - y0));
                p.setClipping(false);
            }
        }
    }
    if (!selection_.isEmpty()) {
        const QPointF tl = ImageToView(QPointF(selection_.left(), selection_.top()));
        const QPointF br = ImageToView(QPointF(selection_.left() + selection_.width(),
                                               selection_.top() + selection_.height()));
        // The outline runs on the selected pixels' outer edge, inside the selection.
        const QRectF r = QRectF(tl, br).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setRenderHint(QPainter::Antialiasing, false);
        // A 1-pixel white line under a black dashed one shows on any picture, since the white
        // fills the dashes' gaps.
        p.setPen(QPen(Qt::white, 0, Qt::SolidLine));
        p.drawRect(r);
        p.setPen(QPen(Qt::black, 0, Qt::DashLine));
        p.drawRect(r);
    }
}

// ---------------------------------------------------------------------------------------------------
// Zoom and scrolling

std::pair<bool, bool> TImgView::NeededBars(const QSize& scaled) const {
    // Each bar narrows the room for the other. With a 500×400 viewport, 15-pixel bars and a
    // 495×450 image: the height needs the vertical bar, which leaves 485 in width, so the
    // horizontal bar is needed too.
    const QSize full = FullViewportSize();
    const int hbar = horizontalScrollBar()->sizeHint().height();
    const int vbar = verticalScrollBar()->sizeHint().width();
    bool h = scaled.width() > full.width(), v = scaled.height() > full.height();
    // One bar narrows the room for the other; twice round settles both.
    for (int i = 0; i < 2; ++i) {
        h = h || scaled.width() > full.width() - (v ? vbar : 0);
        v = v || scaled.height() > full.height() - (h ? hbar : 0);
    }
    return {h, v};
}

QSize TImgView::ViewportFor(const QSize& scaled) const {
    const auto [h, v] = NeededBars(scaled);
    const QSize full = FullViewportSize();
    // The room left for the image once the bars that scaled size needs have been taken off, never
    // below zero.
    return {std::max(0, full.width() - (v ? verticalScrollBar()->sizeHint().width() : 0)),
            std::max(0, full.height() - (h ? horizontalScrollBar()->sizeHint().height() : 0))};
}

void TImgView::UpdateScrollBars() {
    // Showing or hiding a bar resizes the viewport, which comes back here: the outer call finishes the job.
    if (updatingBars_) return;
    updatingBars_ = true;
    const QSize s = ScaledSize();
    const auto [needH, needV] = NeededBars(s);
    const Qt::ScrollBarPolicy hp = needH ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    const Qt::ScrollBarPolicy vp = needV ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (horizontalScrollBarPolicy() != hp) setHorizontalScrollBarPolicy(hp);
    if (verticalScrollBarPolicy() != vp) setVerticalScrollBarPolicy(vp);
    const QSize room = ViewportFor(s);
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    h->setPageStep(std::max(1, room.width()));
    h->setSingleStep(std::max(1, room.width() / 20));
    // The range is the part of the scaled image that does not fit, so an image smaller than the
    // room gives 0..0.
    h->setRange(0, std::max(0, s.width() - room.width()));
    v->setPageStep(std::max(1, room.height()));
    v->setSingleStep(std::max(1, room.height() / 20));
    v->setRange(0, std::max(0, s.height() - room.height()));
    updatingBars_ = false;
}

void TImgView::SetZoom(double percent) {
    // Zero, negative, NaN and infinite percentages are ignored; NaN fails the first test.
    if (!(percent > 0) || !std::isfinite(percent)) return;
    // Keep the image point at the centre of the viewport where it is.
    const QSize room = ViewportFor(ScaledSize());
    // The image point under the centre is taken at the old zoom, before zoom_ changes.
    const QPointF centre = ViewToImage(QPointF(room.width() / 2.0, room.height() / 2.0));
    zoom_ = percent;
    UpdateScrollBars();
    if (!shown_.isNull()) CentreOn(centre);
    viewport()->update();
}

void TImgView::CentreOn(const QPointF& imagePos) {
    if (shown_.isNull()) return;
    const QSize s = ScaledSize(), room = ViewportFor(s);
    const double px = imagePos.x() * s.width() / shown_.width();
    const double py = imagePos.y() * s.height() / shown_.height();
    // QScrollBar clamps these values to its range, so a point near the image's edge scrolls only
    // as far as the edge allows.
    horizontalScrollBar()->setValue(int(std::lround(px - room.width() / 2.0)));
    verticalScrollBar()->setValue(int(std::lround(py - room.height() / 2.0)));
}

// The zoom that makes an image-space rectangle of size r fill the viewport. Bit 0 of bars stands
// for the horizontal bar and bit 1 for the vertical one.
double TImgView::FillZoom(const QSizeF& r) const {
    const QSize full = FullViewportSize();
    const int hbar = horizontalScrollBar()->sizeHint().height();
    const int vbar = verticalScrollBar()->sizeHint().width();
    // Try each set of scroll bars; keep the largest zoom that needs exactly the bars it was worked out for.
    double best = 0, fallback = 0;
    for (int bars = 0; bars < 4; ++bars) {
        const bool h = bars & 1, v = bars & 2;
        const double w = full.width() - (v ? vbar : 0), hgt = full.height() - (h ? hbar : 0);
        if (w <= 0 || hgt <= 0) continue;
        const double zoom = std::min(100.0 * w / r.width(), 100.0 * hgt / r.height());
        // With both bars assumed, the result is the smallest of the four, and it is used when no
        // combination matches the bars it would actually bring.
        if (bars == 3) fallback = zoom;
        const QSize s(ScaledSide(shown_.width(), zoom), ScaledSide(shown_.height(), zoom));
        if (NeededBars(s) == std::make_pair(h, v)) best = std::max(best, zoom);
    }
    return best > 0 ? best : fallback;
}

void TImgView::ZoomToFit() {
    if (shown_.isNull()) return;
    const QSize full = FullViewportSize();
    if (full.width() <= 0 || full.height() <= 0) return;
    // A fitted image needs no bars, so the full viewport counts. A 2000×1000 image in 500×400 gets
    // min(25, 40) = 25 %.
    SetZoom(std::min(100.0 * full.width() / shown_.width(), 100.0 * full.height() / shown_.height()));
}

void TImgView::SetAutoFit(bool on) {
    autoFit_ = on;
    if (on) ZoomToFit();
}

void TImgView::ZoomToRect(const QRect& r) {
    // A rectangle under 2 pixels on either side is ignored rather than zooming in extremely far.
    if (shown_.isNull() || r.width() < 2 || r.height() < 2) return;
    const double zoom = FillZoom(QSizeF(r.size()));
    if (zoom <= 0) return;
    SetZoom(zoom);
    // SetZoom has already kept the old centre; this moves the view onto the rectangle's centre
    // instead.
    CentreOn(QRectF(r).center());
    viewport()->update();
}

void TImgView::ZoomSelection() {
    if (!selection_.isEmpty()) ZoomToRect(selection_);
}

void TImgView::resizeEvent(QResizeEvent*) {
    // A scroll bar shown or hidden by UpdateScrollBars: it finishes the layout itself, and a refit here
    // would undo the zoom that brought the bar in.
    if (updatingBars_) return;
    // With auto-fit on, every resize refits; with it off, the zoom stays and only the bars follow.
    if (autoFit_)
        ZoomToFit();
    else
        UpdateScrollBars();
}

void TImgView::scrollContentsBy(int, int) { viewport()->update(); }

void TImgView::wheelEvent(QWheelEvent* e) {
    if (!(e->modifiers() & Qt::ControlModifier) || shown_.isNull()) {
        QAbstractScrollArea::wheelEvent(e);
        return;
    }
    const int dy = e->angleDelta().y();
    // Each wheel event zooms by a factor of 1.15, whatever the size of its delta.
    if (dy != 0) SetZoom(dy > 0 ? zoom_ * 1.15 : zoom_ / 1.15);
    e->accept();
}

// ---------------------------------------------------------------------------------------------------
// Selection

void TImgView::SetSelection(const QRect& imageRect) {
    QRect r;
    // The rectangle is clipped to the bitmap; with no image, any selection clears.
    if (!imageRect.isEmpty() && !IsEmpty()) r = imageRect & QRect(0, 0, bitmap_.Width(), bitmap_.Height());
    // Every empty result becomes a null QRect, so the equality test below sees one empty value
    // only.
    if (r.isEmpty()) r = QRect();
    if (r == selection_) return;
    selection_ = r;
    maskValid_ = false;
    viewport()->update();
    emit selectionChanged();
}

tvx::TImgMask* TImgView::SelectionMask() {
    if (selection_.isEmpty() || IsEmpty()) return nullptr;
    const int w = bitmap_.Width(), h = bitmap_.Height();
    const QRect r = selection_ & QRect(0, 0, w, h);
    if (r.isEmpty()) return nullptr;
    // The mask is rebuilt only after the selection or the image has changed since the last build.
    if (!maskValid_ || mask_.Width() != w || mask_.Height() != h) {
        mask_.Allocate(w, h, 1);
        // Mask rows are image rows (0 = top), whatever order they are stored in.
        for (int y = r.top(); y <= r.bottom(); ++y) mask_.SetSpan(1, r.left(), y, r.right());
        // Spans leave the box alone; the two corners give it.
        mask_.SetPixel(r.left(), r.top(), 1);
        mask_.SetPixel(r.right(), r.bottom(), 1);
        maskValid_ = true;
    }
    return &mask_;
}

std::vector<uint8_t> TImgView::SaveSelection() {
    // Four native-endian 32-bit integers, x, y, width and height, 16 bytes in all, in the form
    // LoadSelection reads back.
    const int32_t v[4] = {selection_.x(), selection_.y(), selection_.width(), selection_.height()};
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), v, sizeof v);
    return out;
}

void TImgView::LoadSelection(const std::vector<uint8_t>& data) {
    int32_t v[4] = {0, 0, 0, 0};
    // Data of any other size leaves zeros, which give an empty rectangle and clear the selection.
    if (data.size() == sizeof v) std::memcpy(v, data.data(), sizeof v);
    SetSelection(QRect(v[0], v[1], v[2], v[3]));
}

QRect TImgView::DragRect(const QPointF& pos) const {
    const QPointF a = dragStartImage_, b = ViewToImage(pos);
    const double w = shown_.width(), h = shown_.height();
    // Pixel edges, clamped to the image: a drag from edge 10 to edge 50 selects pixels 10..49.
    const int x1 = int(std::lround(std::clamp(std::min(a.x(), b.x()), 0.0, w)));
    const int x2 = int(std::lround(std::clamp(std::max(a.x(), b.x()), 0.0, w)));
    const int y1 = int(std::lround(std::clamp(std::min(a.y(), b.y()), 0.0, h)));
    const int y2 = int(std::lround(std::clamp(std::max(a.y(), b.y()), 0.0, h)));
    return QRect(x1, y1, x2 - x1, y2 - y1);
}

void TImgView::mousePressEvent(QMouseEvent* e) {
    // Presses that do not start a selection are passed on to the scroll area.
    if (!mouseSelection_ || e->button() != Qt::LeftButton || shown_.isNull()) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    pressed_ = true;
    dragging_ = false;
    dragStart_ = e->position().toPoint();
    // The image point is recorded at the press, so a scroll during the drag does not move the
    // drag's anchor.
    dragStartImage_ = ViewToImage(e->position());
    e->accept();
}

void TImgView::mouseMoveEvent(QMouseEvent* e) {
    if (!pressed_) {
        QAbstractScrollArea::mouseMoveEvent(e);
        return;
    }
    // Moves that have not yet left the press point do not count as a drag; once dragging, every
    // move updates the selection.
    if (!dragging_ && e->position().toPoint() == dragStart_) return;
    dragging_ = true;
    SetSelection(DragRect(e->position()));
    e->accept();
}

void TImgView::mouseReleaseEvent(QMouseEvent* e) {
    if (!pressed_ || e->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(e);
        return;
    }
    pressed_ = false;
    // A release at a point other than the press selects even without an earlier move event.
    if (dragging_ || e->position().toPoint() != dragStart_)
        SetSelection(DragRect(e->position()));
    else
        ClearSelection();  // a click without a drag
    dragging_ = false;
    e->accept();
}
