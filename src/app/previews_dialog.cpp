/*
 * The Previews dialog lets the user try contrast and brightness, an RGB shift, or rotation and
 * flips on a copy of an image, with the original and the result shown side by side.
 * TPreviewsSession owns the working copy and the current values. Compute renders the active page
 * onto a fresh copy for the result pane. ApplyGoOn bakes the page into the working copy and
 * extends the undo caption, and Finish applies the active page one last time and hands out result
 * and caption. The dialog keeps each slider and its spin box in step, copies the widgets into the
 * session's Values through ReadValues, and funnels every change through a single-shot timer into
 * RefreshResult. InstallPreviewsDialog registers the hook that runs the dialog modally and fills
 * the outcome only when it is accepted.
 */
#include "app/previews_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/dialogs.h"
#include "processing/img_proc.h"

using namespace tvx;

namespace {

// Used by SetFrame when the request gives a width or height of 0 or less.
constexpr int kDefaultWidth = 760, kDefaultHeight = 520;
// Long enough to fold a burst of slider steps into one recomputation, short enough to feel live.
constexpr int kRefreshDelayMs = 30;

// Colour for the panes' backgrounds, built from the red, green and blue parts only.
QColor ToQColor(TColor c) {
    const TRGB rgb = ColorToRGB(c);
    return QColor(rgb.r, rgb.g, rgb.b);
}

// Object names are how widgets can be found by name; accessible names are what assistive tools
// read out.
void Name(QWidget* w, const QString& objectName, const QString& accessibleName) {
    w->setObjectName(objectName);
    w->setAccessibleName(accessibleName);
}

}  // namespace

// --- pages ---

std::vector<TPreviewPage> PreviewPagesFor(int effects) {
    // The order is fixed as Contrast, RGB, Rotate, and the tabs and pageKinds_ follow it. No
    // matching bits gives an empty list, and the dialog then has no tabs.
    std::vector<TPreviewPage> out;
    // kPreviewAllPages turns on every page whatever other bits are set.
    const bool all = (effects & kPreviewAllPages) != 0;
    if (all || (effects & kPreviewContrast)) out.push_back(TPreviewPage::Contrast);
    if (all || (effects & kPreviewRGB)) out.push_back(TPreviewPage::RGB);
    if (all || (effects & kPreviewRotate)) out.push_back(TPreviewPage::Rotate);
    return out;
}

QString PreviewPageCaption(TPreviewPage page) {
    switch (page) {
        case TPreviewPage::Contrast: return QStringLiteral("Contrast");
        case TPreviewPage::RGB: return QStringLiteral("RGB");
        case TPreviewPage::Rotate: return QStringLiteral("Rotate");
    }
    return {};
}

// These captions are joined with commas by the session to name the undo step.
const char* PreviewPageUndoCaption(TPreviewPage page) {
    switch (page) {
        case TPreviewPage::Contrast: return kContrastPageCaption;
        case TPreviewPage::RGB: return kRGBPageCaption;
        case TPreviewPage::Rotate: return kRotatePageCaption;
    }
    return "";
}

// --- the session ---

TPreviewsSession::TPreviewsSession(const TImgBitmap& source, const TImgPreviewsSettings& start,
                                   TColor background)
    : Values(start), background_(background) {
    // The pages then work on a 24-bit RGB copy. An empty source stays empty and is not converted.
    working_.Assign(source);
    if (!working_.IsEmpty() && working_.PixelFormat() != px24RGB) working_.SetPixelFormat(px24RGB);
}

void TPreviewsSession::PageShown(TPreviewPage page) {
    // Pivots are computed once, from working_ as it is when the Contrast page is first needed.
    // Later ApplyGoOn calls change working_ but leave pivots_ as they were.
    if (page != TPreviewPage::Contrast || havePivots_) return;
    pivots_ = ContrastPagePivots(working_);
    havePivots_ = true;
}

namespace {
// Runs one page's effect in place on img with the session's current values.
void ApplyPage(TPreviewPage page, const TImgPreviewsSettings& v, const TChannelPivots& pivots,
               TColor background, TImgBitmap& img, const TPageProgress& progress) {
    switch (page) {
        case TPreviewPage::Contrast: ContrastPageApply(img, pivots, v.Contrast, v.Brightness, progress); break;
        case TPreviewPage::RGB: RGBPageApply(img, v.Red, v.Green, v.Blue, progress); break;
        case TPreviewPage::Rotate:
            RotatePageApply(img, v.RotateAngle, v.FlipHorizontal, v.FlipVertical, background, progress);
            break;
    }
}
}  // namespace

