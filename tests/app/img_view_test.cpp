// The image view: what it shows for each pixel format and alpha, zoom and fit, where the zoomed image
// lands, the mouse selection and its mask as the processing component sees it, the canvas lock and loads.
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalSpy>

#include <cmath>
#include <functional>
#include <memory>

#include "app/img_view.h"
#include "app_test_main.h"
#include "common/error.h"

using tvx::TImgBitmap;
using tvx::TRGB;

namespace {

// The size of the last resize event a widget was sent.
class ResizeWatch : public QObject {
public:
    QSize last;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) last = static_cast<QResizeEvent*>(e)->size();
        return false;
    }
};

// A view with no frame, so that the viewport is the widget, shown at the given size.
std::unique_ptr<TImgView> ShownView(int w, int h) {
    auto v = std::make_unique<TImgView>();
    v->setFrameShape(QFrame::NoFrame);
    v->resize(w, h);
    v->show();
    if (!QTest::qWaitForWindowExposed(v.get())) return nullptr;
    return v;
}

void FillRGB(TImgBitmap& bmp, int w, int h, const std::function<TRGB(int, int)>& colour) {
    bmp.Allocate(w, h, tvx::px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetRGB(x, y, colour(x, y));
}

QRgb Q(TRGB c) { return qRgb(c.r, c.g, c.b); }

// 4 x 3 blocks of 10 x 10 pixels, each block its own colour.
TRGB BlockColour(int x, int y) { return TRGB{uint8_t(40 + 50 * (y / 10)), uint8_t(30 + 60 * (x / 10)), 200}; }

QImage Grab(TImgView& v) { return v.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

bool Near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

}  // namespace

class ImgViewTest : public QObject {
    Q_OBJECT
private slots:
    void toQImageShowsEachFormat_data();
    void toQImageShowsEachFormat();
    void fitAndStepZoom();
    void paintedImageFollowsZoomAndScroll_data();
    void paintedImageFollowsZoomAndScroll();
    void zoomToRectFillsAndCentres();
    void mouseDragSelects_data();
    void mouseDragSelects();
    void setSelectionClampsAndSignals();
    void operationChangesExactlyTheSelection();
    void canvasLockDefersRepaint();
    void loadFromFile();
};

// --- what the view shows at 100 % ---

void ImgViewTest::toQImageShowsEachFormat_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("px24RGB in memory") << 0;
    QTest::newRow("px24RGB in a temporary file") << 1;
    QTest::newRow("px8p") << 2;
    QTest::newRow("px1g") << 3;
    QTest::newRow("px8g") << 4;
    QTest::newRow("alpha over the background") << 5;
}

