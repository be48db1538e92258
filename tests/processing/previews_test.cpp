// ShowPreviews through a stand-in for the window (what it hands over, what a cancel keeps and what an OK
// writes back), and the "Rotate" page's computation against the operations it stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "processing/dialog_pages.h"
#include "processing/img_proc.h"
#include "processing/previews.h"

namespace tvx {
namespace {

void Pattern(TImgBitmap& img, int w, int h, TPixelFormat format = px24RGB) {
    // The image is always built as px24RGB and only then converted, so other formats hold the
    // converted pixels; the uint8_t casts wrap the channel values modulo 256.
    img.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.SetRGB(x, y, TRGB{uint8_t(x * 37 + y * 5), uint8_t(y * 41 + 3), uint8_t(x * y + 9)});
    if (format != px24RGB) img.SetPixelFormat(format);
}

// Size, format, pixels and (when either has one) the alpha channel.
::testing::AssertionResult SameImage(const TImgBitmap& a, const TImgBitmap& b) {
    // Size and format must match before any pixel is compared.
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return ::testing::AssertionFailure() << a.Width() << "x" << a.Height() << " fmt " << int(a.PixelFormat())
                                             << " vs " << b.Width() << "x" << b.Height() << " fmt "
                                             << int(b.PixelFormat());
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (a.GetPixelColor(x, y) != b.GetPixelColor(x, y))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y;
    const TImgBitmap *aa = a.AlphaChannelIfAny(), *ba = b.AlphaChannelIfAny();
    // The alpha channel is compared only when at least one side has one; alpha on one side only
    // counts as a difference.
    if (!aa && !ba) return ::testing::AssertionSuccess();
    if (!aa || !ba) return ::testing::AssertionFailure() << "alpha channel on one side only";
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (aa->GetByte(x, y) != ba->GetByte(x, y))
                return ::testing::AssertionFailure() << "alpha " << x << "," << y;
    return ::testing::AssertionSuccess();
}

class LockingView : public IImgProcView {
public:
    TImgBitmap bmp;
    TImgMask mask;
    bool selected = false;
    // Counts of LockCanvas and UnlockCanvas calls, used to see whether the canvas stays locked
    // while the window is open.
    int locks = 0, unlocks = 0;
    TColor bg = 0;
    TImgBitmap* ViewBitmap() override { return &bmp; }
    TImgMask* SelectionMask() override { return mask.Width() > 0 ? &mask : nullptr; }
    bool HasSelection() override { return selected; }
    void Refresh() override {}
    void ImageChanged() override {}
    TColor Background() override { return bg; }
    void SetBackground(TColor c) override { bg = c; }
    void LockCanvas() override { ++locks; }
    void UnlockCanvas() override { ++unlocks; }
};

using Answer = std::function<bool(const TPreviewsRequest&, TPreviewsOutcome&)>;

// Puts a stand-in window behind ShowPreviews for one test and takes it away afterwards. The stand-in
// keeps what it was handed (the source copy dies with the call) and answers through `answer`.
class ShowPreviewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc.SetAttachedImgBitmap(&img);
        proc.OnFinishWork = [this](TImgProc*) { ++finished; };
        // The hook counts openings, copies the request, and deep-copies the source through Assign
        // because the source is gone once the call returns; with no answer set, the window says
        // no.
        SetPreviewsDialogHook([this](const TPreviewsRequest& r, TPreviewsOutcome& o) {
            ++opened;
            seen = r;
            seenSource.Assign(*r.Source);
            return answer ? answer(r, o) : false;
        });
    }
    void TearDown() override { SetPreviewsDialogHook({}); }

    // img is declared before proc, so it is destroyed after the component that points to it.
    TImgBitmap img;
    TImgProc proc;
    int opened = 0, finished = 0;
    TPreviewsRequest seen;
    TImgBitmap seenSource;
    Answer answer;
};

TEST_F(ShowPreviewsTest, OpensOnlyForImagesOfTwoPixelsInOneDirection) {
    struct Case {
        int w, h;
        bool opens;
    };
    // The window opens only when at least one side is 2 pixels or more; 1x1 and an empty image do
    // not open it.
    const Case cases[] = {{1, 1, false}, {0, 0, false}, {1, 5, true}, {5, 1, true}, {2, 2, true}};
    for (const Case& c : cases) {
        if (c.w > 0)
            Pattern(img, c.w, c.h);
        else
            img.FreeImage();
        // The counters are reset so that each case is counted on its own.
        opened = finished = 0;
        answer = [](const TPreviewsRequest&, TPreviewsOutcome&) { return false; };
        // Every answer is no, so ShowPreviews returns false whether or not the window opened.
        EXPECT_FALSE(proc.ShowPreviews(2));
        EXPECT_EQ(opened, c.opens ? 1 : 0) << c.w << "x" << c.h;
        EXPECT_EQ(finished, 1) << "the finish notification runs in every case";
        if (c.opens) {
            EXPECT_EQ(seenSource.Width(), c.w);
            EXPECT_EQ(seenSource.Height(), c.h);
        }
    }
}

