// The main window driven as a user would: its controls, the live preview, the list's buttons and keys,
// the output folder, the run from "Go!" (and what it writes compared with the preview), and the edit
// flow. Dialogs are answered by a fake.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "app/about_box.h"
#include "app/batch_run.h"
#include "app/batch_window.h"
#include "app/dialogs.h"
#include "app/frm_batch.h"
#include "app/frm_image_dialog.h"
#include "app/frm_image_editor.h"
#include "app/img_view.h"
#include "app_test_main.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "processing/img_proc.h"

using tvx::TImgBitmap;
using tvx::TImgIO;

namespace {

// Answers every question in the user's place and remembers what the window said.
class FakeDialogs : public TDialogs {
public:
    // The open dialog returns this list unchanged each time it is called, so a test that calls it
    // twice with duplicate entries gets those duplicates.
    QStringList files;   // what the open dialog returns
    QString folder;      // what the folder chooser returns
    bool yes = false;    // the answer to every Yes/No question
    std::function<int(QDialog&)> exec = [](QDialog&) { return int(QDialog::Accepted); };

    // Everything the window asked or said is kept in call order, so tests can compare whole lists
    // as well as counts.
    QStringList messages, questions, folderCaptions;
    QList<QUrl> opened;
    QStringList execClasses;

