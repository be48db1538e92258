// The processing frame: attachment, format negotiation, selection write-back, undo and redo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "processing/img_proc.h"

namespace tvx {
namespace {

// Arguments in r, g, b order, stored in TRGB's blue, green, red field order.
TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// Pixel (x, y) of a test image: distinct, known colours.
TRGB Pattern(int x, int y) { return Rgb(10 + 20 * x, 5 + 30 * y, 100 + x + y); }

// Gives each pixel the colour Pattern computes for its coordinates, so that a restored snapshot
// can be told apart pixel by pixel.
void FillPattern(TImgBitmap& img) {
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) img.SetRGB(x, y, Pattern(x, y));
}

// A view as the desktop program would offer it, with counters for what the component asks of it.
class FakeView : public IImgProcView {
public:
    TImgBitmap bmp;
    TImgMask mask;
    bool selected = false;
    // Counters for how often the component asks the view to repaint and reports a change; layer is
    // the value CurrentLayer hands out.
    int refreshes = 0, changes = 0, layer = 0;
    TColor bg = 0;
    TImgBitmap* ViewBitmap() override { return &bmp; }
    // A mask that was never allocated has width 0, so the view then reports no selection mask at
    // all.
    TImgMask* SelectionMask() override { return mask.Width() > 0 ? &mask : nullptr; }
    bool HasSelection() override { return selected; }
    void Refresh() override { ++refreshes; }
    void ImageChanged() override { ++changes; }
    TColor Background() override { return bg; }
    void SetBackground(TColor c) override { bg = c; }
    int CurrentLayer() override { return layer; }
};

TEST(ProcFrame, RowProgressReportsSlightlyOverHundredOnTheLastRow) {
    TImgProc proc;
    std::vector<int> seen;
    // Each call must name the component itself as the sender.
    proc.OnProgress = [&](TImgProc* sender, int per) {
        EXPECT_EQ(sender, &proc);
        seen.push_back(per);
    };
    // Over three rows the reported percentages go up by 40, so the last row reports 120 rather
    // than 100.
    for (int y = 0; y < 3; ++y) proc.RowProgress(y, 0, 3);
    EXPECT_EQ(seen, (std::vector<int>{40, 80, 120}));
}

TEST(ProcFrame, MakeConsistentBitmapFollowsThePreferenceTableThenNineDownToZero) {
    struct Case {
        TPixelFormat from;
        TPixelFormatSet allowed;
        TPixelFormat expected;
    };
    // Each case gives the source format, the allowed set and the expected result. The source
    // format's preference row is searched first; only when none of its entries is allowed are
    // codes 9 down to 0 tried, and the first allowed one is taken.
    const Case cases[] = {
        {px1g, FormatBit(px24RGB), px24RGB},                      // row px1g: no earlier allowed entry
        {px8g, FormatBit(px24RGB) | FormatBit(pxCMYK), px24RGB},  // px24RGB comes before pxCMYK in px8g's row
        {px24RGB, FormatBit(px8g) | FormatBit(px16g), px16g},     // px16g comes before px8g in px24RGB's row
        {px1g, FormatBit(pxCMYK), pxCMYK},                        // not in the row: fallback 9..0
        {px8g, FormatBit(px1g), px1g},                            // fallback reaches code 1
        {px24RGB, FormatBit(px24RGB) | FormatBit(px8g), px24RGB}, // already accepted: no conversion
    };
    for (const Case& c : cases) {
        TImgBitmap img(4, 3, c.from);
        img.Fill(0);
        TImgProc proc;
        proc.SetAttachedImgBitmap(&img);
        // The call returns true both when it converts and when the format is already allowed.
        EXPECT_TRUE(proc.MakeConsistentBitmap(c.allowed)) << FormatName(c.from);
        EXPECT_EQ(img.PixelFormat(), c.expected) << FormatName(c.from) << " allowed " << c.allowed;
    }
}

TEST(ProcFrame, NoContainerOrAutoConvertOffFails) {
    TImgProc proc;
    // With no container, MakeConsistentBitmap fails and operations return without taking a
    // snapshot.
    proc.SetAttachedImgBitmap(nullptr);
    EXPECT_FALSE(proc.MakeConsistentBitmap(FormatBit(px24RGB)));
    proc.IntensityRGBall(10, 10, 10);  // must simply return
    EXPECT_EQ(proc.UndoCount(), 0);

    // A new component's own container is empty: every operation runs over zero rows.
    TImgProc fresh;
    fresh.AdjustBrightnessContrastSaturation(10, 10, 10);
    fresh.IntensityRGBall(1, 2, 3);
    fresh.ConvertToGray();
    fresh.ApplyPreset(2);
    fresh.Sharpen(10, 4);
    fresh.RemoveRedEyes();
    // None of the six calls allocated the empty container or pushed an undo entry.
    EXPECT_TRUE(fresh.AttachedImgBitmap()->IsEmpty());
    EXPECT_EQ(fresh.UndoCount(), 0);
}

TEST(ProcFrame, Px1gIsConvertedForRgbOnlyOperationUnlessAutoConvertIsOff) {
    for (bool autoConvert : {true, false}) {
        TImgBitmap img(4, 2, px1g);
        img.Fill(0);
        // One set bit at (1,0) lets the conversion be checked: the set bit becomes white and the
        // cleared ones black.
        img.SetBit(1, 0, true);
        TImgProc proc;
        proc.SetAttachedImgBitmap(&img);
        proc.AutoConvertFormat = autoConvert;
        proc.IntensityRGBall(0, 0, 40);
        // Either way the snapshot was taken first, from the unconverted image.
        ASSERT_EQ(proc.UndoCount(), 1);
        ASSERT_NE(proc.UndoImage(0), nullptr);
        EXPECT_EQ(proc.UndoImage(0)->PixelFormat(), px1g);
        if (autoConvert) {
            ASSERT_EQ(img.PixelFormat(), px24RGB);
            // White stays white because adding 40 to its blue channel saturates at 255.
            EXPECT_EQ(img.GetRGB(1, 0), Rgb(255, 255, 255));
            EXPECT_EQ(img.GetRGB(0, 0), Rgb(0, 0, 40));
            // Undo brings back the 1-bit snapshot, so its format returns along with its pixels.
            proc.Undo();
            EXPECT_EQ(img.PixelFormat(), px1g);
            EXPECT_TRUE(img.GetBit(1, 0));
        } else {
            // With AutoConvertFormat off the operation leaves the 1-bit image as it is, although
            // the snapshot was still pushed.
            EXPECT_EQ(img.PixelFormat(), px1g);
            EXPECT_TRUE(img.GetBit(1, 0));
            EXPECT_FALSE(img.GetBit(0, 0));
        }
    }
}

TEST(ProcUndo, LimitFiveKeepsTheNewestFiveAndLoweringTrimsAtTheNextPush) {
    TImgBitmap img(3, 3, px24RGB);
    img.Fill(0);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.SetUndoLimit(5);
    // Each call records its own caption with its arguments, "IntensityRGBall r,g,b", so the
    // entries can be told apart.
    for (int i = 1; i <= 6; ++i) proc.IntensityRGBall(i, 0, 0);
    ASSERT_EQ(proc.UndoCount(), 5);
    EXPECT_EQ(proc.UndoCaption(0), "IntensityRGBall 6,0,0");
    EXPECT_EQ(proc.UndoCaption(4), "IntensityRGBall 2,0,0");  // the first one is gone
    // The oldest kept snapshot is the image after the first operation (red 1).
    EXPECT_EQ(proc.UndoImage(4)->GetRGB(0, 0), Rgb(1, 0, 0));

    // Lowering the limit changes only the bound; the list is trimmed the next time something is
    // pushed.
    proc.SetUndoLimit(2);
    EXPECT_EQ(proc.UndoCount(), 5);  // not trimmed until something is pushed
    // A plain PushUndo records an empty caption, and the push trims the list to the newest two
    // entries.
    proc.PushUndo();
    EXPECT_EQ(proc.UndoCount(), 2);
    EXPECT_EQ(proc.UndoCaption(0), "");
    EXPECT_EQ(proc.UndoCaption(1), "IntensityRGBall 6,0,0");

    // The limit never goes below 1.
    proc.SetUndoLimit(0);
    EXPECT_EQ(proc.UndoLimit(), 1);
}

// Small snapshots stay in memory (a preview takes several per refresh); a photo's go to a temporary file.
TEST(ProcUndo, LargeSnapshotsLiveInTemporaryFilesAndRecordTheLayer) {
    TImgBitmap img(4, 4, px24RGB);
    FillPattern(img);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    // Without a view the snapshot records layer -1.
    proc.PushUndo();
    ASSERT_EQ(proc.UndoCount(), 1);
    const TImgBitmap* snap = proc.UndoImage(0);
    EXPECT_EQ(snap->Location(), locInMemory);
    EXPECT_EQ(snap->LayerIndex(), -1);

    // A 2000x1500 px24RGB image is 9,000,000 bytes of pixels, enough for its snapshot to be
    // written to a temporary file.
    TImgBitmap photo(2000, 1500, px24RGB);
    photo.Fill(0x123456);
    proc.SetAttachedImgBitmap(&photo);
    proc.PushUndo();
    snap = proc.UndoImage(0);
    EXPECT_EQ(snap->Location(), locTempFile);
    EXPECT_FALSE(snap->TempFileName().empty());
    proc.SetAttachedImgBitmap(&img);

    FakeView view;
    view.bmp.Allocate(4, 4, px24RGB);
    FillPattern(view.bmp);
    // With a view attached, the snapshot records the view's CurrentLayer.
    view.layer = 0;
    proc.SetAttachedImgView(&view);
    proc.PushUndo();
    EXPECT_EQ(proc.UndoImage(0)->LayerIndex(), 0);
}

TEST(ProcUndo, UndoTwiceRestoresTheSameSnapshotAndOlderOnesByPosition) {
    TImgBitmap img(3, 2, px24RGB);
    img.Fill(0);
    // SetFull(false) marks the alpha channel as holding real values, so the snapshots keep it.
    img.AlphaChannel()->SetByte(1, 1, 77);
    img.AlphaChannel()->SetFull(false);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.SetUndoLimit(5);
    proc.IntensityRGBall(10, 0, 0);  // snapshot of red 0
    proc.IntensityRGBall(10, 0, 0);  // snapshot of red 10; image red 20
    ASSERT_EQ(img.GetRGB(0, 0), Rgb(20, 0, 0));
    // The alpha channel is removed so that its return through Undo can be seen.
    img.RemoveAlphaChannel();

    // Undo restores the newest snapshot (red 10) and keeps it in the list.
    proc.Undo();
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(10, 0, 0));
    ASSERT_TRUE(img.HasAlphaChannel());  // the snapshot brings its alpha back
    EXPECT_EQ(img.AlphaChannel()->GetByte(1, 1), 77);
    img.SetRGB(0, 0, Rgb(99, 99, 99));
    // Undo does not pop: a second call after an edit restores the same red-10 snapshot.
    proc.Undo();
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(10, 0, 0));
    EXPECT_EQ(proc.UndoCount(), 2);  // entries stay in the list

    // RestoreUndo counts from the newest entry, so 1 is the older snapshot with red 0.
    proc.RestoreUndo(1);
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(0, 0, 0));
    img.SetRGB(0, 0, Rgb(5, 5, 5));
    proc.RestoreUndo(2);   // outside the list: nothing
    proc.RestoreUndo(-1);
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(5, 5, 5));

    // Dropping entry 0 makes the red-0 snapshot the newest, so Undo now restores it.
    proc.DropNewestUndo();
    EXPECT_EQ(proc.UndoCount(), 1);
    proc.Undo();
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(0, 0, 0));
    proc.ClearUndoList();
    EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(ProcUndo, SmallImagesGetNoSnapshotButTheEventStillFires) {
    TImgBitmap img(1, 5, px24RGB);
    img.Fill(0);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    std::vector<TImgUndoSource> events;
    proc.OnSaveUndo = [&](TImgProc*, TImgUndoSource s) { events.push_back(s); };
    proc.IntensityRGBall(0, 7, 0);  // captioned push stops before PushUndo on a 1-wide image
    EXPECT_EQ(img.GetRGB(0, 4), Rgb(0, 7, 0));
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_TRUE(events.empty());
    // An explicit push fires OnSaveUndo with its source even when nothing is stored; undoSelection
    // has no view to save from here.
    proc.PushUndo(undoImage);
    proc.PushUndo(undoSelection);  // no view: nothing to save
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(events, (std::vector<TImgUndoSource>{undoImage, undoSelection}));
}