TEST_F(ShowPreviewsTest, HandsTheWindowTheComponentsStateAndKeepsTheCanvasLocked) {
    LockingView view;
    // The view holds px8g, so the test can show that the source is handed over as px24RGB.
    Pattern(view.bmp, 4, 3, px8g);
    proc.SetAttachedImgView(&view);
    // The lock flag in PreviewsParams is handed to the window as LockPreview.
    proc.PreviewsParams = ppDefaultLockPreview;
    proc.SetBackground(0x123456);
    int locksWhileOpen = -1, unlocksWhileOpen = -1;
    answer = [&](const TPreviewsRequest&, TPreviewsOutcome&) {
        locksWhileOpen = view.locks;
        unlocksWhileOpen = view.unlocks;
        return false;
    };
    // The arguments after the effect mask are Resizable, Width and Height, which must arrive in
    // the request unchanged.
    EXPECT_FALSE(proc.ShowPreviews(2048 | 16, false, 300, 200));
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(seen.Proc, &proc);
    EXPECT_EQ(seen.Effects, 2048 | 16);
    EXPECT_FALSE(seen.Resizable);
    EXPECT_EQ(seen.Width, 300);
    EXPECT_EQ(seen.Height, 200);
    EXPECT_TRUE(seen.LockPreview);
    EXPECT_EQ(seen.Background, TColor(0x123456));
    EXPECT_EQ(seen.Settings, &proc.PreviewsSettings());
    // The window always works on px24RGB, whatever the image holds.
    ASSERT_EQ(seenSource.PixelFormat(), px24RGB);
    EXPECT_EQ(seenSource.GetPixelColor(2, 1), view.bmp.GetPixelColor(2, 1));
    EXPECT_EQ(locksWhileOpen, 1);
    EXPECT_EQ(unlocksWhileOpen, 0);
    // The single unlock comes only after the window has closed.
    EXPECT_EQ(view.unlocks, 1);
    // The view is a local, so it is detached before the fixture's component outlives it.
    proc.SetAttachedImgView(nullptr);
}

TEST_F(ShowPreviewsTest, CancelLeavesImageUndoListAndOptionsAsTheyWere) {
    Pattern(img, 6, 4);
    proc.SetUndoLimit(5);
    // Flip records one undo entry captioned "Flip", which must survive both cancels.
    proc.Flip(0);  // one entry already in the list
    TImgBitmap before;
    before.Assign(img);
    // A window that fills the outcome but says no, and one that says yes without Accepted: both cancel.
    const Answer answers[] = {
        [](const TPreviewsRequest& r, TPreviewsOutcome& o) {
            o.LockPreview = false;
            o.Result.Assign(*r.Source);
            RGBPageApply(o.Result, 99, 0, 0);
            o.Caption = "RGB adjust";
            return false;
        },
        [](const TPreviewsRequest& r, TPreviewsOutcome& o) {
            o.Accepted = false;
            o.Result.Assign(*r.Source);
            return true;
        },
    };
    for (const Answer& a : answers) {
        // Reset each round, so a change made by the first answer could not hide one made by the
        // second.
        proc.PreviewsParams = ppDefaultLockPreview;
        answer = a;
        EXPECT_FALSE(proc.ShowPreviews(16));
        EXPECT_TRUE(SameImage(img, before));
        EXPECT_EQ(proc.UndoCount(), 1);
        EXPECT_EQ(proc.UndoCaption(0), "Flip");
        // The LockPreview the first answer wrote into its outcome is not copied back on a cancel.
        EXPECT_EQ(proc.PreviewsParams, TImgPreviewsParams(ppDefaultLockPreview));
    }
}

