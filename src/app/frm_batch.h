#pragma once
// The main window: the list of source files, every setting of the batch, the original and the processed
// view of the shown file (the processed one follows every change of a setting), and the buttons that add
// and remove files, edit one, and run the batch.
#include <QString>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "batch/settings.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class QScrollArea;
class QTreeWidget;
class TBatchRun;
class TfrmDownload;
class TUpdateCheck;
class TImgView;
struct BatchControls;

class TfrmBatch : public QWidget {
    Q_OBJECT
public:
    explicit TfrmBatch(QWidget* parent = nullptr);
    ~TfrmBatch() override;

    // --- controls ---
    QTreeWidget* lvFiles = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget *tbsOriginal = nullptr, *tbsProcessed = nullptr;
    TImgView *imgOriginal = nullptr, *imgProcessed = nullptr;
    QLineEdit *txtWidth = nullptr, *txtHeight = nullptr;
    QComboBox* cboFilter = nullptr;
    QPushButton* btnUpdate = nullptr;
    QRadioButton *rbKeepOriginal = nullptr, *rbPrefix = nullptr;
    QLineEdit* txtPrefix = nullptr;
    QLineEdit *txtContrast = nullptr, *txtBrightness = nullptr, *txtSaturation = nullptr;
    QLineEdit *txtRed = nullptr, *txtGreen = nullptr, *txtBlue = nullptr;
    QLineEdit *txtSharpen = nullptr, *txtRotate = nullptr;
    QComboBox* cboEffectsFilter = nullptr;
    QComboBox* cboImageType = nullptr;
    QLabel* Label15 = nullptr;  // "JPG Quality:"
    QRadioButton *rbLow = nullptr, *rbMedium = nullptr, *rbHigh = nullptr, *rbMax = nullptr;
    QLineEdit* DirEdit = nullptr;
    QToolButton* DirEditBrowse = nullptr;
    QPushButton *btnGo = nullptr, *btnCancel = nullptr, *btnAddFolder = nullptr, *btnAddFiles = nullptr,
                *btnRemove = nullptr, *Button2 = nullptr, *btnEdit = nullptr, *Button4 = nullptr,
                *btnHelp = nullptr;
    QProgressBar* pb = nullptr;

    // --- handlers, named for what the user did ---
    void FormShow();
    // The live preview: refill empty size fields with "1", resample the shown original into the processed
    // view and run the adjustment chain there.
    void ProcessPreview();
    void btnUpdateClick();
    void lvFilesClick();
    // Up and Down; true when the key was handled here (the list does not move again).
    bool lvFilesKeyDown(int key);
    void lvFilesSelectItem();
    // The width and height fields' key filter: true when the character may go in.
    bool txtWidthKeyPress(QChar key);
    bool txtHeightKeyPress(QChar key);
    void btnAddFilesClick();
    void btnAddFolderClick();
    // Files and folders dropped on the list from the file manager: readable files, and a folder's images
    // as "Add Folder" lists them, each unless a row already has it (letter case aside).
    void lvFilesDrop(const QList<QUrl>& urls);
    void btnRemoveClick();
    void Button2Click();
    void btnEditClick();
    void Button4Click();
    void btnHelpClick();
    void cboImageTypeChange();
    void DirEditChange();
    // Opens the browse dialog and hands the chosen folder to DirEditAfterDialog.
    void DirEditBrowseClick();
    // A folder chosen in the browse dialog: refused with a warning when a listed file lives in it; else it
    // becomes the edit's text. Returns whether it was accepted.
    bool DirEditAfterDialog(const QString& chosen);
    void btnGoClick();
    void btnCancelClick();

    // The update check, started by FormShow, and its events; the download window exists from the user's
    // "Yes" until the download has ended.
    TUpdateCheck* mxWebUpdate1 = nullptr;
    TfrmDownload* frmDownload = nullptr;
    void mxWebUpdate1UpdateAvailable(const QString& newVersion, bool& mayUpdate);
    void mxWebUpdate1BeforeShowInfo(bool& showInfo);
    void mxWebUpdate1BeforeDownload(const QString& fileName);
    void mxWebUpdate1Download(qint64 total, qint64 downloaded);
    void mxWebUpdate1AfterDownload();
    void mxWebUpdate1DownloadError();
    void mxWebUpdate1CannotExecute();

    // Appends one row per file (made absolute), duplicates included.
    void AddFiles(const QStringList& files);
    QStringList Rows() const;
    // The file loaded into the original view ("" when none).
    QString ShownFile() const { return shownFile_; }
    // The box and filter last read for a preview.
    int BoxWidth() const { return boxWidth_; }
    int BoxHeight() const { return boxHeight_; }
    int FilterIndex() const { return filterIndex_; }
    // What the controls hold, as plain values.
    BatchControls Controls() const;
    // A batch run is going (between "Go!" and runFinished()).
    bool Running() const;
    TBatchRun& Run() { return *run_; }
    // Shrinks the window (frame included) to fit a screen area of that size, when the designed client
    // area does not fit it; the controls then scroll. Done when the window is first shown.
    void FitInto(const QSize& available);
    QScrollArea* Client() const { return client_; }

signals:
    // A run started by "Go!" has ended and its messages were shown.
    void runFinished();

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window's layout, one part per group of controls; each part creates its controls in the order
    // the Tab key visits them.
    void BuildControls();
    QTreeWidget* BuildFileList();
    QTabWidget* BuildViewTabs();
    QGroupBox* BuildResizingGroup();
    QGroupBox* BuildColorGroup();
    QGroupBox* BuildRGBGroup();
    QGroupBox* BuildEffectsGroup();
    QGroupBox* BuildFilenamesGroup();
    QGroupBox* BuildOutputGroup();
    QLayout* BuildQualityRow(QGroupBox* grpOutput);
    QLayout* BuildDirectoryRow(QGroupBox* grpOutput);
    QLayout* BuildButtonRow();
    QProgressBar* BuildProgressBar();
    void Connect();
    void SelectRow(int row);
    int SelectedRow() const;
    void ClearViews();
    void LoadOriginal(const QString& path);
    // Runs a handler's work; an error raised in it is shown with its text.
    template <class F>
    void Guarded(F&& work);
    // The controls disabled during a run and put back after it.
    QList<QWidget*> RunLockedControls() const;
    void OnRunBegun(int fileCount);
    void OnRunFileDone(int done);
    void OnRunFinished();

    QString shownFile_;
    int boxWidth_ = 100, boxHeight_ = 75, filterIndex_ = 0;
    TBatchRun* run_ = nullptr;
    QList<QPair<QWidget*, bool>> lockedDuringRun_;
    bool shownOnce_ = false;
    QScrollArea* client_ = nullptr;
    bool quietEnd_ = false;  // the window was closed during the run: no closing messages
};
