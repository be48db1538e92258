/*
 * The default TDialogs wraps Qt's file dialogs and message boxes, and gCurrent points at the
 * instance in use: Dialogs() returns it, and SetDialogs swaps it, with null restoring the built-in
 * one. OpenImageFiles builds a non-native file dialog with the filters from DialogNameFilters and
 * a preview label. PreviewOf refills that label each time the highlighted file changes. The dialog
 * is shown through ExecModal, so a replacement TDialogs also sees it. Message and AskYesNo take
 * their box title from BoxTitle.
 */
#include "app/dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>

#include <algorithm>
#include <exception>

#include "app/app_startup.h"
#include "app/batch_window.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"

namespace {

constexpr int kPreviewSide = 200;

// The highlighted file as a picture of at most side x side pixels; a null image when it cannot be read.
QImage PreviewOf(const QString& path, int side) {
    QFileInfo info(path);
    // Folders and names of nothing give no preview.
    if (!info.isFile()) return QImage();
    const std::string name = path.toStdString();
    const tvx::FileFormatInfo* format = tvx::FindFormatByExtension(tvx::FileExtensionOf(name));
    // The reader is chosen by the extension alone; an unknown extension leaves the preview blank.
    if (!format) return QImage();
    try {
        tvx::TImgBitmap bmp;
        tvx::TImgIO io;
        io.SetAttachedImgBitmap(&bmp);
        // Decoded at the smallest scale that still covers the preview, where the reader has scales: a
        // large photograph stays quick.
        io.Request.FitWidth = side;
        io.Request.FitHeight = side;
        io.LoadFromFile(name);
        if (io.Aborting || bmp.IsEmpty()) return QImage();
        bmp.RemoveAlphaChannel(true, 0xFFFFFF);
        // The copy below takes three bytes per pixel, so any other pixel format is converted
        // first, and a conversion that does not take gives no preview.
        if (bmp.PixelFormat() != tvx::px24RGB) bmp.SetPixelFormat(tvx::px24RGB);
        if (bmp.PixelFormat() != tvx::px24RGB) return QImage();
        QImage img(bmp.Width(), bmp.Height(), QImage::Format_BGR888);
        // Copied row by row because QImage pads each scanline to 32 bits; only Width*3 bytes of
        // each row are taken.
        for (int y = 0; y < bmp.Height(); ++y)
            std::copy_n(bmp.Scanline(y), size_t(bmp.Width()) * 3, img.scanLine(y));
        // Fits the picture inside side x side with its shape kept: 400x300 becomes 200x150, and a
        // smaller picture is enlarged.
        return img.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } catch (const std::exception&) {
        // A file the reader throws on shows as a blank preview rather than ending the dialog.
        return QImage();
    }
}

TDialogs gDefault;
TDialogs* gCurrent = &gDefault;

}  // namespace

QStringList TDialogs::OpenImageFiles(QWidget* parent) {
    // Our own dialog rather than the desktop's, so that a preview of the highlighted file fits beside
    // the list.
    QFileDialog dlg(parent);
    dlg.resize(860, 480);
    // Only the non-native dialog has a Qt layout that the preview can be added to.
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setOption(QFileDialog::ReadOnly, false);
    dlg.setOption(QFileDialog::HideNameFilterDetails, true);
    dlg.setFileMode(QFileDialog::ExistingFiles);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = DialogNameFilters();
    dlg.setNameFilters(filters);
    dlg.selectNameFilter(filters.first());

    auto* preview = new QLabel(&dlg);
    preview->setObjectName(QStringLiteral("preview"));
    preview->setAccessibleName(QStringLiteral("Preview"));
    // 8 pixels more than the picture on each side, leaving room for the frame.
    preview->setFixedSize(kPreviewSide + 8, kPreviewSide + 8);
    preview->setAlignment(Qt::AlignCenter);
    preview->setFrameShape(QFrame::StyledPanel);
    // If the layout is not a grid, the dialog opens without the preview.
    if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout()))
        grid->addWidget(preview, 1, grid->columnCount(), grid->rowCount() - 1, 1);
    QObject::connect(&dlg, &QFileDialog::currentChanged, preview, [preview](const QString& path) {
        const QImage img = PreviewOf(path, kPreviewSide);
        if (img.isNull())
            preview->clear();
        else
            preview->setPixmap(QPixmap::fromImage(img));
    });

    // Through ExecModal, so that a test's TDialogs can accept or reject the dialog.
    if (ExecModal(dlg) != QDialog::Accepted) return {};
    return dlg.selectedFiles();
}

QString TDialogs::ChooseFolder(QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

namespace {
// The box says whose it is the way the window under it does.
QString BoxTitle(QWidget* parent) {
    const QString own = parent ? parent->window()->windowTitle() : QString();
    // A window with no title, or no parent at all, falls back to the program's title.
    return own.isEmpty() ? QString::fromUtf8(kApplicationTitle) : own;
}
}  // namespace

void TDialogs::Message(QWidget* parent, const QString& text, Kind kind) {
    if (kind == Kind::Warning)
        QMessageBox::warning(parent, BoxTitle(parent), text);
    else
        QMessageBox::information(parent, BoxTitle(parent), text);
}

bool TDialogs::AskYesNo(QWidget* parent, const QString& text) {
    return QMessageBox::question(parent, BoxTitle(parent), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

int TDialogs::ExecModal(QDialog& dialog) { return dialog.exec(); }

bool TDialogs::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

TDialogs& Dialogs() { return *gCurrent; }

// The caller keeps ownership of an installed TDialogs, so it must be replaced, for example with
// nullptr, before that object is destroyed.
void SetDialogs(TDialogs* dialogs) { gCurrent = dialogs ? dialogs : &gDefault; }