    // Both the parent widget and any filter setup are ignored; only `files` is handed back.
    QStringList OpenImageFiles(QWidget*) override { return files; }
    // Each caption is recorded before `folder` is returned, so a refused choice still shows up in
    // `folderCaptions`.
    QString ChooseFolder(QWidget*, const QString& caption, const QString&) override {
        folderCaptions << caption;
        return folder;
    }
    // Appends to `messages` and `warnings` together. Index i of one therefore always matches index
    // i of the other.
    void Message(QWidget*, const QString& text, Kind kind) override {
        messages << text;
        warnings << (kind == Kind::Warning);
    }
    QList<bool> warnings;  // beside messages: whether each was a warning
    // Every question gets the same answer, `yes`, however many are asked.
    bool AskYesNo(QWidget*, const QString& text) override {
        questions << text;
        return yes;
    }
    // The dialog's class name is recorded before `exec` runs, so rejected dialogs are counted too.
    // This is how tests tell the editor, the folder picker and the about box apart.
    int ExecModal(QDialog& dialog) override {
        execClasses << dialog.metaObject()->className();
        return exec(dialog);
    }
    // Reports success without opening anything, so tests can check `opened` without any side
    // effect.
    bool OpenUrl(const QUrl& url) override {
        opened << url;
        return true;
    }
};

// The macro is a string literal that joins the literal after it at compile time. That is why
// `name` is added at run time as a `const char*`.
QString Sample(const char* name) { return QStringLiteral(TVX_SOURCE_DIR "/samples/") + name; }
// Paths go to the standard streams and to the engine in the local 8-bit file-name encoding, so
// names outside ASCII still open.
std::string S(const QString& s) { return QFile::encodeName(s).toStdString(); }

// Reads the whole file as bytes, so before-and-after contents can be compared with ==.
std::vector<uint8_t> ReadAll(const QString& name) {
    std::ifstream f(S(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Opening an `ofstream` truncates any existing file, so this both creates and overwrites.
void WriteAll(const QString& name, const std::vector<uint8_t>& data) {
    std::ofstream f(S(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A sample written through the engine under another name (the extension picks the format), resized
// first when a size is given.
void MakeImage(const QString& sample, const QString& path, int width = 0, int height = 0) {
    // The engine reads and writes through the bitmap attached here. The same bitmap object
    // therefore carries the pixels from load through resample to save.
    TImgBitmap bmp;
    TImgIO io;
    io.SetAttachedImgBitmap(&bmp);
    io.LoadFromFile(S(sample));
    // QVERIFY only returns from this helper, not from the calling test. The failure is recorded,
    // but the caller goes on with whatever file exists.
    QVERIFY(!io.Aborting);
    if (width > 0) {
        tvx::TImgProc proc;
        proc.SetAttachedImgBitmap(&bmp);
        // Resamples to exactly width × height with the triangle filter. The caller chooses the
        // aspect ratio.
        proc.Resample(width, height, tvx::rfTriangle);
    }
    io.SaveToFile(S(path));
    // The engine's own reason is passed as the failure text, so a failed save names its cause.
    QVERIFY2(!io.Aborting, io.AbortReason.c_str());
}

// A source the samples do not hold, made under folder: "alpha.png", the sunset with a soft alpha ramp
// from transparent at the left to opaque at the right; "bits.bmp", the checker in one bit per pixel.
// Any other name is a sample.
QString SourceFor(const QString& name, const QString& folder) {
    // Only the two generated names are built here. Any other name is converted to Latin-1 because
    // `Sample` takes a C string.
    if (name != "alpha.png" && name != "bits.bmp") return Sample(name.toLatin1().constData());
    TImgBitmap bmp;
    TImgIO io;
    io.SetAttachedImgBitmap(&bmp);
    io.LoadFromFile(S(Sample(name == "alpha.png" ? "sunset.bmp" : "checker.bmp")));
    // The alpha value rises linearly with x: column 0 gets 0 and the last column gets 255. For a
    // 100-pixel-wide image, column 50 gets 50·255/99 = 128 after integer division.
    if (name == "alpha.png") {
        for (int y = 0; y < bmp.Height(); ++y)
            for (int x = 0; x < bmp.Width(); ++x) bmp.SetAlpha(x, y, uint8_t(x * 255 / (bmp.Width() - 1)));
    } else {
        // Converting the pixel format yields a one-bit source; the caller needs the engine to
        // write it in that form.
        bmp.SetPixelFormat(tvx::px1g);
    }
    // The generated file lands in the caller's folder. The returned path is what gets listed, so
    // the output base name matches the sample name.
    const QString path = folder + "/" + name;
    io.SaveToFile(S(path));
    return path;
}

// The bitmap is owned through a `unique_ptr`, so `Loaded` can be returned by move while the bitmap
// keeps the address the loader was given.
struct Loaded {
    std::unique_ptr<TImgBitmap> bmp = std::make_unique<TImgBitmap>();
    bool failed = false;
    std::string damage;
    int imageCount = 0;
};

Loaded Load(const QString& path) {
    Loaded l;
    TImgIO io;
    io.SetAttachedImgBitmap(l.bmp.get());
    io.LoadFromFile(S(path));
    // A load counts as failed when the engine aborted or produced no pixels. A partial read that
    // still yields pixels is not a failure; its reason lands in `damage` instead.
    l.failed = io.Aborting != 0 || l.bmp->IsEmpty();
    l.damage = io.DamageReason;
    // This holds the number of images the file holds. The GIF tests use it to confirm two frames
    // were read.
    l.imageCount = io.Params.ImageCount;
    return l;
}

// "" when both images hold the same pixels (compared in 24-bit colour when their formats differ), else
// where they differ.
QString PixelDifference(const TImgBitmap& a, const TImgBitmap& b) {
    // A size mismatch is reported first, because the row comparison below assumes equal
    // dimensions.
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return QStringLiteral("size %1x%2 vs %3x%4").arg(a.Width()).arg(a.Height()).arg(b.Width()).arg(b.Height());
    TImgBitmap ca, cb;
    const TImgBitmap *pa = &a, *pb = &b;
    // Converting copies leaves the callers' bitmaps untouched. Two images that show the same
    // colours in different formats then compare equal.
    if (a.PixelFormat() != b.PixelFormat()) {
        ca.Assign(a);
        cb.Assign(b);
        ca.SetPixelFormat(tvx::px24RGB);
        cb.SetPixelFormat(tvx::px24RGB);
        pa = &ca;
        pb = &cb;
    }
    // This counts only the bytes that carry pixels, rounded up to whole bytes, so padding at the
    // end of each scanline is never compared. For example, 50 pixels at 1 bit give (50+7)/8 = 7
    // bytes, and 100 pixels at 24 bits give 300 bytes.
    const size_t rowBytes = (size_t(pa->Width()) * size_t(pa->BitCount()) + 7) / 8;
    // Returns at the first differing row, so the message names the topmost difference only.
    for (int y = 0; y < pa->Height(); ++y)
        if (!std::equal(pa->Scanline(y), pa->Scanline(y) + rowBytes, pb->Scanline(y)))
            return QStringLiteral("row %1 differs").arg(y);
    return QString();
}

// A GIF of two 4 x 4 frames, written by hand: every code is 3 bits, a clear code before each pair of
// pixels keeps the code size from growing.
std::vector<uint8_t> TwoFrameGif() {
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x81, 0, 0};
    const uint8_t palette[12] = {255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0};
    g.insert(g.end(), palette, palette + 12);
    // Each call appends one complete frame in which every pixel has the palette index passed in.
    auto frame = [&g](uint8_t index) {
        const uint8_t control[] = {0x21, 0xF9, 4, 0, 10, 0, 0, 0};
        g.insert(g.end(), control, control + sizeof control);
        const uint8_t descriptor[] = {0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0};
        g.insert(g.end(), descriptor, descriptor + sizeof descriptor);
        // With a minimum code size of 2, codes are 3 bits wide. In that width the standard makes 4
        // the clear code and 5 the end code.
        g.push_back(2);  // minimum code size
        std::vector<int> codes;
        // There are eight groups of (clear, index, index), which gives 16 pixels: exactly the 4 ×
        // 4 frame. Clearing every two pixels keeps the decoder's code width at 3 bits.
        for (int i = 0; i < 8; ++i) codes.insert(codes.end(), {4, index, index});
        codes.push_back(5);
        std::vector<uint8_t> data;
        uint32_t acc = 0;
        int bits = 0;
        // Codes are packed least significant bit first into `acc`, and each full byte is emitted.
        // For example, 25 codes × 3 bits = 75 bits. The loop emits 9 bytes, and 3 bits remain for
        // the final partial byte.
        for (int c : codes) {
            acc |= uint32_t(c) << bits;
            bits += 3;
            while (bits >= 8) {
                data.push_back(uint8_t(acc));
                acc >>= 8;
                bits -= 8;
            }
        }
        // The leftover bits become one last, zero-padded byte, so the example above yields 10 data
        // bytes.
        if (bits) data.push_back(uint8_t(acc));
        // All data fits one sub-block led by its length, since 10 bytes is well under the 255-byte
        // limit of a sub-block.
        g.push_back(uint8_t(data.size()));
        g.insert(g.end(), data.begin(), data.end());
        // A zero-length sub-block ends the frame's data.
        g.push_back(0);
    };
    frame(0);
    frame(1);
    // The trailer byte closes the file after both frames.
    g.push_back(0x3B);
    return g;
}

QStringList FilesIn(const QString& folder) {
    // Hidden files are included and names are sorted. Any leftover temporary file, even one
    // starting with a dot, therefore shows up in the comparisons.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class FrmBatchTest : public QObject {
    Q_OBJECT
private:
    // Tests reach the fake through this raw pointer; `owned` alone decides its lifetime.
    FakeDialogs* dialogs = nullptr;
    std::unique_ptr<FakeDialogs> owned;
    std::unique_ptr<TfrmBatch> w;
    std::unique_ptr<QTemporaryDir> tmp;

    // Makes the folder under the per-test temporary directory. Calling it again for an existing
    // name just returns the same path.
    QString Dir(const QString& name) {
        const QString p = tmp->path() + "/" + name;
        QDir().mkpath(p);
        return p;
    }
    // Lists files, selects row `row` and clicks it.
    void Show(int row) {
        // Clearing first leaves exactly one selected row. The click handler is then called
        // directly rather than through mouse events.
        w->lvFiles->clearSelection();
        w->lvFiles->setCurrentItem(w->lvFiles->topLevelItem(row));
        w->lvFilesClick();
    }
    int Selected() const {
        const auto sel = w->lvFiles->selectedItems();
        // Returns -1 when no row is selected, which `removeFile` checks after removing the first
        // row.
        return sel.isEmpty() ? -1 : w->lvFiles->indexOfTopLevelItem(sel.first());
    }
    // Presses "Go!" and waits for the run's end.
    bool RunAndWait(int timeoutMs = 120000) {
        // The spy is attached before Go is pressed, so an emission during the click is not missed.
        QSignalSpy done(w.get(), &TfrmBatch::runFinished);
        w->btnGoClick();
        // Returns false without waiting when the click did not start a run, for example when the
        // settings were refused.
        if (!w->Running()) return false;
        return done.wait(timeoutMs);
    }

private slots:
    void init() {
        owned = std::make_unique<FakeDialogs>();
        dialogs = owned.get();
        // The fake is installed before the window is built, so every dialog the window opens goes
        // through it.
        SetDialogs(dialogs);
        tmp = std::make_unique<QTemporaryDir>();
        w = std::make_unique<TfrmBatch>();
        w->show();
    }
    void cleanup() {
        // The window is destroyed while the fake it was given still exists. Only then is the fake
        // uninstalled and freed, and finally the temporary files are removed.
        w.reset();
        SetDialogs(nullptr);
        owned.reset();
        tmp.reset();
        // Checks that no test leaves an override cursor on the application, such as the busy
        // cursor shown during a run.
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void controlsAsDesigned() {
        QCOMPARE(w->windowTitle(), QString("Tarvilex! V2.0"));
        QCOMPARE(w->size(), QSize(729, 590));
        // Equal minimum and maximum sizes mean the window cannot be resized by the user.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        // Name, accessible name: every control can be found both ways.
        const QList<QPair<const char*, const char*>> named = {
            {"lvFiles", "Files"},           {"txtWidth", "Width"},
            {"txtHeight", "Height"},        {"cboFilter", "Filter"},
            {"btnUpdate", "Update Size"},   {"rbKeepOriginal", "Keep Original Filenames"},
            {"rbPrefix", "Prefix"},         {"txtPrefix", "Prefix"},
            {"txtContrast", "Contrast"},    {"txtBrightness", "Brightness"},
            {"txtSaturation", "Saturation"}, {"txtRed", "Red"},
            {"txtGreen", "Green"},          {"txtBlue", "Blue"},
            {"txtSharpen", "Sharpen"},      {"txtRotate", "Rotate"},
            {"cboEffectsFilter", "Filter"}, {"cboImageType", "Image Type"},
            {"Label15", "JPG Quality:"},    {"rbLow", "Low"},
            {"rbMedium", "Med"},            {"rbHigh", "High"},
            {"rbMax", "Max"},               {"DirEdit", "Directory"},
            {"btnGo", "Go!"},               {"btnAddFolder", "Add Folder"},
            {"btnAddFiles", "Add File(s)"}, {"btnRemove", "Remove File"},
            {"Button2", "Clear List"},      {"btnEdit", "Edit Image"},
            {"Button4", "About"},           {"btnHelp", "Help"},
            {"btnCancel", "Cancel"},        {"tbsOriginal", "Original Image"},
            {"tbsProcessed", "Processed Image"}, {"imgOriginal", "Original Image"},
            {"imgProcessed", "Processed Image"},
        };
        // Each control must exist under its object name and carry the expected accessible name, so
        // both lookups work.
        for (const auto& [name, accessible] : named) {
            QWidget* c = w->findChild<QWidget*>(name);
            QVERIFY2(c, name);
            QCOMPARE(c->accessibleName(), QString(accessible));
        }
        // These controls are looked up by object name only; their accessible names are not
        // compared.
        for (const char* name : {"PageControl1", "DirEditBrowse", "pb"}) QVERIFY2(w->findChild<QWidget*>(name), name);
        QCOMPARE(PageControl1TabTexts(), QStringList({"Original Image", "Processed Image"}));

        // Every visible control lies inside the window.
        for (QWidget* c : w->findChildren<QWidget*>()) {
            // Hidden controls, unnamed ones and Qt's own internal children (prefixed "qt_") are
            // skipped. Only the window's designed controls must fit inside it.
            if (!c->isVisibleTo(w.get()) || c->objectName().isEmpty() || c->objectName().startsWith("qt_")) continue;
            const QRect r(c->mapTo(w.get(), QPoint(0, 0)), c->size());
            QVERIFY2(w->rect().contains(r), qPrintable(c->objectName()));
        }
        QCOMPARE(w->imgOriginal->size(), QSize(337, 281));
        QCOMPARE(w->imgProcessed->size(), QSize(337, 281));

        // Initial states.
        QCOMPARE(w->txtWidth->text(), QString("100"));
        // The 100 × 75 box is the size every preview is fitted to until the fields change.
        QCOMPARE(w->txtHeight->text(), QString("75"));
        QCOMPARE(w->txtWidth->maxLength(), 4);
        for (QLineEdit* e : {w->txtContrast, w->txtBrightness, w->txtSaturation, w->txtRed, w->txtGreen, w->txtBlue,
                             w->txtSharpen}) {
            QCOMPARE(e->text(), QString("0"));
            QCOMPARE(e->maxLength(), 4);
        }
        QCOMPARE(w->txtRotate->text(), QString("0"));
        // The rotate field keeps Qt's default maximum length, unlike the four-character limit on
        // the other edits.
        QVERIFY(w->txtRotate->maxLength() > 1000);
        QCOMPARE(w->cboFilter->count(), 12);
        QCOMPARE(w->cboFilter->itemText(11), QString("Bicubic"));
        QCOMPARE(w->cboEffectsFilter->itemText(9), QString("GrayScale"));
        QCOMPARE(w->cboImageType->itemText(2), QString("Windows Bitmap (*.bmp)"));
        // All three combo boxes start on their first entry.
        for (QComboBox* c : {w->cboFilter, w->cboEffectsFilter, w->cboImageType}) QCOMPARE(c->currentIndex(), 0);
        QVERIFY(w->rbKeepOriginal->isChecked());
        QVERIFY(w->rbMedium->isChecked());
        // Go, Remove and Edit start disabled because the list is empty and nothing is selected.
        QVERIFY(!w->btnGo->isEnabled());
        QVERIFY(!w->btnRemove->isEnabled());
        QVERIFY(!w->btnEdit->isEnabled());
        QVERIFY(w->pb->isHidden());
        QVERIFY(w->btnCancel->isHidden());
        QCOMPARE(w->PageControl1->currentWidget(), w->tbsOriginal);
        // An empty string means no file is shown yet.
        QCOMPARE(w->ShownFile(), QString());
        QVERIFY(w->imgOriginal->AutoFit());
        QCOMPARE(w->imgProcessed->Zoom(), 100.0);
        QVERIFY(w->imgProcessed->Proc().AutoUndo);
    }

    void tabVisitsControlsGroupByGroup() {
        // Tab follows the order the controls were made in: the list, the views, then each group from left
        // to right and top to bottom, then the buttons. Disabled buttons keep their place for later.
        QStringList visited;
        // Walks the focus chain from the window until it wraps back to it. Only widgets reachable
        // by Tab that are visible and not Qt internals are kept. Enabled state is not checked, so
        // disabled buttons still appear.
        for (QWidget* f = w->nextInFocusChain(); f && f != w.get(); f = f->nextInFocusChain())
            if ((f->focusPolicy() & Qt::TabFocus) && f->isVisibleTo(w.get()) && !f->objectName().startsWith("qt_"))
                visited << f->objectName();
        const QStringList expected = {
            "lvFiles",        "PageControl1", "imgOriginal",   "txtWidth",     "txtHeight",        "cboFilter",
            "btnUpdate",      "txtContrast",  "txtBrightness", "txtSaturation", "txtRed",          "txtGreen",
            "txtBlue",        "txtSharpen",   "txtRotate",     "cboEffectsFilter", "rbKeepOriginal", "rbPrefix",
            "txtPrefix",      "cboImageType", "rbLow",         "rbMedium",     "rbHigh",           "rbMax",
            "DirEdit",        "DirEditBrowse", "btnAddFiles",  "btnAddFolder", "btnRemove",        "Button2",
            "btnEdit",        "Button4",      "btnHelp",       "btnGo"};
        QCOMPARE(visited, expected);
    }

    void emptiedWidthBecomesOneOnRefresh() {
        // Sunset is fitted into the default 100-wide box.
        w->AddFiles({Sample("sunset.bmp")});
        Show(0);
        QCOMPARE(w->imgProcessed->Bitmap().Width(), 100);
        w->txtWidth->clear();
        // Changing another field triggers a refresh. The refresh turns the emptied width into 1
        // and refits the preview to it.
        w->txtContrast->setText("10");
        QCOMPARE(w->txtWidth->text(), QString("1"));
        QCOMPARE(w->BoxWidth(), 1);
        QCOMPARE(w->imgProcessed->Bitmap().Width(), 1);
    }

    void sizeFieldsRefuseLetters() {
        for (QLineEdit* e : {w->txtWidth, w->txtHeight}) {
            e->clear();
            // Only digits get through. Letters and the minus sign are refused, so "a1b2-c" leaves
            // "12".
            QTest::keyClicks(e, "a1b2-c");
            QCOMPARE(e->text(), QString("12"));
            QTest::keyClick(e, Qt::Key_Backspace);
            QCOMPARE(e->text(), QString("1"));
            // The four-character limit cuts "123456" (the "1" left after Backspace plus the typed
            // digits) to "1234".
            QTest::keyClicks(e, "23456");
            QCOMPARE(e->text(), QString("1234"));
        }
        // Other edits take any text; their value is then 0.
        QTest::keyClicks(w->txtPrefix, "ab");
        // The prefix field has no digit filter.
        QCOMPARE(w->txtPrefix->text(), QString("ab"));
    }

    void refreshWithNothingShownDoesNothing() {
        // Both the text change and the combo change would normally refresh the preview, but with
        // no file shown neither does anything.
        w->txtContrast->setText("50");
        w->cboEffectsFilter->setCurrentIndex(9);
        w->btnUpdateClick();
        QVERIFY(w->imgOriginal->IsEmpty());
        QVERIFY(w->imgProcessed->IsEmpty());
        QVERIFY(dialogs->messages.isEmpty());
        // A box without height leaves the processed view empty instead of failing.
        w->AddFiles({Sample("rings.bmp")});
        Show(0);
        QVERIFY(!w->imgProcessed->IsEmpty());
        // A height of zero clears the processed view rather than showing a message.
        w->txtHeight->setText("0");
        w->btnUpdateClick();
        QVERIFY(w->imgProcessed->IsEmpty());
        QVERIFY(dialogs->messages.isEmpty());
    }

    void clickingLoadsOnceAndKeysMoveTheSelection() {
        const QStringList files = {Sample("sunset.bmp"), Sample("rings.bmp"), Sample("checker.bmp")};
        w->AddFiles(files);
        // Down with nothing selected selects the first row without loading it.
        QVERIFY(w->lvFilesKeyDown(Qt::Key_Down));
        QCOMPARE(Selected(), 0);
        QCOMPARE(w->ShownFile(), QString());
        QVERIFY(w->btnRemove->isEnabled());
        QVERIFY(w->btnEdit->isEnabled());
        // Through the list's own key events.
        QTest::keyClick(w->lvFiles, Qt::Key_Down);
        QCOMPARE(Selected(), 1);
        QCOMPARE(w->ShownFile(), files[1]);
        // Rings is 48 pixels wide, which confirms the second file is the one loaded.
        QCOMPARE(w->imgOriginal->Bitmap().Width(), 48);
        QTest::keyClick(w->lvFiles, Qt::Key_Down);
        QCOMPARE(w->ShownFile(), files[2]);
        // Returns false at the last row, and the selection stays where it was.
        QVERIFY(!w->lvFilesKeyDown(Qt::Key_Down));  // at the last row
        QCOMPARE(Selected(), 2);
        QVERIFY(w->lvFilesKeyDown(Qt::Key_Up));
        QCOMPARE(w->ShownFile(), files[1]);
        // Clicking the row already shown does nothing; its preview stays as it is.
        w->imgProcessed->Clear();
        w->lvFilesClick();
        QVERIFY(w->imgProcessed->IsEmpty());
    }

    // A display scale of 2 on a 1920 x 1080 screen leaves 960 x 540 for the window: it shrinks to that and
    // every control can be scrolled into view; at scale 1 it keeps its designed size.
    void fitsASmallScreen() {
        // At the full-size screen, the window keeps its designed size.
        w->FitInto(QSize(1920, 1080));
        QCOMPARE(w->size(), QSize(729, 590));
        w->FitInto(QSize(960, 540));
        QVERIFY(w->width() <= 960 && w->height() <= 540);
        QApplication::processEvents();
        // Picks controls near each corner and edge of the layout.
        for (QWidget* c : std::initializer_list<QWidget*>{w->btnGo, w->pb, w->rbMax, w->DirEdit, w->lvFiles, w->tbsProcessed}) {
            if (c == w->pb) continue;  // shown only while a run goes
            // Zero margins ask for the control itself to be scrolled into view. The following
            // `processEvents` lets the scroll area settle before positions are read.
            w->Client()->ensureWidgetVisible(c, 0, 0);
            QApplication::processEvents();
            const QRect inView(c->mapTo(w->Client()->viewport(), QPoint(0, 0)), c->size());
            // Partial visibility is enough: the control only has to overlap the viewport.
            QVERIFY2(w->Client()->viewport()->rect().intersects(inView), qPrintable(c->objectName()));
        }
    }

    void deleteRemovesAndEnterEdits() {
        const QStringList files = {Sample("sunset.bmp"), Sample("rings.bmp"), Sample("checker.bmp")};
        w->AddFiles(files);
        Show(1);
        // Delete on the shown row removes it and shows the row that moves into its place.
        QTest::keyClick(w->lvFiles, Qt::Key_Delete);
        QCOMPARE(w->Rows(), QStringList({files[0], files[2]}));
        QCOMPARE(w->ShownFile(), files[2]);
        // Rejecting the editor keeps Enter from writing anything. The test only needs to know
        // which dialog opened.
        dialogs->exec = [](QDialog&) { return int(QDialog::Rejected); };
        QTest::keyClick(w->lvFiles, Qt::Key_Return);
        QCOMPARE(dialogs->execClasses, QStringList({"TfrmImageEditor"}));
    }

    // What the preview shows is what Go! reads: a file named without (or with a wrong) extension by its
    // content, and a file that cannot be read as nothing at all, with the reason in the views.
    void previewReadsAsGoReads() {
        const QString src = Dir("src"), out = Dir("out");
        // A PNG with its extension removed must be read by its content.
        MakeImage(Sample("rings.bmp"), src + "/photo.png");
        QVERIFY(QFile::rename(src + "/photo.png", src + "/photo"));
        // GIF content under a .bmp name checks that the extension is not trusted.
        MakeImage(Sample("sunset.bmp"), src + "/wrong.gif");
        QVERIFY(QFile::rename(src + "/wrong.gif", src + "/wrong.bmp"));
        // Bytes that no reader accepts.
        WriteAll(src + "/junk.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
        w->AddFiles({src + "/photo", src + "/junk.png", src + "/wrong.bmp"});
        w->DirEdit->setText(out);
        // Index 3 is PNG, so each readable source is written as base name + ".png".
        w->cboImageType->setCurrentIndex(3);
        Show(0);
        QCOMPARE(w->imgOriginal->Bitmap().Width(), 48);
        QVERIFY(!w->imgProcessed->IsEmpty());
        Show(1);
        QVERIFY(w->imgOriginal->IsEmpty());
        QVERIFY(w->imgProcessed->IsEmpty());
        // The reason appears in the views, not in a dialog, and the processed view repeats the
        // original view's text.
        QVERIFY2(w->imgOriginal->Message().startsWith("cannot read: "), qPrintable(w->imgOriginal->Message()));
        QCOMPARE(w->imgProcessed->Message(), w->imgOriginal->Message());
        QVERIFY(dialogs->messages.isEmpty());
        Show(2);
        QVERIFY(!w->imgOriginal->IsEmpty());
        QVERIFY(w->imgOriginal->Message().isEmpty());
        QVERIFY(w->imgProcessed->Message().isEmpty());
        QVERIFY(RunAndWait());
        // The unreadable file produces no output. The other two are named by their base names,
        // whatever their original extensions were.
        QCOMPARE(FilesIn(out), QStringList({"photo.png", "wrong.png"}));
    }

    void removeFile() {
        const QStringList files = {Sample("sunset.bmp"), Sample("rings.bmp"), Sample("checker.bmp")};
        w->AddFiles(files);
        // The second of three: the new second row is selected and shown.
        Show(1);
        w->btnRemoveClick();
        QCOMPARE(w->Rows(), QStringList({files[0], files[2]}));
        QCOMPARE(Selected(), 1);
        QCOMPARE(w->ShownFile(), files[2]);
        // The checker sample is 32 pixels wide, which confirms the third file is now shown.
        QCOMPARE(w->imgOriginal->Bitmap().Width(), 32);

        // The first row: nothing selected, the views stay as they were.
        Show(0);
        w->btnRemoveClick();
        QCOMPARE(w->Rows(), QStringList({files[2]}));
        QCOMPARE(Selected(), -1);
        QVERIFY(!w->btnRemove->isEnabled());
        QVERIFY(!w->btnEdit->isEnabled());
        // After the first row is removed, nothing is selected, yet the removed file stays shown.
        // Sunset's 64-pixel width confirms this.
        QCOMPARE(w->ShownFile(), files[0]);
        QCOMPARE(w->imgOriginal->Bitmap().Width(), 64);

        // The only row: both views are cleared.
        Show(0);
        w->btnRemoveClick();
        // Removing the last row empties both views and forgets the shown file.
        QVERIFY(w->Rows().isEmpty());
        QVERIFY(w->imgOriginal->IsEmpty());
        QVERIFY(w->imgProcessed->IsEmpty());
        QCOMPARE(w->ShownFile(), QString());
    }

    void clearListThenAddAgain() {
        w->AddFiles({Sample("sunset.bmp")});
        Show(0);
        // Clear List empties the rows and both views.
        w->Button2Click();
        QVERIFY(w->Rows().isEmpty());
        QVERIFY(w->imgOriginal->IsEmpty());
        QVERIFY(w->imgProcessed->IsEmpty());
        QCOMPARE(w->ShownFile(), QString());
        dialogs->files = {Sample("sunset.bmp")};
        w->btnAddFilesClick();
        Show(0);
        QCOMPARE(w->ShownFile(), Sample("sunset.bmp"));
        QVERIFY(!w->imgOriginal->IsEmpty());
        // The processed view fills the default box width again after the list was cleared.
        QCOMPARE(w->imgProcessed->Bitmap().Width(), 100);
        // Duplicates from the open dialog are listed as chosen.
        dialogs->files = {Sample("sunset.bmp"), Sample("rings.bmp")};
        w->btnAddFilesClick();
        QCOMPARE(w->Rows(), QStringList({Sample("sunset.bmp"), Sample("sunset.bmp"), Sample("rings.bmp")}));
    }

    void grayScaleShowsGrey() {
        w->AddFiles({Sample("sunset.bmp")});
        Show(0);
        // The effect is found by its text, so this test does not depend on the combo's order.
        w->cboEffectsFilter->setCurrentIndex(w->cboEffectsFilter->findText("GrayScale"));
        const QImage shown = w->imgProcessed->ToQImage();
        // Sunset fits the default box exactly at 100 × 75.
        QCOMPARE(shown.size(), QSize(100, 75));
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                // Grey means the three channels are equal at every pixel.
                const QRgb c = shown.pixel(x, y);
                QVERIFY(qRed(c) == qGreen(c) && qGreen(c) == qBlue(c));
            }
        // The original stays in colour.
        const QImage original = w->imgOriginal->ToQImage();
        // A sky pixel whose red and blue differ proves the original view kept its colour.
        const QRgb sky = original.pixel(2, 2);
        QVERIFY(qRed(sky) != qBlue(sky));
    }

    void outputFolderWarning() {
        const QString src = Dir("src"), out = Dir("out");
        MakeImage(Sample("sunset.bmp"), src + "/a.bmp");
        w->AddFiles({src + "/a.bmp"});
        w->DirEdit->setText(out);
        // Go becomes enabled once the list has files and the folder field names an existing
        // folder.
        QVERIFY(w->btnGo->isEnabled());

        // The browser returns the source folder. The window warns and keeps the folder field as it
        // was.
        dialogs->folder = src;
        w->DirEditBrowseClick();
        QCOMPARE(dialogs->folderCaptions, QStringList({"Select Folder to Save New Images In"}));
        QCOMPARE(dialogs->messages,
                 QStringList({"It is not recommended that the output directory be\nbe the same as where your source "
                              "files are"}));
        QCOMPARE(w->DirEdit->text(), out);

        // Another folder is taken; the source folder typed by hand is taken too.
        dialogs->folder = Dir("elsewhere");
        w->DirEditBrowseClick();
        QCOMPARE(w->DirEdit->text(), dialogs->folder);
        // Typing the source folder is accepted without a second warning. The message count stays
        // at one below.
        w->DirEdit->setText(src);
        QCOMPARE(w->DirEdit->text(), src);
        QVERIFY(w->btnGo->isEnabled());
        QCOMPARE(dialogs->messages.size(), 1);

        // "Go!" only for a folder that exists.
        w->DirEdit->setText(src + "/missing");
        QVERIFY(!w->btnGo->isEnabled());
        // A path to a file, not a folder, also disables Go.
        w->DirEdit->setText(src + "/a.bmp");
        QVERIFY(!w->btnGo->isEnabled());
        w->DirEdit->clear();
        QVERIFY(!w->btnGo->isEnabled());
    }

    void qualityFollowsOutputType() {
        // High is chosen before the switch to PNG, which disables the quality controls.
        w->rbHigh->setChecked(true);
        w->cboImageType->setCurrentIndex(w->cboImageType->findText("PNG (*.png)"));
        for (QWidget* c : std::initializer_list<QWidget*>{w->Label15, w->rbLow, w->rbMedium, w->rbHigh, w->rbMax})
            QVERIFY(!c->isEnabled());
        w->cboImageType->setCurrentIndex(w->cboImageType->findText("JPEG (*.jpg)"));
        for (QWidget* c : std::initializer_list<QWidget*>{w->Label15, w->rbLow, w->rbMedium, w->rbHigh, w->rbMax})
            QVERIFY(c->isEnabled());
        // Switching back to JPEG re-enables the controls, and the earlier choice is still checked.
        QVERIFY(w->rbHigh->isChecked());
        QVERIFY(!w->rbMedium->isChecked());
    }

    void addFolderAddsNothingTwice() {
        const QString in = Dir("in");
        MakeImage(Sample("sunset.bmp"), in + "/b.BMP");
        MakeImage(Sample("rings.bmp"), in + "/a.png");
        // A hidden image, an image in a subfolder and a text file are all present so the test can
        // show they are skipped.
        MakeImage(Sample("rings.bmp"), in + "/.hidden.png");
        MakeImage(Sample("rings.bmp"), Dir("in/sub") + "/c.png");
        WriteAll(in + "/notes.txt", {'h', 'i'});
        // The user picks the folder in the picker and presses OK.
        dialogs->exec = [in](QDialog& d) {
            auto* picker = qobject_cast<TfrmImageDialog*>(&d);
            if (!picker) return int(QDialog::Rejected);
            // Stands in for the user picking the folder in the picker's tree before pressing OK.
            picker->LsDirTree211DirChange(in);
            return int(QDialog::Accepted);
        };
        w->btnAddFolderClick();
        QCOMPARE(dialogs->execClasses, QStringList({"TfrmImageDialog"}));
        // Only visible image files directly in the folder are listed, sorted by name. The
        // extension check ignores case, as "b.BMP" shows.
        QCOMPARE(w->Rows(), QStringList({in + "/a.png", in + "/b.BMP"}));
        w->btnAddFolderClick();
        // Adding the same folder a second time lists nothing new.
        QCOMPARE(w->Rows(), QStringList({in + "/a.png", in + "/b.BMP"}));
        // Cancelled picker: nothing happens.
        dialogs->exec = [](QDialog&) { return int(QDialog::Rejected); };
        // A rejected picker adds nothing.
        w->btnAddFolderClick();
        QCOMPARE(w->Rows().size(), 2);
    }

    void previewEqualsWhatGoWrites_data() {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<int>("type");  // 0 JPEG, 1 GIF, 2 BMP, 3 PNG
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("effect");
        QTest::addColumn<QStringList>("adjust");  // contrast, brightness, saturation, red, green, blue, sharpen, rotate
        // The filter and effect columns are combo indices; type uses the order noted beside its
        // column.
        QTest::newRow("Lanczos3 up, contrast, PNG")
            << "sunset.bmp" << 3 << "200" << "150" << 5 << 0 << QStringList{"30", "0", "0", "0", "0", "0", "0", "0"};
        QTest::newRow("Bicubic down, brightness and saturation, BMP")
            << "rings.bmp" << 2 << "30" << "30" << 11 << 0 << QStringList{"0", "-40", "60", "0", "0", "0", "0", "0"};
        QTest::newRow("Nearest, grey scale, PNG")
            << "checker.bmp" << 3 << "70" << "70" << 7 << 9 << QStringList{"0", "0", "0", "0", "0", "0", "0", "0"};
        QTest::newRow("Triangle, emboss, sharpen, rotate, BMP")
            << "sunset.bmp" << 2 << "120" << "90" << 1 << 3 << QStringList{"0", "0", "0", "0", "0", "0", "30", "30"};
        QTest::newRow("FastLinear, RGB, low pass, PNG")
            << "rings.bmp" << 3 << "100" << "75" << 9 << 7 << QStringList{"0", "0", "0", "40", "-20", "10", "0", "0"};
        QTest::newRow("None, high pass, 8-bit source, BMP")
            << "checker.bmp" << 2 << "100" << "75" << 0 << 4 << QStringList{"-20", "10", "0", "0", "0", "0", "0", "0"};
        QTest::newRow("Mitchell, every adjustment, PNG")
            << "sunset.bmp" << 3 << "90" << "300" << 6 << 6 << QStringList{"15", "5", "-30", "5", "5", "-5", "10", "90"};
        // What the output type keeps: JPEG's loss and what it does with transparency, a palette, one bit.
        const QStringList none{"0", "0", "0", "0", "0", "0", "0", "0"};
        QTest::newRow("JPEG") << "sunset.bmp" << 0 << "200" << "150" << 5 << 0 << none;
        QTest::newRow("GIF") << "sunset.bmp" << 1 << "200" << "150" << 5 << 0 << none;
        QTest::newRow("soft alpha as JPEG") << "alpha.png" << 0 << "200" << "150" << 5 << 0 << none;
        QTest::newRow("soft alpha as BMP") << "alpha.png" << 2 << "200" << "150" << 5 << 0 << none;
        QTest::newRow("soft alpha as GIF") << "alpha.png" << 1 << "200" << "150" << 5 << 0 << none;
        QTest::newRow("soft alpha as PNG") << "alpha.png" << 3 << "200" << "150" << 5 << 0 << none;
        QTest::newRow("one bit as PNG") << "bits.bmp" << 3 << "50" << "50" << 5 << 0 << none;
        QTest::newRow("one bit as BMP") << "bits.bmp" << 2 << "50" << "50" << 5 << 0 << none;
        QTest::newRow("one bit as GIF") << "bits.bmp" << 1 << "50" << "50" << 5 << 0 << none;
    }

    void previewEqualsWhatGoWrites() {
        QFETCH(QString, sample);
        QFETCH(int, type);
        QFETCH(QString, width);
        QFETCH(QString, height);
        QFETCH(int, filter);
        QFETCH(int, effect);
        QFETCH(QStringList, adjust);
        const QString out = Dir("out");
        w->txtWidth->setText(width);
        w->txtHeight->setText(height);
        w->cboFilter->setCurrentIndex(filter);
        w->cboEffectsFilter->setCurrentIndex(effect);
        QLineEdit* edits[] = {w->txtContrast, w->txtBrightness, w->txtSaturation, w->txtRed,
                              w->txtGreen,    w->txtBlue,       w->txtSharpen,    w->txtRotate};
        // The edits are filled in the same order as the adjust column.
        for (int i = 0; i < 8; ++i) edits[i]->setText(adjust[i]);
        // The output type is set before the file is added and shown, so the preview reflects that
        // type.
        w->cboImageType->setCurrentIndex(type);
        w->DirEdit->setText(out);
        // The source is generated or looked up here. The generated files live in "src", away from
        // the output folder.
        w->AddFiles({SourceFor(sample, Dir("src"))});
        Show(0);
        QVERIFY(!w->imgProcessed->IsEmpty());
        TImgBitmap preview;
        // The preview is copied before the run, so the comparison does not depend on the view's
        // state afterwards.
        preview.Assign(w->imgProcessed->Bitmap());

        QVERIFY(RunAndWait());
        QCOMPARE(dialogs->messages, QStringList({"Processing Complete!"}));
        const char* ext[] = {".jpg", ".gif", ".bmp", ".png"};
        // The output is the source's base name with the chosen type's extension. For example,
        // "alpha.png" with type 1 gives "alpha.gif".
        const QString written = out + "/" + QFileInfo(sample).completeBaseName() + ext[type];
        const Loaded l = Load(written);
        QVERIFY(!l.failed);
        // The preview must equal the decoded file, even for JPEG's loss and GIF's palette. Formats
        // are compared in 24-bit colour when they differ.
        const QString diff = PixelDifference(preview, *l.bmp);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // Transparency the file keeps is shown as kept.
        QCOMPARE(preview.HasAlphaChannel(), l.bmp->HasAlphaChannel());
        // Alpha is compared only when the written file kept it, using the same pixel check on the
        // alpha channels.
        if (l.bmp->HasAlphaChannel())
            QVERIFY(PixelDifference(*preview.AlphaChannelIfAny(), *l.bmp->AlphaChannelIfAny()).isEmpty());
    }

    void runLocksTheWindowAndPutsItBack() {
        const QString src = Dir("src"), out = Dir("out");
        QStringList files;
        for (int i = 0; i < 3; ++i) {
            files << src + QString("/f%1.bmp").arg(i);
            MakeImage(Sample("sunset.bmp"), files.last());
        }
        w->AddFiles(files);
        Show(0);
        w->DirEdit->setText(out);
        w->cboImageType->setCurrentIndex(3);
        // The spy is attached before Go is pressed. That lets the window's state be checked while
        // the run is still going.
        QSignalSpy done(w.get(), &TfrmBatch::runFinished);
        w->btnGoClick();
        QVERIFY(w->Running());
        QVERIFY(QApplication::overrideCursor());
        QVERIFY(!w->pb->isHidden());
        // The progress bar's maximum is the number of listed files.
        QCOMPARE(w->pb->maximum(), 3);
        QVERIFY(!w->btnCancel->isHidden());
        QVERIFY(w->btnCancel->isEnabled());
        // While the run goes, the list, the fields, the output folder and every action button
        // except Cancel are disabled.
        for (QWidget* c : std::initializer_list<QWidget*>{w->lvFiles, w->btnGo, w->btnAddFiles, w->btnRemove, w->txtWidth,
                                                          w->cboFilter, w->DirEdit, w->rbMedium, w->Button2})
            QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));
        QVERIFY(done.wait(60000));
        QVERIFY(!w->Running());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        QVERIFY(w->pb->isHidden());
        QVERIFY(w->btnCancel->isHidden());
        // The bar reaches 3, one step per file, before it is hidden.
        QCOMPARE(w->pb->value(), 3);
        for (QWidget* c : std::initializer_list<QWidget*>{w->lvFiles, w->btnGo, w->btnAddFiles, w->btnRemove, w->txtWidth,
                                                          w->cboFilter, w->DirEdit, w->Button2})
            QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
        // The quality radios were off for PNG before the run and stay off.
        QVERIFY(!w->rbMedium->isEnabled());
        QCOMPARE(FilesIn(out), QStringList({"f0.png", "f1.png", "f2.png"}));
        QCOMPARE(dialogs->messages, QStringList({"Processing Complete!"}));
    }

    void runLosesNothing() {
        const QString src = Dir("src"), out = Dir("out");
        MakeImage(Sample("sunset.bmp"), src + "/a.bmp");
        // A JPEG cut short: written as far as it reads, and reported.
        MakeImage(Sample("sunset.bmp"), src + "/b.jpg", 320, 240);
        std::vector<uint8_t> jpeg = ReadAll(src + "/b.jpg");
        // Keeping 60% of the JPEG's bytes leaves a file that reads only in part.
        jpeg.resize(jpeg.size() * 6 / 10);
        WriteAll(src + "/b.jpg", jpeg);
        // An older output in the way is replaced by a whole new one.
        MakeImage(Sample("checker.bmp"), out + "/a.png");
        // A listed file inside the output folder that an output would replace: refused, left alone.
        MakeImage(Sample("rings.bmp"), out + "/x.png");
        const auto xBefore = ReadAll(out + "/x.png");
        const auto aBefore = ReadAll(src + "/a.bmp");
        const auto bBefore = ReadAll(src + "/b.jpg");

        w->AddFiles({src + "/a.bmp", src + "/b.jpg", out + "/x.png"});
        w->DirEdit->setText(out);
        w->cboImageType->setCurrentIndex(3);
        QVERIFY(RunAndWait());
        // The first message is the completion notice. The second lists every file with a problem,
        // each as "path: reason".
        QCOMPARE(dialogs->messages.size(), 2);
        QCOMPARE(dialogs->messages[0], QString("Processing Complete!"));
        const QString details = dialogs->messages[1];
        QVERIFY2(details.contains(src + "/b.jpg: "), qPrintable(details));
        QVERIFY2(details.contains(out + "/x.png: "), qPrintable(details));
        // The file that converted cleanly is not named among the problems.
        QVERIFY(!details.contains(src + "/a.bmp"));

        // Sources are never modified, including the refused file inside the output folder.
        QCOMPARE(ReadAll(out + "/x.png"), xBefore);
        QCOMPARE(ReadAll(src + "/a.bmp"), aBefore);
        QCOMPARE(ReadAll(src + "/b.jpg"), bBefore);
        const Loaded a = Load(out + "/a.png");
        QVERIFY(!a.failed);
        // 100 × 75 is sunset in the default box. The checker that was there before has been
        // replaced.
        QCOMPARE(a.bmp->Width(), 100);
        QCOMPARE(a.bmp->Height(), 75);
        QVERIFY(!Load(out + "/b.png").failed);
        // No temporary file is left behind.
        QCOMPARE(FilesIn(out), QStringList({"a.png", "b.png", "x.png"}));
    }

    void aMissingSourceIsSkipped() {
        const QString src = Dir("src"), out = Dir("out");
        MakeImage(Sample("sunset.bmp"), src + "/a.bmp");
        MakeImage(Sample("rings.bmp"), src + "/c.bmp");
        // "b.bmp" is listed but was never created.
        w->AddFiles({src + "/a.bmp", src + "/b.bmp", src + "/c.bmp"});  // b.bmp went missing after listing
        w->DirEdit->setText(out);
        w->cboImageType->setCurrentIndex(2);
        QVERIFY(RunAndWait());
        // The run goes on past it, and the end message names it with its reason.
        QCOMPARE(FilesIn(out), QStringList({"a.bmp", "c.bmp"}));
        QCOMPARE(dialogs->messages.size(), 2);
        QCOMPARE(dialogs->messages[0], "Processing Complete!");
        // The completion notice is plain; the failure list that follows is a warning.
        QCOMPARE(dialogs->warnings, QList<bool>({false, true}));  // the list of failures is a warning
        QVERIFY2(dialogs->messages[1].contains(src + "/b.bmp: Cannot open file"), qPrintable(dialogs->messages[1]));
        QVERIFY(w->pb->isHidden());
        QVERIFY(w->btnGo->isEnabled());
    }

    void anOutputThatCannotBeCreatedEndsTheRun() {
        const QString src = Dir("src"), out = Dir("out");
        QStringList files;
        for (const char* name : {"/a.bmp", "/b.bmp", "/c.bmp"}) {
            files << src + name;
            MakeImage(Sample("sunset.bmp"), files.last());
        }
        w->AddFiles(files);
        w->DirEdit->setText(out);
        w->cboImageType->setCurrentIndex(2);
        // The folder goes away after it was chosen: every file would fail the same way.
        QVERIFY(QDir(out).removeRecursively());
        QVERIFY(QFile(out).open(QIODevice::WriteOnly));
        QVERIFY(RunAndWait());
        QCOMPARE(dialogs->messages.size(), 1);
        // A single warning names the first file. The run stops there instead of failing every file
        // the same way.
        QVERIFY2(dialogs->messages[0].startsWith("Processing stopped at " + src + "/a.bmp"), qPrintable(dialogs->messages[0]));
        QCOMPARE(dialogs->warnings, QList<bool>({true}));
        // Exactly one result was recorded before the stop.
        QCOMPARE(w->Run().Summary().Results.size(), size_t(1));
        // Go may stay disabled here, because the output path is no longer a folder.
        QVERIFY(w->btnGo->isEnabled() || !QFileInfo(out).isDir());
    }

    void cancelEndsTheRunAfterTheCurrentFile() {
        const QString src = Dir("src"), out = Dir("out");
        // A 640 × 480 source is upscaled below to 1600 × 1200. Each file then takes long enough
        // that Cancel lands mid-run.
        MakeImage(Sample("sunset.bmp"), src + "/f00.bmp", 640, 480);
        const auto bytes = ReadAll(src + "/f00.bmp");
        QStringList files = {src + "/f00.bmp"};
        for (int i = 1; i < 40; ++i) {
            // The copies are named f01 to f39, zero-padded to two digits. Together with f00 that
            // makes 40 files, listed in name order.
            files << src + QString("/f%1.bmp").arg(i, 2, 10, QChar('0'));
            WriteAll(files.last(), bytes);
        }
        w->AddFiles(files);
        w->DirEdit->setText(out);
        w->txtWidth->setText("1600");
        w->txtHeight->setText("1200");
        w->cboFilter->setCurrentIndex(5);
        w->cboImageType->setCurrentIndex(3);
        // Cancel is pressed as soon as the first file is done. The window is the context object,
        // so the connection ends with the window.
        connect(&w->Run(), &TBatchRun::fileDone, w.get(), [this] { w->btnCancelClick(); });
        QVERIFY(RunAndWait());
        QVERIFY2(dialogs->messages.size() == 1, qPrintable(dialogs->messages.join(" || ")));
        QVERIFY2(dialogs->messages[0].startsWith("Processing cancelled:"), qPrintable(dialogs->messages[0]));
        const QStringList written = FilesIn(out);
        QVERIFY(!written.isEmpty());
        // Some files were written, but not all 40.
        QVERIFY(written.size() < 40);
        // The run's count of written files matches what is on disk.
        QCOMPARE(w->Run().Summary().Written, written.size());
        for (const QString& f : written) {
            const Loaded l = Load(out + "/" + f);
            QVERIFY2(!l.failed, qPrintable(f));
            // Every written file is a complete image at full size. A file cut off by the cancel
            // would fail this check.
            QCOMPARE(l.bmp->Width(), 1600);
        }
        // No source is touched by the cancelled run.
        for (const QString& f : files) QCOMPARE(ReadAll(f), bytes);
    }

    void boxHeightZeroIsRefused() {
        const QString out = Dir("out");
        w->AddFiles({Sample("sunset.bmp")});
        w->DirEdit->setText(out);
        w->txtHeight->setText("0");
        // The height is checked when Go is pressed. The run never starts, so the progress bar
        // stays hidden and Go stays enabled.
        w->btnGoClick();
        QVERIFY(!w->Running());
        QCOMPARE(dialogs->messages, QStringList({"The box height must be at least 1."}));
        QVERIFY(FilesIn(out).isEmpty());
        QVERIFY(w->btnGo->isEnabled());
        QVERIFY(w->pb->isHidden());
    }

    // The editor's dialog accepted after edit (nothing when null) made its change.
    void AcceptEditorAfter(const std::function<void(TfrmImageEditor&)>& edit) {
        // `edit` is captured by value, so the caller's function object may go out of scope before
        // the dialog runs. Any other dialog type is accepted untouched.
        dialogs->exec = [edit](QDialog& d) {
            auto* editor = qobject_cast<TfrmImageEditor*>(&d);
            if (editor && edit) edit(*editor);
            return int(QDialog::Accepted);
        };
    }

    void editOkRewritesAndRefreshes() {
        const QString src = Dir("src");
        MakeImage(Sample("sunset.bmp"), src + "/a.png");
        const auto before = ReadAll(src + "/a.png");
        w->AddFiles({src + "/a.png"});
        Show(0);
        // Converting to grey makes a real change, so pressing OK must rewrite the file.
        AcceptEditorAfter([](TfrmImageEditor& e) { e.imgview->Proc().ConvertToGray(); });
        w->btnEditClick();
        QCOMPARE(dialogs->execClasses, QStringList({"TfrmImageEditor"}));
        // PNG is not lossy, so no question is asked before the rewrite.
        QVERIFY(dialogs->questions.isEmpty());
        QVERIFY(ReadAll(src + "/a.png") != before);
        QVERIFY(!Load(src + "/a.png").failed);
        // The same file stays shown, and its refreshed preview is not empty.
        QCOMPARE(w->ShownFile(), src + "/a.png");
        QVERIFY(!w->imgProcessed->IsEmpty());
    }

    void editOkWithoutAChangeWritesNothing() {
        const QString src = Dir("src");
        MakeImage(Sample("sunset.bmp"), src + "/a.jpg");
        const auto before = ReadAll(src + "/a.jpg");
        w->AddFiles({src + "/a.jpg"});
        Show(0);
        // Accepting with no change writes nothing and asks nothing, even for a JPEG.
        AcceptEditorAfter(nullptr);
        w->btnEditClick();
        QCOMPARE(dialogs->execClasses, QStringList({"TfrmImageEditor"}));
        QVERIFY(dialogs->questions.isEmpty());
        QVERIFY(dialogs->messages.isEmpty());
        QCOMPARE(ReadAll(src + "/a.jpg"), before);
    }

    void editCancelLeavesFileAndPreview() {
        const QString src = Dir("src");
        MakeImage(Sample("sunset.bmp"), src + "/a.png");
        const auto before = ReadAll(src + "/a.png");
        w->AddFiles({src + "/a.png"});
        Show(0);
        TImgBitmap original, processed;
        original.Assign(w->imgOriginal->Bitmap());
        processed.Assign(w->imgProcessed->Bitmap());
        // The editor changes the image but is then rejected. Neither the file nor either view may
        // take the change.
        dialogs->exec = [](QDialog& d) {
            auto* editor = qobject_cast<TfrmImageEditor*>(&d);
            if (editor) editor->imgview->Proc().ConvertToGray();
            return int(QDialog::Rejected);
        };
        w->btnEditClick();
        QCOMPARE(ReadAll(src + "/a.png"), before);
        // Both views are compared pixel for pixel with their state from before the editor opened.
        QCOMPARE(PixelDifference(original, w->imgOriginal->Bitmap()), QString());
        QCOMPARE(PixelDifference(processed, w->imgProcessed->Bitmap()), QString());
        QVERIFY(dialogs->messages.isEmpty());
    }

    void editOfLossyLoadsAsksFirst_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("yes");
        QTest::newRow("cut JPEG, No") << "cut.jpg" << false;
        QTest::newRow("cut JPEG, Yes") << "cut.jpg" << true;
        QTest::newRow("two-frame GIF, No") << "two.gif" << false;
        QTest::newRow("two-frame GIF, Yes") << "two.gif" << true;
        // A whole JPEG loses detail with every new encoding: asked too.
        QTest::newRow("JPEG, No") << "whole.jpg" << false;
        QTest::newRow("JPEG, Yes") << "whole.jpg" << true;
    }

    void editOfLossyLoadsAsksFirst() {
        QFETCH(QString, name);
        QFETCH(bool, yes);
        const QString path = Dir("src") + "/" + name;
        // A whole JPEG is made at 320 × 240. A cut JPEG is made the same way, then loses half its
        // bytes.
        if (name == "whole.jpg") {
            MakeImage(Sample("sunset.bmp"), path, 320, 240);
        } else if (name.endsWith(".jpg")) {
            MakeImage(Sample("sunset.bmp"), path, 320, 240);
            std::vector<uint8_t> data = ReadAll(path);
            data.resize(data.size() / 2);
            WriteAll(path, data);
            // The engine reads the cut file but reports damage. That damage is what makes the edit
            // ask first.
            QVERIFY(!Load(path).damage.empty());
        } else {
            WriteAll(path, TwoFrameGif());
            // The hand-written GIF holds two frames, and only the first can be edited.
            QCOMPARE(Load(path).imageCount, 2);
        }
        const auto before = ReadAll(path);
        w->AddFiles({path});
        Show(0);
        dialogs->yes = yes;
        AcceptEditorAfter([](TfrmImageEditor& e) { e.imgview->Proc().ConvertToGray(); });
        w->btnEditClick();
        // Each case asks exactly one question before writing, and shows no message.
        QCOMPARE(dialogs->questions.size(), 1);
        QVERIFY(dialogs->messages.isEmpty());
        if (!yes) {
            QCOMPARE(ReadAll(path), before);
        } else {
            // Yes rewrites the file with the edit. The new file reads back whole, with no damage.
            QVERIFY(ReadAll(path) != before);
            const Loaded l = Load(path);
            QVERIFY(!l.failed);
            QVERIFY(l.damage.empty());
        }
    }

    void aboutAndHelp() {
        w->Button4Click();
        QCOMPARE(dialogs->execClasses, QStringList({"TAboutBox"}));
        // No manual beside the test program: nothing happens.
        QVERIFY(ManualPath().isEmpty());
        w->btnHelpClick();
        QVERIFY(dialogs->opened.isEmpty());
        QVERIFY(dialogs->messages.isEmpty());
    }

    void openDialogAsConfigured() {
        // The real open dialog, run through a fake modal loop that looks at it and cancels.
        struct Inspect : TDialogs {
            QStringList filters;
            QString selected;
            QStringList patterns;
            bool native = true, readOnly = true, previewed = false;
            QFileDialog::FileMode mode = QFileDialog::AnyFile;
            int ExecModal(QDialog& d) override {
                // The cast relies on the open dialog being a `QFileDialog`, the only dialog this
                // fake is given here.
                auto& f = static_cast<QFileDialog&>(d);
                filters = f.nameFilters();
                selected = f.selectedNameFilter();
                // These are the patterns the dialog's file model actually filters by. They can
                // differ from the filter texts shown to the user.
                if (auto* model = f.findChild<QFileSystemModel*>()) patterns = model->nameFilters();
                native = !f.testOption(QFileDialog::DontUseNativeDialog);
                readOnly = f.testOption(QFileDialog::ReadOnly);
                mode = f.fileMode();
                // The preview label is found by its object name. `currentChanged` is emitted by
                // hand so the preview loads a sample as if the user had highlighted it.
                auto* preview = f.findChild<QLabel*>("preview");
                if (preview) {
                    emit f.currentChanged(Sample("sunset.bmp"));
                    previewed = !preview->pixmap().isNull();
                }
                return QDialog::Rejected;
            }
        } inspect;
        // A rejected dialog returns no files.
        QVERIFY(inspect.OpenImageFiles(nullptr).isEmpty());
        QCOMPARE(inspect.filters, DialogNameFilters());
        // The first entry is selected: shown by its description alone, matching its patterns.
        QCOMPARE(inspect.selected, QString(kOpenDialogFilters[0].Description));
        // The first filter's patterns number 21. They include image types and "*.wmv".
        QCOMPARE(inspect.patterns.size(), 21);
        QVERIFY(inspect.patterns.contains("*.bmp"));
        QVERIFY(inspect.patterns.contains("*.wmv"));
        QVERIFY(!inspect.native);
        QVERIFY(!inspect.readOnly);
        // The dialog allows picking several existing files. It uses Qt's own dialog, not the
        // native one, and is not read-only.
        QCOMPARE(inspect.mode, QFileDialog::ExistingFiles);
        QVERIFY(inspect.previewed);
    }

private:
    // Collects the tab labels in order for the comparison in `controlsAsDesigned`.
    QStringList PageControl1TabTexts() const {
        QStringList t;
        for (int i = 0; i < w->PageControl1->count(); ++i) t << w->PageControl1->tabText(i);
        return t;
    }
};

// Expands to the test program's entry point for this test class.
TVX_APP_TEST_MAIN(FrmBatchTest)
#include "frm_batch_test.moc"