TEST(ProcUndo, RedoListMirrorsUndoWithoutTheEvent) {
    TImgBitmap img(2, 2, px24RGB);
    img.Fill(0);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    int events = 0;
    proc.OnSaveUndo = [&](TImgProc*, TImgUndoSource) { ++events; };
    // PushRedo takes a snapshot of the current black image and fires no undo event.
    proc.PushRedo();
    img.Fill(0xFFFFFF);
    EXPECT_EQ(proc.RedoCount(), 1);
    EXPECT_EQ(events, 0);
    // Redo restores the black image over the white fill.
    proc.Redo();
    EXPECT_EQ(img.GetRGB(1, 1), Rgb(0, 0, 0));
    proc.DropNewestRedo();
    EXPECT_EQ(proc.RedoCount(), 0);
}

// An L-shaped 1-bit selection: its bounding box (1,1)-(3,3) holds unselected pixels too.
void SelectL(FakeView& view) {
    // The mask matches the view image's size; with 1 bit per pixel it holds 0 or 1 per pixel.
    view.mask.Allocate(view.bmp.Width(), view.bmp.Height(), 1);
    // Selected pixels: (1,1), (1,2), (1,3), (2,3) and (3,3); the other four inside the box stay
    // unselected.
    for (int y = 1; y <= 3; ++y) view.mask.SetPixel(1, y, 1);
    view.mask.SetPixel(2, 3, 1);
    view.mask.SetPixel(3, 3, 1);
    view.selected = true;
}