// Starts from a fresh copy of working_ on every call, so repeated refreshes never compound and
// working_ stays untouched.
void TPreviewsSession::Compute(TPreviewPage page, TImgBitmap& out, const TPageProgress& progress) {
    PageShown(page);
    out.Assign(working_);
    ApplyPage(page, Values, pivots_, background_, out, progress);
}

// Changes working_ itself, so later pages and refreshes build on it. After Contrast then RGB,
// caption_ holds the contrast caption, a comma, the RGB caption and a trailing comma.
void TPreviewsSession::ApplyGoOn(TPreviewPage page, const TPageProgress& progress) {
    PageShown(page);
    ApplyPage(page, Values, pivots_, background_, working_, progress);
    caption_ += PreviewPageUndoCaption(page);
    caption_ += ',';
}

// With a page, its effect is applied last and its caption added without a trailing comma. With no
// page, working_ and caption_ are handed out as they stand.
void TPreviewsSession::Finish(std::optional<TPreviewPage> page, TImgBitmap& result, std::string& caption,
                              const TPageProgress& progress) {
    if (page) {
        PageShown(*page);
        ApplyPage(*page, Values, pivots_, background_, working_, progress);
        caption_ += PreviewPageUndoCaption(*page);
    }
    result.Assign(working_);
    caption = caption_;
}

// --- panes ---

QImage PreviewToQImage(const TImgBitmap& img, TColor background) {
    // An empty bitmap gives a null QImage, which a pane draws as background only.
    if (img.IsEmpty()) return {};
    const int w = img.Width(), h = img.Height();
    QImage out(w, h, QImage::Format_RGB888);
    const TRGB bg = ColorToRGB(background);
    const TImgBitmap* alpha = img.AlphaChannelIfAny();
    // Alpha is blended only when present, not Full, and of the image's size; otherwise the pixels
    // are drawn as they are.
    if (alpha && (alpha->Full() || alpha->Width() != w || alpha->Height() != h)) alpha = nullptr;
    // Rounds to nearest: colour 255 over background 0 at alpha 128 gives (32640 + 127) / 255 =
    // 128.
    auto blend = [](int c, int b, int a) { return uint8_t((c * a + b * (255 - a) + 127) / 255); };
    for (int y = 0; y < h; ++y) {
        uchar* dst = out.scanLine(y);
        // 24-bit rows are read directly; every other format goes pixel by pixel through
        // GetPixelColor.
        const uint8_t* src = img.PixelFormat() == px24RGB ? img.Scanline(y) : nullptr;
        const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            // px24RGB rows hold blue, green, red; the QImage wants red, green, blue.
            TRGB c = src ? TRGB{src[3 * x], src[3 * x + 1], src[3 * x + 2]} : img.GetPixelColor(x, y);
            if (a) {
                c.r = blend(c.r, bg.r, a[x]);
                c.g = blend(c.g, bg.g, a[x]);
                c.b = blend(c.b, bg.b, a[x]);
            }
            // Format_RGB888 stores three bytes per pixel as red, green, blue.
            dst[3 * x] = c.r;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.b;
        }
    }
    return out;
}

TPreviewPane::TPreviewPane(QColor background, QWidget* parent) : QWidget(parent), background_(background) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(80, 60);
}

// Dropping the cached pixmap makes the next paint rescale the new image.
void TPreviewPane::SetImage(QImage image) {
    image_ = std::move(image);
    scaled_ = QPixmap();
    update();
}

void TPreviewPane::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    if (image_.isNull()) return;
    // Largest size that fits the pane with the aspect kept: a 400 x 200 image in a 300 x 300 pane
    // becomes 300 x 150. The size is empty when the pane has no area.
    const QSize target = image_.size().scaled(size(), Qt::KeepAspectRatio);
    if (target.isEmpty()) return;
    // The scaled pixmap is reused across repaints until the pane's size or the image changes.
    if (scaled_.size() != target) {
        // Enlarged images keep their pixels sharp; reduced ones are smoothed.
        const Qt::TransformationMode mode =
            target.width() > image_.width() ? Qt::FastTransformation : Qt::SmoothTransformation;
        scaled_ = QPixmap::fromImage(image_.scaled(target, Qt::IgnoreAspectRatio, mode));
    }
    // Centred in the pane: for the 300 x 150 example in a 300 x 300 pane it is drawn at (0, 75).
    p.drawPixmap((width() - target.width()) / 2, (height() - target.height()) / 2, scaled_);
}

