// The previews dialog as ShowPreviews opens it, driven through a scripted TDialogs: pages per effect flag,
// the undo caption of "<<" and OK, results equal to the page computations, the remembered settings, the
// lock-preview behaviour of the result pane and the window's frame.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <functional>

#include "app/dialogs.h"
#include "app/previews_dialog.h"
#include "app_test_main.h"
#include "processing/dialog_pages.h"
#include "processing/img_proc.h"

using namespace tvx;

namespace {

using Script = std::function<int(TImgPreviewsDialog&)>;

// Stands in for modal execution: instead of running an event loop, ExecModal hands the dialog to
// the test's script and returns whatever the script returns as the dialog's result. init installs
// it with SetDialogs.
class ScriptedDialogs : public TDialogs {
public:
    // Set by each test before it calls ShowPreviews; while it is empty, every dialog is answered
    // Rejected.
    Script script;
    // Counts every ExecModal call, including those that are rejected, so a test can check that one
    // ShowPreviews opened exactly one dialog.
    int opened = 0;
    int ExecModal(QDialog& dialog) override {
        ++opened;
        auto* previews = qobject_cast<TImgPreviewsDialog*>(&dialog);
        // A dialog of any other type, or a call with no script, is rejected without being touched,
        // so ShowPreviews sees a cancel.
        if (!previews || !script) return QDialog::Rejected;
        return script(*previews);
    }
};

// Fills a w x h 24-bit image whose three channels vary with x and y, so effects that move pixels
// give a different image; values wrap in uint8_t. At (2, 1) the channels are 2*29+7+20=85,
// 43+60=103 and 2*3+90=96.
void Pattern(TImgBitmap& img, int w, int h) {
    img.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.SetRGB(x, y, TRGB{uint8_t(x * 29 + y * 7 + 20), uint8_t(y * 43 + 60), uint8_t(x * y * 3 + 90)});
}

bool SamePixels(const TImgBitmap& a, const TImgBitmap& b) {
    // Images of different size or pixel format never count as equal; after that, the first pixel
    // whose colour differs ends the comparison.
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (a.GetPixelColor(x, y) != b.GetPixelColor(x, y)) return false;
    return true;
}

// Returns the dialog's result code as the button's click left it, so the script reports that
// outcome to ShowPreviews.
int ClickOK(TImgPreviewsDialog& d) {
    d.btnOK->click();
    return d.result();
}

int ClickCancel(TImgPreviewsDialog& d) {
    d.btnCancel->click();
    return d.result();
}

// Returns the tab captions in tab order, for comparison with a case's expected list; a widget with
// no tabs gives an empty list.
QStringList TabTexts(const QTabWidget* tabs) {
    QStringList out;
    for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
    return out;
}

}  // namespace

class PreviewsDialogTest : public QObject {
    Q_OBJECT

    ScriptedDialogs dialogs;
    // img is attached to proc and changed by it; original is an untouched copy, used to build
    // expected images and to show that a cancel left img alone.
    TImgBitmap img, original;
    std::unique_ptr<TImgProc> proc;

private slots:
    // QtTest runs this before each test slot, so every test starts with an empty script, a zero
    // count, a 9 x 6 pattern and a fresh processor.
    void init() {
        dialogs.script = {};
        dialogs.opened = 0;
        SetDialogs(&dialogs);
        Pattern(img, 9, 6);
        original.Assign(img);
        proc = std::make_unique<TImgProc>();
        proc->SetAttachedImgBitmap(&img);
        // Leaves room for the undo entries that the tests read through UndoCount, UndoCaption and
        // UndoImage.
        proc->SetUndoLimit(5);
    }
    // Runs after each test slot; it uninstalls the scripted dialogs so the global pointer does not
    // outlive the test.
    void cleanup() {
        proc.reset();
        SetDialogs(nullptr);
    }

