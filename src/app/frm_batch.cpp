/*
 * The main batch window: a fixed-size page of controls for resizing, colour, effects, file naming
 * and output, placed in a scroll area so that it fits small screens. The file list holds absolute
 * paths. Clicking a row loads that file into the original view, and ProcessPreview renders it
 * again through the batch's own load, render and output-reduction calls, so the processed tab
 * shows what a run would write. Go! reads the controls into BatchSettings, disables the controls
 * while saving their enabled states, and starts TBatchRun; the run's signals drive the progress
 * bar and restore the window at the end. Edit Image and the update check are handled through the
 * edit_save functions and a download window.
 */
#include "app/frm_batch.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <limits>

#include "app/about_box.h"
#include "app/batch_run.h"
#include "app/batch_window.h"
#include "app/dialogs.h"
#include "app/edit_save.h"
#include "app/frm_download.h"
#include "app/frm_image_dialog.h"
#include "app/frm_image_editor.h"
#include "app/image_dialog.h"
#include "app/img_thumb_view.h"
#include "app/img_view.h"
#include "app/update_check.h"
#include "batch/captions.h"
#include "batch/pipeline.h"
#include "io/img_io.h"

namespace {

// The designed size of the client page. FitInto can shrink the window below it but never make it
// larger, and the page keeps this size in every case.
constexpr int kClientWidth = 729;
constexpr int kClientHeight = 590;
// Both image views get this fixed size, so the tab widget's size hint (and through it the list's
// height) follows from it.
constexpr int kViewWidth = 337;
constexpr int kViewHeight = 281;
// The cream the background starts from at the top.
const QColor kCream(255, 251, 240);

// Every path passed to the engine goes through this: QFile::encodeName gives the bytes the file
// system expects, so names outside ASCII reach the engine in the local file-name encoding and not
// as UTF-16.
std::string EngineName(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Setting the buddy lets the label's mnemonic move focus to the control, and the label's text
// becomes the control's accessible name. buddy must not be null.
QLabel* LabelFor(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return label;
}

// The edit starts at "0". A maxLength of 0 or less keeps QLineEdit's default length; txtRotate is
// built that way.
QLineEdit* IntegerEdit(const char* name, IntEditLimits limits, int maxLength, QWidget* parent) {
    auto* e = new QLineEdit(QStringLiteral("0"), parent);
    e->setObjectName(QString::fromLatin1(name));
    if (maxLength > 0) e->setMaxLength(maxLength);
    // The limits are settings of the control only: values outside them go through unchanged.
    e->setProperty("MinValue", limits.Min);
    e->setProperty("MaxValue", limits.Max);
    e->setFixedWidth(52);
    return e;
}

// The object name is what QObject::findChild matches on, and the caption is reused as the
// accessible name; Radio and Group below follow the same pattern.
QPushButton* Button(const char* name, const QString& caption, QWidget* parent) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(caption);
    return b;
}

QRadioButton* Radio(const char* name, const QString& caption, QWidget* parent) {
    auto* r = new QRadioButton(caption, parent);
    r->setObjectName(QString::fromLatin1(name));
    r->setAccessibleName(caption);
    return r;
}

// count must not be larger than the number of entries in items. An item's position here is the
// index that Controls() later reports, so the table's order fixes what each index means.
QComboBox* Combo(const char* name, const char* const* items, int count, QWidget* parent) {
    auto* c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    for (int i = 0; i < count; ++i) c->addItem(QString::fromLatin1(items[i]));
    return c;
}

QGroupBox* Group(const char* name, const QString& caption, QWidget* parent) {
    auto* g = new QGroupBox(caption, parent);
    g->setObjectName(QString::fromLatin1(name));
    g->setAccessibleName(caption);
    return g;
}

// The groups' layouts share one compact spacing.
QGridLayout* CompactGrid(QGroupBox* g) {
    auto* grid = new QGridLayout(g);
    grid->setContentsMargins(8, 4, 8, 6);
    grid->setVerticalSpacing(4);
    grid->setHorizontalSpacing(6);
    return grid;
}

// Fields keep their size hint, so the narrow number edits are not stretched across a wide group.
QFormLayout* CompactForm(QGroupBox* g) {
    auto* f = new QFormLayout(g);
    f->setContentsMargins(8, 4, 8, 6);
    f->setVerticalSpacing(4);
    f->setHorizontalSpacing(6);
    f->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    f->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    return f;
}

}  // namespace

// BuildControls must come before Connect, because Connect reaches every control it creates. run_
// and mxWebUpdate1 have this window as parent, so Qt deletes them after the destructor body has
// run.
TfrmBatch::TfrmBatch(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TfrmBatch"));
    setWindowTitle(QStringLiteral("Tarvilex! V2.0"));
    setFixedSize(kClientWidth, kClientHeight);
    run_ = new TBatchRun(this);
    mxWebUpdate1 = new TUpdateCheck(this);
    mxWebUpdate1->setObjectName(QStringLiteral("mxWebUpdate1"));
    // The handler answers through the bool reference, which decides whether the download goes
    // ahead.
    mxWebUpdate1->OnUpdateAvailable = [this](const QString& v, bool& may) { mxWebUpdate1UpdateAvailable(v, may); };
    mxWebUpdate1->OnBeforeShowInfo = [this](bool& show) { mxWebUpdate1BeforeShowInfo(show); };
    mxWebUpdate1->OnBeforeDownload = [this](const QString& name) { mxWebUpdate1BeforeDownload(name); };
    mxWebUpdate1->OnDownload = [this](int64_t total, int64_t now) { mxWebUpdate1Download(total, now); };
    mxWebUpdate1->OnAfterDownload = [this] { mxWebUpdate1AfterDownload(); };
    mxWebUpdate1->OnDownloadError = [this] { mxWebUpdate1DownloadError(); };
    mxWebUpdate1->OnCannotExecute = [this] { mxWebUpdate1CannotExecute(); };
    BuildControls();
    Connect();
}

TfrmBatch::~TfrmBatch() {
    if (Running()) {
        // The window goes: the run ends after its current file, without its closing messages.
        disconnect(run_, nullptr, this, nullptr);
        run_->Cancel();
        run_->Wait();
        // The busy cursor pushed in btnGoClick is normally popped in OnRunFinished. With that
        // handler disconnected it is popped here, which keeps the override-cursor stack balanced.
        QApplication::restoreOverrideCursor();
    }
}

