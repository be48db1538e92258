#pragma once
// The small window that shows an update's download: what is being fetched and how far it has come. The
// main window creates it when the user agrees to download and releases it when the download has ended.
#include <QDialog>

class QLabel;
class QProgressBar;

class TfrmDownload : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDownload(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QProgressBar* XiProgressBar1 = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool centred_ = false;
};
