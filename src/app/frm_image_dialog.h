#pragma once
// The folder picker: a folder tree on the left, the images of the chosen folder as thumbnails beside it
// and the folder's path in an edit below. The main window opens it as "Add Folder" and, on OK, takes the
// file name of every thumbnail.
#include <QDialog>
#include <QPersistentModelIndex>
#include <QString>

class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class QWidget;
class TImgThumbView;

class TfrmImageDialog : public QDialog {
    Q_OBJECT
public:
    explicit TfrmImageDialog(QWidget* parent = nullptr);
    ~TfrmImageDialog() override;

    // --- controls ---
    QWidget* pnlTree = nullptr;          // the 185-pixel panel on the left
    QTreeView* LsDirTree211 = nullptr;   // folders only
    TImgThumbView* mview = nullptr;
    QWidget* pnlBottom = nullptr;        // the 65-pixel panel below
    QLabel* Label1 = nullptr;            // "Image Directory"
    QLineEdit* txtDir = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* Button2 = nullptr;      // "Cancel"

    // --- handlers ---
    void FormCreate();
    // A folder chosen in the tree.
    void LsDirTree211DirChange(const QString& path);
    // The folder edit's text changed (typed, or set by the tree).
    void txtDirChange();

    // Expands the tree down to the folder and shows it, without choosing it: the grid stays empty and
    // "OK" disabled until the user picks a folder.
    void SetStartFolder(const QString& folder);
    // The folder last chosen in the tree or typed ("" when none yet).
    QString Folder() const { return folder_; }
    // The tree's path of an index and back (for tests and the start folder).
    QString TreePath(const QModelIndex& index) const;
    QModelIndex TreeIndex(const QString& path) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    // The folder tree on the left, the path and the buttons below; the grid between them is one control.
    QWidget* BuildTreePanel();
    QWidget* BuildBottomPanel();
    void Connect();
    void FillGrid(const QString& folder);
    void TreeSelectionChanged();
    void ScrollToStart();

    QFileSystemModel* dirModel_ = nullptr;
    QString folder_;
    QPersistentModelIndex start_;
    QString startPath_;
    bool treeSetsText_ = false;
};