void TfrmBatch::BuildControls() {
    // The controls sit on a page of the designed size. Where the screen is smaller than that (a display
    // scale of 2 on a laptop), the window shrinks to the screen and the page scrolls, so that every
    // control stays within reach.
    auto* page = new QWidget;
    // The page has no parent yet; setWidget below gives the scroll area ownership of it.
    page->setObjectName(QStringLiteral("pgClient"));
    page->setFixedSize(kClientWidth, kClientHeight);
    client_ = new QScrollArea(this);
    client_->setObjectName(QStringLiteral("sbClient"));
    client_->setFrameShape(QFrame::NoFrame);
    client_->setFocusPolicy(Qt::NoFocus);  // Tab goes from control to control, never to the page
    client_->setWidget(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(client_);
    auto* root = new QVBoxLayout(page);
    root->setContentsMargins(8, 6, 8, 4);
    root->setSpacing(4);

    // --- the file list and the two views ---
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(BuildFileList(), 1);
    top->addWidget(BuildViewTabs(), 0, Qt::AlignTop);
    root->addLayout(top);
    // This needs both BuildFileList and BuildViewTabs to have run. It matches the list's height to
    // the tab widget's hint, so the list and the views line up at the top.
    lvFiles->setFixedHeight(PageControl1->sizeHint().height());

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    // rule is created with the window as parent, and addWidget moves it onto the page.
    root->addWidget(rule);

    // --- first row of groups ---
    auto* row1 = new QHBoxLayout;
    row1->setSpacing(6);
    row1->addWidget(BuildResizingGroup());
    row1->addWidget(BuildColorGroup());
    row1->addWidget(BuildRGBGroup());
    // Stretch factor 1 lets the effects group take the row's remaining width; the other three keep
    // their hints.
    row1->addWidget(BuildEffectsGroup(), 1);
    root->addLayout(row1);

    // --- second row of groups ---
    auto* row2 = new QHBoxLayout;
    row2->setSpacing(6);
    row2->addWidget(BuildFilenamesGroup());
    row2->addWidget(BuildOutputGroup(), 1);
    root->addLayout(row2);

    // --- buttons and progress ---
    root->addLayout(BuildButtonRow());
    root->addWidget(BuildProgressBar());
    // Any spare height collects below the progress bar, so the rows above stay packed at the top.
    root->addStretch(1);
}

QTreeWidget* TfrmBatch::BuildFileList() {
    lvFiles = new QTreeWidget(this);
    lvFiles->setObjectName(QStringLiteral("lvFiles"));
    lvFiles->setAccessibleName(QStringLiteral("Files"));
    // One column holding each file's absolute path. Rows, SelectedRow and the click handlers all
    // read column 0 as the path.
    lvFiles->setColumnCount(1);
    lvFiles->setHeaderLabels({QStringLiteral("Files")});
    lvFiles->setRootIsDecorated(false);
    lvFiles->setUniformRowHeights(true);
    // With single selection, SelectedRow's use of the first selected item is the whole selection.
    lvFiles->setSelectionMode(QAbstractItemView::SingleSelection);
    lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFiles->header()->setStretchLastSection(true);
    lvFiles->header()->setSectionsMovable(false);
    // Long paths lose their middle, not the file name.
    lvFiles->setTextElideMode(Qt::ElideLeft);
    // The filter on the tree itself receives key presses; the filter on the viewport receives
    // drags, which Qt delivers to the viewport.
    lvFiles->installEventFilter(this);
    // Files and folders dragged from the desktop's file manager land on the list's viewport.
    lvFiles->setAcceptDrops(true);
    lvFiles->viewport()->setAcceptDrops(true);
    lvFiles->viewport()->installEventFilter(this);
    return lvFiles;
}

QTabWidget* TfrmBatch::BuildViewTabs() {
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setAccessibleName(QStringLiteral("Images"));
    // The lambda writes the new view into the reference it is given, so imgOriginal and
    // imgProcessed are set as a side effect of building each tab.
    auto makePage = [this](const char* name, const QString& caption, TImgView*& view, const char* viewName) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(name));
        page->setAccessibleName(caption);
        auto* l = new QVBoxLayout(page);
        l->setContentsMargins(0, 0, 0, 0);
        view = new TImgView(page);
        view->setObjectName(QString::fromLatin1(viewName));
        view->setAccessibleName(caption);
        view->setFixedSize(kViewWidth, kViewHeight);
        view->SetMouseSelection(false);
        l->addWidget(view);
        PageControl1->addTab(page, caption);
        return page;
    };
    tbsOriginal = makePage("tbsOriginal", QStringLiteral("Original Image"), imgOriginal, "imgOriginal");
    tbsProcessed = makePage("tbsProcessed", QStringLiteral("Processed Image"), imgProcessed, "imgProcessed");
    // The original view fits the image into its area, while the processed view uses a fixed zoom
    // of 100 instead of fitting.
    imgOriginal->SetAutoFit(true);
    // A refresh resamples one large photo while the user waits: every core works on it.
    imgOriginal->Proc().ResampleThreads = std::max(1, QThread::idealThreadCount());
    imgProcessed->SetZoom(100);
    PageControl1->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return PageControl1;
}

QGroupBox* TfrmBatch::BuildResizingGroup() {
    auto* grpResize = Group("grpImageResizing", QStringLiteral("Image Resizing"), this);
    auto* g = CompactGrid(grpResize);
    // Only digits, also when text is pasted; the key filter below refuses letters as they are typed.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), this);
    // These start texts agree with boxWidth_ = 100 and boxHeight_ = 75 set in FormShow.
    txtWidth = new QLineEdit(QStringLiteral("100"), grpResize);
    txtWidth->setObjectName(QStringLiteral("txtWidth"));
    txtHeight = new QLineEdit(QStringLiteral("75"), grpResize);
    txtHeight->setObjectName(QStringLiteral("txtHeight"));
    for (QLineEdit* e : {txtWidth, txtHeight}) {
        e->setMaxLength(4);
        e->setValidator(digits);
        e->setFixedWidth(52);
        // Through the event filter, typed characters go to txtWidthKeyPress or txtHeightKeyPress
        // before the edit sees them.
        e->installEventFilter(this);
    }
    cboFilter = Combo("cboFilter", tvx::kFilterCaptions, 12, grpResize);
    btnUpdate = Button("btnUpdate", QStringLiteral("Update Size"), grpResize);
    g->addWidget(LabelFor(QStringLiteral("Width"), txtWidth, grpResize), 0, 0, Qt::AlignRight);
    g->addWidget(txtWidth, 0, 1);
    g->addWidget(LabelFor(QStringLiteral("Height"), txtHeight, grpResize), 1, 0, Qt::AlignRight);
    g->addWidget(txtHeight, 1, 1);
    // The Update Size button spans the width and height rows, centred vertically between them.
    g->addWidget(btnUpdate, 0, 2, 2, 1, Qt::AlignVCenter);
    g->addWidget(LabelFor(QStringLiteral("Filter"), cboFilter, grpResize), 2, 0, Qt::AlignRight);
    g->addWidget(cboFilter, 2, 1, 1, 2);
    return grpResize;
}