TEST(ProcSelection, OneBitMaskChangesOnlyTheSelectedPixels) {
    FakeView view;
    view.bmp.Allocate(5, 5, px24RGB);
    // A strong red gives RemoveRedEyes something to change at every pixel it is applied to.
    view.bmp.Fill(RGBToColor(Rgb(250, 40, 40)));  // strongly red everywhere
    SelectL(view);
    TImgProc proc;
    proc.SetAttachedImgView(&view);
    EXPECT_EQ(proc.AttachedImgBitmap(), &view.bmp);
    const TImgProc::SelectionBounds s = proc.GetSelectionBounds();
    // The box ends one past the last selected pixel: the L ends at (3,3), so x2 and y2 are 4.
    EXPECT_EQ((std::vector<int>{s.x1, s.y1, s.x2, s.y2}), (std::vector<int>{1, 1, 4, 4}));
    EXPECT_TRUE(s.active);

    proc.RemoveRedEyes();
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            const bool selected = view.mask.GetPixel(x, y) != 0;
            // Every selected pixel changed, and every unselected one, whether inside or outside
            // the box, kept its colour.
            EXPECT_EQ(view.bmp.GetRGB(x, y) == Rgb(250, 40, 40), !selected) << x << "," << y;
        }
    EXPECT_GE(view.refreshes, 1);
    EXPECT_GE(view.changes, 1);
    // The snapshot is of the whole image, not of the selection.
    EXPECT_EQ(proc.UndoImage(0)->Width(), 5);
}

