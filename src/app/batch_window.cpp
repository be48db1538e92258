#include "app/batch_window.h"

#include <sys/stat.h>

#include "batch/captions.h"
#include "io/file_format.h"
#include "io/img_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

int IntEditValue(const QString& text) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

bool AcceptWidthKey(QChar ch) { return ch == QChar(8) || (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')); }

std::optional<int> BoxValue(const QString& text, QString* error) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (ok && v >= 0 && v <= 0xFFFF) return v;
    if (error) *error = QStringLiteral("'%1' is not a valid integer value").arg(text);
    return std::nullopt;
}

int RowToSelectAfterRemove(int removed, int countAfter) {
    int i = removed;
    if (i > countAfter - 1) i = countAfter - 1;
    return i >= 1 ? i : -1;
}

QString FolderPartOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QString();
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

namespace {

// What makes two names one file or folder, for comparisons only: as the file system sees it, its device
// and inode (names here differ by letter case, and links or ".." may name the same thing twice); a name
// that names nothing yet by its cleaned absolute path.
QString FileKey(const QString& path) {
    if (path.isEmpty()) return QString();
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) == 0)
        return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}
// A folder as an absolute, cleaned, lower-case path: the output folder warning errs on the side of
// warning.
QString FolderKey(const QString& folder) {
    if (folder.isEmpty()) return QString();
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()).toLower();
}

}  // namespace

int SourceFolderConflict(const QString& chosen, const QStringList& rows) {
    const QString want = FolderKey(chosen);
    if (want.isEmpty()) return -1;
    for (int i = 0; i < rows.size(); ++i)
        if (FolderKey(FolderPartOf(rows[i])) == want) return i;
    return -1;
}

QStringList AppendNewNames(const QStringList& rows, const QStringList& names) {
    QSet<QString> known;
    for (const QString& row : rows) known.insert(FileKey(row));
    QStringList out;
    for (const QString& name : names) {
        if (known.contains(FileKey(name))) continue;
        known.insert(FileKey(name));
        out.append(name);
    }
    return out;
}

int JpegQualityOf(bool low, bool med, bool high, bool max) {
    int q = tvx::kQualityValues[1];
    const bool checked[4] = {low, med, high, max};
    for (int i = 0; i < 4; ++i)
        if (checked[i]) q = tvx::kQualityValues[i];
    return q;
}

bool QualityEnabled(int outputTypeIndex) { return outputTypeIndex == 0; }

tvx::BatchSettings PreviewSettings(const BatchControls& c) {
    tvx::BatchSettings s;
    s.Filter = static_cast<tvx::TResampleFilter>(c.FilterIndex < 0 ? 0 : c.FilterIndex);
    s.RotateAngle = IntEditValue(c.Rotate);
    s.Brightness = IntEditValue(c.Brightness);
    s.Contrast = IntEditValue(c.Contrast);
    s.Saturation = IntEditValue(c.Saturation);
    s.Red = IntEditValue(c.Red);
    s.Green = IntEditValue(c.Green);
    s.Blue = IntEditValue(c.Blue);
    s.SharpenAmount = IntEditValue(c.Sharpen);
    s.Effect = c.EffectIndex < 0 ? 0 : c.EffectIndex;
    // The preview shows what the chosen type will hold, so the type and its quality belong to it.
    s.OutputType = c.OutputTypeIndex < 0 ? 0 : c.OutputTypeIndex;
    s.JpegQuality = JpegQualityOf(c.Low, c.Med, c.High, c.Max);
    // A file is read by what it holds, as the command line reads it: what the preview shows, Go! writes.
    s.ReadByContent = true;
    return s;
}

std::optional<tvx::BatchSettings> BuildSettingsFromControls(const BatchControls& c, QString* error) {
    const std::optional<int> width = BoxValue(c.Width, error);
    if (!width) return std::nullopt;
    const std::optional<int> height = BoxValue(c.Height, error);
    if (!height) return std::nullopt;
    if (*height == 0) {
        if (error) *error = QStringLiteral("The box height must be at least 1.");
        return std::nullopt;
    }
    tvx::BatchSettings s = PreviewSettings(c);
    s.BoxWidth = static_cast<uint16_t>(*width);
    s.BoxHeight = static_cast<uint16_t>(*height);
    s.OutputFolder = QFile::encodeName(c.OutputFolder).toStdString();
    s.Naming = c.KeepOriginal ? tvx::OutputNaming::KeepOriginal : tvx::OutputNaming::Prefix;
    if (!c.KeepOriginal) s.PrefixText = QFile::encodeName(c.Prefix).toStdString();
    return s;
}