QGroupBox* TfrmBatch::BuildColorGroup() {
    auto* grpColor = Group("grpColorAdjustment", QStringLiteral("Color Adjustment"), this);
    auto* f = CompactForm(grpColor);
    txtContrast = IntegerEdit("txtContrast", kAdjustmentLimits, 4, grpColor);
    txtBrightness = IntegerEdit("txtBrightness", kAdjustmentLimits, 4, grpColor);
    txtSaturation = IntegerEdit("txtSaturation", kAdjustmentLimits, 4, grpColor);
    f->addRow(LabelFor(QStringLiteral("Contrast"), txtContrast, grpColor), txtContrast);
    f->addRow(LabelFor(QStringLiteral("Brightness"), txtBrightness, grpColor), txtBrightness);
    f->addRow(LabelFor(QStringLiteral("Saturation"), txtSaturation, grpColor), txtSaturation);
    return grpColor;
}

QGroupBox* TfrmBatch::BuildRGBGroup() {
    auto* grpRGB = Group("grpRGB", QStringLiteral("RGB"), this);
    auto* f = CompactForm(grpRGB);
    txtRed = IntegerEdit("txtRed", kAdjustmentLimits, 4, grpRGB);
    txtGreen = IntegerEdit("txtGreen", kAdjustmentLimits, 4, grpRGB);
    txtBlue = IntegerEdit("txtBlue", kAdjustmentLimits, 4, grpRGB);
    f->addRow(LabelFor(QStringLiteral("Red"), txtRed, grpRGB), txtRed);
    f->addRow(LabelFor(QStringLiteral("Green"), txtGreen, grpRGB), txtGreen);
    f->addRow(LabelFor(QStringLiteral("Blue"), txtBlue, grpRGB), txtBlue);
    return grpRGB;
}

QGroupBox* TfrmBatch::BuildEffectsGroup() {
    auto* grpEffects = Group("grpEffects", QStringLiteral("Effects"), this);
    auto* f = CompactForm(grpEffects);
    txtSharpen = IntegerEdit("txtSharpen", kSharpenLimits, 4, grpEffects);
    // Passing 0 as maxLength leaves the rotate edit without a length limit of its own.
    txtRotate = IntegerEdit("txtRotate", kRotateLimits, 0, grpEffects);
    cboEffectsFilter = Combo("cboEffectsFilter", tvx::kEffectCaptions, 10, grpEffects);
    f->addRow(LabelFor(QStringLiteral("Sharpen"), txtSharpen, grpEffects), txtSharpen);
    f->addRow(LabelFor(QStringLiteral("Rotate"), txtRotate, grpEffects), txtRotate);
    f->addRow(LabelFor(QStringLiteral("Filter"), cboEffectsFilter, grpEffects), cboEffectsFilter);
    return grpEffects;
}

QGroupBox* TfrmBatch::BuildFilenamesGroup() {
    auto* grpNames = Group("grpFilenames", QStringLiteral("Filenames"), this);
    auto* g = CompactGrid(grpNames);
    rbKeepOriginal = Radio("rbKeepOriginal", QStringLiteral("Keep Original Filenames"), grpNames);
    rbPrefix = Radio("rbPrefix", QStringLiteral("Prefix"), grpNames);
    txtPrefix = new QLineEdit(grpNames);
    txtPrefix->setObjectName(QStringLiteral("txtPrefix"));
    txtPrefix->setAccessibleName(QStringLiteral("Prefix"));
    txtPrefix->setFixedWidth(90);
    // The button group makes the two radios exclusive. Keep Original is checked at start, and
    // Controls reports it as KeepOriginal.
    auto* names = new QButtonGroup(grpNames);
    names->addButton(rbKeepOriginal);
    names->addButton(rbPrefix);
    rbKeepOriginal->setChecked(true);
    g->addWidget(rbKeepOriginal, 0, 0, 1, 3);
    g->addWidget(rbPrefix, 1, 0);
    g->addWidget(txtPrefix, 1, 1);
    g->addWidget(new QLabel(QStringLiteral("+ Original"), grpNames), 1, 2);
    g->setRowStretch(2, 1);
    return grpNames;
}

QGroupBox* TfrmBatch::BuildOutputGroup() {
    auto* grpOutput = Group("grpOutputOptions", QStringLiteral("Output Options"), this);
    auto* g = CompactGrid(grpOutput);
    cboImageType = Combo("cboImageType", tvx::kOutputTypeCaptions, 4, grpOutput);
    // Label15 is also in cboImageTypeChange's list, so it greys out together with the quality
    // radios.
    Label15 = new QLabel(QStringLiteral("JPG Quality:"), grpOutput);
    Label15->setObjectName(QStringLiteral("Label15"));
    Label15->setAccessibleName(Label15->text());
    QLayout* qualityRow = BuildQualityRow(grpOutput);
    // BuildDirectoryRow creates DirEdit, so it has to run before LabelFor uses DirEdit as a buddy
    // a few lines below.
    QLayout* dirRow = BuildDirectoryRow(grpOutput);
    g->addWidget(LabelFor(QStringLiteral("Image Type"), cboImageType, grpOutput), 0, 0, Qt::AlignRight);
    g->addWidget(cboImageType, 0, 1, Qt::AlignLeft);
    g->addWidget(Label15, 1, 0, Qt::AlignRight);
    g->addLayout(qualityRow, 1, 1);
    g->addWidget(LabelFor(QStringLiteral("Directory"), DirEdit, grpOutput), 2, 0, Qt::AlignRight);
    g->addLayout(dirRow, 2, 1);
    g->setColumnStretch(1, 1);
    return grpOutput;
}

