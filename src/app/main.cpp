#include <QApplication>

#include "app/app_startup.h"
#include "app/frm_batch.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    StartApplication(app);
    TfrmBatch window;
    window.show();
    return app.exec();
}
