/*
 * Builds the About dialog: a fixed-size window whose single column stacks the heading (picture,
 * product name and version row), a line of text, the maker's link, an updates notice and an OK
 * button. The constructor calls the Build helpers in the order the column shows their widgets.
 * BuildMakerLink must run before SetMakerUrl, because SetMakerUrl writes into the label it
 * creates. The link is a plain label with the dialog installed as its event filter, so clicks and
 * keys on it reach Label1Click, which opens the address through Dialogs().OpenUrl.
 */
#include "app/about_box.h"

#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "app/update_check.h"

#ifndef TVX_VERSION
// An empty build version leaves BuildVersion without text and hidden.
#define TVX_VERSION ""
#endif
#ifndef TVX_MAKER_URL
// An empty address reaches SetMakerUrl, which hides the link.
#define TVX_MAKER_URL ""
#endif

namespace {

// The dialog's fixed size; the constructor also halves it to centre the window on the screen.
constexpr int kClientWidth = 298;
constexpr int kClientHeight = 243;
// Both the drawn pixmap and the label showing it use this size; setScaledContents stretches a
// resource icon of any other size to fit.
constexpr int kPictureWidth = 65;
constexpr int kPictureHeight = 57;

// The product name and version are set in a flowing hand where the desktop has one.
QFont ScriptFont(const QFont& base, int pointSize) {
    QFont f = base;
    // The families are tried in order; the Cursive hint gives a fallback when none of them is
    // installed.
    f.setFamilies({QStringLiteral("URW Chancery L"), QStringLiteral("Z003"), QStringLiteral("TeX Gyre Chorus"),
                   QStringLiteral("Brush Script MT"), QStringLiteral("Comic Sans MS")});
    f.setStyleHint(QFont::Cursive);
    f.setItalic(true);
    f.setBold(true);
    f.setPointSize(pointSize);
    return f;
}

// A framed landscape with a corner arrow: a picture being made smaller.
QPixmap DrawPicture() {
    QPixmap pm(kPictureWidth, kPictureHeight);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by 1.5 so the 2-pixel pen stays inside the pixmap: the left stroke starts at 0.5 and
    // the right one ends at 63.5 + 1 = 64.5, under the width of 65.
    const QRectF frame(1.5, 1.5, kPictureWidth - 3, kPictureHeight - 3);
    p.setPen(QPen(QColor(90, 70, 40), 2));
    p.setBrush(QColor(255, 251, 240));
    p.drawRoundedRect(frame, 4, 4);
    // The photo sits 5 pixels inside the frame, 52 by 44 here.
    const QRectF photo = frame.adjusted(5, 5, -5, -5);
    QLinearGradient sky(photo.topLeft(), photo.bottomLeft());
    sky.setColorAt(0, QColor(80, 140, 220));
    sky.setColorAt(1, QColor(200, 225, 250));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    p.drawRect(photo);
    p.setBrush(QColor(255, 200, 40));
    // The sun has a radius of 5, centred 12 in from the photo's right edge and 10 down from its
    // top.
    p.drawEllipse(QPointF(photo.right() - 12, photo.top() + 10), 5, 5);
    QPainterPath hills;
    hills.moveTo(photo.left(), photo.bottom());
    hills.lineTo(photo.left(), photo.bottom() - 12);
    hills.lineTo(photo.left() + 16, photo.top() + 14);
    hills.lineTo(photo.left() + 30, photo.bottom() - 14);
    hills.lineTo(photo.left() + 40, photo.bottom() - 20);
    hills.lineTo(photo.right(), photo.bottom() - 6);
    hills.lineTo(photo.right(), photo.bottom());
    hills.closeSubpath();
    p.setBrush(QColor(60, 130, 60));
    p.drawPath(hills);
    // The arrow from the lower right corner inwards.
    p.setPen(QPen(QColor(200, 30, 30), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The tail is 4 pixels in from the frame's lower right corner and the tip 20 and 18 pixels in;
    // the two 8-pixel strokes from the tip, right and down, make a head pointing up and to the
    // left.
    const QPointF tip(frame.right() - 20, frame.bottom() - 18);
    const QPointF tail(frame.right() - 4, frame.bottom() - 4);
    p.drawLine(tail, tip);
    p.drawLine(tip, tip + QPointF(8, 0));
    p.drawLine(tip, tip + QPointF(0, 8));
    return pm;
}

}  // namespace

QPixmap TAboutBox::ProgramPicture() {
    const QString icon = QStringLiteral(":/tarvilex.png");
    // A resource that exists but fails to load gives a null pixmap, so the drawn picture is used
    // for it too.
    if (QFile::exists(icon)) {
        QPixmap pm(icon);
        if (!pm.isNull()) return pm;
    }
    return DrawPicture();
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("TAboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setAccessibleName(windowTitle());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    const QPixmap picture = ProgramPicture();
    setWindowIcon(QIcon(picture));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 10);
    column->setSpacing(6);
    column->addLayout(BuildHeading(picture));

    Comments = new QLabel(QStringLiteral("A batch image resizer with an image engine of its own."), this);
    Comments->setObjectName(QStringLiteral("Comments"));
    Comments->setAccessibleName(Comments->text());
    Comments->setWordWrap(true);
    Comments->setAlignment(Qt::AlignCenter);
    column->addWidget(Comments);

    column->addWidget(BuildMakerLink());
    // Said here rather than asked at start: a build without a key never offers an update.
    Updates = new QLabel(QStringLiteral("Updates are off: this build has no key to check them with."), this);
    Updates->setObjectName(QStringLiteral("Updates"));
    Updates->setAccessibleName(Updates->text());
    Updates->setWordWrap(true);
    Updates->setAlignment(Qt::AlignCenter);
    // Shown only when UpdatesPossible refuses the configured key.
    Updates->setVisible(!UpdatesPossible(ConfiguredPublicKey()));
    column->addWidget(Updates);
    column->addStretch(1);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setAccessibleName(OKButton->text());
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(OKButton, 0, Qt::AlignHCenter);

    // Label1 exists by now (BuildMakerLink ran above), so SetMakerUrl can fill and show or hide
    // it.
    SetMakerUrl(QString::fromUtf8(TVX_MAKER_URL));

    // Centred on the screen (a dialog with a parent would otherwise be placed over its parent).
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // Taking half the fixed size off the screen's centre puts the dialog's centre there: a 1920 by
    // 1040 area has its centre at (960, 520) and gives (811, 399). With no screen the dialog keeps
    // its default position.
    if (screen) move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));
}