const OpenDialogFilter kOpenDialogFilters[23] = {
    {"Common Graphic Files (*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;*.jp2;"
     "*.j2k;*.dcx;*.crw;*.psd;*.avi;*.mpg;*.wmv)",
     "*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;*.psd;"
     "*.avi;*.mpg;*.wmv"},
    {"All Files (*.*)", "*.*"},
    {"TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)", "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif"},
    {"CompuServe Bitmap (*.gif)", "*.gif"},
    {"JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)", "*.jpg;*.jpeg;*.jpe;*.jif"},
    {"PaintBrush (*.pcx)", "*.pcx"},
    {"Windows Bitmap (*.bmp;*.dib;*.rle)", "*.bmp;*.dib;*.rle"},
    {"Windows Icon (*.ico)", "*.ico"},
    {"Windows Cursor (*.cur)", "*.cur"},
    {"Portable Network Graphics (*.png)", "*.png"},
    {"Windows Metafile (*.wmf)", "*.wmf"},
    {"Enhanced Windows Metafile (*.emf)", "*.emf"},
    {"Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)", "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"},
    {"Portable Pixmap, GrayMap, BitMap (*.pxm;*.ppm;*.pgm;*.pbm)", "*.pxm;*.ppm;*.pgm;*.pbm"},
    {"Wireless Bitmap (*.wbmp)", "*.wbmp"},
    {"JPEG2000 (*.jp2)", "*.jp2"},
    {"JPEG2000 Code Stream (*.j2k;*.jpc;*.j2c)", "*.j2k;*.jpc;*.j2c"},
    {"Multipage PCX (*.dcx)", "*.dcx"},
    {"Camera RAW (*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2)",
     "*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2"},
    {"Photoshop PSD (*.psd)", "*.psd"},
    {"Video for Windows (*.avi)", "*.avi"},
    {"Mpeg (*.mpeg;*.mpg)", "*.mpeg;*.mpg"},
    {"Windows Media Video (*.wmv)", "*.wmv"},
};

QString DialogNameFilter(const OpenDialogFilter& filter) {
    // The dialog reads the patterns from the last parentheses, separated by blanks; on this platform
    // "*.*" would leave out names without a dot, where the entry means every file.
    QStringList patterns;
    for (const QString& p : QString::fromLatin1(filter.Patterns).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        patterns.append(p == QLatin1String("*.*") ? QStringLiteral("*") : p);
    return QString::fromLatin1(filter.Description) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
           QLatin1Char(')');
}

QStringList DialogNameFilters() {
    // The formats added beyond the table that this build reads: each gets an entry of its own after the
    // table's, and their names are among the common graphic files that the dialog opens with.
    QStringList added, addedPatterns;
    for (const tvx::TImgFileFormat* f : tvx::KnownFileFormats()) {
        if (f->FileType < tvx::kFirstAddedFileType || !tvx::HasBuiltinReader(f->FileType)) continue;
        QStringList patterns;
        for (const QString& e : QString::fromLatin1(f->Extensions).toLower().split(QLatin1Char(';'), Qt::SkipEmptyParts))
            patterns.append(QStringLiteral("*.") + e);
        addedPatterns.append(patterns);
        added.append(QString::fromLatin1(f->FullName) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                     QLatin1Char(')'));
    }
    QStringList out;
    for (const OpenDialogFilter& f : kOpenDialogFilters) {
        QString entry = DialogNameFilter(f);
        if (out.isEmpty() && !addedPatterns.isEmpty())
            entry.insert(entry.size() - 1, QLatin1Char(' ') + addedPatterns.join(QLatin1Char(' ')));
        out.append(entry);
    }
    return out + added;
}

QString ManualPath(const QString& exeDir) {
    const QString candidates[] = {
        exeDir + QStringLiteral("/manual/index.html"),
        exeDir + QStringLiteral("/../share/doc/tarvilex/manual/index.html"),
    };
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile()) return QDir::cleanPath(c);
    return QString();
}

QString ManualPath() { return ManualPath(QCoreApplication::applicationDirPath()); }
