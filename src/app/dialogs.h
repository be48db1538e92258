#pragma once
// Every modal thing a window asks the user goes through here, so that tests can answer in its place:
// the open dialog, the folder chooser, message boxes, the Yes/No question, running a modal window and
// opening a file or address with the desktop's default program.
#include <QString>
#include <QStringList>
#include <QUrl>

class QDialog;
class QWidget;

class TDialogs {
public:
    virtual ~TDialogs() = default;
    // The image open dialog: several existing files; empty when cancelled.
    virtual QStringList OpenImageFiles(QWidget* parent);
    // A folder chooser with a caption that may create a folder; empty when cancelled.
    virtual QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start);
    // A message box titled as the window it is over; a warning (a failure, a refusal) has the warning
    // icon, anything else the information icon.
    enum class Kind { Information, Warning };
    virtual void Message(QWidget* parent, const QString& text, Kind kind = Kind::Information);
    // Yes/No with No as the default; true for Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& text);
    // Shows a dialog modally and returns its result (QDialog::Accepted / Rejected).
    virtual int ExecModal(QDialog& dialog);
    // Opens a file or web address with the desktop's default program; false when that failed.
    virtual bool OpenUrl(const QUrl& url);
};

// The one in use (a plain TDialogs unless a test installed its own; the caller keeps ownership).
TDialogs& Dialogs();
void SetDialogs(TDialogs* dialogs);
