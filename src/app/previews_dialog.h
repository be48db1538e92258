#pragma once
// The previews dialog: pages of effects with sliders, the original and the live result side by side, the
// "<<" button (apply and go on), OK and Cancel. The processing component opens it through the hook that
// InstallPreviewsDialog sets; the component keeps the undo and the write-back.
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processing/dialog_pages.h"
#include "processing/previews.h"

class QPushButton;
class QCheckBox;
class QDoubleSpinBox;
class QGridLayout;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTimer;

// The pages this dialog builds, in tab order. Other effect flags name pages it does not have.
enum class TPreviewPage { Contrast, RGB, Rotate };

// The pages an effect set shows: bit 0 every built page, otherwise those whose flag is set.
std::vector<TPreviewPage> PreviewPagesFor(int effects);
QString PreviewPageCaption(TPreviewPage page);          // the tab: "Contrast", "RGB", "Rotate"
const char* PreviewPageUndoCaption(TPreviewPage page);  // "Contrast/Brightness", "RGB adjust", "Rotate"

// What the dialog decides, without widgets: the image the pages start from (the source, then whatever
// "<<" made of it), the slider positions, the pivots of the "Contrast" page and the undo caption of the
// effects applied so far.
class TPreviewsSession {
public:
    TPreviewsSession(const tvx::TImgBitmap& source, const tvx::TImgPreviewsSettings& start,
                     tvx::TColor background);

    tvx::TImgPreviewsSettings Values;  // the sliders and boxes as they stand
    const tvx::TImgBitmap& Working() const { return working_; }
    const std::string& Caption() const { return caption_; }
    const tvx::TChannelPivots& Pivots() const { return pivots_; }

    // The "Contrast" page takes its pivots from the image it starts from, once, when it is first shown.
    void PageShown(TPreviewPage page);
    // The page's effect with the current values on a copy of the working image.
    void Compute(TPreviewPage page, tvx::TImgBitmap& out, const tvx::TPageProgress& progress = {});
    // "<<": the page's effect becomes part of the working image and its caption is followed by ",".
    void ApplyGoOn(TPreviewPage page, const tvx::TPageProgress& progress = {});
    // OK: the page's effect (none without a page) applied to the working image, which becomes the result,
    // and the caption completed.
    void Finish(std::optional<TPreviewPage> page, tvx::TImgBitmap& result, std::string& caption,
                const tvx::TPageProgress& progress = {});

private:
    tvx::TImgBitmap working_;
    tvx::TColor background_;
    bool havePivots_ = false;
    tvx::TChannelPivots pivots_;
    std::string caption_;
};

// A pane showing an image over a background colour, scaled to fit with its aspect kept.
class TPreviewPane : public QWidget {
public:
    explicit TPreviewPane(QColor background, QWidget* parent = nullptr);
    void SetImage(QImage image);
    const QImage& Image() const { return image_; }
    QSize sizeHint() const override { return {320, 240}; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QColor background_;
    QImage image_;
    QPixmap scaled_;  // image_ at the size last painted
};

// The engine image as the panes show it: px24RGB with its alpha blended over the background.
QImage PreviewToQImage(const tvx::TImgBitmap& img, tvx::TColor background);

class TImgPreviewsDialog : public QDialog {
    Q_OBJECT
public:
    TImgPreviewsDialog(const tvx::TPreviewsRequest& request, QWidget* parent = nullptr);
    ~TImgPreviewsDialog() override;

    QTabWidget* pages = nullptr;           // one tab per shown page
    QPushButton* btnApplyGoOn = nullptr;   // "<<"
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QCheckBox* chkLockPreview = nullptr;   // "Lock Preview"

    TPreviewPane* imgSource = nullptr;  // the image the pages start from
    TPreviewPane* imgResult = nullptr;  // the active page's effect on it
    // "Contrast" page
    QSlider *tbContrast = nullptr, *tbBrightness = nullptr;
    QSpinBox *txtContrast = nullptr, *txtBrightness = nullptr;
    // "RGB" page
    QSlider *tbRed = nullptr, *tbGreen = nullptr, *tbBlue = nullptr;
    QSpinBox *txtRed = nullptr, *txtGreen = nullptr, *txtBlue = nullptr;
    // "Rotate" page: the slider counts hundredths of a degree
    QSlider* tbRotate = nullptr;
    QDoubleSpinBox* txtRotate = nullptr;
    QCheckBox *chkFlipHorizontally = nullptr, *chkFlipVertically = nullptr;

    // The page of the current tab; none when the effects name no page this dialog has.
    std::optional<TPreviewPage> ActivePage() const;
    const TPreviewsSession& Session() const { return *session_; }
    // Recomputes the result pane now (slider moves get here through a short timer).
    void RefreshResult();
    void btnApplyGoOnClick();
    // After OK: the result, the caption and the lock state into the outcome, the sliders into the
    // remembered settings.
    void Finish(tvx::TPreviewsOutcome& outcome);

private:
    // The two panes with "<<" between them, the tabs of the pages, the row of buttons below.
    void BuildPanes();
    void BuildPages(int effects);
    void BuildButtons(bool lockPreview);
    void LayOut();
    void Connect();
    // Resizable or fixed, at the requested size or the default one.
    void SetFrame(const tvx::TPreviewsRequest& request);
    QWidget* BuildContrastPage();
    QWidget* BuildRGBPage();
    QWidget* BuildRotatePage();
    QSlider* AddSliderRow(QGridLayout* grid, int row, const QString& caption, const QString& name,
                          int min, int max, int value, QSpinBox*& spin);
    // A slider moved: refresh unless it is being dragged with the preview unlocked.
    void SliderMoved(QSlider* slider);
    void ScheduleRefresh();
    void ReadValues();
    void PageChanged();
    void ShowWorking();
    tvx::TPageProgress ProgressForward() const;

    tvx::TImgProc* proc_ = nullptr;
    tvx::TImgPreviewsSettings* settings_ = nullptr;
    tvx::TColor background_ = 0;
    std::unique_ptr<TPreviewsSession> session_;
    std::vector<TPreviewPage> pageKinds_;  // tab index -> page
    QTimer* refreshTimer_ = nullptr;
};

// Makes ShowPreviews open a TImgPreviewsDialog (run through Dialogs().ExecModal). OnPreview receives the
// dialog as a TImgPreviewsDialog*.
void InstallPreviewsDialog();
