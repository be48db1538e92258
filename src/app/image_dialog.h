#pragma once
// The folder picker's decisions and those of dropping files on the main window's list, kept apart from
// the widgets so that tests can drive them: when "OK" may be pressed, which files of a folder become
// thumbnails, where the tree starts, and which names a drop from the file manager adds.
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// A folder chosen in the tree: "OK" is enabled exactly when its path is not empty.
bool OkEnabledForTreePath(const QString& path);

// A text typed into the folder edit: "OK" is enabled exactly when it names an existing folder.
bool OkEnabledForTypedText(const QString& text);

// One thumbnail of the grid: the full path as its file name and the file name alone as its caption.
struct PickerEntry {
    QString Path;
    QString Caption;
};

// The thumbnails a folder gives: every entry that is not a folder, not hidden and whose extension a
// reader of this build knows, in name order (the same files "Add Folder" took before the picker and the
// command line takes from a folder). Empty when the folder does not exist or cannot be listed.
QList<PickerEntry> FolderThumbnails(const QString& folder);

// Where the tree starts: the folder of the file selected in the main window's list when it still
// exists, else the user's home folder.
QString PickerStartFolder(const QString& selectedFile);

// Whether a drag from the file manager can bring anything: at least one local file or folder.
bool DragHasLocalFiles(const QList<QUrl>& urls);

// The image names a drop brings, in the order dropped: a file counts when its extension is readable; a
// folder brings its images as the picker lists them. Other addresses (remote, missing) add nothing.
// Duplicates are left for the caller's rule.
QStringList DroppedImageNames(const QList<QUrl>& urls);
