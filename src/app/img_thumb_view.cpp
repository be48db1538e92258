/*
 * A scrolling grid of thumbnails whose pictures are made on loader threads and shown as they
 * arrive. Each item's position is computed from the constants, the font and the viewport width
 * every time it is needed, so no layout is cached. Results cross threads through a mutex-guarded
 * inbox that a queued call drains on the widget's thread. Each result carries the loader's
 * generation, and a result from before the last Clear is dropped. Mouse clicks and movement keys
 * change the selection through SetSelectedIndex, which emits SelectionChanged.
 */
#include "app/img_thumb_view.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextOption>

#include <algorithm>
#include <mutex>
#include <vector>

#include "app/thumb_loader.h"

namespace {

constexpr int kThumbSize = 128;  // the box a thumbnail fits in
constexpr int kThumbPad = 4;     // between the picture and its frame
constexpr int kMargin = 8;       // around the grid
constexpr int kSpacing = 10;     // between cells
constexpr int kSelectionWidth = 3;

// The thumbnail's frame (picture box, padding and the 1-pixel black line), relative to its cell.
constexpr int kFrameSide = kThumbSize + 2 * kThumbPad + 2;

// The two ends of the vertical gradient behind the grid.
const QColor kCreamTop(255, 253, 240);
const QColor kCreamBottom(243, 233, 199);

// Flat scroll bars: a plain track and handle, no arrows, no bevels.
const char* kFlatScrollBars =
    "QScrollBar:vertical { background: #efe6c4; width: 12px; margin: 0; border: none; }"
    "QScrollBar::handle:vertical { background: #c2b48a; min-height: 24px; border: none; }"
    "QScrollBar:horizontal { background: #efe6c4; height: 12px; margin: 0; border: none; }"
    "QScrollBar::handle:horizontal { background: #c2b48a; min-width: 24px; border: none; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: none; }";

// Pixels is read as Height rows of Width 32-bit values each, copied row by row through scanLine
// into an ARGB32 image. A zero or negative size, or a failed allocation, gives a null image, which
// paintEvent leaves undrawn.
QImage ToQImage(const ThumbPicture& p) {
    if (p.Width <= 0 || p.Height <= 0) return {};
    QImage img(p.Width, p.Height, QImage::Format_ARGB32);
    if (img.isNull()) return {};
    for (int y = 0; y < p.Height; ++y)
        std::copy_n(p.Pixels.data() + size_t(y) * size_t(p.Width), p.Width, reinterpret_cast<QRgb*>(img.scanLine(y)));
    return img;
}

}  // namespace

// The grid's data, held behind a pointer so the header needs no thread types. The index of an item
// is its position in items, and that same index is the one handed to the loader.
struct TImgThumbView::State {
    struct Item {
        QString path, caption;
        QImage picture;
        bool finished = false, failed = false;
        QString reason;
    };
    std::vector<Item> items;
    // -1 means no selection; otherwise an index into items.
    int selected = -1;
    // Counts items whose load has ended either way, and is compared with the item count to tell
    // when everything has loaded.
    int finishedCount = 0;
    // Only results stamped with this value are accepted; it is renewed on every Clear.
    uint64_t generation = 0;
    QColor thumbBackground;
    // Filled by the loaders' threads, emptied on this one.
    std::mutex inboxMutex;
    std::vector<ThumbResult> inbox;
    // True from the moment a drain is posted until that drain takes the inbox, so a burst of
    // results posts a single call.
    bool drainPosted = false;
    std::unique_ptr<ThumbLoader> loader;
};

TImgThumbView::TImgThumbView(QWidget* parent) : QAbstractScrollArea(parent), d_(std::make_unique<State>()) {
    // The frame fill starts as the palette's button colour until SetThumbBackground replaces it.
    d_->thumbBackground = palette().color(QPalette::Button);
    // Results come from the loaders' threads into an inbox, and a call posted to this object takes them
    // out on its own thread: a widget is touched on its own thread only, and one posted call carries all
    // the results that arrive before it runs. The loader is destroyed first in the destructor, so nothing
    // is posted to a dead grid.
    d_->loader = std::make_unique<ThumbLoader>([this](ThumbResult&& r) {
        // Runs on a loader thread, so it touches only the inbox and the flag, and only under the
        // mutex.
        bool post;
        {
            std::lock_guard lock(d_->inboxMutex);
            d_->inbox.push_back(std::move(r));
            // Only the first result after a drain posts a call; later ones ride on the call
            // already queued.
            post = !d_->drainPosted;
            d_->drainPosted = true;
        }
        if (post) QMetaObject::invokeMethod(this, [this] { DrainInbox(); }, Qt::QueuedConnection);
    });
    d_->generation = d_->loader->Generation();
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Both bars get the flat style, although the horizontal one is never shown.
    verticalScrollBar()->setStyleSheet(QString::fromLatin1(kFlatScrollBars));
    horizontalScrollBar()->setStyleSheet(QString::fromLatin1(kFlatScrollBars));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // One cell plus the side margins: 144 + 2 × 8 = 160 pixels wide.
    setMinimumSize(CellWidth() + 2 * kMargin, 80);
}