TEST(ProcSelection, EightBitMaskBlendsByTheMaskValue) {
    FakeView view;
    view.bmp.Allocate(4, 1, px24RGB);
    view.bmp.Fill(0);
    view.mask.Allocate(4, 1, 8);
    view.mask.SetPixel(0, 0, 255);
    view.mask.SetPixel(1, 0, 128);
    view.mask.SetPixel(3, 0, 1);  // pixel 2 is in the box with value 0
    view.selected = true;
    TImgProc proc;
    proc.SetAttachedImgView(&view);
    // 255 * 255 div 256 = 254, 255 * 128 div 256 = 127 (127.5 truncated), and 255 * 1 div 256 = 0;
    // pixel 2 has mask 0 and is left black.
    proc.IntensityRGBall(255, 255, 255);  // white over black, blended by m/256
    EXPECT_EQ(view.bmp.GetRGB(0, 0), Rgb(254, 254, 254));
    EXPECT_EQ(view.bmp.GetRGB(1, 0), Rgb(127, 127, 127));
    EXPECT_EQ(view.bmp.GetRGB(2, 0), Rgb(0, 0, 0));
    EXPECT_EQ(view.bmp.GetRGB(3, 0), Rgb(0, 0, 0));
}

TEST(ProcSelection, AlphaOfTheImageSurvivesASelectionOperation) {
    FakeView view;
    view.bmp.Allocate(4, 4, px24RGB);
    view.bmp.Fill(0);
    TImgBitmap* a = view.bmp.AlphaChannel();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) a->SetByte(x, y, uint8_t(10 * (x + 4 * y)));
    a->SetFull(false);
    view.mask.Allocate(4, 4, 1);
    view.mask.SetPixel(1, 1, 1);
    view.mask.SetPixel(2, 2, 1);
    view.selected = true;
    TImgProc proc;
    proc.SetAttachedImgView(&view);
    proc.IntensityRGBall(0, 0, 9);
    EXPECT_EQ(view.bmp.GetRGB(1, 1), Rgb(0, 0, 9));
    EXPECT_EQ(view.bmp.GetRGB(2, 1), Rgb(0, 0, 0));
    // The alpha channel is the same at every pixel afterwards, selected or not.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(view.bmp.AlphaChannel()->GetByte(x, y), 10 * (x + 4 * y));
    EXPECT_FALSE(view.bmp.AlphaChannel()->Full());
}

