// The folder picker driven as a user would: its controls, a folder chosen in the tree, a folder typed
// into the edit (missing, then completed), which files of a folder become thumbnails, and "Add Folder"
// of the main window through the picker (answered by a fake in the user's place).
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <functional>
#include <memory>

#include "app/dialogs.h"
#include "app/frm_batch.h"
#include "app/frm_image_dialog.h"
#include "app/image_dialog.h"
#include "app/img_thumb_view.h"
#include "app_test_main.h"

namespace {

class FakeDialogs : public TDialogs {
public:
    std::function<int(QDialog&)> exec = [](QDialog&) { return int(QDialog::Rejected); };
    QStringList titles;
    int ExecModal(QDialog& dialog) override {
        titles << dialog.windowTitle();
        return exec(dialog);
    }
};

const QString kImage = QStringLiteral(TVX_SOURCE_DIR "/samples/rings.bmp");

QStringList Captions(const TImgThumbView& grid) {
    QStringList c;
    for (int i = 0; i < grid.Count(); ++i) c << grid.Caption(i);
    return c;
}

}  // namespace

class FrmImageDialogTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<TfrmImageDialog> d;

    QString Dir(const QString& name) {
        const QString p = tmp->path() + "/" + name;
        QDir().mkpath(p);
        return p;
    }
    // An image file under any name (the grid reads by content, the list goes by the name).
    void Image(const QString& path) { QVERIFY(QFile::copy(kImage, path)); }
    void Text(const QString& path) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not an image\n");
    }
    // A folder with every kind of entry the picker must sort out.
    QString MixedFolder() {
        const QString in = Dir("mixed");
        Image(in + "/b.png");
        Image(in + "/a.BMP");
        Image(in + "/c.jpeg");
        Image(in + "/.hidden.png");   // hidden
        Image(in + "/photo.xyz");     // no reader knows the extension
        Image(in + "/noext");         // no extension at all
        Text(in + "/notes.txt");
        Dir("mixed/folder.png");      // a folder with an image's name
        QFile::link(in + "/b.png", in + "/link.bmp");                      // a link to an image counts
        QFile::link(in + "/folder.png", in + "/linkdir.png");              // a link to a folder does not
        return in;
    }

