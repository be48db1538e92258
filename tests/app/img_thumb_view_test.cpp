// The thumbnail grid: names and captions, pictures arriving in the background, the placeholder of a file
// that fails, a cleared grid that never shows an old folder's picture, an end in the middle of the loads,
// the columns following the width, selection by mouse and keys, and what is painted (frames, background).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>


#include <memory>
#include <string>

#include "app/img_thumb_view.h"
#include "app_test_main.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "thread_count.h"

using tvx::TImgBitmap;
using tvx::TImgIO;
using tvx::TRGB;

namespace {

bool WriteSolid(const QString& path, int w, int h, TRGB colour) {
    TImgBitmap bmp(w, h, tvx::px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetRGB(x, y, colour);
    TImgIO io;
    io.SetAttachedImgBitmap(&bmp);
    io.SaveToFile(path.toStdString());
    return !io.Aborting;
}

// count copies of one picture: name0.ext, name1.ext, ...
QStringList Copies(const QString& dir, const QString& stem, const QString& ext, int count, int w, int h, TRGB c) {
    QStringList paths;
    const QString first = dir + "/" + stem + "0." + ext;
    if (!WriteSolid(first, w, h, c)) return paths;
    paths << first;
    for (int i = 1; i < count; ++i) {
        const QString p = dir + "/" + stem + QString::number(i) + "." + ext;
        if (!QFile::copy(first, p)) return {};
        paths << p;
    }
    return paths;
}


std::unique_ptr<TImgThumbView> ShownGrid(int w, int h) {
    auto v = std::make_unique<TImgThumbView>();
    v->resize(w, h);
    v->show();
    if (!QTest::qWaitForWindowExposed(v.get())) return nullptr;
    return v;
}

QImage Grab(TImgThumbView& v) { return v.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Pixels of exactly that colour in the image.
int CountColour(const QImage& img, QRgb c) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += (img.pixel(x, y) & 0xFFFFFF) == (c & 0xFFFFFF);
    return n;
}

QRgb Q(TRGB c) { return qRgb(c.r, c.g, c.b); }

constexpr TRGB kRed{0, 0, 220};
constexpr TRGB kBlue{210, 60, 10};

}  // namespace

class ImgThumbViewTest : public QObject {
    Q_OBJECT
private slots:
    void fillsWithNamesCaptionsAndPictures();
    void failingFileShowsPlaceholder();
    void clearDuringLoadsShowsOnlyNewFiles();
    void destroyedDuringLoadsLeavesNoThread();
    void columnsFollowWidth();
    void selectByMouseAndKeys();
    void paintsFramesAndBackgrounds();
};

void ImgThumbViewTest::fillsWithNamesCaptionsAndPictures() {
    QTemporaryDir tmp;
    QVERIFY(WriteSolid(tmp.filePath("a.jpg"), 3000, 2000, kBlue));
    QVERIFY(WriteSolid(tmp.filePath("b.png"), 90, 300, kRed));
    QVERIFY(WriteSolid(tmp.filePath("c.bmp"), 40, 40, kBlue));
    TImgThumbView v;
    QCOMPARE(v.ThumbBackground(), v.palette().color(QPalette::Button));
    QCOMPARE(v.MaxLoaders(), 10);
    QVERIFY(!v.Loading());
    QSignalSpy all(&v, &TImgThumbView::AllLoaded);
    QSignalSpy ready(&v, &TImgThumbView::ThumbnailReady);
    const QStringList names{"a.jpg", "b.png", "c.bmp"};
    for (const QString& n : names) v.AddFile(tmp.filePath(n), n);
    QCOMPARE(v.Count(), 3);
    QVERIFY(v.Loading());
    QVERIFY(all.wait(10000));
    QCOMPARE(all.count(), 1);
    QCOMPARE(ready.count(), 3);
    QVERIFY(!v.Loading());
    QCOMPARE(v.FinishedCount(), 3);
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(v.Caption(i), names[i]);
        QCOMPARE(v.FileName(i), tmp.filePath(names[i]));
        QVERIFY(!v.Failed(i));
        paths << tmp.filePath(names[i]);
    }
    QCOMPARE(v.FileNames(), paths);
    QCOMPARE(v.FileName(3), QString());
    // Small pictures, never larger than the box, never enlarged.
    QCOMPARE(v.Thumbnail(0).size(), QSize(128, 85));
    QCOMPARE(v.Thumbnail(1).size(), QSize(38, 128));
    QCOMPARE(v.Thumbnail(2).size(), QSize(40, 40));
    QVERIFY(std::abs(qBlue(v.Thumbnail(0).pixel(60, 40)) - kBlue.b) <= 6);
    QCOMPARE(v.Thumbnail(1).pixel(10, 60), Q(kRed) | 0xFF000000u);
}

