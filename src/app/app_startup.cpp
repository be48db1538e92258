#include "app/app_startup.h"

#include <QApplication>
#include <QIcon>

#include "app/previews_dialog.h"
#include "io/engine.h"

// The icon is compiled into the app library; a static library's resources must be registered by hand.
static void RegisterResources() { Q_INIT_RESOURCE(tarvilex); }

void StartApplication(QApplication& app) {
    RegisterResources();
    QApplication::setApplicationName(QStringLiteral("tarvilex"));
    // The title is what message boxes carry, as the program's own windows carry their captions; set as
    // Qt's display name it would be appended to every window caption.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarvilex.png")));
    tvx::StartEngine();
    InstallPreviewsDialog();
}
