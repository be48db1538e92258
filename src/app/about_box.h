#pragma once
// The About box: the program's picture, name and version, a line about the maker and the maker's web
// address as a link that opens in the desktop's browser.
#include <QDialog>
#include <QString>

class QLabel;
class QLayout;
class QPushButton;

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QLabel* ProgramIcon = nullptr;
    QLabel* ProductName = nullptr;  // "Tarvilex!"
    QLabel* Version = nullptr;      // the product version, "2.0"
    QLabel* BuildVersion = nullptr; // the build's own version, small beside it
    QLabel* Comments = nullptr;     // the line about the maker
    QLabel* Label1 = nullptr;       // the maker's web address; hidden when the build has none
    QLabel* Updates = nullptr;      // "Updates are off ...", shown when the build cannot check updates
    QPushButton* OKButton = nullptr;

    // The web address the link shows and opens; empty hides the link. The constructor sets the build's.
    void SetMakerUrl(const QString& url);
    QString MakerUrl() const { return makerUrl_; }

    // Opens the maker's web address through Dialogs().OpenUrl.
    void Label1Click();

    // The picture: the program's icon from the resources, or one drawn here when the build has none.
    static QPixmap ProgramPicture();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The picture beside the product name and its version.
    QLayout* BuildHeading(const QPixmap& picture);
    QLayout* BuildVersionRow();
    // The maker's web address, drawn as a link; the event filter opens it.
    QLabel* BuildMakerLink();

    QString makerUrl_;
};