void ImgViewTest::toQImageShowsEachFormat() {
    QFETCH(int, kind);
    TImgView view;
    TImgBitmap& bmp = view.Bitmap();
    // Expected colour of (x, y) as displayed; rows and columns all differ so that a flip shows.
    std::function<QRgb(int, int)> expected;
    int tolerance = 0;
    const int w = 3, h = 2;
    auto rgb = [](int x, int y) { return TRGB{uint8_t(10 * x + 1), uint8_t(100 + y), uint8_t(200 + x + 10 * y)}; };
    switch (kind) {
        case 0:
        case 1:
            FillRGB(bmp, w, h, rgb);
            if (kind == 1) bmp.SetLocation(tvx::locTempFile);
            expected = [&](int x, int y) { return Q(rgb(x, y)); };
            break;
        case 2:
            bmp.Allocate(w, h, tvx::px8p);
            for (int i = 0; i < 6; ++i)
                bmp.SetPaletteEntry(i, TRGB{uint8_t(i * 40), uint8_t(255 - i * 30), uint8_t(i * 7)});
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) bmp.SetByte(x, y, uint8_t(x + 3 * y));
            expected = [&](int x, int y) { return Q(bmp.PaletteEntry(x + 3 * y)); };
            break;
        case 3:
            bmp.Allocate(w, h, tvx::px1g);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) bmp.SetBit(x, y, (x + 2 * y) % 3 == 0);
            expected = [](int x, int y) { return (x + 2 * y) % 3 == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0); };
            break;
        case 4:
            bmp.Allocate(w, h, tvx::px8g);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) bmp.SetByte(x, y, uint8_t(20 + 40 * x + 100 * y));
            expected = [](int x, int y) {
                const int g = 20 + 40 * x + 100 * y;
                return qRgb(g, g, g);
            };
            break;
        case 5: {
            // White, half-covered and fully transparent pixels over a red background.
            FillRGB(bmp, w, h, [](int, int) { return TRGB{255, 255, 255}; });
            const uint8_t alpha[3] = {255, 128, 0};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) bmp.SetAlpha(x, y, alpha[x]);
            view.SetBackground(0x0000FF);
            expected = [](int x, int) {
                const QRgb e[3] = {qRgb(255, 255, 255), qRgb(255, 128, 128), qRgb(255, 0, 0)};
                return e[x];
            };
            tolerance = 1;
            break;
        }
    }
    const tvx::TPixelFormat before = bmp.PixelFormat();
    const QImage img = view.ToQImage();
    QCOMPARE(img.size(), QSize(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            QVERIFY2(Near(img.pixel(x, y), expected(x, y), tolerance),
                     qPrintable(QString("pixel %1,%2: %3 instead of %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(img.pixel(x, y), 8, 16)
                                    .arg(expected(x, y), 8, 16)));
    // Showing an image must not convert the container the operations work on.
    QCOMPARE(int(bmp.PixelFormat()), int(before));

    bmp.FreeImage();
    QVERIFY(view.ToQImage().isNull());
}

// --- zoom ---

void ImgViewTest::fitAndStepZoom() {
    auto view = ShownView(148, 111);
    QVERIFY(view);
    view->Bitmap().Allocate(400, 300, tvx::px24RGB);
    view->Refresh();
    view->ZoomToFit();
    QCOMPARE(view->Zoom(), 37.0);
    QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(view->verticalScrollBar()->maximum(), 0);

    // The editor's "Zoom In" without a selection and "Zoom Out" at a small zoom.
    view->SetZoom(view->Zoom() + 15);
    QCOMPARE(view->Zoom(), 52.0);
    // 208 x 156 in a viewport that lost room to the other scroll bar.
    QCOMPARE(view->horizontalScrollBar()->maximum(), 208 - view->viewport()->width());
    QCOMPARE(view->verticalScrollBar()->maximum(), 156 - view->viewport()->height());
    view->SetZoom(0);
    view->SetZoom(-15);
    QCOMPARE(view->Zoom(), 52.0);

    // AutoFit refits now, on a resize of the view and on an image of another size.
    view->SetAutoFit(true);
    QCOMPARE(view->Zoom(), 37.0);
    view->resize(296, 400);
    QTRY_COMPARE(view->Zoom(), 74.0);
    view->Bitmap().Allocate(100, 100, tvx::px24RGB);
    view->Refresh();
    QCOMPARE(view->Zoom(), 296.0);
    // Without AutoFit the zoom stays on a resize.
    view->SetAutoFit(false);
    ResizeWatch watch;
    view->installEventFilter(&watch);
    view->resize(200, 200);
    // The view refits in its own handler of the resize, which has run once the event reached it.
    QTRY_COMPARE(watch.last, QSize(200, 200));
    QCOMPARE(view->Zoom(), 296.0);
    view->removeEventFilter(&watch);
}

// Where the image lands in the viewport: centred when it is smaller, scrolled when it is larger, smoothly
// shrunk or magnified pixel by pixel; checked on the painted pixels, block by block.
void ImgViewTest::paintedImageFollowsZoomAndScroll_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("hscroll");
    QTest::addColumn<int>("vscroll");
    QTest::newRow("100 %, centred") << 100.0 << 0 << 0;
    QTest::newRow("50 %, centred") << 50.0 << 0 << 0;
    QTest::newRow("800 %, scrolled") << 800.0 << 37 << 52;
}

void ImgViewTest::paintedImageFollowsZoomAndScroll() {
    QFETCH(double, zoom);
    QFETCH(int, hscroll);
    QFETCH(int, vscroll);
    auto view = ShownView(300, 200);
    QVERIFY(view);
    view->SetBackground(0x00FF00);  // green, a colour no block has
    FillRGB(view->Bitmap(), 40, 30, BlockColour);
    view->Refresh();
    view->SetZoom(zoom);
    view->horizontalScrollBar()->setValue(hscroll);
    view->verticalScrollBar()->setValue(vscroll);
    const QImage shot = Grab(*view);
    // A request beyond the scroll range is held at its end.
    hscroll = view->horizontalScrollBar()->value();
    vscroll = view->verticalScrollBar()->value();

    const double f = zoom / 100;
    const int sw = int(std::lround(40 * f)), sh = int(std::lround(30 * f));
    const QSize vp = view->viewport()->size();
    // The image's top left, worked out here rather than asked of the view.
    const int ox = sw < vp.width() ? (vp.width() - sw) / 2 : -hscroll;
    const int oy = sh < vp.height() ? (vp.height() - sh) / 2 : -vscroll;
    QCOMPARE(view->ImageToView(QPointF(0, 0)), QPointF(ox, oy));
    int checked = 0;
    for (int by = 0; by < 3; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            const QPoint c(ox + int((bx * 10 + 5) * f), oy + int((by * 10 + 5) * f));
            if (!shot.rect().contains(c)) continue;
            ++checked;
            QVERIFY2(Near(shot.pixel(c), Q(BlockColour(bx * 10, by * 10)), 0),
                     qPrintable(QString("block %1,%2 at %3,%4").arg(bx).arg(by).arg(c.x()).arg(c.y())));
        }
    QVERIFY(checked > 0);
    if (ox > 0) {
        QCOMPARE(shot.pixel(ox - 1, oy + 1), qRgb(0, 255, 0));
        QVERIFY(Near(shot.pixel(ox, oy + 1), Q(BlockColour(0, 0)), 0));
        QCOMPARE(shot.pixel(ox + sw, oy + 1), qRgb(0, 255, 0));
    }
}

void ImgViewTest::zoomToRectFillsAndCentres() {
    auto view = ShownView(300, 200);
    QVERIFY(view);
    FillRGB(view->Bitmap(), 400, 300, BlockColour);
    view->Refresh();
    view->SetZoom(50);

    view->ZoomToRect(QRect(10, 10, 1, 50));
    view->ZoomToRect(QRect(10, 10, 50, 1));
    QCOMPARE(view->Zoom(), 50.0);

    // The rectangle fills the viewport beside the scroll bars in one direction, with its aspect kept,
    // and sits in the middle.
    auto checkFilled = [&](const QRect& r) {
        const QSize vp = view->viewport()->size();
        QVERIFY(view->horizontalScrollBar()->isVisible() && view->verticalScrollBar()->isVisible());
        QCOMPARE(view->Zoom(), std::min(100.0 * vp.width() / r.width(), 100.0 * vp.height() / r.height()));
        const QPointF tl = view->ImageToView(r.topLeft());
        const QPointF br = view->ImageToView(QPointF(r.right() + 1, r.bottom() + 1));
        QVERIFY(tl.x() >= -1 && tl.y() >= -1 && br.x() <= vp.width() + 1 && br.y() <= vp.height() + 1);
        QVERIFY(std::abs((br.x() - tl.x()) - vp.width()) <= 1 || std::abs((br.y() - tl.y()) - vp.height()) <= 1);
        const QPointF centre = view->ImageToView(QRectF(r).center());
        QVERIFY(std::abs(centre.x() - vp.width() / 2.0) <= 1 && std::abs(centre.y() - vp.height() / 2.0) <= 1);
    };
    const QRect r(180, 140, 40, 30);
    view->ZoomToRect(r);
    checkFilled(r);

    // The editor's "Zoom In" with a selection.
    view->SetZoom(50);
    const QRect sel(300, 200, 60, 90);
    view->SetSelection(sel);
    view->ZoomSelection();
    checkFilled(sel);

    // A fitted view (the scroll bars that come in must not refit it).
    view->SetAutoFit(true);
    view->ZoomSelection();
    checkFilled(sel);
}

// --- selection ---

void ImgViewTest::mouseDragSelects_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("hscroll");
    QTest::addColumn<int>("vscroll");
    QTest::newRow("100 %, centred") << 100.0 << 0 << 0;
    QTest::newRow("300 %, scrolled") << 300.0 << 60 << 40;
}

