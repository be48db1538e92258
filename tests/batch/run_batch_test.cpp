#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/pipeline.h"
#include "batch/run_batch.h"
#include "batch/settings.h"
#include "processing/img_proc.h"
#include "batch/batch_fixtures.h"
#include "common/error.h"
#include "test_util.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace test;

struct Recorder : BatchProgress {
    int begun = -1;
    bool ended = false;
    std::vector<int> done;
    std::vector<std::string> sources;
    std::vector<std::string> warnings;
    void Begin(int n) override { begun = n; }
    void Warning(const std::string& t) override { warnings.push_back(t); }
    void FileDone(int d, const BatchFileResult& r) override {
        done.push_back(d);
        sources.push_back(r.Source);
    }
    void End() override { ended = true; }
};

class RunBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = dir / "out";
        fs::create_directory(out);
        settings.OutputFolder = out;
        settings.OutputType = 2;  // bmp
        settings.BoxWidth = 6;
        settings.BoxHeight = 4;
    }
    std::string Out(const std::string& name) const { return out + "/" + name; }

    ScratchDir dir;
    std::string out;
    BatchSettings settings;
};

// A failed load in the middle of the list is reported and skipped; its neighbours are written, and no
// other file's image ever appears under the failed file's name.
TEST_F(RunBatchTest, FailedLoadsAreSkippedAndNeighboursWritten) {
    MakeBmp(dir / "a.bmp", 12, 8, 1);
    WriteAll(dir / "b.bmp", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'});
    MakeBmp(dir / "c.bmp", 9, 9, 2);
    MakeBmp(dir / "d.bmp", 9, 9, 3);
    fs::rename(dir / "d.bmp", dir / "d.xyz");  // a fine bitmap under an extension nobody reads
    const std::vector<std::string> files = {dir / "a.bmp", dir / "b.bmp", dir / "c.bmp", dir / "d.xyz",
                                            dir / "missing.bmp"};
    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        settings.Jobs = jobs;
        fs::remove_all(out);
        fs::create_directory(out);
        Recorder rec;
        BatchSummary sum = RunBatch(files, settings, &rec);
        EXPECT_EQ(sum.Written, 2);
        EXPECT_EQ(sum.Failed, 3);
        ASSERT_EQ(sum.Results.size(), 5u);
        EXPECT_TRUE(sum.Results[0].Written());
        EXPECT_TRUE(sum.Results[2].Written());
        for (int i : {1, 3, 4}) {
            EXPECT_FALSE(sum.Results[i].Written());
            EXPECT_FALSE(sum.Results[i].Error.empty()) << files[i];
        }
        EXPECT_TRUE(fs::exists(Out("a.bmp")));
        EXPECT_TRUE(fs::exists(Out("c.bmp")));
        EXPECT_FALSE(fs::exists(Out("b.bmp")));
        EXPECT_FALSE(fs::exists(Out("d.bmp")));
        EXPECT_FALSE(fs::exists(Out("missing.bmp")));
        // Nothing but the two outputs (no temporary leftovers).
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

        EXPECT_EQ(rec.begun, 5);
        EXPECT_TRUE(rec.ended);
        EXPECT_EQ(rec.done, (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(rec.sources, files);

        TImgBitmap a, c;
        LoadImage(Out("a.bmp"), a);
        LoadImage(Out("c.bmp"), c);
        EXPECT_EQ(a.Width(), 6);
        EXPECT_EQ(a.Height(), 4);
        EXPECT_EQ(c.Width(), 4);
        EXPECT_EQ(c.Height(), 4);
    }
}

TEST_F(RunBatchTest, OutputIsTheNearestCopyAtTheFittedSize) {
    MakeBmp(dir / "a.bmp", 12, 8, 5);
    BatchSummary sum = RunBatch({dir / "a.bmp"}, settings, nullptr);
    ASSERT_EQ(sum.Written, 1);
    TImgBitmap src, dst;
    LoadImage(dir / "a.bmp", src);
    LoadImage(Out("a.bmp"), dst);
    ASSERT_EQ(dst.Width(), 6);
    ASSERT_EQ(dst.Height(), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(dst.GetRGB(x, y), src.GetRGB(2 * x, 2 * y)) << x << "," << y;
}

// An icon of solid 24-bit entries: a 16 x 16 red one listed first, then a 48 x 48 blue one.
std::vector<uint8_t> TwoSizeIcon() {
    auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    std::vector<std::vector<uint8_t>> entries;
    for (int side : {16, 48}) {
        std::vector<uint8_t> d;
        for (uint32_t field : {40u, uint32_t(side), uint32_t(2 * side), 1u | (24u << 16), 0u, 0u, 0u, 0u, 0u, 0u})
            put32(d, field);
        for (int i = 0; i < side * side; ++i) d.insert(d.end(), {uint8_t(side == 48 ? 255 : 0), 0, uint8_t(side == 16 ? 255 : 0)});
        d.resize(d.size() + size_t((side + 31) / 32 * 4 * side), 0);  // the AND mask: nothing transparent
        entries.push_back(d);
    }
    std::vector<uint8_t> f = {0, 0, 1, 0, 2, 0};
    uint32_t offset = 6 + 16 * 2;
    for (const auto& d : entries) {
        const uint8_t side = uint8_t(d[4]);
        f.insert(f.end(), {side, side, 0, 0, 1, 0, 24, 0});
        put32(f, uint32_t(d.size()));
        put32(f, offset);
        offset += uint32_t(d.size());
    }
    for (const auto& d : entries) f.insert(f.end(), d.begin(), d.end());
    return f;
}

TEST_F(RunBatchTest, IconConvertsFromItsLargestEntry) {
    WriteAll(dir / "multi.ico", TwoSizeIcon());
    BatchSummary sum = RunBatch({dir / "multi.ico"}, settings, nullptr);
    ASSERT_EQ(sum.Written, 1);
    TImgBitmap dst;
    LoadImage(Out("multi.bmp"), dst);
    ASSERT_EQ(dst.Width(), 4);
    EXPECT_EQ(dst.GetPixelColor(2, 2), (TRGB{255, 0, 0}));  // blue, 48 x 48 fitted into the 6 x 4 box
}

TEST_F(RunBatchTest, LaterFileWithTheSameOutputNameWins) {
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "two");
    MakeBmp(dir / "one/x.bmp", 6, 4, 1);
    MakeBmp(dir / "two/x.bmp", 6, 4, 2);
    MakeBmp(dir / "y.bmp", 6, 4, 3);
    const std::vector<std::string> files = {dir / "one/x.bmp", dir / "y.bmp", dir / "two/x.bmp"};
    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        settings.Jobs = jobs;
        Recorder rec;
        BatchSummary sum = RunBatch(files, settings, &rec);
        EXPECT_EQ(sum.Written, 2);
        EXPECT_EQ(sum.Failed, 1);
        EXPECT_FALSE(sum.Results[0].Written());
        EXPECT_NE(sum.Results[0].Error.find("superseded by a later file with the same output name"), std::string::npos);
        EXPECT_TRUE(sum.Results[2].Written());
        EXPECT_EQ(rec.warnings.size(), 1u);
        // The box equals the image size, so the output is the later file's pixels.
        TImgBitmap got, want;
        LoadImage(Out("x.bmp"), got);
        LoadImage(dir / "two/x.bmp", want);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) ASSERT_EQ(got.GetRGB(x, y), want.GetRGB(x, y));
    }
}