QLayout* TAboutBox::BuildHeading(const QPixmap& picture) {
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    ProgramIcon = new QLabel(this);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setAccessibleName(QStringLiteral("Tarvilex picture"));
    ProgramIcon->setFixedSize(kPictureWidth, kPictureHeight);
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setPixmap(picture);
    top->addWidget(ProgramIcon, 0, Qt::AlignTop);

    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    ProductName = new QLabel(QStringLiteral("Tarvilex!"), this);
    ProductName->setObjectName(QStringLiteral("ProductName"));
    ProductName->setAccessibleName(ProductName->text());
    ProductName->setFont(ScriptFont(font(), 24));
    names->addWidget(ProductName);
    names->addLayout(BuildVersionRow());
    top->addLayout(names, 1);
    return top;
}

QLayout* TAboutBox::BuildVersionRow() {
    auto* versionRow = new QHBoxLayout;
    versionRow->setSpacing(8);
    Version = new QLabel(QStringLiteral("2.0"), this);
    Version->setObjectName(QStringLiteral("Version"));
    Version->setAccessibleName(Version->text());
    Version->setFont(ScriptFont(font(), 20));
    versionRow->addWidget(Version, 0, Qt::AlignBaseline);
    const QString build = QString::fromUtf8(TVX_VERSION);
    // An empty build version gives an empty, hidden label, so no bare "build " appears.
    BuildVersion = new QLabel(build.isEmpty() ? QString() : QStringLiteral("build ") + build, this);
    BuildVersion->setObjectName(QStringLiteral("BuildVersion"));
    BuildVersion->setAccessibleName(BuildVersion->text());
    QFont small = font();
    // pointSizeF is not positive when the font's size was given in pixels; 8 points is used then.
    small.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() * 0.85 : 8);
    BuildVersion->setFont(small);
    BuildVersion->setVisible(!build.isEmpty());
    versionRow->addWidget(BuildVersion, 0, Qt::AlignBaseline);
    versionRow->addStretch(1);
    return versionRow;
}

QLabel* TAboutBox::BuildMakerLink() {
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    // Plain text, so an address with markup characters is shown as written.
    Label1->setTextFormat(Qt::PlainText);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setWordWrap(true);
    QFont link = font();
    link.setUnderline(true);
    Label1->setFont(link);
    QPalette pal = Label1->palette();
    // The label takes the palette's link colour as its text colour, since it is not a rich-text
    // link.
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Link));
    Label1->setPalette(pal);
    // The hand while the pointer is over the address, the window's own cursor again when it leaves.
    Label1->setCursor(Qt::PointingHandCursor);
    // Tab focus lets the keyboard reach the link; eventFilter handles its keys.
    Label1->setFocusPolicy(Qt::TabFocus);
    Label1->installEventFilter(this);
    return Label1;
}

void TAboutBox::SetMakerUrl(const QString& url) {
    // Trimming makes an address of only spaces count as empty, which hides the link.
    makerUrl_ = url.trimmed();
    Label1->setText(makerUrl_);
    Label1->setAccessibleName(makerUrl_);
    Label1->setVisible(!makerUrl_.isEmpty());
}

void TAboutBox::Label1Click() {
    if (makerUrl_.isEmpty()) return;
    // A bare host name ("www.example.org") is a web address too, not a local file.
    QUrl url = QUrl::fromUserInput(makerUrl_);
    // An address that does not form a valid URL opens nothing.
    if (url.isValid()) Dialogs().OpenUrl(url);
}

bool TAboutBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label1) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            // The release must fall inside the label, so pressing on it and releasing outside
            // opens nothing.
            if (me->button() == Qt::LeftButton && Label1->rect().contains(me->position().toPoint())) {
                Label1Click();
                return true;
            }
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
                Label1Click();
                return true;
            }
        }
    }
    // Every event not handled above goes on to QDialog's own handling.
    return QDialog::eventFilter(watched, event);
}