void ImgViewTest::mouseDragSelects() {
    QFETCH(double, zoom);
    QFETCH(int, hscroll);
    QFETCH(int, vscroll);
    auto view = ShownView(300, 200);
    QVERIFY(view);
    FillRGB(view->Bitmap(), 100, 80, BlockColour);
    view->Refresh();
    view->SetZoom(zoom);
    view->horizontalScrollBar()->setValue(hscroll);
    view->verticalScrollBar()->setValue(vscroll);
    QWidget* vp = view->viewport();
    QSignalSpy changed(view.get(), &TImgView::selectionChanged);
    auto at = [&](double x, double y) { return view->ImageToView(QPointF(x, y)).toPoint(); };
    auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(vp, Qt::LeftButton, {}, from);
        QTest::mouseMove(vp, (from + to) / 2);
        QTest::mouseMove(vp, to);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
    };

    drag(at(25, 20), at(65, 60));
    QCOMPARE(view->Selection(), QRect(25, 20, 40, 40));
    QVERIFY(view->HasSelection());
    QVERIFY(changed.count() >= 1);

    // Dragged up and to the left, the same pixels.
    drag(at(65, 60), at(27, 21));
    QCOMPARE(view->Selection(), QRect(27, 21, 38, 39));

    // Past the image's edge: clamped to the image.
    if (zoom == 100.0) {
        drag(at(90, 70), QPoint(vp->width() - 2, vp->height() - 2));
        QCOMPARE(view->Selection(), QRect(90, 70, 10, 10));
    }

    // A click without a drag removes the selection, and says so.
    changed.clear();
    QTest::mouseClick(vp, Qt::LeftButton, {}, at(30, 30));
    QCOMPARE(view->Selection(), QRect());
    QVERIFY(!view->HasSelection());
    QCOMPARE(changed.count(), 1);

    // The main window's panes: the mouse draws nothing.
    view->SetMouseSelection(false);
    for (const char* e : {"MousePress", "MouseMove", "MouseMove", "MouseRelease"})
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QString("Mouse event \"%1\" not accepted by receiving widget").arg(e)));
    drag(at(25, 20), at(65, 60));
    QCOMPARE(view->Selection(), QRect());
}

