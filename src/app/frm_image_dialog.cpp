/*
 * Builds the folder picker and keeps its tree, thumbnail grid and path edit in step. Choosing a
 * folder in the tree writes its path into the edit and refills the grid. Typing a path refills the
 * grid only when OkEnabledForTypedText accepts it. folder_ holds the last folder accepted either
 * way. SetStartFolder only expands and scrolls the tree to a folder. Because the model loads
 * folders in the background, each level that arrives above that folder scrolls the tree again,
 * until the user selects something.
 */
#include "app/frm_image_dialog.h"

#include <QEvent>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/image_dialog.h"
#include "app/img_thumb_view.h"

namespace {

constexpr int kWidth = 656;
constexpr int kHeight = 436;
constexpr int kTreePanelWidth = 185;
constexpr int kBottomPanelHeight = 65;

}  // namespace

TfrmImageDialog::TfrmImageDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("TfrmImageDialog"));
    setWindowTitle(QStringLiteral("Open Image Folder"));
    setAccessibleName(windowTitle());
    setSizeGripEnabled(true);
    resize(kWidth, kHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    top->addWidget(BuildTreePanel());

    mview = new TImgThumbView(this);
    mview->setObjectName(QStringLiteral("mview"));
    mview->setAccessibleName(QStringLiteral("Thumbnails"));
    top->addWidget(mview, 1);
    column->addLayout(top, 1);

    column->addWidget(BuildBottomPanel());
    Connect();

    // Centred on the screen (a dialog with a parent would otherwise be placed over its parent).
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // The fixed starting size is used because the layout has not sized the window yet; 656 by 436
    // puts the top-left corner 328 pixels left of the screen's centre and 218 above it.
    if (screen) move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));

    FormCreate();
}

QWidget* TfrmImageDialog::BuildTreePanel() {
    pnlTree = new QWidget(this);
    pnlTree->setObjectName(QStringLiteral("pnlTree"));
    pnlTree->setFixedWidth(kTreePanelWidth);
    auto* treeLayout = new QVBoxLayout(pnlTree);
    treeLayout->setContentsMargins(0, 0, 0, 0);

    dirModel_ = new QFileSystemModel(this);
    // Folders and drive roots only, without . and ..; files never appear in the tree, so images
    // show only in the grid.
    dirModel_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    dirModel_->setReadOnly(true);
    dirModel_->setRootPath(QStringLiteral("/"));

    LsDirTree211 = new QTreeView(pnlTree);
    LsDirTree211->setObjectName(QStringLiteral("LsDirTree211"));
    LsDirTree211->setAccessibleName(QStringLiteral("Folders"));
    LsDirTree211->setModel(dirModel_);
    // Only the name column stays; the model's other columns are hidden.
    for (int c = 1; c < dirModel_->columnCount(); ++c) LsDirTree211->hideColumn(c);
    LsDirTree211->setHeaderHidden(true);
    LsDirTree211->setSelectionMode(QAbstractItemView::SingleSelection);
    LsDirTree211->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LsDirTree211->setUniformRowHeights(true);
    LsDirTree211->setAnimated(false);
    // Long folder names scroll sideways rather than being cut.
    LsDirTree211->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    LsDirTree211->header()->setStretchLastSection(false);
    // The chosen folder stays highlighted when the focus moves to the edit or the grid.
    QPalette pal = LsDirTree211->palette();
    // The active highlight colours are copied into the inactive group.
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    LsDirTree211->setPalette(pal);
    treeLayout->addWidget(LsDirTree211);
    return pnlTree;
}