// --- the dialog ---

TImgPreviewsDialog::TImgPreviewsDialog(const TPreviewsRequest& request, QWidget* parent)
    : QDialog(parent), proc_(request.Proc), settings_(request.Settings), background_(request.Background) {
    setObjectName(QStringLiteral("TImgPreviewsDialog"));
    setWindowTitle(QStringLiteral("Previews"));
    // Lets the dialog be built without a source; the installed hook never opens it without one.
    static const TImgBitmap kNoImage;
    // Without remembered settings the session starts from default values.
    session_ = std::make_unique<TPreviewsSession>(request.Source ? *request.Source : kNoImage,
                                                  settings_ ? *settings_ : TImgPreviewsSettings{}, background_);

    // Created in the order the Tab key visits them, then laid out.
    BuildPanes();
    // The pages read their start values from session_->Values, so the session must exist before
    // them.
    BuildPages(request.Effects);
    BuildButtons(request.LockPreview);
    LayOut();
    // Connect creates refreshTimer_; the slider rows' own connections are made after their
    // setValue calls, so building the pages never fires a refresh.
    Connect();
    SetFrame(request);

    ReadValues();  // the sliders may have clamped or rounded what was remembered
    ShowWorking();
    // PageChanged computes the contrast pivots if needed and renders the first result.
    PageChanged();
}

TImgPreviewsDialog::~TImgPreviewsDialog() = default;

void TImgPreviewsDialog::BuildPanes() {
    imgSource = new TPreviewPane(ToQColor(background_), this);
    Name(imgSource, QStringLiteral("imgSource"), QStringLiteral("Original"));
    imgResult = new TPreviewPane(ToQColor(background_), this);
    Name(imgResult, QStringLiteral("imgResult"), QStringLiteral("Result"));
    btnApplyGoOn = new QPushButton(QStringLiteral("<<"), this);
    Name(btnApplyGoOn, QStringLiteral("btnApplyGoOn"), QStringLiteral("<<"));
    btnApplyGoOn->setAccessibleDescription(QStringLiteral("Apply and go on"));
    btnApplyGoOn->setToolTip(QStringLiteral("Apply and go on"));
    btnApplyGoOn->setAutoDefault(false);
    btnApplyGoOn->setMaximumWidth(48);
}

void TImgPreviewsDialog::BuildPages(int effects) {
    pages = new QTabWidget(this);
    Name(pages, QStringLiteral("pages"), QStringLiteral("Pages"));
    for (TPreviewPage kind : PreviewPagesFor(effects)) {
        QWidget* page = kind == TPreviewPage::Contrast ? BuildContrastPage()
                        : kind == TPreviewPage::RGB    ? BuildRGBPage()
                                                       : BuildRotatePage();
        Name(page, QStringLiteral("tab") + PreviewPageCaption(kind), PreviewPageCaption(kind));
        pages->addTab(page, PreviewPageCaption(kind));
        pageKinds_.push_back(kind);
    }
    // With no pages there is nothing to apply.
    btnApplyGoOn->setEnabled(!pageKinds_.empty());
}

void TImgPreviewsDialog::BuildButtons(bool lockPreview) {
    chkLockPreview = new QCheckBox(QStringLiteral("Lock Preview"), this);
    Name(chkLockPreview, QStringLiteral("chkLockPreview"), QStringLiteral("Lock Preview"));
    chkLockPreview->setChecked(lockPreview);
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    Name(btnOK, QStringLiteral("btnOK"), QStringLiteral("OK"));
    // OK is the default button and the others are not auto-default, so Enter accepts the dialog.
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    Name(btnCancel, QStringLiteral("btnCancel"), QStringLiteral("Cancel"));
    btnCancel->setAutoDefault(false);
}

