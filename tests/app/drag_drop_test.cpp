// Files and folders dragged from the file manager onto the main window's list: what the drag is
// offered, what a drop adds (readable files, a folder's images as "Add Folder" lists them) and the
// duplicate rule, through the events the list receives from a real drag.
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

#include "app/frm_batch.h"
#include "app/image_dialog.h"
#include "app_test_main.h"

namespace {

const QString kImage = QStringLiteral(TVX_SOURCE_DIR "/samples/rings.bmp");

QList<QUrl> Urls(const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& p : paths) urls << (p.contains("://") ? QUrl(p) : QUrl::fromLocalFile(p));
    return urls;
}

}  // namespace

class DragDropTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<TfrmBatch> w;

    QString Dir(const QString& name) {
        const QString p = tmp->path() + "/" + name;
        QDir().mkpath(p);
        return p;
    }
    QString Image(const QString& path) {
        QFile::copy(kImage, path);
        return path;
    }
    // Offers the paths as the file manager does; true when the list takes the drag.
    bool Enter(const QStringList& paths) {
        QMimeData mime;
        mime.setUrls(Urls(paths));
        QWidget* target = w->lvFiles->viewport();
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &mime,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        return enter.isAccepted() && enter.dropAction() == Qt::CopyAction;
    }
    // Enters and drops, as a real drag does (the drop goes to the widget that took the enter).
    bool Drop(const QStringList& paths) {
        if (!Enter(paths)) return false;
        QMimeData mime;
        mime.setUrls(Urls(paths));
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w->lvFiles->viewport(), &drop);
        return drop.isAccepted();
    }

private slots:
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        w = std::make_unique<TfrmBatch>();
        w->show();
    }
    void cleanup() {
        w.reset();
        tmp.reset();
    }

    void dragIsOfferedForLocalFiles() {
        const QString a = Image(Dir("in") + "/a.png");
        QVERIFY(w->lvFiles->viewport()->acceptDrops());
        QVERIFY(Enter({a}));
        QVERIFY(Enter({Dir("in")}));
        QVERIFY(Enter({"https://example.invalid/a.png", a}));
        // Nothing local (or nothing that exists) is refused at once.
        QVERIFY(!Enter({"https://example.invalid/a.png"}));
        QVERIFY(!Enter({tmp->path() + "/missing.png"}));
        QVERIFY(!Enter({}));
        QCOMPARE(w->Rows().size(), 0);
    }

    void dropAddsFilesAndFolders() {
        const QString in = Dir("in");
        const QString a = Image(in + "/a.png");
        Image(in + "/b.BMP");
        Image(in + "/.hidden.png");
        Image(in + "/odd.xyz");
        Image(Dir("in/sub") + "/deep.png");  // a folder's subfolders are not searched
        const QString loose = Dir("loose");
        const QString jpg = Image(loose + "/photo.JPG");
        const QString txt = loose + "/notes.txt";
        QFile::copy(kImage, txt);
        const QString hidden = Image(loose + "/.chosen.bmp");  // named by the user, so it counts

        QVERIFY(Drop({jpg, txt, "https://example.invalid/x.png", in, tmp->path() + "/missing.png", hidden}));
        QCOMPARE(w->Rows(), QStringList({jpg, in + "/a.png", in + "/b.BMP", hidden}));

        // The duplicate rule of "Add Folder": whole text, letter case aside; also within one drop.
        QVERIFY(Drop({a, in, loose + "/PHOTO.jpg"}));
        QCOMPARE(w->Rows().size(), 4);
        const QString c = Image(in + "/c.gif");
        QVERIFY(Drop({c, c, in}));
        QCOMPARE(w->Rows(), QStringList({jpg, in + "/a.png", in + "/b.BMP", hidden, c}));
    }

    void droppedNamesRule() {
        // The plain rule without the window: a folder with a trailing separator and a relative link.
        const QString in = Dir("in");
        Image(in + "/x.tif");
        QFile::link("x.tif", in + "/y.tga");
        QCOMPARE(DroppedImageNames(Urls({in + "/"})), QStringList({in + "/x.tif", in + "/y.tga"}));
        QCOMPARE(DroppedImageNames(Urls({in + "/y.tga"})), QStringList({in + "/y.tga"}));
        QVERIFY(DroppedImageNames(Urls({"file:///nonexistent-folder-for-test/"})).isEmpty());
    }
};

TVX_APP_TEST_MAIN(DragDropTest)
#include "drag_drop_test.moc"