TImgThumbView::~TImgThumbView() {
    // Cancels and joins every load before the widget goes.
    d_->loader.reset();
}

// The loader is cleared before its new generation is read, so any result still in flight carries
// the old stamp and Arrived rejects it.
void TImgThumbView::Clear() {
    d_->loader->Clear();
    d_->generation = d_->loader->Generation();
    d_->items.clear();
    d_->finishedCount = 0;
    const bool hadSelection = d_->selected >= 0;
    d_->selected = -1;
    UpdateScrollRange();
    viewport()->update();
    // The signal is emitted only when a selection was actually lost.
    if (hadSelection) emit SelectionChanged(-1);
}

void TImgThumbView::AddFile(const QString& path, const QString& caption) {
    State::Item item;
    item.path = path;
    item.caption = caption;
    d_->items.push_back(std::move(item));
    const int index = int(d_->items.size()) - 1;
    // The path goes to the loader as UTF-8 via toStdString, and Arrived compares the returned path
    // in the same form.
    d_->loader->Add(index, path.toStdString());
    UpdateScrollRange();
    // Only the new cell is repainted, moved from content to viewport coordinates by the scroll
    // offset.
    viewport()->update(ItemRect(index).translated(0, -verticalScrollBar()->value()));
}

int TImgThumbView::Count() const { return int(d_->items.size()); }

QString TImgThumbView::FileName(int index) const {
    return index >= 0 && index < Count() ? d_->items[size_t(index)].path : QString();
}

QStringList TImgThumbView::FileNames() const {
    QStringList names;
    names.reserve(Count());
    for (const State::Item& it : d_->items) names << it.path;
    return names;
}

QString TImgThumbView::Caption(int index) const {
    return index >= 0 && index < Count() ? d_->items[size_t(index)].caption : QString();
}

int TImgThumbView::SelectedIndex() const { return d_->selected; }

void TImgThumbView::SetSelectedIndex(int index) {
    // Any out-of-range index clears the selection; with 3 items, SetSelectedIndex(5) behaves like
    // SetSelectedIndex(-1).
    if (index < -1 || index >= Count()) index = -1;
    // Setting the current value emits nothing.
    if (index == d_->selected) return;
    d_->selected = index;
    if (index >= 0) EnsureVisible(index);
    viewport()->update();
    emit SelectionChanged(index);
}

void TImgThumbView::SetThumbBackground(const QColor& colour) {
    d_->thumbBackground = colour;
    viewport()->update();
}

QColor TImgThumbView::ThumbBackground() const { return d_->thumbBackground; }

void TImgThumbView::SetMaxLoaders(int count) { d_->loader->SetMaxLoaders(count); }

int TImgThumbView::MaxLoaders() const { return d_->loader->MaxLoaders(); }

int TImgThumbView::FinishedCount() const { return d_->finishedCount; }

bool TImgThumbView::Failed(int index) const {
    return index >= 0 && index < Count() && d_->items[size_t(index)].failed;
}

// An empty grid counts as not loading.
bool TImgThumbView::Loading() const { return d_->finishedCount < Count(); }

QImage TImgThumbView::Thumbnail(int index) const {
    return index >= 0 && index < Count() ? d_->items[size_t(index)].picture : QImage();
}

QString TImgThumbView::FailureReason(int index) const {
    return index >= 0 && index < Count() ? d_->items[size_t(index)].reason : QString();
}

int TImgThumbView::ColumnCount() const {
    // The spacing is added back because the last column needs none after it. For a 400-pixel
    // viewport: 400 − 16 + 10 = 394, and 394 / (144 + 10) gives 2 columns.
    const int avail = viewport()->width() - 2 * kMargin + kSpacing;
    return std::max(1, avail / (CellWidth() + kSpacing));
}

int TImgThumbView::IndexAt(const QPoint& viewportPos) const {
    const QPoint p = viewportPos + QPoint(0, verticalScrollBar()->value());
    const int cols = ColumnCount();
    const int col = (p.x() - kMargin) / (CellWidth() + kSpacing);
    const int row = (p.y() - kMargin) / (CellHeight() + kSpacing);
    // The explicit checks against the margin are needed because integer division truncates toward
    // zero: x = 3 would give (3 − 8) / 154 = 0 and so land in column 0.
    if (p.x() < kMargin || p.y() < kMargin || col >= cols) return -1;
    const int index = row * cols + col;
    if (index < 0 || index >= Count()) return -1;
    // A point in the gap between cells still maps to a row and column, so the cell's own rectangle
    // is checked. With x = 158, col is 0, but cell 0 spans x 8..151, so the result is -1.
    return ItemRect(index).contains(p) ? index : -1;
}

