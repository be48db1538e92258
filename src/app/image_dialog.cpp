/*
 * Decisions for the folder picker and for drops on the main list, with no widgets involved: when
 * OK may be pressed, which files of a folder become thumbnail entries, where the tree starts, and
 * which paths a drop adds. Paths go to the image engine as std::string through QFile::encodeName
 * and come back through QFile::decodeName. A dropped folder is expanded by FolderThumbnails, so it
 * yields the same files as the picker's grid.
 */
#include "app/image_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>
#include <vector>

#include "batch/inputs.h"
#include "io/img_io.h"

namespace {

std::string EngineName(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString QtName(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The extension is compared from its second character on, so it carries one leading character such
// as the dot; a size under 2 means there are no letters to match. The comparison is exact, so
// letter case must match a listed extension.
bool ReadableExtension(const QString& path) {
    const std::string ext = tvx::FileExtensionOf(EngineName(path));
    if (ext.size() < 2) return false;
    // Asked each time: a format registered later counts at once.
    for (const std::string& e : tvx::ReadableExtensions())
        if (ext.compare(1, std::string::npos, e) == 0) return true;
    return false;
}

}  // namespace

bool OkEnabledForTreePath(const QString& path) { return !path.isEmpty(); }

bool OkEnabledForTypedText(const QString& text) { return !text.isEmpty() && QFileInfo(text).isDir(); }

QList<PickerEntry> FolderThumbnails(const QString& folder) {
    QList<PickerEntry> entries;
    // A missing or empty folder gives an empty list before the engine is asked to list anything.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return entries;
    // A relative text is taken from the working folder; the grid holds full paths all the same.
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    std::string error;
    for (const std::string& name : tvx::ListFolderImages(EngineName(absolute), &error)) {
        const QString path = QtName(name);
        entries.append({path, QFileInfo(path).fileName()});
    }
    return entries;
}

// For "/a/b/c.jpg" the tree starts at "/a/b" if that folder still exists; an empty selection or a
// vanished folder falls back to the home folder.
QString PickerStartFolder(const QString& selectedFile) {
    if (!selectedFile.isEmpty()) {
        const QString folder = QFileInfo(selectedFile).absolutePath();
        if (QFileInfo(folder).isDir()) return folder;
    }
    return QDir::homePath();
}

bool DragHasLocalFiles(const QList<QUrl>& urls) {
    for (const QUrl& url : urls)
        if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile())) return true;
    return false;
}

QStringList DroppedImageNames(const QList<QUrl>& urls) {
    QStringList names;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        // A folder is expanded in place, so its images keep their position among the other dropped
        // items.
        if (info.isDir()) {
            for (const PickerEntry& e : FolderThumbnails(info.absoluteFilePath())) names.append(e.Path);
        } else if (info.isFile() && ReadableExtension(info.fileName())) {
            names.append(info.absoluteFilePath());
        }
    }
    return names;
}