QLayout* TfrmBatch::BuildQualityRow(QGroupBox* grpOutput) {
    rbLow = Radio("rbLow", QStringLiteral("Low"), grpOutput);
    rbMedium = Radio("rbMedium", QStringLiteral("Med"), grpOutput);
    rbHigh = Radio("rbHigh", QStringLiteral("High"), grpOutput);
    rbMax = Radio("rbMax", QStringLiteral("Max"), grpOutput);
    auto* quality = new QButtonGroup(grpOutput);
    for (QRadioButton* r : {rbLow, rbMedium, rbHigh, rbMax}) quality->addButton(r);
    // Medium is the starting quality. The group allows only one of the four radios to be checked,
    // and Controls reports all four flags.
    rbMedium->setChecked(true);
    auto* qualityRow = new QHBoxLayout;
    qualityRow->setSpacing(12);
    for (QRadioButton* r : {rbLow, rbMedium, rbHigh, rbMax}) qualityRow->addWidget(r);
    qualityRow->addStretch(1);
    return qualityRow;
}

QLayout* TfrmBatch::BuildDirectoryRow(QGroupBox* grpOutput) {
    DirEdit = new QLineEdit(grpOutput);
    DirEdit->setObjectName(QStringLiteral("DirEdit"));
    DirEditBrowse = new QToolButton(grpOutput);
    DirEditBrowse->setObjectName(QStringLiteral("DirEditBrowse"));
    DirEditBrowse->setAccessibleName(QStringLiteral("Browse"));
    DirEditBrowse->setToolTip(QStringLiteral("Select Folder to Save New Images In"));
    DirEditBrowse->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    auto* dirRow = new QHBoxLayout;
    dirRow->setSpacing(2);
    dirRow->addWidget(DirEdit, 1);
    dirRow->addWidget(DirEditBrowse);
    return dirRow;
}

QLayout* TfrmBatch::BuildButtonRow() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(5);
    btnAddFiles = Button("btnAddFiles", QStringLiteral("Add File(s)"), this);
    btnAddFolder = Button("btnAddFolder", QStringLiteral("Add Folder"), this);
    btnRemove = Button("btnRemove", QStringLiteral("Remove File"), this);
    Button2 = Button("Button2", QStringLiteral("Clear List"), this);
    btnEdit = Button("btnEdit", QStringLiteral("Edit Image"), this);
    Button4 = Button("Button4", QStringLiteral("About"), this);
    btnHelp = Button("btnHelp", QStringLiteral("Help"), this);
    btnCancel = Button("btnCancel", QStringLiteral("Cancel"), this);
    btnGo = Button("btnGo", QStringLiteral("Go!"), this);
    // The editing buttons sit on the left, the stretch pushes About, Help, Cancel and Go! to the
    // right edge.
    for (QPushButton* b : {btnAddFiles, btnAddFolder, btnRemove, Button2, btnEdit}) buttons->addWidget(b);
    buttons->addStretch(1);
    for (QPushButton* b : {Button4, btnHelp, btnCancel, btnGo}) buttons->addWidget(b);
    QFont bold = btnGo->font();
    bold.setBold(true);
    btnGo->setFont(bold);
    // Go! stays disabled until DirEditChange sees an existing folder. Remove and Edit follow the
    // list selection through lvFilesSelectItem, and Cancel is shown only during a run.
    btnGo->setEnabled(false);
    btnRemove->setEnabled(false);
    btnEdit->setEnabled(false);
    btnCancel->setVisible(false);
    return buttons;
}

QProgressBar* TfrmBatch::BuildProgressBar() {
    pb = new QProgressBar(this);
    pb->setObjectName(QStringLiteral("pb"));
    pb->setAccessibleName(QStringLiteral("Progress"));
    pb->setMinimum(0);
    // With both ends at 0, QProgressBar shows a busy indicator; btnGoClick and OnRunBegun set the
    // real maximum to the file count.
    pb->setMaximum(0);
    pb->setFixedHeight(12);
    pb->setTextVisible(false);
    // Hidden, but keeping its place: the window does not jump when a run starts.
    QSizePolicy keep = pb->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    pb->setSizePolicy(keep);
    pb->setVisible(false);
    return pb;
}

