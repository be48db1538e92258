#include <QApplication>
#include <QStringList>

#include "app/app_startup.h"
#include "app/frm_batch.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    StartApplication(app);
    TfrmBatch window;
    // Files given on the command line (a desktop entry's "open with", a drop on the launcher) start listed.
    const QStringList files = app.arguments().mid(1);
    window.show();
    if (!files.isEmpty()) window.AddFiles(files);
    return app.exec();
}
