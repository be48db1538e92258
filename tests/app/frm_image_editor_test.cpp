// The image editor: its buttons against the view's processing component, with the previews dialog
// answered in the user's place.
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <vector>

#include "app/dialogs.h"
#include "app/frm_image_editor.h"
#include "app/img_view.h"
#include "app/previews_dialog.h"
#include "app_test_main.h"

using namespace tvx;

namespace {

// Answers the previews dialog: records what the user would see, then lets the test move sliders and
// choose OK or Cancel.
class FakeDialogs : public TDialogs {
public:
    // Each test sets this before clicking a button; while it is empty, ExecModal answers every
    // previews dialog with Cancel.
    std::function<bool(TImgPreviewsDialog&)> answer;  // true = OK
    // Counts previews dialogs only, and title and goOnHidden are overwritten on each one, so a
    // test compares the count before and after a click to know that exactly one dialog opened.
    int opened = 0;
    QString title;
    bool goOnHidden = false;

    // Any dialog that is not a TImgPreviewsDialog is rejected without being counted or recorded.
    // The title and the hidden state are read before the answer runs, so a callback that changes
    // the dialog cannot affect what is recorded.
    int ExecModal(QDialog& dialog) override {
        auto* previews = qobject_cast<TImgPreviewsDialog*>(&dialog);
        if (!previews) return QDialog::Rejected;
        ++opened;
        title = previews->windowTitle();
        // A dialog with no btnApplyGoOn counts as not hidden, which makes previewsDialogPerButton
        // fail.
        goOnHidden = previews->btnApplyGoOn && previews->btnApplyGoOn->isHidden();
        return answer && answer(*previews) ? QDialog::Accepted : QDialog::Rejected;
    }
};

// Moves the named slider of the dialog and answers OK.
std::function<bool(TImgPreviewsDialog&)> SetSliderAndAccept(const char* name, int value) {
    // The name pointer is captured by value, so it must outlive the callback; every caller passes
    // a string literal. A missing slider answers Cancel, so a misspelt name shows up as an
    // unchanged image.
    return [name, value](TImgPreviewsDialog& d) {
        auto* slider = d.findChild<QSlider*>(QString::fromLatin1(name));
        if (!slider) return false;
        slider->setValue(value);
        return true;
    };
}

// Width and height are compared as well as the pixels, because a 24 x 14 image and its 90-degree
// rotation have pixel vectors of the same length.
struct Snapshot {
    int width = 0, height = 0;
    std::vector<TRGB> pixels;
    friend bool operator==(const Snapshot& a, const Snapshot& b) {
        return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
    }
};

// Pixels are stored row by row, so pixel (x, y) sits at index y * width + x, as
// redEyeInsideTheSelectionAndUndo relies on.
Snapshot Take(const TImgBitmap& bmp) {
    Snapshot s{bmp.Width(), bmp.Height(), {}};
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) s.pixels.push_back(bmp.GetPixelColor(x, y));
    return s;
}

// Puts an image into the editor's view as a load would.
void ShowImage(TfrmImageEditor& editor, int w, int h, const std::function<TRGB(int, int)>& colour) {
    // The view's own bitmap is reallocated and filled in place, and Refresh is called once, after
    // every pixel is set.
    TImgBitmap& bmp = editor.imgview->Bitmap();
    bmp.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetRGB(x, y, colour(x, y));
    editor.imgview->Refresh();
}

// The parameters are red, green, blue, but TRGB is built blue first: Rgb(200, 60, 60) gives
// TRGB{60, 60, 200}.
TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// At (10, 5) this gives Rgb(70, 70, 185). Values past 0..255, as in the 1000 x 500 image of
// zoomSteps, wrap through the uint8_t casts in Rgb.
TRGB Gradient(int x, int y) { return Rgb(40 + x * 3, 60 + y * 2, 200 - x - y); }

}  // namespace