void ImgThumbViewTest::failingFileShowsPlaceholder() {
    QTemporaryDir tmp;
    QVERIFY(WriteSolid(tmp.filePath("good.png"), 50, 50, kBlue));
    {
        QFile f(tmp.filePath("bad.gif"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("GIF89a but nothing after the signature");
    }
    auto v = ShownGrid(500, 300);
    QVERIFY(v);
    v->SetThumbBackground(QColor(0, 255, 0));
    v->AddFile(tmp.filePath("bad.gif"), "bad.gif");
    v->AddFile(tmp.filePath("gone.jpg"), "gone.jpg");
    v->AddFile(tmp.filePath("good.png"), "good.png");
    QSignalSpy all(v.get(), &TImgThumbView::AllLoaded);
    QVERIFY(all.wait(10000));
    QCOMPARE(v->Count(), 3);  // nothing vanishes
    QVERIFY(v->Failed(0));
    QVERIFY(v->Failed(1));
    QVERIFY(!v->Failed(2));
    QVERIFY(!v->FailureReason(0).isEmpty());
    QVERIFY(!v->FailureReason(1).isEmpty());
    QVERIFY(v->Thumbnail(0).isNull());
    // The placeholder draws its mark in its box; an empty box shows only the background.
    const QImage shot = Grab(*v);
    auto darkInBox = [&](int index) {
        int dark = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (v->IndexAt(QPoint(x, y)) == index && qGreen(shot.pixel(x, y)) < 100 && qRed(shot.pixel(x, y)) > 100)
                    ++dark;
        return dark;
    };
    QVERIFY(darkInBox(0) > 20);
    QVERIFY(darkInBox(1) > 20);
    QVERIFY(darkInBox(2) < 5);  // a few reddish pixels of the caption's smoothing at most
}

// Many loads of a red folder cleared at once and replaced by three blue files: only blue pictures land,
// at the new indexes, and nothing arrives later.
void ImgThumbViewTest::clearDuringLoadsShowsOnlyNewFiles() {
    QTemporaryDir tmp;
    const QStringList olds = Copies(tmp.path(), "old", "jpg", 60, 1600, 1200, kRed);
    QCOMPARE(olds.size(), 60);
    const QStringList news = Copies(tmp.path(), "new", "png", 3, 200, 100, kBlue);
    QCOMPARE(news.size(), 3);
    // Cleared at once, after the first old picture, and after several.
    for (int landed : {0, 1, 5}) {
        TImgThumbView v;
        for (const QString& p : olds) v.AddFile(p, QFileInfo(p).fileName());
        if (landed) QTRY_VERIFY_WITH_TIMEOUT(v.FinishedCount() >= landed, 20000);
        QSignalSpy sel(&v, &TImgThumbView::SelectionChanged);
        v.SetSelectedIndex(5);
        v.Clear();
        QCOMPARE(v.Count(), 0);
        QCOMPARE(v.SelectedIndex(), -1);
        QCOMPARE(sel.count(), 2);
        QCOMPARE(v.FinishedCount(), 0);
        QSignalSpy ready(&v, &TImgThumbView::ThumbnailReady);
        QSignalSpy all(&v, &TImgThumbView::AllLoaded);
        for (const QString& p : news) v.AddFile(p, QFileInfo(p).fileName());
        QVERIFY(all.wait(20000));
        QTest::qWait(100);  // room for a stale result to (wrongly) land
        QCOMPARE(v.Count(), 3);
        QCOMPARE(v.FileNames(), news);
        QCOMPARE(v.FinishedCount(), 3);
        QCOMPARE(ready.count(), 3);
        QCOMPARE(all.count(), 1);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(v.Thumbnail(i).size(), QSize(128, 64));
            QCOMPARE(v.Thumbnail(i).pixel(10, 10), Q(kBlue) | 0xFF000000u);
        }
    }
}

void ImgThumbViewTest::destroyedDuringLoadsLeavesNoThread() {
    QTemporaryDir tmp;
    const QStringList files = Copies(tmp.path(), "p", "jpg", 40, 1600, 1200, kRed);
    QCOMPARE(files.size(), 40);
    const int before = tvx::test::OwnThreadCount();
    // Destroyed at once, after the first picture, and after several.
    for (int landed : {0, 1, 5}) {
        auto v = ShownGrid(600, 400);
        QVERIFY(v);
        for (const QString& p : files) v->AddFile(p, QFileInfo(p).fileName());
        if (landed) QTRY_VERIFY_WITH_TIMEOUT(v->FinishedCount() >= landed, 20000);
        v.reset();
        // The loaders were joined with the grid: whatever they posted to it is queued by now and must go
        // nowhere when delivered.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QTRY_COMPARE_WITH_TIMEOUT(tvx::test::OwnThreadCount(), before, 5000);
    }
}

void ImgThumbViewTest::columnsFollowWidth() {
    auto v = ShownGrid(200, 300);
    QVERIFY(v);
    for (int i = 0; i < 12; ++i) v->AddFile(QString("/nonexistent/f%1.png").arg(i), QString("f%1.png").arg(i));
    QCOMPARE(v->ColumnCount(), 1);
    QVERIFY(v->verticalScrollBar()->maximum() > 0);
    v->resize(800, 300);
    QTRY_VERIFY(v->ColumnCount() >= 4);
    // Cells of one row side by side, the next row below the first cell.
    const QPoint c0 = QPoint(20, 20);
    QCOMPARE(v->IndexAt(c0), 0);
    v->resize(2400, 1200);
    QTRY_VERIFY(v->ColumnCount() >= 12);
    QTRY_COMPARE(v->verticalScrollBar()->maximum(), 0);  // one row holds them all
}

void ImgThumbViewTest::selectByMouseAndKeys() {
    auto v = ShownGrid(520, 400);
    QVERIFY(v);
    for (int i = 0; i < 20; ++i) v->AddFile(QString("/nonexistent/f%1.png").arg(i), QString("f%1.png").arg(i));
    const int cols = v->ColumnCount();
    QVERIFY(cols >= 2);
    QCOMPARE(v->SelectedIndex(), -1);
    QSignalSpy sel(v.get(), &TImgThumbView::SelectionChanged);

    // A click on the second cell of the first row.
    QPoint second;
    for (int x = 0; x < v->viewport()->width() && second.isNull(); ++x)
        if (v->IndexAt(QPoint(x, 40)) == 1) second = QPoint(x + 20, 40);
    QVERIFY(!second.isNull());
    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, second);
    QCOMPARE(v->SelectedIndex(), 1);
    QCOMPARE(sel.count(), 1);
    QCOMPARE(sel.last().at(0).toInt(), 1);
    // A click between cells keeps the selection.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
    QCOMPARE(v->SelectedIndex(), 1);

    struct Step {
        Qt::Key key;
        int expected;
    };
    const Step steps[] = {
        {Qt::Key_Right, 2},          {Qt::Key_Left, 1},        {Qt::Key_Down, 1 + cols},
        {Qt::Key_Up, 1},             {Qt::Key_Up, 0},          {Qt::Key_Left, 0},
        {Qt::Key_End, 19},           {Qt::Key_Right, 19},      {Qt::Key_Down, 19},
        {Qt::Key_Home, 0},           {Qt::Key_PageDown, -2},
    };
    for (const Step& s : steps) {
        QTest::keyClick(v.get(), s.key);
        if (s.expected >= 0) QCOMPARE(v->SelectedIndex(), s.expected);
    }
    QVERIFY(v->SelectedIndex() > 0);
    // The selected cell is scrolled into view: after End, the last cell is visible.
    QTest::keyClick(v.get(), Qt::Key_End);
    const int scroll = v->verticalScrollBar()->value();
    QVERIFY(scroll > 0);
    bool lastVisible = false;
    for (int y = 0; y < v->viewport()->height() && !lastVisible; y += 4)
        for (int x = 0; x < v->viewport()->width() && !lastVisible; x += 4)
            lastVisible = v->IndexAt(QPoint(x, y)) == 19;
    QVERIFY(lastVisible);
    // Out of range clears the selection.
    v->SetSelectedIndex(99);
    QCOMPARE(v->SelectedIndex(), -1);
}