private slots:
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        d = std::make_unique<TfrmImageDialog>();
    }
    void cleanup() {
        d.reset();
        tmp.reset();
    }

    void controlsAsDesigned() {
        QCOMPARE(d->windowTitle(), QString("Open Image Folder"));
        QCOMPARE(d->accessibleName(), QString("Open Image Folder"));
        QCOMPARE(d->size(), QSize(656, 436));
        QVERIFY(d->minimumSize() != d->maximumSize());  // sizeable
        QCOMPARE(d->pnlTree->width(), 185);
        QCOMPARE(d->pnlBottom->height(), 65);
        const QList<QPair<const char*, const char*>> named = {
            {"LsDirTree211", "Folders"}, {"mview", "Thumbnails"}, {"Label1", "Image Directory"},
            {"txtDir", "Image Directory"}, {"btnOK", "OK"},        {"Button2", "Cancel"}};
        for (const auto& [name, accessible] : named) {
            auto* c = d->findChild<QWidget*>(name);
            QVERIFY2(c, name);
            QCOMPARE(c->accessibleName(), QString(accessible));
        }
        QCOMPARE(d->btnOK->text(), QString("OK"));
        QCOMPARE(d->Button2->text(), QString("Cancel"));
        QVERIFY(d->btnOK->isDefault());
        QVERIFY(!d->btnOK->isEnabled());
        QCOMPARE(d->mview->Count(), 0);
        QCOMPARE(d->mview->ThumbBackground(), d->palette().color(QPalette::Button));
        // Retitled by the main window: the accessible name follows.
        d->setWindowTitle("Add Folder");
        QCOMPARE(d->accessibleName(), QString("Add Folder"));
    }

    void treeShowsFoldersOnly() {
        const QString in = MixedFolder();
        Dir("mixed/sub");
        auto* model = qobject_cast<QFileSystemModel*>(d->LsDirTree211->model());
        QVERIFY(model);
        const QModelIndex index = d->TreeIndex(in);
        QVERIFY(index.isValid());
        d->LsDirTree211->expand(index);
        model->fetchMore(index);
        QTRY_COMPARE(model->rowCount(index), 3);
        QStringList names;
        for (int r = 0; r < model->rowCount(index); ++r) names << model->fileName(model->index(r, 0, index));
        names.sort();
        QCOMPARE(names, QStringList({"folder.png", "linkdir.png", "sub"}));
    }

    void folderChosenInTree() {
        const QString in = MixedFolder();
        // A click on the folder in the tree.
        d->LsDirTree211->selectionModel()->select(d->TreeIndex(in),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QCOMPARE(d->txtDir->text(), in);
        QCOMPARE(d->Folder(), in);
        QVERIFY(d->btnOK->isEnabled());
        // Files only, not hidden, readable extensions, name order; full path and caption.
        const QStringList expected = {"a.BMP", "b.png", "c.jpeg", "link.bmp"};
        QCOMPARE(Captions(*d->mview), expected);
        for (int i = 0; i < expected.size(); ++i) QCOMPARE(d->mview->FileName(i), in + "/" + expected[i]);
        // Chosen once, filled once: the text the tree sets does not add the names a second time.
        QCOMPARE(d->mview->Count(), expected.size());
        // Another folder replaces the thumbnails.
        const QString other = Dir("other");
        Image(other + "/z.gif");
        d->LsDirTree211DirChange(other);
        QCOMPARE(d->mview->FileNames(), QStringList({other + "/z.gif"}));
        QCOMPARE(d->txtDir->text(), other);
        QCOMPARE(d->Folder(), other);
    }

    void emptyFolderEnablesOk() {
        const QString empty = Dir("empty");
        d->LsDirTree211DirChange(empty);
        QCOMPARE(d->mview->Count(), 0);
        QVERIFY(d->btnOK->isEnabled());
        QCOMPARE(d->Folder(), empty);
        // Typed, an existing folder without images enables it as well.
        d->txtDir->clear();
        QVERIFY(!d->btnOK->isEnabled());
        QTest::keyClicks(d->txtDir, empty);
        QVERIFY(d->btnOK->isEnabled());
        QCOMPARE(d->mview->Count(), 0);
    }

    void typedFolderMissingThenCompleted() {
        const QString photos = Dir("photos");
        Image(photos + "/one.png");
        Image(photos + "/two.bmp");
        d->LsDirTree211DirChange(Dir("empty"));
        // Typing over the chosen folder: a name that does not exist empties the grid and disables OK;
        // the folder chosen before stays the remembered one.
        d->txtDir->setText(tmp->path() + "/phot");
        QVERIFY(!d->btnOK->isEnabled());
        QCOMPARE(d->mview->Count(), 0);
        QCOMPARE(d->Folder(), tmp->path() + "/empty");
        QTest::keyClicks(d->txtDir, "os");
        QCOMPARE(d->txtDir->text(), photos);
        QVERIFY(d->btnOK->isEnabled());
        QCOMPARE(d->mview->FileNames(), QStringList({photos + "/one.png", photos + "/two.bmp"}));
        QCOMPARE(d->Folder(), photos);
        // A trailing separator names the same folder; a file is not a folder.
        QTest::keyClick(d->txtDir, '/');
        QVERIFY(d->btnOK->isEnabled());
        QCOMPARE(d->mview->FileNames(), QStringList({photos + "/one.png", photos + "/two.bmp"}));
        d->txtDir->setText(photos + "/one.png");
        QVERIFY(!d->btnOK->isEnabled());
        QCOMPARE(d->mview->Count(), 0);
        d->txtDir->clear();
        QVERIFY(!d->btnOK->isEnabled());
    }

    void okAndCancelClose() {
        d->LsDirTree211DirChange(Dir("empty"));
        d->show();
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        d->show();
        QTest::mouseClick(d->Button2, Qt::LeftButton);
        QCOMPARE(d->result(), int(QDialog::Rejected));
    }

    void startFolderIsShownNotChosen() {
        const QString in = MixedFolder();
        QCOMPARE(PickerStartFolder(in + "/b.png"), in);
        QCOMPARE(PickerStartFolder(""), QDir::homePath());
        QCOMPARE(PickerStartFolder(tmp->path() + "/gone/x.png"), QDir::homePath());
        d->SetStartFolder(in);
        QCOMPARE(d->LsDirTree211->currentIndex(), d->TreeIndex(in));
        QVERIFY(d->LsDirTree211->selectionModel()->selectedRows().isEmpty());
        QVERIFY(!d->btnOK->isEnabled());
        QCOMPARE(d->mview->Count(), 0);
        QVERIFY(d->txtDir->text().isEmpty());
    }

    void closingWhileLoadingEndsCleanly() {
        const QString many = Dir("many");
        for (int i = 0; i < 30; ++i) Image(many + QStringLiteral("/%1.bmp").arg(i, 2, 10, QChar('0')));
        d->show();
        d->LsDirTree211DirChange(many);
        QCOMPARE(d->mview->Count(), 30);
        d->txtDir->setText(Dir("empty"));
        d->LsDirTree211DirChange(many);
        d.reset();  // the grid cancels and waits for its loaders
    }

    // "Add Folder" of the main window: the picker retitled, the user's folder's images appended unless a
    // row has the same file already (a link to a listed image is that image); Cancel adds nothing.
    void addFolderThroughPicker() {
        const QString in = MixedFolder();
        FakeDialogs fake;
        SetDialogs(&fake);
        TfrmBatch w;
        w.AddFiles({in + "/a.BMP"});
        QString start;
        fake.exec = [&](QDialog& dialog) {
            auto* picker = qobject_cast<TfrmImageDialog*>(&dialog);
            if (!picker) return int(QDialog::Rejected);
            picker->LsDirTree211DirChange(in);
            return int(QDialog::Accepted);
        };
        w.btnAddFolderClick();
        QCOMPARE(fake.titles, QStringList({"Add Folder"}));
        QCOMPARE(w.Rows(), QStringList({in + "/a.BMP", in + "/b.png", in + "/c.jpeg"}));
        w.btnAddFolderClick();
        QCOMPARE(w.Rows().size(), 3);
        // The tree starts at the folder of the selected row.
        w.lvFiles->setCurrentItem(w.lvFiles->topLevelItem(1));
        fake.exec = [&](QDialog& dialog) {
            auto* picker = qobject_cast<TfrmImageDialog*>(&dialog);
            start = picker->TreePath(picker->LsDirTree211->currentIndex());
            const QString other = Dir("other");
            Image(other + "/new.png");
            picker->LsDirTree211DirChange(other);
            return int(QDialog::Rejected);
        };
        w.btnAddFolderClick();
        QCOMPARE(start, in);
        QCOMPARE(w.Rows().size(), 3);
        // An empty folder: OK adds nothing.
        fake.exec = [&](QDialog& dialog) {
            qobject_cast<TfrmImageDialog*>(&dialog)->LsDirTree211DirChange(Dir("empty"));
            return int(QDialog::Accepted);
        };
        w.btnAddFolderClick();
        QCOMPARE(w.Rows().size(), 3);
        SetDialogs(nullptr);
    }
};

TVX_APP_TEST_MAIN(FrmImageDialogTest)
#include "frm_image_dialog_test.moc"
