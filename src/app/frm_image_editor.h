#pragma once
// The image editor: one file touched up (contrast, RGB, rotation, red eye, zoom, undo) in a view of its
// own, shown modally by the main window, which writes the image back on OK.
#include <QDialog>
#include <QString>

class QPushButton;
class TImgView;

class TfrmImageEditor : public QDialog {
    Q_OBJECT
public:
    explicit TfrmImageEditor(QWidget* parent = nullptr);

    TImgView* imgview = nullptr;
    QPushButton *btnContrast = nullptr, *btnRGB = nullptr, *btnRotate = nullptr, *btnZoomIn = nullptr,
                *btnZoomOut = nullptr, *btnRedEye = nullptr, *btnUndo = nullptr, *btnOK = nullptr,
                *btnCancel = nullptr;
    // Caption of the previews dialog, set by the button that opens it.
    QString EffectCaption;

    void btnContrastClick();
    void btnRGBClick();
    void btnRotateClick();
    void btnZoomInClick();
    void btnZoomOutClick();
    void btnRedEyeClick();
    void btnUndoClick();
    void imgviewSelectionChange();
    // The processing component's settings for an edit and the fitted view (run when the window is shown;
    // tests call it directly).
    void FormShow();

protected:
    void showEvent(QShowEvent* e) override;
};