TEST_F(ShowPreviewsTest, OkWritesTheResultBackWithItsCaptionAndLockState) {
    Pattern(img, 6, 4);
    // The image starts as px8p, while the window always hands back px24RGB.
    img.SetPixelFormat(px8p);  // the write-back leaves the image px24RGB
    TImgBitmap expected;
    for (bool lock : {false, true}) {
        // Each round starts from the opposite of the lock state the window will report, so the
        // write-back can be seen.
        proc.PreviewsParams = lock ? 0u : TImgPreviewsParams(ppDefaultLockPreview);
        // lock by value: the answer is used again after the loop.
        answer = [&, lock](const TPreviewsRequest& r, TPreviewsOutcome& o) {
            o.Accepted = true;
            o.LockPreview = lock;
            o.Result.Assign(*r.Source);
            // A 30-degree turn with the resize flag set changes the image's size, which the
            // write-back must take over.
            RotatePageApply(o.Result, 30, true, false, r.Background);
            o.Caption = "Contrast/Brightness,Rotate";
            expected.Assign(o.Result);
            return true;
        };
        TImgBitmap snapshotOf;
        // The copy is taken before the call, so it can be compared with the snapshot pushed before
        // the write-back.
        snapshotOf.Assign(img);
        EXPECT_TRUE(proc.ShowPreviews(1));
        EXPECT_TRUE(SameImage(img, expected));
        EXPECT_NE(img.Width(), 6) << "the image takes the result's size";
        EXPECT_EQ(proc.UndoCaption(0), "Contrast/Brightness,Rotate");
        ASSERT_NE(proc.UndoImage(0), nullptr);
        EXPECT_TRUE(SameImage(*proc.UndoImage(0), snapshotOf));
        EXPECT_EQ((proc.PreviewsParams & ppDefaultLockPreview) != 0, lock);
    }
    // Without AutoUndo nothing is pushed.
    proc.AutoUndo = false;
    proc.ClearUndoList();
    EXPECT_TRUE(proc.ShowPreviews(1));
    EXPECT_EQ(proc.UndoCount(), 0);
}

TEST_F(ShowPreviewsTest, WithASelectionTheResultGoesBackThroughTheMaskAtTheBox) {
    LockingView view;
    Pattern(view.bmp, 6, 6);
    TImgBitmap original;
    original.Assign(view.bmp);
    // An L inside the box (1,2)-(3,4).
    view.mask.Allocate(6, 6, 1);
    // The mask marks (1,2), (1,3), (1,4), (2,4) and (3,4); unselected pixels remain inside the
    // box.
    for (int y = 2; y <= 4; ++y) view.mask.SetPixel(1, y, 1);
    for (int x = 1; x <= 3; ++x) view.mask.SetPixel(x, 4, 1);
    view.selected = true;
    proc.SetAttachedImgView(&view);
    answer = [](const TPreviewsRequest& r, TPreviewsOutcome& o) {
        o.Accepted = true;
        o.Result.Assign(*r.Source);
        RGBPageApply(o.Result, 100, 0, -50);
        o.Caption = "RGB adjust";
        return true;
    };
    ASSERT_TRUE(proc.ShowPreviews(16));
    // Only the 3x3 box is handed over, and its (0,0) is the image's (1,2).
    ASSERT_EQ(seenSource.Width(), 3);
    ASSERT_EQ(seenSource.Height(), 3);
    EXPECT_EQ(seenSource.GetPixelColor(0, 0), original.GetPixelColor(1, 2));
    ASSERT_EQ(view.bmp.Width(), 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            TRGB want = original.GetPixelColor(x, y);
            // Selected pixels expect red raised by 100 and blue lowered by 50, clamped to 0..255;
            // every other pixel, inside or outside the box, expects its original colour.
            if (view.mask.GetPixel(x, y)) {
                want.r = uint8_t(std::min(255, want.r + 100));
                want.b = uint8_t(std::max(0, want.b - 50));
            }
            ASSERT_EQ(view.bmp.GetPixelColor(x, y), want) << x << "," << y;
        }
    EXPECT_EQ(proc.UndoCaption(0), "RGB adjust");
    proc.SetAttachedImgView(nullptr);
}

TEST(RotatePage, EqualsFlipThenRotateOnAFreshComponent) {
    struct Case {
        double angle;
        bool h, v;
    };
    const Case cases[] = {{0, false, false},    {0, true, false},     {30.25, false, true}, {-90, true, true},
                          {180, false, false}, {-45.5, true, false}, {12.34, false, false}, {-179.99, true, true}};
    const TColor background = 0x00FF00;
    for (const Case& c : cases) {
        TImgBitmap page, direct;
        Pattern(page, 7, 5);
        // An alpha gradient is added so that the comparison also covers how both paths treat
        // alpha.
        TImgBitmap* alpha = page.AlphaChannel();
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) alpha->SetByte(x, y, uint8_t(40 * x + y));
        alpha->SetFull(false);
        direct.Assign(page);
        RotatePageApply(page, c.angle, c.h, c.v, background);
        TImgProc proc;
        proc.SetAttachedImgBitmap(&direct);
        proc.SetBackground(background);
        // The h flag maps to Flip(0) and v to Flip(1), applied in that order before the rotation,
        // with the same background as the page.
        if (c.h) proc.Flip(0);
        if (c.v) proc.Flip(1);
        proc.Rotate(c.angle, true, 0, -1);
        EXPECT_TRUE(SameImage(page, direct)) << c.angle << " " << c.h << c.v;
    }
    // The page's caption constant is the same word used for the operation.
    EXPECT_STREQ(kRotatePageCaption, "Rotate");
}

}  // namespace
}  // namespace tvx
