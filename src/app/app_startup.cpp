#include "app/app_startup.h"

#include <QApplication>

#include "app/previews_dialog.h"
#include "io/engine.h"

void StartApplication(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("tarvilex"));
    QApplication::setApplicationDisplayName(QString::fromUtf8(kApplicationTitle));
    tvx::StartEngine();
    InstallPreviewsDialog();
}