void TImgPreviewsDialog::LayOut() {
    auto* middle = new QVBoxLayout;
    middle->addStretch(1);
    middle->addWidget(btnApplyGoOn);
    middle->addStretch(1);
    auto* panes = new QHBoxLayout;
    panes->addWidget(imgSource, 1);
    panes->addLayout(middle);
    panes->addWidget(imgResult, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(chkLockPreview);
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* main = new QVBoxLayout(this);
    main->addLayout(panes, 1);
    main->addWidget(pages);
    main->addLayout(buttons);
}

void TImgPreviewsDialog::Connect() {
    // Each ScheduleRefresh restarts the timer, so any number of changes within 30 ms ends in one
    // RefreshResult.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    refreshTimer_->setInterval(kRefreshDelayMs);
    connect(refreshTimer_, &QTimer::timeout, this, &TImgPreviewsDialog::RefreshResult);
    connect(pages, &QTabWidget::currentChanged, this, &TImgPreviewsDialog::PageChanged);
    connect(btnApplyGoOn, &QPushButton::clicked, this, &TImgPreviewsDialog::btnApplyGoOnClick);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Checking the box catches the result up; unchecking needs no refresh.
    connect(chkLockPreview, &QCheckBox::toggled, this, [this](bool on) {
        if (on) ScheduleRefresh();
    });
}

void TImgPreviewsDialog::SetFrame(const TPreviewsRequest& request) {
    const QSize size(request.Width > 0 ? request.Width : kDefaultWidth,
                     request.Height > 0 ? request.Height : kDefaultHeight);
    // Resizable requests open as a normal window with minimise, maximise and a size grip;
    // otherwise the dialog has a fixed size.
    if (request.Resizable) {
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                       Qt::WindowCloseButtonHint);
        setSizeGripEnabled(true);
        resize(size);
    } else {
        setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        setFixedSize(size);
    }
}

QSlider* TImgPreviewsDialog::AddSliderRow(QGridLayout* grid, int row, const QString& caption,
                                          const QString& name, int min, int max, int value, QSpinBox*& spin) {
    auto* label = new QLabel(caption);
    label->setObjectName(QStringLiteral("lbl") + name);
    auto* slider = new QSlider(Qt::Horizontal);
    Name(slider, QStringLiteral("tb") + name, caption);
    slider->setRange(min, max);
    // A twentieth of the range, at least 1: -100..100 gives 10 and -255..255 gives 25.
    slider->setPageStep(std::max(1, (max - min) / 20));
    slider->setValue(value);
    spin = new QSpinBox;
    Name(spin, QStringLiteral("txt") + name, caption);
    spin->setRange(min, max);
    // The spin box takes the slider's value, which the slider has already clamped to the range.
    spin->setValue(slider->value());
    // Each typed digit counts at once (the refresh is scheduled, so typing "30" renders twice at most).
    spin->setKeyboardTracking(true);
    label->setBuddy(slider);
    grid->addWidget(label, row, 0);
    grid->addWidget(slider, row, 1);
    grid->addWidget(spin, row, 2);
    QSpinBox* box = spin;
    // Each blocker stops the mirrored widget from signalling back, so one change never loops.
    // Slider moves respect Lock Preview through SliderMoved, while spin box edits always schedule
    // a refresh.
    connect(slider, &QSlider::valueChanged, this, [this, slider, box](int v) {
        const QSignalBlocker block(box);
        box->setValue(v);
        ReadValues();
        SliderMoved(slider);
    });
    // When a drag ends, the final position is rendered even when unlocked.
    connect(slider, &QSlider::sliderReleased, this, &TImgPreviewsDialog::ScheduleRefresh);
    connect(box, &QSpinBox::valueChanged, this, [this, slider](int v) {
        const QSignalBlocker block(slider);
        slider->setValue(v);
        ReadValues();
        ScheduleRefresh();
    });
    return slider;
}

QWidget* TImgPreviewsDialog::BuildContrastPage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    const TImgPreviewsSettings& v = session_->Values;
    tbContrast = AddSliderRow(grid, 0, QStringLiteral("Contrast"), QStringLiteral("Contrast"), -100, 100,
                              v.Contrast, txtContrast);
    tbBrightness = AddSliderRow(grid, 1, QStringLiteral("Brightness"), QStringLiteral("Brightness"), -100, 100,
                                v.Brightness, txtBrightness);
    grid->setRowStretch(2, 1);
    return page;
}

