/*
 * Builds the small non-modal window for an update download, with a wrapping label at the top and a
 * progress bar from 0 to 100 below it, both at fixed pixel places in a 313 by 101 client area. The
 * first time it is shown, it centres itself on its screen.
 */
#include "app/frm_download.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

namespace {

constexpr int kClientWidth = 313;
constexpr int kClientHeight = 101;

}  // namespace

TfrmDownload::TfrmDownload(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmDownload"));
    setWindowTitle(QStringLiteral("Download Progress"));
    setFixedSize(kClientWidth, kClientHeight);
    setModal(false);

    Label1 = new QLabel(QStringLiteral("Label1"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAccessibleName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setGeometry(12, 16, 289, 17);
    Label1->setMinimumHeight(17);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    XiProgressBar1 = new QProgressBar(this);
    XiProgressBar1->setObjectName(QStringLiteral("XiProgressBar1"));
    XiProgressBar1->setAccessibleName(QStringLiteral("Download progress"));
    XiProgressBar1->setRange(0, 100);
    XiProgressBar1->setValue(0);
    XiProgressBar1->setGeometry(12, 56, 289, 20);
}

void TfrmDownload::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Centring happens only once, so a window the user has moved stays put when it is shown again.
    if (centred_) return;
    centred_ = true;
    // With no screen yet, the primary screen is used; the frame geometry is centred so the title
    // bar counts.
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