class FrmImageEditorTest : public QObject {
    Q_OBJECT
    FakeDialogs fake;

private slots:
    // Runs before every test function: a fresh FakeDialogs clears answer and the counters left by
    // the previous test, and SetDialogs sends the editor's modal dialogs to it.
    void init() {
        fake = FakeDialogs();
        SetDialogs(&fake);
    }
    // Unhooks the fake after each test, so no dialog reaches it after the test function has ended.
    void cleanup() { SetDialogs(nullptr); }

    void windowAndControls() {
        TfrmImageEditor editor;
        QCOMPARE(editor.windowTitle(), QString("Image Editor"));
        const std::pair<QPushButton*, const char*> buttons[] = {
            {editor.btnContrast, "Contrast"}, {editor.btnRGB, "RGB"},     {editor.btnRotate, "Rotate"},
            {editor.btnZoomIn, "Zoom In"},    {editor.btnZoomOut, "Zoom Out"}, {editor.btnRedEye, "Red Eye"},
            {editor.btnUndo, "Undo"},         {editor.btnOK, "OK"},       {editor.btnCancel, "Cancel"},
        };
        for (const auto& [button, caption] : buttons) {
            QCOMPARE(button->text(), QString(caption));
            QCOMPARE(button->accessibleName(), QString(caption));
            // The object name must lead back to the same button, so two buttons can never share a
            // name.
            QVERIFY(editor.findChild<QPushButton*>(button->objectName()) == button);
            QVERIFY(button->objectName().startsWith("btn"));
        }
        QCOMPARE(editor.btnRedEye->objectName(), QString("btnRedEye"));
        QCOMPARE(editor.imgview->objectName(), QString("imgview"));
        QVERIFY(!editor.btnRedEye->isEnabled());
        QVERIFY(editor.btnUndo->isEnabled());

        ShowImage(editor, 20, 20, Gradient);
        // The checks that follow show that FormShow sets up the processing component: default
        // locked previews, automatic undo limited to five snapshots, and a preview hook.
        editor.FormShow();
        TImgProc& proc = editor.imgview->Proc();
        QCOMPARE(proc.PreviewsParams, TImgPreviewsParams(ppDefaultLockPreview));
        QVERIFY(proc.AutoUndo);
        QCOMPARE(proc.UndoLimit(), 5);
        QVERIFY(bool(proc.OnPreview));
    }

    void okAndCancelAndCloseBox() {
        {
            TfrmImageEditor editor;
            editor.show();
            editor.btnOK->click();
            QCOMPARE(editor.result(), int(QDialog::Accepted));
        }
        {
            TfrmImageEditor editor;
            editor.show();
            editor.btnCancel->click();
            QCOMPARE(editor.result(), int(QDialog::Rejected));
        }
        {
            TfrmImageEditor editor;
            // Even after an earlier Accepted result, the close box ends with Rejected.
            editor.setResult(QDialog::Accepted);
            editor.show();
            editor.close();
            QCOMPARE(editor.result(), int(QDialog::Rejected));
        }
    }

    void redEyeFollowsTheSelection() {
        TfrmImageEditor editor;
        ShowImage(editor, 60, 40, Gradient);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QVERIFY(!editor.btnRedEye->isEnabled());

        // A rectangle drawn with the mouse.
        QWidget* vp = editor.imgview->viewport();
        const QPoint centre = vp->rect().center();
        // The press is 60 pixels up and left of the viewport's centre, and the release 60 pixels
        // down and right. The move in between makes it a drag rather than a click.
        QTest::mousePress(vp, Qt::LeftButton, {}, centre - QPoint(60, 60));
        QTest::mouseMove(vp, centre);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, centre + QPoint(60, 60));
        QVERIFY(!editor.imgview->Selection().isEmpty());
        QVERIFY(editor.btnRedEye->isEnabled());

        // A click without dragging removes it.
        QTest::mouseClick(vp, Qt::LeftButton, {}, centre);
        QVERIFY(editor.imgview->Selection().isEmpty());
        QVERIFY(!editor.btnRedEye->isEnabled());