// The frame side is 128 + 2 × 4 + 2 = 138; with the 3-pixel selection band on each side the cell
// is 144 wide.
int TImgThumbView::CellWidth() const { return kFrameSide + 2 * kSelectionWidth; }

int TImgThumbView::CellHeight() const {
    // Below the frame and its band comes one line of caption text plus 4 pixels of air.
    return kFrameSide + 2 * kSelectionWidth + QFontMetrics(font()).height() + 4;
}

QRect TImgThumbView::ItemRect(int index) const {
    const int cols = ColumnCount();
    // With 2 columns, index 5 lands in column 1 of row 2.
    const int col = index % cols, row = index / cols;
    return QRect(kMargin + col * (CellWidth() + kSpacing), kMargin + row * (CellHeight() + kSpacing), CellWidth(),
                 CellHeight());
}

int TImgThumbView::ContentHeight() const {
    if (Count() == 0) return 0;
    // Rounds up, so 5 items in 2 columns take 3 rows; there are spacings only between rows, hence
    // rows − 1.
    const int rows = (Count() + ColumnCount() - 1) / ColumnCount();
    return 2 * kMargin + rows * CellHeight() + (rows - 1) * kSpacing;
}

void TImgThumbView::UpdateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    bar->setPageStep(std::max(1, page));
    bar->setSingleStep(std::max(1, (CellHeight() + kSpacing) / 4));
    // When the content is shorter than the viewport the range is 0..0 and nothing scrolls.
    bar->setRange(0, std::max(0, ContentHeight() - page));
}

void TImgThumbView::EnsureVisible(int index) {
    // The rectangle is widened by half a margin above and below, so the item does not end up flush
    // against the viewport's edge.
    const QRect r = ItemRect(index).adjusted(0, -kMargin / 2, 0, kMargin / 2);
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value(), bottom = top + viewport()->height();
    if (r.top() < top)
        bar->setValue(r.top());
    else if (r.bottom() > bottom)
        bar->setValue(r.bottom() - viewport()->height() + 1);
}

void TImgThumbView::DrainInbox() {
    std::vector<ThumbResult> arrived;
    {
        std::lock_guard lock(d_->inboxMutex);
        // The swap and the flag reset happen under the same lock, so a result pushed right after
        // the swap posts a new drain instead of waiting unseen.
        arrived.swap(d_->inbox);
        d_->drainPosted = false;
    }
    // Results are handled outside the lock, so slots connected to the signals Arrived emits cannot
    // block the loader threads.
    for (const ThumbResult& r : arrived) Arrived(r);
}

void TImgThumbView::Arrived(const ThumbResult& r) {
    // Only this generation's results land: the file at that index may be another one by now.
    if (r.Generation != d_->generation || r.Index < 0 || r.Index >= Count()) return;
    State::Item& item = d_->items[size_t(r.Index)];
    // A second result for an item that has already finished is ignored, as is one whose path
    // differs from the item's current path.
    if (item.finished || item.path.toStdString() != r.Path) return;
    item.finished = true;
    item.failed = !r.Ok;
    item.reason = QString::fromStdString(r.Reason);
    // A failed item keeps a null picture, and paintEvent draws the placeholder for it.
    if (r.Ok) item.picture = ToQImage(r.Picture);
    ++d_->finishedCount;
    viewport()->update(ItemRect(r.Index).translated(0, -verticalScrollBar()->value()));
    emit ThumbnailReady(r.Index);
    // Emitted once, by the result that brings the count level with the number of items.
    if (d_->finishedCount == Count()) emit AllLoaded();
}