TEST_F(RunBatchTest, GrayScaleEffectAndNoneEffect) {
    MakeBmp(dir / "c.bmp", 6, 4, 9);
    TImgBitmap src;
    LoadImage(dir / "c.bmp", src);

    settings.Effect = kGrayScaleEffect;
    ASSERT_EQ(RunBatch({dir / "c.bmp"}, settings, nullptr).Written, 1);
    TImgBitmap grey;
    LoadImage(Out("c.bmp"), grey);
    ASSERT_EQ(grey.Width(), 6);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const TRGB s = src.GetRGB(x, y);
            const uint8_t g = uint8_t((s.r * 21 + s.g * 71 + s.b * 8) / 100);
            EXPECT_EQ(grey.GetRGB(x, y), (TRGB{g, g, g})) << x << "," << y;
        }

    settings.Effect = 0;
    ASSERT_EQ(RunBatch({dir / "c.bmp"}, settings, nullptr).Written, 1);
    TImgBitmap same;
    LoadImage(Out("c.bmp"), same);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(same.GetRGB(x, y), src.GetRGB(x, y));
}

TEST(ApplyAdjustments, GrayScaleChangesOnlyColourImages) {
    BatchSettings s;
    s.Effect = kGrayScaleEffect;
    TImgBitmap img(2, 1, px24RGB);
    img.SetRGB(0, 0, TRGB{10, 200, 30});  // b, g, r
    img.SetRGB(1, 0, TRGB{255, 255, 255});
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    ApplyAdjustments(proc, s);
    const uint8_t g = uint8_t((30 * 21 + 200 * 71 + 10 * 8) / 100);
    EXPECT_EQ(img.GetRGB(0, 0), (TRGB{g, g, g}));
    EXPECT_EQ(img.GetRGB(1, 0), (TRGB{255, 255, 255}));

    // The colour steps convert a paletted image to 24-bit colour first, so grey then applies to it too.
    TImgBitmap pal(1, 1, px8p);
    pal.SetPaletteEntry(0, TRGB{0, 0, 255});
    pal.SetByte(0, 0, 0);
    proc.SetAttachedImgBitmap(&pal);
    ApplyAdjustments(proc, s);
    EXPECT_EQ(pal.PixelFormat(), px24RGB);
    EXPECT_EQ(pal.GetRGB(0, 0), (TRGB{53, 53, 53}));
}

