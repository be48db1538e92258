#pragma once
// The main window's decisions, kept apart from its widgets so that tests can drive them: how the edits'
// texts become numbers, which key the size fields take, which row is selected after a removal, which
// folders a new output folder collides with, which names "Add Folder" appends, and the settings record a
// run or a preview is built from.
#include <QChar>
#include <QString>
#include <QStringList>

#include <optional>

#include "batch/settings.h"

// The value of an integer edit: the whole number in the text, 0 when the text is empty or not a whole
// number. The edits carry limits (-255..255, 0..100, 0..180) but do not enforce them: any whole number
// goes through unchanged.
int IntEditValue(const QString& text);

// Limits an integer edit carries as settings (not enforced).
struct IntEditLimits {
    int Min, Max;
};
inline constexpr IntEditLimits kAdjustmentLimits{-255, 255};
inline constexpr IntEditLimits kSharpenLimits{0, 100};
inline constexpr IntEditLimits kRotateLimits{0, 180};

// The width and height fields take backspace (character 8) and the digits 0..9; any other character is
// refused.
bool AcceptWidthKey(QChar ch);

// A box side from the text of the width or height field (a decimal number 0..65535); nothing, with the
// conversion's message in error, when the text is not one.
std::optional<int> BoxValue(const QString& text, QString* error = nullptr);

// "Remove File": the row to select after row `removed` was deleted and `countAfter` rows remain, or -1 for
// none (the first row is never reselected, and an empty list has nothing to select).
int RowToSelectAfterRemove(int removed, int countAfter);

// The folder part of a row's path: without its last component and the separator before it; the root
// keeps its separator ("/a.jpg" -> "/"); "" for a bare file name.
QString FolderPartOf(const QString& path);

// The first row whose folder is the chosen output folder, letter case aside; -1 when none. Both sides are
// compared as absolute, cleaned paths, so "photos/../photos" and a trailing separator make no difference.
int SourceFolderConflict(const QString& chosen, const QStringList& rows);

// The text of the warning shown when a source folder is chosen as the output folder.
inline constexpr const char* kSourceFolderWarning =
    "It is not recommended that the output directory be\nbe the same as where your source files are";

// "Add Folder": the names to append, in order: those that no row has yet and that were not appended
// earlier in the same call. Names are one file when the file system says so (same device and inode:
// letter case counts, links and ".." do not); a name of nothing by its cleaned absolute path.
QStringList AppendNewNames(const QStringList& rows, const QStringList& names);

// The quality radios are checked in the order Low, Med, High, Max; the last checked one wins (50 when
// none is).
int JpegQualityOf(bool low, bool med, bool high, bool max);

// "JPG Quality:" and its radios are enabled exactly for the first output type ("JPEG (*.jpg)").
bool QualityEnabled(int outputTypeIndex);

// What the controls hold, as plain values.
struct BatchControls {
    QString Width = "100", Height = "75";
    int FilterIndex = 0;
    QString Rotate = "0", Brightness = "0", Contrast = "0", Saturation = "0";
    QString Red = "0", Green = "0", Blue = "0", Sharpen = "0";
    int EffectIndex = 0;
    QString OutputFolder;
    bool KeepOriginal = true;
    QString Prefix;
    int OutputTypeIndex = 0;
    bool Low = false, Med = true, High = false, Max = false;
};

// The run's settings from the controls. Nothing, with the message in error, when the box cannot run: the
// width or height is not a decimal number, or the height is 0 (a box without a ratio).
std::optional<tvx::BatchSettings> BuildSettingsFromControls(const BatchControls& controls, QString* error);

// The settings a preview refresh needs (filter, adjustment chain, output type and quality, reading by
// content) from the controls; the box is left at its defaults, the preview reads it on its own.
tvx::BatchSettings PreviewSettings(const BatchControls& controls);

// The open dialog's filter table, in its order: the description shown and the patterns it matches
// (separated by ";"). The first entry is selected when the dialog opens.
struct OpenDialogFilter {
    const char* Description;
    const char* Patterns;
};
extern const OpenDialogFilter kOpenDialogFilters[23];

// A filter entry as a file dialog name filter: the description as shown, then the patterns in the form
// the dialog matches ("*.*" stands for every file). Shown with the dialog's filter details hidden, only
// the description appears.
QString DialogNameFilter(const OpenDialogFilter& filter);
QStringList DialogNameFilters();

// The HTML manual beside the program: exeDir/manual/index.html, else
// exeDir/../share/doc/tarvilex/manual/index.html; "" when neither exists.
QString ManualPath(const QString& exeDir);
QString ManualPath();