void ImgViewTest::setSelectionClampsAndSignals() {
    TImgView view;
    view.Bitmap().Allocate(20, 16, tvx::px24RGB);
    view.Refresh();
    QSignalSpy changed(&view, &TImgView::selectionChanged);

    view.SetSelection(QRect(-5, 10, 40, 20));
    QCOMPARE(view.Selection(), QRect(0, 10, 20, 6));
    QCOMPARE(changed.count(), 1);
    view.SetSelection(QRect(-5, 10, 40, 20));  // no change, no signal
    QCOMPARE(changed.count(), 1);
    view.SetSelection(QRect(30, 30, 5, 5));  // outside the image: removal
    QVERIFY(!view.HasSelection());
    QVERIFY(view.SelectionMask() == nullptr);
    QCOMPARE(changed.count(), 2);

    // A selection survives a snapshot and comes back from it.
    view.SetSelection(QRect(2, 3, 4, 5));
    const std::vector<uint8_t> saved = view.SaveSelection();
    view.ClearSelection();
    view.LoadSelection(saved);
    QCOMPARE(view.Selection(), QRect(2, 3, 4, 5));

    // An image that shrinks under the selection takes the selection and its mask with it.
    view.SetSelection(QRect(10, 10, 8, 5));
    changed.clear();
    view.Bitmap().Allocate(12, 12, tvx::px24RGB);
    view.Refresh();
    QCOMPARE(view.Selection(), QRect(10, 10, 2, 2));
    QCOMPARE(changed.count(), 1);
    tvx::TImgMask* mask = view.SelectionMask();
    QVERIFY(mask);
    QCOMPARE(mask->Width(), 12);
    QCOMPARE(mask->Height(), 12);
    QCOMPARE(mask->Right(), 11);
    QCOMPARE(mask->Bottom(), 11);
}