void TfrmBatch::Connect() {
    // txtWidth and txtHeight are not in this list: a new size takes effect on Update Size or with
    // the next change to any other setting, since ProcessPreview reads them every time.
    for (QLineEdit* e : {txtContrast, txtBrightness, txtSaturation, txtRed, txtGreen, txtBlue, txtSharpen, txtRotate})
        connect(e, &QLineEdit::textChanged, this, [this] { ProcessPreview(); });
    connect(cboFilter, &QComboBox::currentIndexChanged, this, [this] { ProcessPreview(); });
    connect(cboEffectsFilter, &QComboBox::currentIndexChanged, this, [this] { ProcessPreview(); });
    // The quality radios are enabled or disabled first, then the preview renders with the new
    // type.
    connect(cboImageType, &QComboBox::currentIndexChanged, this, [this] {
        cboImageTypeChange();
        ProcessPreview();
    });
    // The preview shows what the chosen quality keeps.
    for (QRadioButton* r : {rbLow, rbMedium, rbHigh, rbMax})
        connect(r, &QRadioButton::toggled, this, [this](bool on) {
            if (on) ProcessPreview();
        });
    connect(btnUpdate, &QPushButton::clicked, this, [this] { btnUpdateClick(); });
    // A click loads and previews the file. A change of selection only updates the buttons, and
    // keyboard moves call lvFilesClick themselves.
    connect(lvFiles, &QTreeWidget::itemClicked, this, [this] { lvFilesClick(); });
    connect(lvFiles, &QTreeWidget::itemSelectionChanged, this, [this] { lvFilesSelectItem(); });
    connect(DirEdit, &QLineEdit::textChanged, this, [this] { DirEditChange(); });
    connect(DirEditBrowse, &QToolButton::clicked, this, [this] { DirEditBrowseClick(); });
    connect(btnAddFiles, &QPushButton::clicked, this, [this] { btnAddFilesClick(); });
    connect(btnAddFolder, &QPushButton::clicked, this, [this] { btnAddFolderClick(); });
    connect(btnRemove, &QPushButton::clicked, this, [this] { btnRemoveClick(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(btnEdit, &QPushButton::clicked, this, [this] { btnEditClick(); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
    connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
    connect(btnGo, &QPushButton::clicked, this, [this] { btnGoClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    // begun, fileDone and finished are received on the window's thread through these connections,
    // and they drive the progress bar and the restore at the end.
    connect(run_, &TBatchRun::begun, this, [this](int n) { OnRunBegun(n); });
    connect(run_, &TBatchRun::fileDone, this, [this](int done) { OnRunFileDone(done); });
    connect(run_, &TBatchRun::finished, this, [this] { OnRunFinished(); });
}

template <class F>
void TfrmBatch::Guarded(F&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        Dialogs().Message(this, QString::fromLocal8Bit(e.what()), TDialogs::Kind::Warning);
    }
}

// --- window events ---

void TfrmBatch::FitInto(const QSize& available) {
    // What the window's frame takes around the client area is not the client's to use.
    const QSize frame = frameGeometry().size() - size();
    setFixedSize(std::min(kClientWidth, available.width() - frame.width()),
                 std::min(kClientHeight, available.height() - frame.height()));
}

void TfrmBatch::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The fit, the centring and FormShow happen on the first show only; hiding and showing again
    // keeps the position and settings.
    if (shownOnce_) return;
    shownOnce_ = true;
    // Only a top-level window is fitted and centred on its screen; a window embedded in a parent
    // keeps its fixed size.
    if (!parentWidget())
        if (QScreen* screen = this->screen()) {
            FitInto(screen->availableGeometry().size());
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    FormShow();
}

void TfrmBatch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A vertical gradient from cream at the top to the palette's window colour at the bottom.
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, kCream);
    g.setColorAt(1, palette().color(QPalette::Window));
    p.fillRect(rect(), g);
}

void TfrmBatch::closeEvent(QCloseEvent* e) {
    if (Running()) {
        // Closing ends the run after its current file; its end then passes without messages.
        quietEnd_ = true;
        run_->Cancel();
        run_->Wait();
    }
    QWidget::closeEvent(e);
}

bool TfrmBatch::eventFilter(QObject* watched, QEvent* event) {
    // Drag and drop are handled for both the list and its viewport. Returning true for each of
    // these events keeps the tree's own drag handling from ever seeing them.
    if (watched == lvFiles || (lvFiles && watched == lvFiles->viewport())) {
        const QEvent::Type t = event->type();
        if (t == QEvent::DragEnter || t == QEvent::DragMove) {
            // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both event types.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            // A drag is accepted only while no run is going and the URLs include local files;
            // otherwise the cursor shows the drop as refused.
            if (!Running() && drag->mimeData()->hasUrls() && DragHasLocalFiles(drag->mimeData()->urls())) {
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            return true;
        }
        if (t == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            // During a run, or without URLs, the drop is refused and the list stays unchanged.
            if (Running() || !drop->mimeData()->hasUrls()) {
                drop->ignore();
                return true;
            }
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            lvFilesDrop(drop->mimeData()->urls());
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // lvFilesKeyDown returns false for keys it leaves alone, and those go on to the tree's
        // normal key handling.
        if (watched == lvFiles) return lvFilesKeyDown(key->key());
        if (watched == txtWidth || watched == txtHeight) {
            // Only typed characters are filtered; Tab, arrows and shortcuts (Ctrl+C, ...) keep working.
            const QString text = key->text();
            const bool command = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
            // Backspace (QChar(8)) is not printable but is still passed to the key check; keys
            // with Ctrl, Meta or Alt and keys without text skip the check entirely.
            if (!command && !text.isEmpty() && (text[0].isPrint() || text[0] == QChar(8))) {
                const bool accept = watched == txtWidth ? txtWidthKeyPress(text[0]) : txtHeightKeyPress(text[0]);
                // Returning true swallows the character, so the edit never receives it.
                if (!accept) return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- the list ---

QStringList TfrmBatch::Rows() const {
    // The paths in list order, which is also the order in which Go! hands the files to the run.
    QStringList rows;
    for (int i = 0; i < lvFiles->topLevelItemCount(); ++i) rows.append(lvFiles->topLevelItem(i)->text(0));
    return rows;
}

int TfrmBatch::SelectedRow() const {
    const QList<QTreeWidgetItem*> sel = lvFiles->selectedItems();
    // -1 when nothing is selected.
    return sel.isEmpty() ? -1 : lvFiles->indexOfTopLevelItem(sel.first());
}

void TfrmBatch::SelectRow(int row) {
    // A row out of range gives a null item and the call does nothing.
    QTreeWidgetItem* item = lvFiles->topLevelItem(row);
    if (!item) return;
    lvFiles->setCurrentItem(item);
    item->setSelected(true);
    lvFiles->scrollToItem(item);
}

void TfrmBatch::AddFiles(const QStringList& files) {
    // Empty names are skipped and relative names are made absolute against the current directory.
    // Duplicates are not checked here; folder and drop paths go through AppendNewNames first.
    for (const QString& f : files) {
        if (f.isEmpty()) continue;
        const QString path = QFileInfo(f).absoluteFilePath();
        auto* item = new QTreeWidgetItem(QStringList{path});
        item->setToolTip(0, path);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        lvFiles->addTopLevelItem(item);
    }
}

void TfrmBatch::ClearViews() {
    for (TImgView* v : {imgOriginal, imgProcessed}) {
        v->Clear();
        v->SetMessage(QString());
    }
    // Clearing shownFile_ means that the next click on any row loads its file again.
    shownFile_.clear();
}

void TfrmBatch::LoadOriginal(const QString& path) {
    // shownFile_ is set before the load, so after a failure a second click on the same row does
    // not retry it; choosing another row, or ClearViews, resets this.
    shownFile_ = path;
    // Read as Go! reads it (by its content when its name does not describe it), so that what the preview
    // shows is what the run writes.
    std::string error;
    try {
        // The load runs inside the view's LoadWith with the same LoadForBatch call and preview
        // settings that the run uses. The fit size it fills in is not used here.
        imgOriginal->LoadWith([&](tvx::TImgIO& io) {
            tvx::FitSize fit;
            error = tvx::LoadForBatch(io, QFile::encodeName(path).toStdString(), PreviewSettings(Controls()), fit);
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A load that reports no error but leaves the view empty is treated as a failure too.
    if (error.empty() && imgOriginal->IsEmpty()) error = "the file holds no picture";
    if (!error.empty()) {
        // Nothing of the file before may stay on the screen as if it were this one.
        const QString text = QStringLiteral("cannot read: ") + QString::fromLocal8Bit(error.c_str());
        for (TImgView* v : {imgOriginal, imgProcessed}) {
            v->Clear();
            v->SetMessage(text);
        }
        return;
    }
    // A success clears any earlier "cannot read" message from the processed view before rendering.
    imgProcessed->SetMessage(QString());
    ProcessPreview();
}

void TfrmBatch::lvFilesClick() {
    const int row = SelectedRow();
    if (row < 0) return;
    const QString text = lvFiles->topLevelItem(row)->text(0);
    // Clicking the row already shown does not reload the file.
    if (text == shownFile_) return;
    Guarded([&] { LoadOriginal(text); });
}

// Returns true when the key was handled here. Up and Down are handled here rather than by the tree
// because a keyboard move must also load the new row, which itemClicked would not do.
bool TfrmBatch::lvFilesKeyDown(int key) {
    // The list's keys do what the buttons beside it do, when those are available.
    if (key == Qt::Key_Delete && btnRemove->isEnabled()) {
        btnRemoveClick();
        return true;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && btnEdit->isEnabled()) {
        btnEditClick();
        return true;
    }
    if (key != Qt::Key_Down && key != Qt::Key_Up) return false;
    const int count = lvFiles->topLevelItemCount();
    if (count == 0) return false;
    const int row = SelectedRow();
    // With no selection, the first arrow press selects row 0 but does not load it.
    if (row < 0) {
        SelectRow(0);
        return true;
    }
    const int next = key == Qt::Key_Down ? row + 1 : row - 1;
    // At the first or last row the key goes to the tree, which leaves the selection where it is.
    if (next < 0 || next >= count) return false;
    lvFiles->clearSelection();
    SelectRow(next);
    lvFilesClick();
    return true;
}

void TfrmBatch::lvFilesSelectItem() {
    // During a run Remove and Edit stay off whatever is selected; this is called again once the
    // run ends.
    const bool selected = SelectedRow() >= 0 && !Running();
    btnRemove->setEnabled(selected);
    btnEdit->setEnabled(selected);
}

void TfrmBatch::btnAddFilesClick() { AddFiles(Dialogs().OpenImageFiles(this)); }

void TfrmBatch::btnAddFolderClick() {
    const int row = SelectedRow();
    TfrmImageDialog picker(this);
    picker.setWindowTitle(QStringLiteral("Add Folder"));
    // The picker starts from a folder derived from the selected row's path, or from an empty path
    // when nothing is selected.
    picker.SetStartFolder(PickerStartFolder(row >= 0 ? lvFiles->topLevelItem(row)->text(0) : QString()));
    if (Dialogs().ExecModal(picker) != QDialog::Accepted) return;
    // The grid's names in grid order; the picker (and the loads of its grid) end with this call.
    AddFiles(AppendNewNames(Rows(), picker.mview->FileNames()));
}

void TfrmBatch::lvFilesDrop(const QList<QUrl>& urls) { AddFiles(AppendNewNames(Rows(), DroppedImageNames(urls))); }

void TfrmBatch::btnRemoveClick() {
    const int row = SelectedRow();
    if (row < 0) return;
    // takeTopLevelItem detaches the item and delete frees it. RowToSelectAfterRemove gets the new
    // count and returns below 0 when there is no row to select.
    delete lvFiles->takeTopLevelItem(row);
    lvFiles->clearSelection();
    const int count = lvFiles->topLevelItemCount();
    const int next = RowToSelectAfterRemove(row, count);
    if (next >= 0) {
        SelectRow(next);
        lvFilesClick();
    }
    // Once the list is empty, the views and shownFile_ are cleared so nothing of the removed file
    // stays on screen.
    if (count == 0) ClearViews();
    lvFilesSelectItem();
}

void TfrmBatch::Button2Click() {
    // Emptying the list also clears both views and disables Remove and Edit.
    lvFiles->clear();
    ClearViews();
    lvFilesSelectItem();
}

// --- settings and the preview ---

void TfrmBatch::FormShow() {
    // Runs once from the first showEvent and resets the view state and the size box to 100x75.
    PageControl1->setCurrentWidget(tbsOriginal);
    shownFile_.clear();
    imgProcessed->Proc().AutoUndo = true;
    boxWidth_ = 100;
    boxHeight_ = 75;
    filterIndex_ = 0;
    for (QComboBox* c : {cboFilter, cboEffectsFilter, cboImageType}) {
        // The blocker keeps setCurrentIndex from emitting currentIndexChanged, so neither
        // ProcessPreview nor cboImageTypeChange runs from these resets.
        const QSignalBlocker quiet(c);
        c->setCurrentIndex(0);
    }
    // The JPEG entry is selected again without its change event: its radios follow it here.
    cboImageTypeChange();
    // Read on a worker: the window is usable while the info page is fetched.
    mxWebUpdate1->Start();
}

BatchControls TfrmBatch::Controls() const {
    // The raw control texts and flags, unparsed. BuildSettingsFromControls and PreviewSettings
    // turn this snapshot into settings.
    BatchControls c;
    c.Width = txtWidth->text();
    c.Height = txtHeight->text();
    c.FilterIndex = cboFilter->currentIndex();
    c.Rotate = txtRotate->text();
    c.Brightness = txtBrightness->text();
    c.Contrast = txtContrast->text();
    c.Saturation = txtSaturation->text();
    c.Red = txtRed->text();
    c.Green = txtGreen->text();
    c.Blue = txtBlue->text();
    c.Sharpen = txtSharpen->text();
    c.EffectIndex = cboEffectsFilter->currentIndex();
    c.OutputFolder = DirEdit->text();
    c.KeepOriginal = rbKeepOriginal->isChecked();
    c.Prefix = txtPrefix->text();
    c.OutputTypeIndex = cboImageType->currentIndex();
    c.Low = rbLow->isChecked();
    c.Med = rbMedium->isChecked();
    c.High = rbHigh->isChecked();
    c.Max = rbMax->isChecked();
    return c;
}

void TfrmBatch::ProcessPreview() {
    // An empty size box becomes "1". This setText does not trigger a preview, because the size
    // edits are not connected to textChanged.
    if (txtWidth->text().isEmpty()) txtWidth->setText(QStringLiteral("1"));
    if (txtHeight->text().isEmpty()) txtHeight->setText(QStringLiteral("1"));
    // A box being typed that is not a number yet keeps the last one.
    if (const std::optional<int> width = BoxValue(txtWidth->text())) boxWidth_ = *width;
    if (const std::optional<int> height = BoxValue(txtHeight->text())) boxHeight_ = *height;
    filterIndex_ = cboFilter->currentIndex();
    // Nothing is rendered without a loaded original; the size and filter are still remembered for
    // later.
    if (imgOriginal->IsEmpty()) return;
    // With a stored height of 0 the processed view is cleared and nothing is rendered.
    if (boxHeight_ == 0) {
        // A box without a ratio has no fitted size: nothing to show until the height is set.
        imgProcessed->Clear();
        return;
    }
    // Rendered again from the one loaded picture, with the batch's own render: what the batch writes.
    Guarded([&] {
        tvx::BatchSettings s = PreviewSettings(Controls());
        // The validator allows at most four digits, so box values up to 9999 fit in uint16_t.
        s.BoxWidth = uint16_t(boxWidth_);
        s.BoxHeight = uint16_t(boxHeight_);
        tvx::TImgBitmap& original = imgOriginal->Bitmap();
        // The render always starts from the loaded original, so repeated previews do not pile up
        // effects. The fitted size comes from the original and the box held in s.
        tvx::RenderBatchImage(imgProcessed->Proc(), original, tvx::FitSizeOf(original, s), s, imgProcessed->Bitmap());
        // Then what the output type keeps of it: the file's own pixels.
        tvx::ReduceAsWritten(imgProcessed->Bitmap(), imgOriginal->IO().Params, s);
        imgProcessed->Refresh();
    });
}

void TfrmBatch::btnUpdateClick() { ProcessPreview(); }

bool TfrmBatch::txtWidthKeyPress(QChar key) { return AcceptWidthKey(key); }
bool TfrmBatch::txtHeightKeyPress(QChar key) { return AcceptWidthKey(key); }

void TfrmBatch::cboImageTypeChange() {
    // Label15 and the four quality radios are enabled together, following QualityEnabled for the
    // chosen output type.
    const bool on = QualityEnabled(cboImageType->currentIndex());
    for (QWidget* w : std::initializer_list<QWidget*>{Label15, rbLow, rbMedium, rbHigh, rbMax}) w->setEnabled(on);
}

// --- output folder ---

void TfrmBatch::DirEditChange() {
    const QString text = DirEdit->text();
    // Go! needs no run in progress and a text that names an existing folder. An empty text is
    // checked first and never reaches QFileInfo.
    btnGo->setEnabled(!Running() && !text.isEmpty() && QFileInfo(text).isDir());
}

void TfrmBatch::DirEditBrowseClick() {
    const QString chosen =
        Dialogs().ChooseFolder(this, QStringLiteral("Select Folder to Save New Images In"), DirEdit->text());
    if (!chosen.isEmpty()) DirEditAfterDialog(chosen);
}

bool TfrmBatch::DirEditAfterDialog(const QString& chosen) {
    // A chosen folder that SourceFolderConflict reports against the listed sources is refused with
    // a message, and DirEdit keeps its old text.
    if (SourceFolderConflict(chosen, Rows()) >= 0) {
        Dialogs().Message(this, QString::fromLatin1(kSourceFolderWarning));
        return false;
    }
    DirEdit->setText(chosen);
    return true;
}

// --- editor, About, Help ---

void TfrmBatch::btnEditClick() {
    // The editor lives on the stack inside Guarded; any std::exception from loading, the dialog or
    // the write ends in a warning, and the editor is destroyed when the lambda returns.
    const int row = SelectedRow();
    if (row < 0) return;
    const QString path = lvFiles->topLevelItem(row)->text(0);
    Guarded([&] {
        TfrmImageEditor editor(this);
        editor.imgview->LoadFromFile(path);
        // The load's outcome (failure, damage, frame count, loss, bit depths) is read right after
        // the load, before the user can change anything.
        const TEditSource source = DescribeEditLoad(editor.imgview->IO(), EngineName(path));
        // Edits that could not be saved are not offered.
        const std::string refusal = WriteBackRefusal(source);
        if (!refusal.empty()) {
            Dialogs().Message(this, QString::fromStdString(refusal), TDialogs::Kind::Warning);
            return;
        }
        // The fingerprint is taken after loading and before the dialog, so comparing it afterwards
        // tells whether the user changed anything.
        const uint64_t before = ImageFingerprint(editor.imgview->Bitmap());
        if (Dialogs().ExecModal(editor) != QDialog::Accepted) return;
        // OK without a change writes nothing: a save could only lose (a JPEG encoded again, a depth).
        if (ImageFingerprint(editor.imgview->Bitmap()) == before) return;
        const std::string question = WriteBackQuestion(source);
        // With nothing read there is nothing to ask about: the write-back below refuses and says so.
        if (!question.empty() && !editor.imgview->IsEmpty() &&
            !Dialogs().AskYesNo(this, QString::fromStdString(question)))
            return;
        // The write goes over the source with the writer for its extension. On failure the message
        // says why nothing was written, and the preview keeps the old picture.
        const std::string error = WriteBackOverSource(editor.imgview->IO(), EngineName(path));
        if (!error.empty()) {
            Dialogs().Message(this, QString::fromStdString(error), TDialogs::Kind::Warning);
            return;
        }
        // The preview reloads from the rewritten file, and LoadOriginal resets shownFile_ to the
        // path.
        LoadOriginal(path);
    });
}

void TfrmBatch::Button4Click() {
    // A modal dialog shown through Dialogs; its result is not used.
    TAboutBox about(this);
    Dialogs().ExecModal(about);
}

void TfrmBatch::btnHelpClick() {
    // Without a manual path the button does nothing.
    const QString manual = ManualPath();
    if (!manual.isEmpty()) Dialogs().OpenUrl(QUrl::fromLocalFile(manual));
}

// --- the run ---

bool TfrmBatch::Running() const { return run_->Running(); }

QList<QWidget*> TfrmBatch::RunLockedControls() const {
    // The views and their tabs stay usable: looking changes nothing.
    return {lvFiles,       txtWidth,     txtHeight,    cboFilter,        btnUpdate, rbKeepOriginal, rbPrefix,
            txtPrefix,     txtContrast,  txtBrightness, txtSaturation,   txtRed,    txtGreen,       txtBlue,
            txtSharpen,    txtRotate,    cboEffectsFilter, cboImageType, Label15,   rbLow,          rbMedium,
            rbHigh,        rbMax,        DirEdit,      DirEditBrowse,    btnGo,     btnAddFolder,   btnAddFiles,
            btnRemove,     Button2,      btnEdit,      Button4,          btnHelp};
}

void TfrmBatch::btnGoClick() {
    if (Running()) return;
    QString error;
    // If the controls do not make valid settings, the error is shown and no run starts and no
    // control is locked.
    std::optional<tvx::BatchSettings> settings = BuildSettingsFromControls(Controls(), &error);
    if (!settings) {
        Dialogs().Message(this, error, TDialogs::Kind::Warning);
        return;
    }
    // The number of workers matches QThread::idealThreadCount.
    settings->Jobs = QThread::idealThreadCount();
    settings->StopAtRaisedError = true;
    settings->ProtectSources = true;
    // The workers share the decoding memory the engine allows one image.
    settings->MemoryBudget = tvx::MaxDecodeBytes();

    std::vector<std::string> files;
    // The engine gets the listed paths in list order, each converted by EngineName.
    for (const QString& row : Rows()) files.push_back(EngineName(row));

    lockedDuringRun_.clear();
    for (QWidget* w : RunLockedControls()) {
        // The state is recorded before it is changed, so the restore brings back what each control
        // had.
        lockedDuringRun_.append({w, w->isEnabled()});
        w->setEnabled(false);
    }
    btnCancel->setEnabled(true);
    btnCancel->setVisible(true);
    // Set from the list here; OnRunBegun sets it again from the count the run itself reports.
    pb->setMaximum(int(files.size()));
    pb->setValue(0);
    pb->setVisible(true);
    // Pushed once per run and popped in OnRunFinished, or in the destructor when the window goes
    // during a run.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    run_->Start(std::move(files), *settings);
}

void TfrmBatch::btnCancelClick() {
    if (!Running()) return;
    // The button is disabled so repeated clicks do not cancel again; the run stops after its
    // current file and then sends finished.
    run_->Cancel();
    btnCancel->setEnabled(false);
}

void TfrmBatch::OnRunBegun(int fileCount) {
    pb->setMaximum(fileCount);
    pb->setValue(0);
    pb->setVisible(true);
}

void TfrmBatch::OnRunFileDone(int done) { pb->setValue(done); }

void TfrmBatch::OnRunFinished() {
    QApplication::restoreOverrideCursor();
    // The window is whole again before the end messages, which wait for the user.
    pb->setVisible(false);
    btnCancel->setVisible(false);
    // Each locked control gets back the enabled state recorded in btnGoClick, and the list is
    // emptied so a later run starts from new.
    for (const auto& [w, enabled] : lockedDuringRun_) w->setEnabled(enabled);
    lockedDuringRun_.clear();
    // What depends on the state is worked out again (the output folder may have gone meanwhile).
    DirEditChange();
    lvFilesSelectItem();
    cboImageTypeChange();
    const RunEndMessages end = DescribeRunEnd(run_->Summary(), run_->FileCount(), run_->Failure());
    // Closing the window during a run sets quietEnd_, so both messages are skipped; the headline
    // is a warning when the run failed.
    if (!quietEnd_) {
        Dialogs().Message(this, end.Headline, end.Failed ? TDialogs::Kind::Warning : TDialogs::Kind::Information);
        if (!end.Details.isEmpty()) Dialogs().Message(this, end.Details, TDialogs::Kind::Warning);
    }
    // Reset after every end so that the next run shows its messages again.
    quietEnd_ = false;
    emit runFinished();
}

// --- the update check ---

void TfrmBatch::mxWebUpdate1UpdateAvailable(const QString& newVersion, bool& mayUpdate) {
    // The user's Yes/No answer goes back to the update check through mayUpdate. The download
    // window is created only on Yes, once, with this window as parent.
    mayUpdate = Dialogs().AskYesNo(this, UpdateQuestionText(newVersion));
    if (mayUpdate && !frmDownload) frmDownload = new TfrmDownload(this);
}

// Setting showInfo to false keeps the update check from showing its info page.
void TfrmBatch::mxWebUpdate1BeforeShowInfo(bool& showInfo) { showInfo = false; }

void TfrmBatch::mxWebUpdate1BeforeDownload(const QString& fileName) {
    // When the user declined, no download window exists and the progress callbacks do nothing.
    if (!frmDownload) return;
    frmDownload->Label1->setText(QStringLiteral("Downloading ") + QFileInfo(fileName).fileName());
    frmDownload->show();
}

void TfrmBatch::mxWebUpdate1Download(qint64 total, qint64 downloaded) {
    if (!frmDownload) return;
    frmDownload->show();
    // The bar counts in int: a very large file is counted in coarser steps.
    while (total > std::numeric_limits<int>::max()) {
        total >>= 1;
        downloaded >>= 1;
    }
    // A negative total gives a 0..0 range, and the value is clamped into the range.
    frmDownload->XiProgressBar1->setRange(0, int(std::max<qint64>(0, total)));
    frmDownload->XiProgressBar1->setValue(int(std::clamp<qint64>(downloaded, 0, std::max<qint64>(0, total))));
}

void TfrmBatch::mxWebUpdate1AfterDownload() {
    if (!frmDownload) return;
    // The window is closed and deleted, and the pointer is reset so a later update builds a new
    // window.
    frmDownload->close();
    delete frmDownload;
    frmDownload = nullptr;
}

void TfrmBatch::mxWebUpdate1DownloadError() {
    // Shown as a warning; this window does nothing more after a download error.
    Dialogs().Message(this, DownloadErrorText(SupportEmail()), TDialogs::Kind::Warning);
}

void TfrmBatch::mxWebUpdate1CannotExecute() {
    Dialogs().Message(this, CannotExecuteText(SupportEmail()), TDialogs::Kind::Warning);
}