QWidget* TfrmImageDialog::BuildBottomPanel() {
    pnlBottom = new QWidget(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setFixedHeight(kBottomPanelHeight);
    auto* bottom = new QHBoxLayout(pnlBottom);
    bottom->setContentsMargins(8, 4, 8, 8);
    bottom->setSpacing(8);
    auto* dirColumn = new QVBoxLayout;
    dirColumn->setSpacing(2);
    Label1 = new QLabel(QStringLiteral("Image Directory"), pnlBottom);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAccessibleName(Label1->text());
    txtDir = new QLineEdit(pnlBottom);
    txtDir->setObjectName(QStringLiteral("txtDir"));
    txtDir->setAccessibleName(Label1->text());
    Label1->setBuddy(txtDir);
    dirColumn->addWidget(Label1);
    dirColumn->addWidget(txtDir);
    bottom->addLayout(dirColumn, 1);

    btnOK = new QPushButton(QStringLiteral("OK"), pnlBottom);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setAccessibleName(btnOK->text());
    btnOK->setDefault(true);
    // OK stays disabled until a tree choice or a typed path passes its check.
    btnOK->setEnabled(false);
    Button2 = new QPushButton(QStringLiteral("Cancel"), pnlBottom);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setAccessibleName(Button2->text());
    // Cancel never becomes the default button, so Enter in the edit goes to OK.
    Button2->setAutoDefault(false);
    bottom->addWidget(btnOK, 0, Qt::AlignBottom);
    bottom->addWidget(Button2, 0, Qt::AlignBottom);
    return pnlBottom;
}

void TfrmImageDialog::Connect() {
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    connect(txtDir, &QLineEdit::textChanged, this, [this] { txtDirChange(); });
    // The selection model exists only after setModel in BuildTreePanel, so Connect must run after
    // the panels are built.
    connect(LsDirTree211->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { TreeSelectionChanged(); });
    // For startPath_ "/home/u/pics", the text "/home/u/pics/" starts with both "/home/u" and
    // "/home/u/pics", so a load of either level triggers a scroll.
    connect(dirModel_, &QFileSystemModel::directoryLoaded, this, [this](const QString& path) {
        // The tree reads folders in the background: scroll again as the levels above the start arrive.
        if (start_.isValid() && (startPath_ + QLatin1Char('/')).startsWith(path)) ScrollToStart();
    });
}

TfrmImageDialog::~TfrmImageDialog() = default;

void TfrmImageDialog::FormCreate() {
    // The grid never uses thumbnails stored in the files: each is made from the image itself.
    mview->SetThumbBackground(palette().color(QPalette::Button));
}

void TfrmImageDialog::changeEvent(QEvent* event) {
    // The main window retitles the picker ("Add Folder"); its accessible name follows.
    if (event->type() == QEvent::WindowTitleChange) setAccessibleName(windowTitle());
    QDialog::changeEvent(event);
}

QString TfrmImageDialog::TreePath(const QModelIndex& index) const { return dirModel_->filePath(index); }

QModelIndex TfrmImageDialog::TreeIndex(const QString& path) const { return dirModel_->index(path); }

// One thumbnail is added per entry FolderThumbnails gives, in its order. The grid is not cleared
// here, so callers clear it first.
void TfrmImageDialog::FillGrid(const QString& folder) {
    for (const PickerEntry& e : FolderThumbnails(folder)) mview->AddFile(e.Path, e.Caption);
}

void TfrmImageDialog::LsDirTree211DirChange(const QString& path) {
    mview->Clear();
    FillGrid(path);
    // Setting the text runs txtDirChange, which would clear the grid and fill it again from the same
    // folder; the names are already there, so it leaves the grid alone this once.
    treeSetsText_ = true;
    txtDir->setText(path);
    treeSetsText_ = false;
    // folder_ is read back from the edit, so it always matches what the edit shows.
    folder_ = txtDir->text();
    // This runs after txtDirChange has set OK from the typed-text check during setText, and
    // overrides it with the tree-path check.
    btnOK->setEnabled(OkEnabledForTreePath(txtDir->text()));
}

void TfrmImageDialog::txtDirChange() {
    const QString text = txtDir->text();
    const bool exists = OkEnabledForTypedText(text);
    // While the tree sets the text, only OK and folder_ change; the grid just filled by
    // LsDirTree211DirChange stays.
    if (treeSetsText_) {
        btnOK->setEnabled(exists);
        if (exists) folder_ = text;
        return;
    }
    // The grid is cleared at once, so a path that fails the check leaves it empty, while folder_
    // keeps the last accepted folder.
    mview->Clear();
    btnOK->setEnabled(exists);
    if (exists) {
        FillGrid(text);
        folder_ = text;
    }
}

void TfrmImageDialog::TreeSelectionChanged() {
    const QModelIndexList selected = LsDirTree211->selectionModel()->selectedRows(0);
    // An emptied selection leaves the grid, the edit and folder_ as they were.
    if (selected.isEmpty()) return;
    LsDirTree211DirChange(TreePath(selected.first()));
}

void TfrmImageDialog::SetStartFolder(const QString& folder) {
    const QModelIndex index = dirModel_->index(folder);
    // A path the model cannot index is ignored, and start_ keeps its former value.
    if (!index.isValid()) return;
    // Every ancestor is expanded, then the folder itself, so that its subfolders show.
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) LsDirTree211->expand(p);
    LsDirTree211->expand(index);
    // The current item, not a selection: choosing is the user's.
    LsDirTree211->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // The persistent index keeps pointing at the folder's row as the model inserts folders loaded
    // later.
    start_ = index;
    startPath_ = dirModel_->filePath(index);
    ScrollToStart();
}

void TfrmImageDialog::ScrollToStart() {
    // Once the user has selected a folder, folders loading in the background no longer pull the
    // view back to the start.
    if (start_.isValid() && LsDirTree211->selectionModel()->selectedRows().isEmpty()) {
        LsDirTree211->scrollTo(start_, QAbstractItemView::PositionAtCenter);
        // scrollTo also scrolls sideways when a long neighbour widens the column; names start at the left.
        LsDirTree211->horizontalScrollBar()->setValue(0);
    }
}