QWidget* TImgPreviewsDialog::BuildRGBPage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    const TImgPreviewsSettings& v = session_->Values;
    tbRed = AddSliderRow(grid, 0, QStringLiteral("Red"), QStringLiteral("Red"), -255, 255, v.Red, txtRed);
    tbGreen =
        AddSliderRow(grid, 1, QStringLiteral("Green"), QStringLiteral("Green"), -255, 255, v.Green, txtGreen);
    tbBlue = AddSliderRow(grid, 2, QStringLiteral("Blue"), QStringLiteral("Blue"), -255, 255, v.Blue, txtBlue);
    grid->setRowStretch(3, 1);
    return page;
}

QWidget* TImgPreviewsDialog::BuildRotatePage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    const TImgPreviewsSettings& v = session_->Values;
    // A non-finite remembered angle starts at 0 and is then clamped to the page's range.
    const double start = std::isfinite(v.RotateAngle) ? v.RotateAngle : 0.0;

    auto* label = new QLabel(QStringLiteral("Angle"));
    label->setObjectName(QStringLiteral("lblRotate"));
    tbRotate = new QSlider(Qt::Horizontal);
    Name(tbRotate, QStringLiteral("tbRotate"), QStringLiteral("Angle"));
    // The slider counts hundredths of a degree: 12.34 degrees is 1234.
    tbRotate->setRange(int(std::lround(kRotatePageMinAngle * 100)), int(std::lround(kRotatePageMaxAngle * 100)));
    tbRotate->setSingleStep(1);
    tbRotate->setPageStep(100);  // one degree
    tbRotate->setValue(int(std::lround(std::clamp(start, kRotatePageMinAngle, kRotatePageMaxAngle) * 100)));
    txtRotate = new QDoubleSpinBox;
    Name(txtRotate, QStringLiteral("txtRotate"), QStringLiteral("Angle"));
    txtRotate->setDecimals(2);
    txtRotate->setRange(kRotatePageMinAngle, kRotatePageMaxAngle);
    txtRotate->setSingleStep(kRotatePageStep);
    txtRotate->setValue(tbRotate->value() / 100.0);
    txtRotate->setKeyboardTracking(true);
    label->setBuddy(tbRotate);
    grid->addWidget(label, 0, 0);
    grid->addWidget(tbRotate, 0, 1);
    grid->addWidget(txtRotate, 0, 2);

    auto* flip = new QGroupBox(QStringLiteral("Flip"));
    Name(flip, QStringLiteral("grpFlip"), QStringLiteral("Flip"));
    auto* flipRow = new QHBoxLayout(flip);
    chkFlipHorizontally = new QCheckBox(QStringLiteral("Horizontally"));
    Name(chkFlipHorizontally, QStringLiteral("chkFlipHorizontally"), QStringLiteral("Horizontally"));
    chkFlipHorizontally->setChecked(v.FlipHorizontal);
    chkFlipVertically = new QCheckBox(QStringLiteral("Vertically"));
    Name(chkFlipVertically, QStringLiteral("chkFlipVertically"), QStringLiteral("Vertically"));
    chkFlipVertically->setChecked(v.FlipVertical);
    flipRow->addWidget(chkFlipHorizontally);
    flipRow->addWidget(chkFlipVertically);
    flipRow->addStretch(1);
    grid->addWidget(flip, 1, 0, 1, 3);
    grid->setRowStretch(2, 1);

    connect(tbRotate, &QSlider::valueChanged, this, [this](int v) {
        const QSignalBlocker block(txtRotate);
        txtRotate->setValue(v / 100.0);
        ReadValues();
        SliderMoved(tbRotate);
    });
    connect(tbRotate, &QSlider::sliderReleased, this, &TImgPreviewsDialog::ScheduleRefresh);
    connect(txtRotate, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        const QSignalBlocker block(tbRotate);
        // Rounded to hundredths, which matches the spin box's two decimals.
        tbRotate->setValue(int(std::lround(v * 100)));
        ReadValues();
        ScheduleRefresh();
    });
    for (QCheckBox* box : {chkFlipHorizontally, chkFlipVertically})
        connect(box, &QCheckBox::toggled, this, [this] {
            ReadValues();
            ScheduleRefresh();
        });
    return page;
}