        // Setting or clearing the selection in code must update the button just as the mouse does.
        editor.imgview->SetSelection(QRect(2, 2, 10, 10));
        QVERIFY(editor.btnRedEye->isEnabled());
        editor.imgview->ClearSelection();
        QVERIFY(!editor.btnRedEye->isEnabled());
    }

    // Red eye changes the red pixels inside the selection only; Undo brings them back.
    void redEyeInsideTheSelectionAndUndo() {
        TfrmImageEditor editor;
        // Flash red everywhere, with a grey column that must never change.
        ShowImage(editor, 30, 20, [](int x, int) { return x == 12 ? Rgb(128, 128, 128) : Rgb(200, 60, 60); });
        editor.FormShow();
        const Snapshot before = Take(editor.imgview->Bitmap());
        // The rectangle covers x 10..17 and y 5..10, which includes the grey column x = 12 that
        // red eye must leave alone.
        const QRect sel(10, 5, 8, 6);
        editor.imgview->SetSelection(sel);
        QVERIFY(editor.btnRedEye->isEnabled());
        editor.btnRedEye->click();

        const TImgBitmap& bmp = editor.imgview->Bitmap();
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x) {
                // The pixel is looked up row by row, as Take stored it, with the image width of
                // 30.
                const TRGB was = before.pixels[size_t(y * 30 + x)];
                const TRGB now = bmp.GetPixelColor(x, y);
                if (sel.contains(x, y) && x != 12)
                    QVERIFY2(now == Rgb(15, 46, 32), qPrintable(QString("%1,%2").arg(x).arg(y)));
                else
                    QVERIFY2(now == was, qPrintable(QString("%1,%2").arg(x).arg(y)));
            }

        editor.btnUndo->click();
        // Undo must restore every pixel, not only those inside the selection.
        QVERIFY(Take(editor.imgview->Bitmap()) == before);
    }

    void zoomSteps() {
        TfrmImageEditor editor;
        // The view's area is 370 x 400, so a 1000 x 500 image fits at exactly 37 %.
        const int frame = 2 * editor.imgview->frameWidth();
        editor.imgview->setFixedSize(370 + frame, 400 + frame);
        ShowImage(editor, 1000, 500, Gradient);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // Fitting takes the smaller ratio: min(370 / 1000, 400 / 500) = 0.37, which is 37 %.
        QCOMPARE(editor.imgview->Zoom(), 37.0);
        editor.btnZoomIn->click();
        // Without a selection, Zoom In adds 15: 37 + 15 = 52. Zoom Out then subtracts 15, giving
        // 37 again.
        QCOMPARE(editor.imgview->Zoom(), 52.0);
        editor.btnZoomOut->click();
        QCOMPARE(editor.imgview->Zoom(), 37.0);

        // At 10 % a step down would reach 0 or less: nothing happens.
        editor.imgview->SetZoom(10);
        // 10 - 15 = -5 and 15 - 15 = 0; both are refused, so zero counts as "0 or less".
        editor.btnZoomOut->click();
        QCOMPARE(editor.imgview->Zoom(), 10.0);
        editor.imgview->SetZoom(15);
        editor.btnZoomOut->click();
        QCOMPARE(editor.imgview->Zoom(), 15.0);

        // With a selection Zoom In fills the view with it, not + 15: a 100 x 100 rectangle in the 370 x 400
        // area left beside the two scroll bars the zoomed image then needs.
        editor.imgview->SetZoom(50);
        editor.imgview->SetSelection(QRect(100, 100, 100, 100));
        editor.btnZoomIn->click();
        const int vbar = editor.imgview->verticalScrollBar()->sizeHint().width();
        const int hbar = editor.imgview->horizontalScrollBar()->sizeHint().height();
        // Each axis allows 100 % per pixel of free room over the 100-pixel rectangle, so the zoom
        // equals the smaller free extent. With scroll bars 16 pixels thick, that is min(354, 384)
        // = 354.
        QCOMPARE(editor.imgview->Zoom(), std::min(370.0 - vbar, 400.0 - hbar));
        // A selection one pixel wide is ignored.
        editor.imgview->SetZoom(50);
        // The one-pixel width is what makes Zoom In ignore the selection, even though it is 50
        // pixels tall; the zoom stays 50.
        editor.imgview->SetSelection(QRect(100, 100, 1, 50));
        editor.btnZoomIn->click();
        QCOMPARE(editor.imgview->Zoom(), 50.0);
    }

    // The hook hides "<<" and titles the dialog after the button; each button opens its own page.
    void previewsDialogPerButton() {
        TfrmImageEditor editor;
        ShowImage(editor, 20, 16, Gradient);
        editor.FormShow();
        struct Case {
            QPushButton* button;
            const char* caption;
            const char* slider;
        };
        const Case cases[] = {{editor.btnContrast, "Contrast", "tbContrast"},
                              {editor.btnRGB, "RGB", "tbRed"},
                              {editor.btnRotate, "Rotate", "tbRotate"}};
        for (const Case& c : cases) {
            QString page;
            bool hasSlider = false;
            // The callback captures page, hasSlider and the current case by reference and runs
            // inside ExecModal, during the click. It reads the tab that is showing, then answers
            // Cancel.
            fake.answer = [&](TImgPreviewsDialog& d) {
                page = d.pages->tabText(d.pages->currentIndex());
                hasSlider = d.findChild<QSlider*>(c.slider) != nullptr;
                return false;
            };
            const Snapshot before = Take(editor.imgview->Bitmap());
            // The undo count is recorded, so that cancelling is shown to add no snapshot.
            const int undo = editor.imgview->Proc().UndoCount();
            const int opened = fake.opened;
            c.button->click();
            QCOMPARE(fake.opened, opened + 1);
            QCOMPARE(fake.title, QString(c.caption));
            QCOMPARE(editor.EffectCaption, QString(c.caption));
            QVERIFY(fake.goOnHidden);
            QCOMPARE(page, QString(c.caption));
            QVERIFY(hasSlider);
            // Cancel leaves the image and the undo list alone.
            QVERIFY(Take(editor.imgview->Bitmap()) == before);
            QCOMPARE(editor.imgview->Proc().UndoCount(), undo);
        }
    }

    // Contrast, then Rotate, then Undo twice: both times the image as it was after Contrast.
    void undoRestoresTheNewestSnapshotEachTime() {
        TfrmImageEditor editor;
        ShowImage(editor, 24, 14, Gradient);
        editor.FormShow();
        const Snapshot original = Take(editor.imgview->Bitmap());

        fake.answer = SetSliderAndAccept("tbContrast", 60);
        editor.btnContrast->click();
        const Snapshot afterContrast = Take(editor.imgview->Bitmap());
        // A contrast of 60 must visibly change the gradient; otherwise the undo checks below would
        // prove nothing.
        QVERIFY(!(afterContrast == original));

        fake.answer = SetSliderAndAccept("tbRotate", 9000);  // 90 degrees
        editor.btnRotate->click();
        const Snapshot afterRotate = Take(editor.imgview->Bitmap());
        // The 24 x 14 image becomes 14 x 24, which proves that the rotation was applied.
        QCOMPARE(afterRotate.width, 14);
        QCOMPARE(afterRotate.height, 24);

        editor.btnUndo->click();
        QVERIFY(Take(editor.imgview->Bitmap()) == afterContrast);
        editor.btnUndo->click();
        // A second Undo still gives the image as it was after Contrast, not the original.
        QVERIFY(Take(editor.imgview->Bitmap()) == afterContrast);
    }

    // Six edits keep five snapshots.
    void undoLimitIsFive() {
        TfrmImageEditor editor;
        ShowImage(editor, 10, 10, Gradient);
        editor.FormShow();
        // Red Eye is enabled only while there is a selection, so one is set before the six clicks.
        // The count stops at five, the limit that FormShow set.
        editor.imgview->SetSelection(QRect(0, 0, 4, 4));
        for (int i = 0; i < 6; ++i) editor.btnRedEye->click();
        QCOMPARE(editor.imgview->Proc().UndoCount(), 5);
    }
};

TVX_APP_TEST_MAIN(FrmImageEditorTest)
#include "frm_image_editor_test.moc"