void ImgThumbViewTest::paintsFramesAndBackgrounds() {
    QTemporaryDir tmp;
    QVERIFY(WriteSolid(tmp.filePath("one.png"), 60, 60, kBlue));
    auto v = ShownGrid(400, 300);
    QVERIFY(v);
    const QColor face(0, 255, 0);
    v->SetThumbBackground(face);
    v->AddFile(tmp.filePath("one.png"), "one.png");
    QSignalSpy all(v.get(), &TImgThumbView::AllLoaded);
    QVERIFY(all.wait(10000));
    QImage shot = Grab(*v);
    // The face colour around the picture, the picture itself, a black frame, no red while unselected.
    QVERIFY(CountColour(shot, face.rgb()) > 128 * 128 - 60 * 60 - 100);
    QCOMPARE(CountColour(shot, Q(kBlue)), 60 * 60);
    QVERIFY(CountColour(shot, qRgb(0, 0, 0)) >= 4 * 130);
    QCOMPARE(CountColour(shot, qRgb(255, 0, 0)), 0);
    // Cream behind the cells, lighter at the top than at the bottom.
    const QRgb top = shot.pixel(shot.width() - 5, 2), bottom = shot.pixel(shot.width() - 20, shot.height() - 3);
    QVERIFY(qRed(top) >= 240 && qGreen(top) >= 235 && qBlue(top) >= 215 && qBlue(top) < qRed(top));
    QVERIFY(qBlue(bottom) < qBlue(top));

    v->SetSelectedIndex(0);
    shot = Grab(*v);
    // A red frame 3 pixels wide round the 138-pixel thumbnail frame.
    const int red = CountColour(shot, qRgb(255, 0, 0));
    QVERIFY2(red >= 3 * 4 * 138 && red <= 3 * 4 * 146, QByteArray::number(red));
    QCOMPARE(CountColour(shot, Q(kBlue)), 60 * 60);
}

TVX_APP_TEST_MAIN(ImgThumbViewTest)
#include "img_thumb_view_test.moc"