// Only the pages that were built are read. Values for the other pages keep what the session
// started with.
void TImgPreviewsDialog::ReadValues() {
    TImgPreviewsSettings& v = session_->Values;
    if (tbContrast) {
        v.Contrast = tbContrast->value();
        v.Brightness = tbBrightness->value();
    }
    if (tbRed) {
        v.Red = tbRed->value();
        v.Green = tbGreen->value();
        v.Blue = tbBlue->value();
    }
    if (tbRotate) {
        // The slider holds hundredths, so the angle is exactly what the spin box shows.
        v.RotateAngle = tbRotate->value() / 100.0;
        v.FlipHorizontal = chkFlipHorizontally->isChecked();
        v.FlipVertical = chkFlipVertically->isChecked();
    }
}

// "Lock Preview" locks the result pane to the sliders: checked, the pane follows every step of a drag;
// unchecked, a dragged slider updates the pane only when it is let go. Every recomputation runs over the
// whole image (a rotation of a large photo takes a noticeable moment), so unlocking keeps dragging smooth
// on big images while clicks, keys and typed values still refresh at once. The editor opens the dialog
// locked.
void TImgPreviewsDialog::SliderMoved(QSlider* slider) {
    if (chkLockPreview->isChecked() || !slider->isSliderDown()) ScheduleRefresh();
}

void TImgPreviewsDialog::ScheduleRefresh() { refreshTimer_->start(); }

std::optional<TPreviewPage> TImgPreviewsDialog::ActivePage() const {
    const int i = pages->currentIndex();
    // The index is -1 when there are no tabs.
    if (i < 0 || i >= int(pageKinds_.size())) return std::nullopt;
    return pageKinds_[size_t(i)];
}

void TImgPreviewsDialog::RefreshResult() {
    // Stopping the timer keeps a direct call from being followed by a second, timed one.
    refreshTimer_->stop();
    const std::optional<TPreviewPage> page = ActivePage();
    if (!page) {
        // With no page, the result pane shows the working copy unchanged.
        imgResult->SetImage(PreviewToQImage(session_->Working(), background_));
        return;
    }
    TImgBitmap result;
    session_->Compute(*page, result);
    imgResult->SetImage(PreviewToQImage(result, background_));
}

void TImgPreviewsDialog::PageChanged() {
    if (const std::optional<TPreviewPage> page = ActivePage()) session_->PageShown(*page);
    RefreshResult();
}

void TImgPreviewsDialog::ShowWorking() { imgSource->SetImage(PreviewToQImage(session_->Working(), background_)); }

TPageProgress TImgPreviewsDialog::ProgressForward() const {
    TImgProc* proc = proc_;
    // Gives an empty progress when there is no processing component or callback. The callback is
    // checked again on each call, since it may be cleared meanwhile.
    if (!proc || !proc->OnProgress) return {};
    return [proc](int percent) {
        if (proc->OnProgress) proc->OnProgress(proc, percent);
    };
}

void TImgPreviewsDialog::btnApplyGoOnClick() {
    const std::optional<TPreviewPage> page = ActivePage();
    if (!page) return;
    // The session must hold the widgets' values before they are baked in.
    ReadValues();
    session_->ApplyGoOn(*page, ProgressForward());
    ShowWorking();
    // The result is recomputed on the new working copy with the same values, so applying a 10
    // degree rotation shows 20 degrees in total on the result pane.
    RefreshResult();
}

void TImgPreviewsDialog::Finish(TPreviewsOutcome& outcome) {
    // Called only after the dialog was accepted. A pending refresh is dropped, since the outcome
    // is computed directly.
    refreshTimer_->stop();
    ReadValues();
    session_->Finish(ActivePage(), outcome.Result, outcome.Caption, ProgressForward());
    outcome.Accepted = true;
    outcome.LockPreview = chkLockPreview->isChecked();
    // Remembered settings are updated only when the caller supplied them.
    if (settings_) *settings_ = session_->Values;
}

void InstallPreviewsDialog() {
    SetPreviewsDialogHook([](const TPreviewsRequest& request, TPreviewsOutcome& outcome) {
        // Without a source no dialog opens and the hook reports false.
        if (!request.Source) return false;
        TImgPreviewsDialog dialog(request, QApplication::activeWindow());
        // The OnPreview callback gets the dialog before it is shown.
        if (request.Proc && request.Proc->OnPreview) request.Proc->OnPreview(request.Proc, &dialog);
        // When the dialog is rejected or closed, the hook returns false and the outcome is left as
        // it came.
        if (Dialogs().ExecModal(dialog) != QDialog::Accepted) return false;
        dialog.Finish(outcome);
        return outcome.Accepted;
    });
}