TEST_F(RunBatchTest, TwoJobsWriteTheSameBytesAsOne) {
    std::vector<std::string> files;
    const int sizes[8][2] = {{17, 9}, {9, 17}, {64, 48}, {1, 1}, {33, 7}, {100, 75}, {5, 40}, {24, 24}};
    for (int i = 0; i < 8; ++i) {
        const std::string name = dir / ("img" + std::to_string(i) + ".bmp");
        MakeBmp(name, sizes[i][0], sizes[i][1], i);
        files.push_back(name);
    }
    settings.BoxWidth = 20;
    settings.BoxHeight = 15;
    settings.Effect = kGrayScaleEffect;
    const std::string out1 = dir / "out1", out2 = dir / "out2";
    fs::create_directory(out1);
    fs::create_directory(out2);
    settings.OutputFolder = out1;
    settings.Jobs = 1;
    ASSERT_EQ(RunBatch(files, settings, nullptr).Written, 8);
    settings.OutputFolder = out2;
    settings.Jobs = 2;
    ASSERT_EQ(RunBatch(files, settings, nullptr).Written, 8);
    for (int i = 0; i < 8; ++i) {
        const std::string name = "/img" + std::to_string(i) + ".bmp";
        const auto a = ReadAll(out1 + name), b = ReadAll(out2 + name);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b) << name;
    }
}

TEST_F(RunBatchTest, StopAtErrorWritesNothingAfterTheFailure) {
    MakeBmp(dir / "a.bmp", 6, 4, 1);
    WriteAll(dir / "b.bmp", {1, 2, 3});
    MakeBmp(dir / "c.bmp", 6, 4, 2);
    MakeBmp(dir / "d.bmp", 6, 4, 3);
    settings.StopAtError = true;
    for (int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        settings.Jobs = jobs;
        fs::remove_all(out);
        fs::create_directory(out);
        BatchSummary sum = RunBatch({dir / "a.bmp", dir / "b.bmp", dir / "c.bmp", dir / "d.bmp"}, settings, nullptr);
        EXPECT_EQ(sum.Written, 1);
        EXPECT_EQ(sum.Failed, 1);
        EXPECT_TRUE(sum.Stopped);
        EXPECT_EQ(sum.Results.size(), 2u);
        EXPECT_TRUE(fs::exists(Out("a.bmp")));
        EXPECT_FALSE(fs::exists(Out("c.bmp")));
        EXPECT_FALSE(fs::exists(Out("d.bmp")));
    }
}