// The processing component works inside the selection as the user sees it: exactly the rectangle's
// pixels change, top rows at the top.
void ImgViewTest::operationChangesExactlyTheSelection() {
    TImgView view;
    FillRGB(view.Bitmap(), 20, 16, [](int x, int y) { return TRGB{50, uint8_t(10 * y), uint8_t(8 * x)}; });
    view.Refresh();
    const QRect sel(3, 4, 5, 6);
    view.SetSelection(sel);

    tvx::TImgMask* mask = view.SelectionMask();
    QVERIFY(mask);
    QCOMPARE(mask->Bits(), 1);
    QCOMPARE(mask->GetPixel(3, 4), 1);
    QCOMPARE(mask->GetPixel(7, 9), 1);
    QCOMPARE(mask->GetPixel(8, 9), 0);
    QCOMPARE(mask->GetPixel(3, 10), 0);
    const auto b = view.Proc().GetSelectionBounds();
    QVERIFY(b.active);
    QCOMPARE(QRect(QPoint(b.x1, b.y1), QPoint(b.x2 - 1, b.y2 - 1)), sel);

    QSignalSpy imageChanged(&view, &TImgView::imageChanged);
    const QImage before = view.ToQImage();
    view.Proc().IntensityRGBall(40, 0, 30);
    const QImage after = view.ToQImage();
    QCOMPARE(imageChanged.count(), 1);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x)
            QVERIFY2((before.pixel(x, y) != after.pixel(x, y)) == sel.contains(x, y),
                     qPrintable(QString("pixel %1,%2").arg(x).arg(y)));

    // Without a selection the whole image changes.
    view.ClearSelection();
    QVERIFY(view.SelectionMask() == nullptr);
    view.Proc().IntensityRGBall(0, 40, 0);
    const QImage all = view.ToQImage();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x) QVERIFY(all.pixel(x, y) != after.pixel(x, y));
}

// --- repainting ---

void ImgViewTest::canvasLockDefersRepaint() {
    auto view = ShownView(100, 100);
    QVERIFY(view);
    FillRGB(view->Bitmap(), 10, 10, [](int, int) { return TRGB{0, 0, 255}; });
    view->Refresh();
    const QPoint centre(50, 50);
    QCOMPARE(Grab(*view).pixel(centre), qRgb(255, 0, 0));

    view->LockCanvas();
    view->LockCanvas();
    view->Bitmap().Fill(double(0xFF0000));  // blue as a TColor
    view->Refresh();
    QCOMPARE(Grab(*view).pixel(centre), qRgb(255, 0, 0));
    view->UnlockCanvas();
    QCOMPARE(Grab(*view).pixel(centre), qRgb(255, 0, 0));
    view->UnlockCanvas();
    QCOMPARE(Grab(*view).pixel(centre), qRgb(0, 0, 255));
    // An unbalanced unlock does not make the next lock ineffective.
    view->UnlockCanvas();
    view->LockCanvas();
    view->Bitmap().Fill(double(0x00FF00));
    view->Refresh();
    QCOMPARE(Grab(*view).pixel(centre), qRgb(0, 0, 255));
    view->UnlockCanvas();
    QCOMPARE(Grab(*view).pixel(centre), qRgb(0, 255, 0));
}

void ImgViewTest::loadFromFile() {
    auto view = ShownView(200, 100);
    QVERIFY(view);
    view->SetAutoFit(true);
    FillRGB(view->Bitmap(), 30, 30, BlockColour);
    view->Refresh();
    view->SetSelection(QRect(1, 1, 5, 5));
    QSignalSpy selection(view.get(), &TImgView::selectionChanged);
    QSignalSpy image(view.get(), &TImgView::imageChanged);

    view->LoadFromFile(QStringLiteral(TVX_SOURCE_DIR "/samples/rings.bmp"));  // 48 x 64
    QVERIFY(!view->IO().Aborting);
    QVERIFY(!view->IsEmpty());
    QCOMPARE(view->ToQImage().size(), QSize(48, 64));
    QVERIFY(!view->HasSelection());
    QCOMPARE(selection.count(), 1);
    QCOMPARE(image.count(), 1);
    QCOMPARE(view->Zoom(), 100.0 * 100 / 64);

    // A file that cannot be opened raises to the caller; the view still shows its container as it is.
    view->SetSelection(QRect(1, 1, 5, 5));
    bool raised = false;
    try {
        view->LoadFromFile(QStringLiteral(TVX_SOURCE_DIR "/samples/no-such-file.bmp"));
    } catch (const tvx::Error&) {
        raised = true;
    }
    QVERIFY(raised);
    QVERIFY(!view->HasSelection());
    QCOMPARE(view->ToQImage().size(), QSize(view->Bitmap().Width(), view->Bitmap().Height()));

    image.clear();
    view->Clear();
    QVERIFY(view->IsEmpty());
    QVERIFY(view->ToQImage().isNull());
    QCOMPARE(image.count(), 1);
    QVERIFY(!Grab(*view).isNull());  // painting an empty view is fine
}

TVX_APP_TEST_MAIN(ImgViewTest)
#include "img_view_test.moc"