TEST(ProcAttach, BackgroundAndPlainContainerFollowTheAttachment) {
    TImgProc proc;
    ASSERT_NE(proc.AttachedImgBitmap(), nullptr);  // a new component owns an empty container
    // Without a view the background is held by the component itself.
    proc.SetBackground(0x123456);
    EXPECT_EQ(proc.Background(), 0x123456u);
    FakeView view;
    proc.SetAttachedImgView(&view);
    // With a view attached, the background is passed on to the view.
    proc.SetBackground(0xABCDEF);
    EXPECT_EQ(view.bg, 0xABCDEFu);
    proc.SetAttachedImgBitmap(nullptr);  // a nil container leaves the view attached
    EXPECT_EQ(proc.AttachedImgView(), &view);
    TImgBitmap img(2, 2, px8g);
    // Attaching a real container detaches the view, and the background reverts to the value the
    // component held itself.
    proc.SetAttachedImgBitmap(&img);
    EXPECT_EQ(proc.AttachedImgView(), nullptr);
    EXPECT_EQ(proc.AttachedImgBitmap(), &img);
    EXPECT_EQ(proc.Background(), 0x123456u);
    // Detaching the view puts the component back on a container of its own, not on img.
    proc.SetAttachedImgView(nullptr);
    ASSERT_NE(proc.AttachedImgBitmap(), nullptr);
    EXPECT_NE(proc.AttachedImgBitmap(), &img);
}

TEST(ProcFrame, FinishNotificationEndsWithHundred) {
    TImgBitmap img(3, 3, px24RGB);
    img.Fill(0);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    std::vector<int> seen;
    int finished = 0;
    proc.OnProgress = [&](TImgProc*, int per) { seen.push_back(per); };
    proc.OnFinishWork = [&](TImgProc*) { ++finished; };
    proc.RemoveRedEyes();
    // The three row reports (40, 80, 120) are followed by a final 100 from the finish step, and
    // then OnFinishWork.
    EXPECT_EQ(seen, (std::vector<int>{40, 80, 120, 100}));
    EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace tvx