void TImgThumbView::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    const QRect vr = viewport()->rect();
    // The cream background stays put while the thumbnails scroll over it.
    QLinearGradient cream(vr.topLeft(), vr.bottomLeft());
    cream.setColorAt(0, kCreamTop);
    cream.setColorAt(1, kCreamBottom);
    p.fillRect(event->rect(), cream);
    if (Count() == 0) return;

    const int scroll = verticalScrollBar()->value();
    const int cols = ColumnCount();
    const int rowPitch = CellHeight() + kSpacing;
    // Only the rows the viewport can show are visited. The last row can be one past what is
    // actually visible; cells outside the exposed rectangle are skipped further down.
    const int firstRow = std::max(0, (scroll - kMargin) / rowPitch);
    const int lastRow = std::max(0, (scroll + vr.height() - kMargin) / rowPitch);
    const QFontMetrics fm(font());
    for (int row = firstRow; row <= lastRow; ++row)
        for (int col = 0; col < cols; ++col) {
            const int i = row * cols + col;
            // Indices only grow from here on, so the first one past the end ends the whole paint.
            if (i >= Count()) return;
            const State::Item& item = d_->items[size_t(i)];
            const QRect cell = ItemRect(i).translated(0, -scroll);
            if (!cell.intersects(event->rect())) continue;
            const QRect frame(cell.left() + kSelectionWidth, cell.top() + kSelectionWidth, kFrameSide, kFrameSide);
            p.fillRect(frame, d_->thumbBackground);
            p.setPen(QPen(Qt::black, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(frame.adjusted(0, 0, -1, -1));
            const QRect box = frame.adjusted(1 + kThumbPad, 1 + kThumbPad, -1 - kThumbPad, -1 - kThumbPad);
            // A thumbnail still loading shows only its filled, framed box.
            if (item.finished && !item.failed && !item.picture.isNull()) {
                const QSize s = item.picture.size();
                // The picture is centred in the 128-pixel box without being scaled here.
                const QPoint at(box.left() + (box.width() - s.width()) / 2,
                                box.top() + (box.height() - s.height()) / 2);
                p.drawImage(at, item.picture);
            } else if (item.failed) {
                // The placeholder: a crossed-out picture with the file's name in it.
                p.setPen(QPen(QColor(160, 40, 40), 1));
                const QRect mark = box.adjusted(box.width() / 3, 6, -box.width() / 3, -box.height() / 2);
                p.drawRect(mark);
                p.drawLine(mark.topLeft(), mark.bottomRight());
                p.drawLine(mark.topRight(), mark.bottomLeft());
                p.setPen(palette().color(QPalette::ButtonText));
                QTextOption opt(Qt::AlignHCenter | Qt::AlignTop);
                opt.setWrapMode(QTextOption::WrapAnywhere);
                // The name is wrapped at any character in the lower half of the box, below the
                // mark.
                p.drawText(QRectF(box.adjusted(2, box.height() / 2 + 4, -2, -2)), item.caption, opt);
            }
            if (i == d_->selected) {
                // The 3-pixel pen is centred on its path, so the red outline is set just outside
                // the black frame line, within the cell's selection band.
                p.setPen(QPen(Qt::red, kSelectionWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
                const int half = kSelectionWidth / 2;
                p.drawRect(frame.adjusted(-half - 1, -half - 1, half, half));
            }
            p.setPen(palette().color(QPalette::WindowText));
            // The caption line sits under the frame and its band, across the whole cell width, and
            // is cut in the middle when it is too long.
            const QRect text(cell.left(), frame.bottom() + kSelectionWidth + 2, cell.width(), fm.height());
            p.drawText(text, Qt::AlignHCenter | Qt::AlignTop,
                       fm.elidedText(item.caption, Qt::ElideMiddle, text.width()));
        }
}

// A new width can change the column count, so both the scroll range and every cell's position may
// change.
void TImgThumbView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollRange();
    viewport()->update();
}

void TImgThumbView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    // Both buttons select; a click in a gap or below the last item leaves the selection as it was.
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
        const int i = IndexAt(event->position().toPoint());
        if (i >= 0) SetSelectedIndex(i);
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TImgThumbView::keyPressEvent(QKeyEvent* event) {
    const int n = Count();
    if (n == 0) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const int cols = ColumnCount();
    // With 10 items in 3 columns and item 8 selected, Down gives 11, which the clamp below turns
    // into 9. With nothing selected, any movement key except End selects item 0.
    const int rowsPerPage = std::max(1, viewport()->height() / (CellHeight() + kSpacing));
    const int cur = d_->selected;
    int next;
    switch (event->key()) {
        case Qt::Key_Left: next = cur < 0 ? 0 : cur - 1; break;
        case Qt::Key_Right: next = cur < 0 ? 0 : cur + 1; break;
        case Qt::Key_Up: next = cur < 0 ? 0 : cur - cols; break;
        case Qt::Key_Down: next = cur < 0 ? 0 : cur + cols; break;
        case Qt::Key_PageUp: next = cur < 0 ? 0 : cur - cols * rowsPerPage; break;
        case Qt::Key_PageDown: next = cur < 0 ? 0 : cur + cols * rowsPerPage; break;
        case Qt::Key_Home: next = 0; break;
        case Qt::Key_End: next = n - 1; break;
        default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    // Up or down from the first or last row stays in the column's last reachable place: the ends.
    SetSelectedIndex(std::clamp(next, 0, n - 1));
    event->accept();
}

// Painting reads the scroll bar's value directly, so a scroll simply repaints everything instead
// of moving pixels.
void TImgThumbView::scrollContentsBy(int, int) { viewport()->update(); }