TEST_F(RunBatchTest, ProtectedSourcesAreNotReplaced) {
    MakeBmp(dir / "a.bmp", 12, 8, 1);
    const auto before = ReadAll(dir / "a.bmp");
    settings.ProtectSources = true;
    // The same folder, spelled differently: the source's folder is resolved once for all its files.
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir.path(), dir / "link");
    BatchSummary sum;
    for (const std::string& folder : {dir.path().string() + "/./", dir / "sub/..", dir / "link", dir / "link/sub/../"}) {
        SCOPED_TRACE(folder);
        settings.OutputFolder = folder;
        sum = RunBatch({dir / "a.bmp"}, settings, nullptr);
        EXPECT_EQ(sum.Written, 0);
        EXPECT_EQ(sum.Failed, 1);
        EXPECT_NE(sum.Results[0].Error.find("would replace the source file"), std::string::npos);
        EXPECT_EQ(ReadAll(dir / "a.bmp"), before);
    }
    settings.OutputFolder = dir.path().string() + "/./";

    // Without the protection the source is replaced, as the window's batch does.
    settings.ProtectSources = false;
    sum = RunBatch({dir / "a.bmp"}, settings, nullptr);
    EXPECT_EQ(sum.Written, 1);
    TImgBitmap img;
    LoadImage(dir / "a.bmp", img);
    EXPECT_EQ(img.Width(), 6);
}

// Every input is read as it was before any output replaces it, whatever the graph of inputs and outputs
// and however many workers run.
TEST_F(RunBatchTest, ReplacedSourcesAreReadBeforeTheyAreReplaced) {
    auto size = [](const std::string& name) {
        TImgBitmap img;
        LoadImage(name, img);
        return std::to_string(img.Width()) + "x" + std::to_string(img.Height());
    };
    settings.OutputFolder = out;
    settings.Naming = OutputNaming::Prefix;
    settings.PrefixText = "x";
    // The copies go to the temporary folder: a private one here, to see that they are removed.
    const std::string tmp = dir / "tmp";
    fs::create_directory(tmp);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string keepTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        settings.Jobs = jobs;
        // A chain: a -> xa -> xxa -> xxxa, each source a shape of its own (fits 6x4, 2x4, 4x4).
        for (const char* f : {"a.bmp", "xa.bmp", "xxa.bmp", "xxxa.bmp"}) fs::remove(Out(f));
        MakeBmp(Out("a.bmp"), 12, 8, 1);
        MakeBmp(Out("xa.bmp"), 8, 12, 2);
        MakeBmp(Out("xxa.bmp"), 12, 12, 3);
        BatchSummary sum = RunBatch({Out("a.bmp"), Out("xa.bmp"), Out("xxa.bmp")}, settings, nullptr);
        EXPECT_EQ(sum.Written, 3);
        EXPECT_EQ(size(Out("xa.bmp")), "6x4");
        EXPECT_EQ(size(Out("xxa.bmp")), "2x4");
        EXPECT_EQ(size(Out("xxxa.bmp")), "4x4");

        // Links at the output names (xb.bmp -> a.bmp, xa.bmp -> b.bmp) are replaced themselves: the
        // sources they lead to stay as they were.
        for (const char* f : {"a.bmp", "b.bmp", "xa.bmp", "xb.bmp"}) fs::remove(Out(f));
        MakeBmp(Out("a.bmp"), 12, 8, 4);
        MakeBmp(Out("b.bmp"), 8, 12, 5);
        fs::create_symlink("b.bmp", Out("xa.bmp"));
        fs::create_symlink("a.bmp", Out("xb.bmp"));
        sum = RunBatch({Out("a.bmp"), Out("b.bmp")}, settings, nullptr);
        EXPECT_EQ(sum.Written, 2);
        EXPECT_FALSE(fs::is_symlink(Out("xa.bmp")));
        EXPECT_FALSE(fs::is_symlink(Out("xb.bmp")));
        EXPECT_EQ(size(Out("xa.bmp")), "6x4");
        EXPECT_EQ(size(Out("xb.bmp")), "2x4");
        EXPECT_EQ(size(Out("a.bmp")), "12x8");
        EXPECT_EQ(size(Out("b.bmp")), "8x12");
    }
    if (oldTmp)
        setenv("TMPDIR", keepTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // The copies kept for the run are gone with it.
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(RunBatchTest, AFifoIsRefusedWithoutWaitingForIt) {
    const std::string fifo = dir / "x.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MakeBmp(dir / "b.bmp", 12, 8, 1);
    BatchSummary sum = RunBatch({fifo, dir / "b.bmp"}, settings, nullptr);
    EXPECT_EQ(sum.Written, 1);
    ASSERT_EQ(sum.Failed, 1);
    EXPECT_EQ(sum.Results[0].Error, "not a regular file (a FIFO)");
}

// A FIFO put where a file was after the plan (ProcessOneFile is a worker's step, with no plan before it)
// fails at once instead of waiting for a writer, by its name and by its content.
TEST_F(RunBatchTest, AFifoSwappedInAfterThePlanDoesNotBlock) {
    const std::string fifo = dir / "late.bmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool byContent : {false, true}) {
        SCOPED_TRACE(byContent);
        BatchSettings s = settings;
        s.ReadByContent = byContent;
        const BatchFileResult r = ProcessOneFile(fifo, s);
        EXPECT_TRUE(r.Failed());
        EXPECT_NE(r.Error.find("not a regular file (a FIFO)"), std::string::npos) << r.Error;
    }
}