    void pagesFollowTheEffectFlags() {
        struct Case {
            int effects;
            QStringList tabs;
        };
        // Flags 2, 16 and 2048 each pick one page, and 1 gives all three. 2048|16 shows that the
        // tab order is Contrast, RGB, Rotate whatever the order of the bits, and 4|8|4096 gives an
        // empty dialog.
        const Case cases[] = {
            {2, {"Contrast"}},
            {16, {"RGB"}},
            {2048, {"Rotate"}},
            {1, {"Contrast", "RGB", "Rotate"}},
            {2048 | 16, {"RGB", "Rotate"}},
            {4 | 8 | 4096, {}},  // pages this dialog does not have
        };
        for (const Case& c : cases) {
            QStringList tabs, missing;
            // -2 matches neither expected index (0, or -1 when there are no tabs), so a case whose
            // script never ran fails.
            int current = -2;
            bool applyEnabled = false;
            QString title;
            // Captures the loop's locals by reference; this is only valid because the script runs
            // inside ShowPreviews, before those locals go out of scope.
            dialogs.script = [&](TImgPreviewsDialog& d) {
                tabs = TabTexts(d.pages);
                current = d.pages->currentIndex();
                applyEnabled = d.btnApplyGoOn->isEnabled();
                title = d.windowTitle();
                // The controls of a shown page carry their names; those of the others do not exist.
                const struct {
                    const char* page;
                    const char* name;
                    const char* accessible;
                } controls[] = {
                    {"Contrast", "tbContrast", "Contrast"},
                    {"Contrast", "tbBrightness", "Brightness"},
                    {"Contrast", "txtContrast", "Contrast"},
                    {"RGB", "tbRed", "Red"},
                    {"RGB", "tbGreen", "Green"},
                    {"RGB", "tbBlue", "Blue"},
                    {"RGB", "txtBlue", "Blue"},
                    {"Rotate", "tbRotate", "Angle"},
                    {"Rotate", "txtRotate", "Angle"},
                    {"Rotate", "chkFlipHorizontally", "Horizontally"},
                    {"Rotate", "chkFlipVertically", "Vertically"},
                };
                for (const auto& ctl : controls) {
                    const QWidget* w = d.findChild<QWidget*>(ctl.name);
                    const bool shown = tabs.contains(ctl.page);
                    // A control is reported if it exists on a page that is not shown, is missing
                    // from a page that is shown, or carries the wrong accessible name. With
                    // effects 16, for example, tbContrast must be null.
                    if ((w != nullptr) != shown || (w && w->accessibleName() != ctl.accessible))
                        missing << ctl.name;
                }
                return ClickCancel(d);
            };
            // Every script here cancels, so ShowPreviews must return false.
            QVERIFY(!proc->ShowPreviews(c.effects));
            QCOMPARE(dialogs.opened, 1);
            // Reset so that the next case's check again means "exactly one opening".
            dialogs.opened = 0;
            QCOMPARE(tabs, c.tabs);
            QCOMPARE(current, c.tabs.isEmpty() ? -1 : 0);
            QCOMPARE(applyEnabled, !c.tabs.isEmpty());
            QCOMPARE(title, QString("Previews"));
            QVERIFY2(missing.isEmpty(), qPrintable(missing.join(' ')));
        }
        // After all the cancelled cases, the image and the undo list must still be as init left
        // them.
        QVERIFY(SamePixels(img, original));
        QCOMPARE(proc->UndoCount(), 0);
    }

