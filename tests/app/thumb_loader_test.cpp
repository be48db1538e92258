// The thumbnail loads without a window: what each file gives (picture size and colour, failure with a
// reason, reading by content), the reduced JPEG decode and the memory budget of the running loads, the
// loader limit, a new generation dropping the old one's results, and an end in the middle of the loads
// that leaves no thread behind.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fstream>
#include <iterator>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/thumb_loader.h"
#include "app_test_main.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "thread_count.h"

using tvx::TImgBitmap;
using tvx::TImgIO;
using tvx::TRGB;

namespace {

// Writes a w x h picture through the engine (the extension picks the format); colour(x, y) gives each
// pixel, or a solid colour.
bool WriteImage(const std::string& path, int w, int h, TRGB colour, bool progressive = false) {
    TImgBitmap bmp(w, h, tvx::px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetRGB(x, y, colour);
    TImgIO io;
    io.SetAttachedImgBitmap(&bmp);
    io.Params.JpegProgressive = progressive;
    io.SaveToFile(path);
    return !io.Aborting;
}


// Collects what the loader hands over.
struct Collected {
    std::mutex m;
    std::vector<ThumbResult> results;
    ThumbLoader::Sink Sink() {
        return [this](ThumbResult&& r) {
            std::lock_guard lock(m);
            results.push_back(std::move(r));
        };
    }
    size_t Size() {
        std::lock_guard lock(m);
        return results.size();
    }
    const ThumbResult* Find(const std::string& path) {
        for (const ThumbResult& r : results)
            if (r.Path == path) return &r;
        return nullptr;
    }
};

int Channel(uint32_t px, int shift) { return int((px >> shift) & 0xFF); }

bool NearColour(uint32_t px, TRGB c, int tolerance) {
    return std::abs(Channel(px, 16) - c.r) <= tolerance && std::abs(Channel(px, 8) - c.g) <= tolerance &&
           std::abs(Channel(px, 0) - c.b) <= tolerance && Channel(px, 24) == 255;
}

constexpr TRGB kOrange{30, 140, 230};  // b, g, r
constexpr TRGB kBlue{200, 60, 20};

}  // namespace

class ThumbLoaderTest : public QObject {
    Q_OBJECT
private slots:
    void eachFileGivesPictureOrReason();
    void fitSizes_data();
    void fitSizes();
    void shrinksEveryPixelFormat_data();
    void shrinksEveryPixelFormat();
    void largeJpegIsPlannedAtReducedScale();
    void iconShowsItsLargestEntry();
    void budgetLimitsRunningDecodes();
    void tenLargePhotosAtOnce();
    void maxLoadersLimitsRunningLoads();
    void clearDropsOldGeneration();
    void endDuringLoadsLeavesNoThread();
};

void ThumbLoaderTest::eachFileGivesPictureOrReason() {
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString() + "/";
    QVERIFY(WriteImage(dir + "wide.jpg", 600, 400, kOrange));
    QVERIFY(WriteImage(dir + "tall.png", 300, 500, kBlue));
    QVERIFY(WriteImage(dir + "small.bmp", 50, 30, kOrange));
    // A JPEG under a BMP name is read by its content.
    QVERIFY(WriteImage(dir + "real.jpg", 200, 100, kBlue));
    QVERIFY(QFile::rename(QString::fromStdString(dir + "real.jpg"), QString::fromStdString(dir + "named.bmp")));
    {
        QFile f(QString::fromStdString(dir + "broken.jpg"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xFF\xD8\xFF\xE0 not really a picture at all", 34);
    }
    {
        QFile f(QString::fromStdString(dir + "notes.png"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("plain text, no picture\n");
    }

    struct Case {
        std::string name;
        bool ok;
        int w, h;
        TRGB colour;
        int tolerance;
    };
    const std::vector<Case> cases = {
        {"wide.jpg", true, 128, 85, kOrange, 6},  {"tall.png", true, 77, 128, kBlue, 0},
        {"small.bmp", true, 50, 30, kOrange, 0},  {"named.bmp", true, 128, 64, kBlue, 6},
        {"broken.jpg", false, 0, 0, {}, 0},       {"notes.png", false, 0, 0, {}, 0},
        {"missing.gif", false, 0, 0, {}, 0},
    };
    Collected got;
    {
        ThumbLoader loader(got.Sink());
        for (size_t i = 0; i < cases.size(); ++i) loader.Add(int(i), dir + cases[i].name);
        loader.WaitIdle();
        QVERIFY(!loader.Busy());
    }
    QCOMPARE(got.results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ThumbResult* r = got.Find(dir + c.name);
        QVERIFY2(r, c.name.c_str());
        QCOMPARE(r->Index, int(i));
        QVERIFY2(r->Ok == c.ok, (c.name + ": " + r->Reason).c_str());
        if (!c.ok) {
            QVERIFY2(!r->Reason.empty(), c.name.c_str());
            QVERIFY(r->Picture.Pixels.empty());
            continue;
        }
        QCOMPARE(r->Picture.Width, c.w);
        QCOMPARE(r->Picture.Height, c.h);
        QCOMPARE(r->Picture.Pixels.size(), size_t(c.w) * size_t(c.h));
        for (uint32_t px : {r->Picture.Pixels.front(), r->Picture.Pixels[r->Picture.Pixels.size() / 2],
                            r->Picture.Pixels.back()})
            QVERIFY2(NearColour(px, c.colour, c.tolerance), c.name.c_str());
    }
}

void ThumbLoaderTest::fitSizes_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("fw");
    QTest::addColumn<int>("fh");
    QTest::newRow("landscape photo") << 6000 << 4000 << 128 << 85;
    QTest::newRow("portrait photo") << 4000 << 6000 << 85 << 128;
    QTest::newRow("square") << 500 << 500 << 128 << 128;
    QTest::newRow("smaller: kept") << 100 << 20 << 100 << 20;
    QTest::newRow("exactly the box") << 128 << 90 << 128 << 90;
    QTest::newRow("a line: at least one pixel") << 10000 << 1 << 128 << 1;
    QTest::newRow("empty") << 0 << 50 << 0 << 0;
}

void ThumbLoaderTest::fitSizes() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, fw);
    QFETCH(int, fh);
    int gotW = -1, gotH = -1;
    ThumbFitSize(w, h, 128, gotW, gotH);
    QCOMPARE(gotW, fw);
    QCOMPARE(gotH, fh);
}

void ThumbLoaderTest::shrinksEveryPixelFormat_data() {
    QTest::addColumn<int>("format");
    QTest::newRow("px1g") << int(tvx::px1g);
    QTest::newRow("px8p") << int(tvx::px8p);
    QTest::newRow("px8g") << int(tvx::px8g);
    QTest::newRow("px16g") << int(tvx::px16g);
    QTest::newRow("px24RGB") << int(tvx::px24RGB);
    QTest::newRow("pxRGB48") << int(tvx::pxRGB48);
}

// A 400 x 200 checkerboard of 1-pixel squares, dark and light, shrinks to a flat mean; the right half is
// transparent and its colour must not leak into the thumbnail.
void ThumbLoaderTest::shrinksEveryPixelFormat() {
    QFETCH(int, format);
    const auto fmt = tvx::TPixelFormat(format);
    TImgBitmap bmp(400, 200, fmt);
    if (fmt == tvx::px8p) {
        bmp.SetPaletteLength(2);
        bmp.SetPaletteEntry(0, TRGB{0, 0, 0});
        bmp.SetPaletteEntry(1, TRGB{255, 255, 255});
    }
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x) {
            const bool light = (x + y) % 2 == 1;
            switch (fmt) {
                case tvx::px1g: bmp.SetBit(x, y, light); break;
                case tvx::px8p: bmp.SetByte(x, y, light ? 1 : 0); break;
                case tvx::px8g: bmp.SetByte(x, y, light ? 255 : 0); break;
                case tvx::px16g: bmp.SetWord(x, y, light ? 0xFFFF : 0); break;
                case tvx::px24RGB: bmp.SetRGB(x, y, light ? TRGB{255, 255, 255} : TRGB{0, 0, 0}); break;
                case tvx::pxRGB48:
                    bmp.SetRGB48(x, y, light ? tvx::TRGB48{0xFFFF, 0xFFFF, 0xFFFF} : tvx::TRGB48{0, 0, 0});
                    break;
                default: break;
            }
            bmp.SetAlpha(x, y, x < 200 ? 255 : 0);
        }
    const ThumbPicture p = MakeThumbPicture(bmp, 128);
    QCOMPARE(p.Width, 128);
    QCOMPARE(p.Height, 64);
    // Left: opaque mid-grey (the mean of black and white, whatever the sampling step).
    for (int x : {0, 30, 60}) {
        const uint32_t px = p.Pixels[size_t(32) * 128 + size_t(x)];
        QCOMPARE(Channel(px, 24), 255);
        for (int shift : {0, 8, 16}) QVERIFY2(std::abs(Channel(px, shift) - 128) <= 16, QByteArray::number(px, 16));
    }
    // Right: transparent.
    for (int x : {70, 100, 127}) QCOMPARE(Channel(p.Pixels[size_t(32) * 128 + size_t(x)], 24), 0);
}

void ThumbLoaderTest::largeJpegIsPlannedAtReducedScale() {
    QTemporaryDir tmp;
    const std::string base = tmp.path().toStdString() + "/photo.jpg";
    const std::string prog = tmp.path().toStdString() + "/progressive.jpg";
    const std::string png = tmp.path().toStdString() + "/photo.png";
    QVERIFY(WriteImage(base, 2000, 1500, kOrange));
    QVERIFY(WriteImage(prog, 2000, 1500, kOrange, true));
    QVERIFY(WriteImage(png, 2000, 1500, kOrange));
    // 2000 x 1500 fits to 128 x 96; an eighth (250 x 188) still covers it.
    const ThumbDecodePlan plan = PlanThumbDecode(base, 128);
    QVERIFY(plan.Reduced);
    QCOMPARE(plan.RequestWidth, 128);
    QCOMPARE(plan.RequestHeight, 96);
    QCOMPARE(plan.Bytes, tvx::DecodedImageBytes(250, 188));
    // A progressive file keeps the full image's coefficients whatever the scale.
    const ThumbDecodePlan progPlan = PlanThumbDecode(prog, 128);
    QVERIFY(progPlan.Reduced);
    QVERIFY(progPlan.Bytes >= int64_t(2000) * 1500 * 2);
    // Other formats are decoded whole.
    const ThumbDecodePlan pngPlan = PlanThumbDecode(png, 128);
    QVERIFY(!pngPlan.Reduced);
    QCOMPARE(pngPlan.Bytes, tvx::DecodedImageBytes(2000, 1500));
    // No scale covers a box of more than half the image; a file without a readable header claims nothing in
    // advance.
    QVERIFY(PlanThumbDecode(base, 1000).Reduced);
    QVERIFY(!PlanThumbDecode(base, 1500).Reduced);
    QCOMPARE(PlanThumbDecode(tmp.path().toStdString() + "/none.jpg", 128).Bytes, int64_t(0));

    // The load asks the reader for the reduced scale and still gives the right picture.
    Collected got;
    {
        ThumbLoader loader(got.Sink());
        loader.Add(0, base);
        loader.Add(1, prog);
        loader.WaitIdle();
        // What the running loads claimed is what was planned for them.
        QVERIFY(loader.PeakBytes() >= progPlan.Bytes);
        QVERIFY(loader.PeakBytes() <= progPlan.Bytes + plan.Bytes);
    }
    QCOMPARE(int(got.results.size()), 2);
    for (const ThumbResult& r : got.results) {
        QVERIFY2(r.Ok, r.Reason.c_str());
        QCOMPARE(r.Picture.Width, 128);
        QCOMPARE(r.Picture.Height, 96);
        QVERIFY(NearColour(r.Picture.Pixels[500], kOrange, 6));
    }
}

// An icon whose 16 x 16 entry is listed before its 48 x 48 one (two single-entry icons of ours joined):
// the plan counts the large entry and the thumbnail shows it.
void ThumbLoaderTest::iconShowsItsLargestEntry() {
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString(), icon = dir + "/multi.ico";
    QVERIFY(WriteImage(dir + "/small.ico", 16, 16, kOrange));
    QVERIFY(WriteImage(dir + "/large.ico", 48, 48, kBlue));
    std::vector<std::vector<char>> parts;
    for (const char* name : {"/small.ico", "/large.ico"}) {
        std::ifstream in(dir + name, std::ios::binary);
        parts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        QVERIFY(parts.back().size() > 22);
    }
    std::vector<char> joined = {0, 0, 1, 0, 2, 0};
    uint32_t offset = 6 + 2 * 16;
    for (const auto& p : parts) {
        joined.insert(joined.end(), p.begin() + 6, p.begin() + 18);  // size and depth fields, byte count
        for (int i = 0; i < 4; ++i) joined.push_back(char(offset >> (8 * i)));
        offset += uint32_t(p.size() - 22);
    }
    for (const auto& p : parts) joined.insert(joined.end(), p.begin() + 22, p.end());
    std::ofstream(icon, std::ios::binary).write(joined.data(), std::streamsize(joined.size()));

    QCOMPARE(PlanThumbDecode(icon, 128).Bytes, PlanThumbDecode(dir + "/large.ico", 128).Bytes);
    Collected got;
    {
        ThumbLoader loader(got.Sink());
        loader.Add(0, icon);
        loader.WaitIdle();
    }
    QCOMPARE(int(got.results.size()), 1);
    QVERIFY2(got.results[0].Ok, got.results[0].Reason.c_str());
    QCOMPARE(got.results[0].Picture.Width, 48);
    QVERIFY(NearColour(got.results[0].Picture.Pixels[100], kBlue, 0));
}

// Six decodes of 4 MB each under a 9 MB budget: at most two run at once, and all end. A budget below one
// file's claim still lets files through, one at a time.
void ThumbLoaderTest::budgetLimitsRunningDecodes() {
    QTemporaryDir tmp;
    const std::string first = tmp.path().toStdString() + "/big0.png";
    QVERIFY(WriteImage(first, 1000, 1000, kBlue));
    std::vector<std::string> files{first};
    for (int i = 1; i < 6; ++i) {
        files.push_back(tmp.path().toStdString() + "/big" + std::to_string(i) + ".png");
        QVERIFY(QFile::copy(QString::fromStdString(first), QString::fromStdString(files.back())));
    }
    struct Case {
        int64_t budget;
        int maxRunning;
    };
    for (const Case c : {Case{9'000'000, 2}, Case{1'000'000, 1}}) {
        Collected got;
        ThumbLoaderOptions options;
        options.MemoryBudget = c.budget;
        ThumbLoader loader(got.Sink(), options);
        for (size_t i = 0; i < files.size(); ++i) loader.Add(int(i), files[i]);
        loader.WaitIdle();
        QVERIFY2(loader.PeakRunning() <= c.maxRunning, QByteArray::number(loader.PeakRunning()));
        QVERIFY(loader.PeakRunning() >= 1);
        QVERIFY(loader.PeakBytes() <= c.budget);
        QCOMPARE(got.results.size(), files.size());
        for (const ThumbResult& r : got.results) QVERIFY2(r.Ok, r.Reason.c_str());
    }
}

// Ten 24-megapixel photos at once, under the grid's default budget: as JPEGs each is decoded at an eighth
// (750 x 500), as PNGs (decoded whole, 96 MB each) no more run at once than the budget holds.
void ThumbLoaderTest::tenLargePhotosAtOnce() {
    QTemporaryDir tmp;
    for (const char* ext : {"jpg", "png"}) {
        const std::string first = tmp.path().toStdString() + "/photo0." + ext;
        QVERIFY(WriteImage(first, 6000, 4000, kBlue));
        std::vector<std::string> files{first};
        for (int i = 1; i < 10; ++i) {
            files.push_back(tmp.path().toStdString() + "/photo" + std::to_string(i) + "." + ext);
            QVERIFY(QFile::copy(QString::fromStdString(first), QString::fromStdString(files.back())));
        }
        Collected got;
        ThumbLoader loader(got.Sink());
        QVERIFY(loader.Budget() <= kDefaultThumbBudget);
        for (size_t i = 0; i < files.size(); ++i) loader.Add(int(i), files[i]);
        loader.WaitIdle();
        QCOMPARE(got.results.size(), files.size());
        for (const ThumbResult& r : got.results) {
            QVERIFY2(r.Ok, r.Reason.c_str());
            QCOMPARE(r.Picture.Width, 128);
            QCOMPARE(r.Picture.Height, 85);
        }
        if (std::string(ext) == "jpg") {
            QVERIFY(loader.PeakBytes() <= 10 * tvx::DecodedImageBytes(750, 500));
        } else {
            QVERIFY(loader.PeakBytes() <= loader.Budget());
            QVERIFY(loader.PeakRunning() <= int(loader.Budget() / tvx::DecodedImageBytes(6000, 4000)));
        }
        QFile::remove(QString::fromStdString(first));
    }
}

void ThumbLoaderTest::maxLoadersLimitsRunningLoads() {
    QTemporaryDir tmp;
    const std::string first = tmp.path().toStdString() + "/f0.bmp";
    QVERIFY(WriteImage(first, 300, 200, kOrange));
    Collected got;
    ThumbLoader loader(got.Sink());
    QCOMPARE(loader.MaxLoaders(), 10);
    loader.SetMaxLoaders(0);
    QCOMPARE(loader.MaxLoaders(), 1);
    loader.SetMaxLoaders(99);
    QCOMPARE(loader.MaxLoaders(), 10);
    loader.SetMaxLoaders(2);
    for (int i = 0; i < 20; ++i) loader.Add(i, first);
    loader.WaitIdle();
    QVERIFY(loader.PeakRunning() <= 2);
    QCOMPARE(int(got.results.size()), 20);
    std::set<int> indexes;
    for (const ThumbResult& r : got.results) indexes.insert(r.Index);
    QCOMPARE(int(indexes.size()), 20);
}

// Many loads of the first generation, cleared at once, then three others: only the three arrive, and they
// carry the new generation.
void ThumbLoaderTest::clearDropsOldGeneration() {
    QTemporaryDir tmp;
    const std::string old0 = tmp.path().toStdString() + "/old0.jpg";
    QVERIFY(WriteImage(old0, 1600, 1200, kOrange));
    std::vector<std::string> olds{old0};
    for (int i = 1; i < 40; ++i) {
        olds.push_back(tmp.path().toStdString() + "/old" + std::to_string(i) + ".jpg");
        QVERIFY(QFile::copy(QString::fromStdString(old0), QString::fromStdString(olds.back())));
    }
    std::vector<std::string> news;
    for (int i = 0; i < 3; ++i) {
        news.push_back(tmp.path().toStdString() + "/new" + std::to_string(i) + ".png");
        QVERIFY(WriteImage(news.back(), 64, 48, kBlue));
    }
    for (int round = 0; round < 3; ++round) {
        Collected got;
        ThumbLoader loader(got.Sink());
        const uint64_t g1 = loader.Add(0, olds[0]);
        for (size_t i = 1; i < olds.size(); ++i) QCOMPARE(loader.Add(int(i), olds[i]), g1);
        // The first round clears at once, the second once an old load has started, the third once one
        // has ended.
        if (round == 1) QTRY_VERIFY_WITH_TIMEOUT(loader.PeakRunning() > 0, 20000);
        if (round == 2) QTRY_VERIFY_WITH_TIMEOUT(got.Size() > 0, 20000);
        loader.Clear();
        size_t oldSeen;
        {
            std::lock_guard lock(got.m);
            oldSeen = got.results.size();
        }
        const uint64_t g2 = loader.Generation();
        QVERIFY(g2 != g1);
        for (size_t i = 0; i < news.size(); ++i) QCOMPARE(loader.Add(int(i), news[i]), g2);
        loader.WaitIdle();
        std::lock_guard lock(got.m);
        QCOMPARE(got.results.size(), oldSeen + news.size());
        for (size_t i = 0; i < oldSeen; ++i) QCOMPARE(got.results[i].Generation, g1);
        std::set<std::string> paths;
        for (size_t i = oldSeen; i < got.results.size(); ++i) {
            QCOMPARE(got.results[i].Generation, g2);
            QVERIFY(got.results[i].Ok);
            paths.insert(got.results[i].Path);
        }
        QCOMPARE(paths, std::set<std::string>(news.begin(), news.end()));
    }
}

void ThumbLoaderTest::endDuringLoadsLeavesNoThread() {
    QTemporaryDir tmp;
    const std::string first = tmp.path().toStdString() + "/p0.jpg";
    QVERIFY(WriteImage(first, 1600, 1200, kOrange));
    std::vector<std::string> files{first};
    for (int i = 1; i < 30; ++i) {
        files.push_back(tmp.path().toStdString() + "/p" + std::to_string(i) + ".jpg");
        QVERIFY(QFile::copy(QString::fromStdString(first), QString::fromStdString(files.back())));
    }
    const int before = tvx::test::OwnThreadCount();
    // Ended at once, once a load has started, and once one has delivered.
    for (int stage : {0, 1, 2}) {
        std::atomic<int> delivered{0};
        {
            ThumbLoader loader([&](ThumbResult&&) { ++delivered; });
            for (size_t i = 0; i < files.size(); ++i) loader.Add(int(i), files[i]);
            if (stage == 1) QTRY_VERIFY_WITH_TIMEOUT(loader.PeakRunning() > 0, 20000);
            if (stage == 2) QTRY_VERIFY_WITH_TIMEOUT(delivered.load() > 0, 20000);
        }
        // Nothing arrives once the loader has gone: once every thread it had is gone too, nothing is
        // left that could deliver.
        const int atEnd = delivered.load();
        QTRY_COMPARE_WITH_TIMEOUT(tvx::test::OwnThreadCount(), before, 5000);
        QCOMPARE(delivered.load(), atEnd);
    }
}

TVX_APP_TEST_MAIN(ThumbLoaderTest)
#include "thumb_loader_test.moc"
