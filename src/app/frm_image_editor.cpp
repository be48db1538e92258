#include "app/frm_image_editor.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/img_view.h"
#include "app/previews_dialog.h"
#include "processing/previews.h"

namespace {

constexpr int kToolbarHeight = 41;
constexpr double kZoomStep = 15;  // per cent
constexpr int kUndoLimit = 5;

// The strip behind the buttons: cream at the top fading into the face colour of the buttons.
class TGradientStrip : public QWidget {
public:
    explicit TGradientStrip(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(255, 251, 240));
        g.setColorAt(1, palette().color(QPalette::Button));
        p.fillRect(rect(), g);
    }
};

QPushButton* MakeButton(QWidget* parent, QHBoxLayout* row, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(caption);
    // Enter must not fire whichever toolbar button happens to have the focus.
    b->setAutoDefault(false);
    row->addWidget(b);
    return b;
}

// Called by ShowPreviews with its dialog before it is shown: an effect is applied by OK only, so that one
// edit is one undo step, and the dialog is titled after the button that opened it.
void ImgProc1Preview(TfrmImageEditor& editor, void* previewForm) {
    auto* dialog = static_cast<TImgPreviewsDialog*>(previewForm);
    if (!dialog) return;
    if (dialog->btnApplyGoOn) dialog->btnApplyGoOn->hide();
    dialog->setWindowTitle(editor.EffectCaption);
}

}  // namespace

TfrmImageEditor::TfrmImageEditor(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("TfrmImageEditor"));
    setWindowTitle(QStringLiteral("Image Editor"));
    setAccessibleName(windowTitle());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* strip = new TGradientStrip(this);
    strip->setObjectName(QStringLiteral("pnlToolbar"));
    strip->setFixedHeight(kToolbarHeight);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(4);
    btnContrast = MakeButton(strip, row, "btnContrast", QStringLiteral("Contrast"));
    btnRGB = MakeButton(strip, row, "btnRGB", QStringLiteral("RGB"));
    btnRotate = MakeButton(strip, row, "btnRotate", QStringLiteral("Rotate"));
    btnZoomIn = MakeButton(strip, row, "btnZoomIn", QStringLiteral("Zoom In"));
    btnZoomOut = MakeButton(strip, row, "btnZoomOut", QStringLiteral("Zoom Out"));
    btnRedEye = MakeButton(strip, row, "btnRedEye", QStringLiteral("Red Eye"));
    btnUndo = MakeButton(strip, row, "btnUndo", QStringLiteral("Undo"));
    row->addStretch(1);
    btnOK = MakeButton(strip, row, "btnOK", QStringLiteral("OK"));
    btnCancel = MakeButton(strip, row, "btnCancel", QStringLiteral("Cancel"));
    btnRedEye->setEnabled(false);
    column->addWidget(strip);

    imgview = new TImgView(this);
    imgview->setObjectName(QStringLiteral("imgview"));
    imgview->setAccessibleName(QStringLiteral("Image"));
    imgview->SetMouseSelection(true);
    column->addWidget(imgview, 1);

    connect(btnContrast, &QPushButton::clicked, this, [this] { btnContrastClick(); });
    connect(btnRGB, &QPushButton::clicked, this, [this] { btnRGBClick(); });
    connect(btnRotate, &QPushButton::clicked, this, [this] { btnRotateClick(); });
    connect(btnZoomIn, &QPushButton::clicked, this, [this] { btnZoomInClick(); });
    connect(btnZoomOut, &QPushButton::clicked, this, [this] { btnZoomOutClick(); });
    connect(btnRedEye, &QPushButton::clicked, this, [this] { btnRedEyeClick(); });
    connect(btnUndo, &QPushButton::clicked, this, [this] { btnUndoClick(); });
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    // The close box and Escape reject as well, which is the Cancel result.
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(imgview, &TImgView::selectionChanged, this, [this] { imgviewSelectionChange(); });

    resize(929, 640);
    move(198, 197);
}

void TfrmImageEditor::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // A window restored from the task bar is not a new edit.
    if (!e->spontaneous()) FormShow();
}

void TfrmImageEditor::FormShow() {
    tvx::TImgProc& proc = imgview->Proc();
    proc.PreviewsParams = tvx::ppDefaultLockPreview;
    proc.OnPreview = [this](tvx::TImgProc*, void* previewForm) { ImgProc1Preview(*this, previewForm); };
    proc.AutoUndo = true;
    proc.SetUndoLimit(kUndoLimit);
    imgview->ZoomToFit();
}

void TfrmImageEditor::btnContrastClick() {
    EffectCaption = QStringLiteral("Contrast");
    imgview->Proc().ShowPreviews(tvx::kPreviewContrast, true, -1, -1);
}

void TfrmImageEditor::btnRGBClick() {
    EffectCaption = QStringLiteral("RGB");
    imgview->Proc().ShowPreviews(tvx::kPreviewRGB, true, -1, -1);
}

void TfrmImageEditor::btnRotateClick() {
    EffectCaption = QStringLiteral("Rotate");
    imgview->Proc().ShowPreviews(tvx::kPreviewRotate, true, -1, -1);
}

void TfrmImageEditor::btnZoomInClick() {
    if (imgview->HasSelection())
        imgview->ZoomSelection();  // ignored by the view for a selection under 2 pixels
    else
        imgview->SetZoom(imgview->Zoom() + kZoomStep);
}

void TfrmImageEditor::btnZoomOutClick() {
    // The view ignores a zoom of 0 or less, so this stops at the last positive step.
    imgview->SetZoom(imgview->Zoom() - kZoomStep);
}

void TfrmImageEditor::btnRedEyeClick() {
    // Works inside the view's selection with an undo snapshot; the processing frame repaints the view.
    imgview->Proc().RemoveRedEyes();
}

void TfrmImageEditor::btnUndoClick() { imgview->Proc().Undo(); }

void TfrmImageEditor::imgviewSelectionChange() { btnRedEye->setEnabled(imgview->HasSelection()); }