TEST_F(RunBatchTest, UnusableSettingsAreRefusedBeforeAnyFile) {
    MakeBmp(dir / "a.bmp", 6, 4, 1);
    Recorder rec;
    settings.BoxHeight = 0;
    EXPECT_THROW(RunBatch({dir / "a.bmp"}, settings, &rec), Error);
    settings.BoxHeight = 4;
    settings.OutputType = 7;
    EXPECT_THROW(RunBatch({dir / "a.bmp"}, settings, &rec), Error);
    EXPECT_EQ(rec.begun, -1);
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(RunBatchTest, EmptyListStillBeginsAndEnds) {
    Recorder rec;
    BatchSummary sum = RunBatch({}, settings, &rec);
    EXPECT_EQ(rec.begun, 0);
    EXPECT_TRUE(rec.ended);
    EXPECT_EQ(sum.Written + sum.Failed, 0);
}

}  // namespace
}  // namespace tvx

namespace tvx {
namespace {

// Fast mode decodes a JPEG at a reduced scale only when the fitted size is at most half the source:
// the output keeps the exact mode's size and stays close to it; otherwise the bytes are the same.
TEST(FastJpegDecode, ReducedOnlyWhenTheBoxIsAtMostHalf) {
    test::ScratchDir dir;
    TImgBitmap src(96, 64, px24RGB);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) src.SetRGB(x, y, TRGB{uint8_t(x * 2), uint8_t(y * 3), uint8_t(x + y)});
    test::SaveImage(src, dir / "photo.jpg");

    auto run = [&](bool fast, int boxW, int boxH, const std::string& folder) {
        BatchSettings s;
        s.OutputFolder = dir / folder;
        std::filesystem::create_directory(s.OutputFolder);
        s.OutputType = 2;
        s.Filter = rfLanczos3;
        s.BoxWidth = uint16_t(boxW);
        s.BoxHeight = uint16_t(boxH);
        s.FastJpegDecode = fast;
        EXPECT_EQ(RunBatch({dir / "photo.jpg"}, s, nullptr).Written, 1);
        return test::ReadAll(s.OutputFolder + "/photo.bmp");
    };
    // 96x64 into 40x30 fits to 40x26: at most half, so the 1/2 scale is used.
    const auto exact = run(false, 40, 30, "e1"), fast = run(true, 40, 30, "f1");
    TImgBitmap a, b;
    test::LoadImage(dir / "e1/photo.bmp", a);
    test::LoadImage(dir / "f1/photo.bmp", b);
    ASSERT_EQ(a.Width(), 40);
    ASSERT_EQ(b.Width(), 40);
    ASSERT_EQ(b.Height(), a.Height());
    EXPECT_NE(exact, fast);
    int64_t diff = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const TRGB p = a.GetRGB(x, y), q = b.GetRGB(x, y);
            diff += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
        }
    EXPECT_LT(double(diff) / (a.Width() * a.Height() * 3), 4.0);

    // 96x64 into 60x40 fits to 60x40: more than half, so a normal load and the same bytes.
    EXPECT_EQ(run(false, 60, 40, "e2"), run(true, 60, 40, "f2"));
}

}  // namespace
}  // namespace tvx