    // "<<" applies the contrast page to the dialog's image and the RGB page then starts from it; OK adds
    // the RGB effect. The caption lists both, the first followed by ",".
    void applyGoOnThenOkJoinsTheCaptions() {
        TImgBitmap afterContrast;
        QImage sourcePaneAfterApply;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            d.tbContrast->setValue(30);
            d.txtBrightness->setValue(-10);  // the spin box moves its slider
            // If the spin box failed to move its slider, the script rejects, so the QVERIFY on
            // ShowPreviews fails.
            if (d.tbBrightness->value() != -10) return int(QDialog::Rejected);
            d.btnApplyGoOn->click();
            // Captured right after "<<", before the RGB page is used, to compare with the contrast
            // computation alone.
            afterContrast.Assign(d.Session().Working());
            sourcePaneAfterApply = d.imgSource->Image();
            // Index 1 is the RGB page, because effect flag 1 shows all three pages in order.
            d.pages->setCurrentIndex(1);
            d.tbRed->setValue(40);
            d.tbGreen->setValue(-20);
            d.txtBlue->setValue(5);
            return ClickOK(d);
        };
        QVERIFY(proc->ShowPreviews(1));
        TImgBitmap expected;
        expected.Assign(original);
        // The expected image is built with the same page functions, with pivots computed from the
        // unchanged original.
        ContrastPageApply(expected, ContrastPagePivots(original), 30, -10);
        QVERIFY(SamePixels(afterContrast, expected));
        // The source pane must show the applied result over the processor's background, as
        // PreviewToQImage renders it.
        QCOMPARE(sourcePaneAfterApply, PreviewToQImage(expected, proc->Background()));
        RGBPageApply(expected, 40, -20, 5);
        QVERIFY(SamePixels(img, expected));
        QCOMPARE(QString::fromStdString(proc->UndoCaption(0)), QString("Contrast/Brightness,RGB adjust"));
        // Both effects share a single undo entry, and that entry holds the image as it was before
        // the dialog.
        QVERIFY(proc->UndoImage(0) && SamePixels(*proc->UndoImage(0), original));
    }

    // The editor's use: OnPreview gets the dialog before it shows, hides "<<" and names the window; OK
    // alone applies the one page with its own caption.
    void onPreviewSeesTheDialogBeforeItShows() {
        bool hookFirst = false;
        proc->OnPreview = [](TImgProc*, void* form) {
            auto* d = static_cast<TImgPreviewsDialog*>(form);
            d->btnApplyGoOn->hide();
            d->setWindowTitle("RGB");
        };
        dialogs.script = [&](TImgPreviewsDialog& d) {
            // Recorded inside the script, so it is true only if OnPreview ran before the dialog
            // was executed.
            hookFirst = d.btnApplyGoOn->isHidden() && d.windowTitle() == "RGB";
            d.tbBlue->setValue(-300);  // held to the slider's range
            return ClickOK(d);
        };
        QVERIFY(proc->ShowPreviews(16));
        QVERIFY(hookFirst);
        TImgBitmap expected;
        expected.Assign(original);
        // The requested -300 lands at -255, the slider's lower end, while red and green stay at 0.
        RGBPageApply(expected, 0, 0, -255);
        QVERIFY(SamePixels(img, expected));
        QCOMPARE(QString::fromStdString(proc->UndoCaption(0)), QString("RGB adjust"));
        // The remembered setting keeps the clamped value, not the requested one.
        QCOMPARE(proc->PreviewsSettings().Blue, -255);
    }

    void rotatePageKeepsSliderAndSpinInStepAndTurnsLikeTheOperations() {
        // The background colour fills the area that the rotation exposes; the expected image is
        // given the same colour.
        proc->SetBackground(0x00FF00);
        int sliderAfterSpin = 0;
        double spinAfterSlider = 0;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            d.txtRotate->setValue(30.25);
            // The slider holds the angle in hundredths of a degree: 30.25 gives 3025, and -4512
            // gives back -45.12.
            sliderAfterSpin = d.tbRotate->value();
            d.tbRotate->setValue(-4512);
            spinAfterSlider = d.txtRotate->value();
            d.chkFlipHorizontally->setChecked(true);
            return ClickOK(d);
        };
        QVERIFY(proc->ShowPreviews(2048));
        QCOMPARE(sliderAfterSpin, 3025);
        QCOMPARE(spinAfterSlider, -45.12);
        TImgBitmap expected;
        expected.Assign(original);
        RotatePageApply(expected, -45.12, true, false, 0x00FF00);
        // A turn that is not a multiple of 90 degrees changes the canvas size, which shows that
        // the rotation was applied and not only the flip.
        QVERIFY(expected.Width() != original.Width());
        QVERIFY(SamePixels(img, expected));
        QCOMPARE(QString::fromStdString(proc->UndoCaption(0)), QString("Rotate"));
        QCOMPARE(proc->PreviewsSettings().RotateAngle, -45.12);
        QVERIFY(proc->PreviewsSettings().FlipHorizontal);
    }

    // A number typed into a field moves its slider as it is typed, without leaving the field.
    void typedNumbersCountAsTheyAreTyped() {
        int slider = 0, sliderAfterTwo = 0;
        double angle = 0;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            d.pages->setCurrentIndex(0);
            d.txtContrast->setFocus();
            // Selecting the field first makes the typed digits replace its current value.
            d.txtContrast->selectAll();
            QTest::keyClicks(d.txtContrast, "3");
            slider = d.tbContrast->value();
            QTest::keyClicks(d.txtContrast, "0");
            // "3" then "0" must give 3 and then 30: the slider follows each keystroke while the
            // field keeps focus.
            sliderAfterTwo = d.tbContrast->value();
            d.pages->setCurrentIndex(2);
            d.txtRotate->setFocus();
            d.txtRotate->selectAll();
            QTest::keyClicks(d.txtRotate, "12");
            // Converts the slider's hundredths back to degrees.
            angle = d.tbRotate->value() / 100.0;
            return ClickOK(d);
        };
        QVERIFY(proc->ShowPreviews(1));
        QCOMPARE(slider, 3);
        QCOMPARE(sliderAfterTwo, 30);
        QCOMPARE(angle, 12.0);
    }

    void cancelLeavesImageSettingsAndLockAsTheyWere() {
        proc->PreviewsSettings().Contrast = 5;
        proc->PreviewsSettings().Red = 7;
        // The dialog must open with these values and with the lock box ticked.
        proc->PreviewsParams = ppDefaultLockPreview;
        int startContrast = 0, startRed = 0;
        bool startLocked = false;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            startContrast = d.tbContrast->value();
            startRed = d.txtRed->value();
            startLocked = d.chkLockPreview->isChecked();
            d.tbContrast->setValue(50);
            // "<<" followed by Cancel: the applied contrast has to disappear along with everything
            // else.
            d.btnApplyGoOn->click();
            d.chkLockPreview->setChecked(false);
            return ClickCancel(d);
        };
        QVERIFY(!proc->ShowPreviews(1));
        QCOMPARE(startContrast, 5);
        QCOMPARE(startRed, 7);
        QVERIFY(startLocked);
        QCOMPARE(proc->PreviewsSettings().Contrast, 5);
        // Unticking the lock in a cancelled dialog must leave PreviewsParams unchanged.
        QCOMPARE(proc->PreviewsParams, TImgPreviewsParams(ppDefaultLockPreview));
        QVERIFY(SamePixels(img, original));
        QCOMPARE(proc->UndoCount(), 0);
    }

    void settingsAreRememberedBetweenOpenings() {
        dialogs.script = [&](TImgPreviewsDialog& d) {
            d.tbContrast->setValue(12);
            d.tbBrightness->setValue(-3);
            d.tbRed->setValue(10);
            d.tbGreen->setValue(20);
            d.tbBlue->setValue(30);
            d.txtRotate->setValue(1.5);
            d.chkFlipVertically->setChecked(true);
            d.chkLockPreview->setChecked(false);
            d.pages->setCurrentIndex(1);
            return ClickOK(d);
        };
        QVERIFY(proc->ShowPreviews(1));
        // After OK, the unticked lock box is stored as a cleared ppDefaultLockPreview bit.
        QCOMPARE(proc->PreviewsParams & ppDefaultLockPreview, 0u);

        QList<int> ints;
        double angle = 0;
        bool flipV = false, flipH = true, locked = true;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            // Reads a mix of sliders and spin boxes, which are kept in step, so either kind shows
            // the remembered value.
            ints = {d.tbContrast->value(), d.txtBrightness->value(), d.tbRed->value(), d.tbGreen->value(),
                    d.txtBlue->value()};
            angle = d.txtRotate->value();
            flipV = d.chkFlipVertically->isChecked();
            flipH = d.chkFlipHorizontally->isChecked();
            locked = d.chkLockPreview->isChecked();
            return ClickCancel(d);
        };
        QVERIFY(!proc->ShowPreviews(1));
        QCOMPARE(ints, (QList<int>{12, -3, 10, 20, 30}));
        QCOMPARE(angle, 1.5);
        QVERIFY(flipV);
        QVERIFY(!flipH);
        QVERIFY(!locked);
        // The same settings open again where they were left, the second dialog's cancel kept them.
        QCOMPARE(proc->PreviewsSettings().Green, 20);
    }

    // Locked, the result pane follows a dragged slider; unlocked, it waits for the slider to be let go,
    // while a typed value still counts at once.
    void lockPreviewDecidesWhenTheResultPaneFollows() {
        // A 4 x 4 image of one solid colour, so pixel (0, 0) of the result pane reflects the whole
        // preview. Red 10 plus an adjustment of 100 reads 110, plus 200 reads 210, and plus 50
        // reads 60.
        img.Allocate(4, 4, px24RGB);
        TRGB colour;
        colour.r = 10;
        colour.g = 20;
        colour.b = 30;
        img.Fill(RGBToColor(colour));
        auto resultRed = [](TImgPreviewsDialog& d) {
            const QImage& q = d.imgResult->Image();
            // Gives -1 while the pane has no image yet, so none of the waits can match too early.
            return q.isNull() ? -1 : qRed(q.pixel(0, 0));
        };
        bool lockedFollows = false, unlockedWaits = false, releaseRefreshes = false, typedRefreshes = false;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            // The result pane is refreshed by the dialog's one single-shot timer: while it is not running,
            // no refresh is on its way.
            const QTimer* refresh = d.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
            const auto settled = [&] { return refresh && !refresh->isActive(); };
            // Marks the slider as held, the way a drag in progress does.
            d.tbRed->setSliderDown(true);
            d.tbRed->setValue(100);
            // The lock is ticked (PreviewsParams is set before ShowPreviews), so the pane must
            // reach 110 while the slider is still held.
            lockedFollows = QTest::qWaitFor([&] { return resultRed(d) == 110; }, 2000);
            d.tbRed->setSliderDown(false);
            d.chkLockPreview->setChecked(false);
            // Waits for the refresh that the release asked for to finish, so it cannot be mistaken
            // for a refresh caused by the next drag.
            const bool releaseRefreshed = QTest::qWaitFor(settled, 2000);  // the refresh the release asked for
            d.tbRed->setSliderDown(true);
            d.tbRed->setValue(200);
            // Gives any pending refresh its chance to run; an idle timer together with a pane
            // still at 110 shows that the unlocked drag scheduled none.
            QCoreApplication::processEvents();
            unlockedWaits = releaseRefreshed && settled() && resultRed(d) == 110;
            d.tbRed->setSliderDown(false);
            releaseRefreshes = QTest::qWaitFor([&] { return resultRed(d) == 210; }, 2000);
            d.txtRed->setValue(50);
            // A typed value refreshes the pane even while unlocked: 10+50 gives 60.
            typedRefreshes = QTest::qWaitFor([&] { return resultRed(d) == 60; }, 2000);
            return ClickCancel(d);
        };
        proc->PreviewsParams = ppDefaultLockPreview;
        QVERIFY(!proc->ShowPreviews(16));
        QVERIFY(lockedFollows);
        QVERIFY(unlockedWaits);
        QVERIFY(releaseRefreshes);
        QVERIFY(typedRefreshes);
    }

    // Both panes show the image over the component's background colour, alpha blended.
    void panesShowTheImageOverTheBackground() {
        img.Allocate(2, 2, px24RGB);
        TRGB c;
        c.r = 200;
        c.g = 100;
        c.b = 50;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) img.SetRGB(x, y, c);
        // Pixel alphas are 255, 0, 51 and 255, so the test covers opaque, fully transparent and
        // partly transparent pixels.
        TImgBitmap* alpha = img.AlphaChannel();
        alpha->SetByte(0, 0, 255);
        alpha->SetByte(1, 0, 0);
        alpha->SetByte(0, 1, 51);
        alpha->SetByte(1, 1, 255);
        alpha->SetFull(false);
        proc->SetBackground(0x0000FF);  // red
        QImage source, result;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            source = d.imgSource->Image();
            result = d.imgResult->Image();
            return ClickCancel(d);
        };
        proc->ShowPreviews(16);
        QCOMPARE(source.size(), QSize(2, 2));
        QCOMPARE(source.pixel(0, 0), qRgb(200, 100, 50));
        // A fully transparent pixel shows only the background, which reads as pure red.
        QCOMPARE(source.pixel(1, 0), qRgb(255, 0, 0));
        // 51/255 of the colour over the background, rounded.
        QCOMPARE(source.pixel(0, 1), qRgb((200 * 51 + 255 * 204 + 127) / 255, 20, 10));
        QCOMPARE(result, source);  // the RGB page at its zero position changes nothing
    }

    void windowFrameAndSize() {
        QSize size, minSize, maxSize;
        Qt::WindowFlags flags;
        dialogs.script = [&](TImgPreviewsDialog& d) {
            size = d.size();
            minSize = d.minimumSize();
            maxSize = d.maximumSize();
            flags = d.windowFlags();
            return ClickCancel(d);
        };
        // With the resizable flag and no size (-1, -1), the dialog opens at 760 x 520, its minimum
        // and maximum sizes differ, and it has a maximize button.
        proc->ShowPreviews(16, true, -1, -1);
        QCOMPARE(size, QSize(760, 520));
        QVERIFY(minSize != maxSize);
        QVERIFY(flags.testFlag(Qt::WindowMaximizeButtonHint));

        // Not resizable with 500 x 400: the size is fixed at exactly that, and there is no
        // maximize button.
        proc->ShowPreviews(16, false, 500, 400);
        QCOMPARE(size, QSize(500, 400));
        QCOMPARE(minSize, QSize(500, 400));
        QCOMPARE(maxSize, QSize(500, 400));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

        // A height of -1 keeps the default height of 520, while the width of 640 is taken as
        // given.
        proc->ShowPreviews(16, true, 640, -1);
        QCOMPARE(size, QSize(640, 520));
    }
};

TVX_APP_TEST_MAIN(PreviewsDialogTest)
#include "previews_dialog_test.moc"
