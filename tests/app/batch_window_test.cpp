// The main window's decisions without the window: text to number, the size fields' keys, reselection
// after a removal, the output-folder check, "Add Folder"'s new names, the run's settings, the open
// dialog's filters, where the manual is looked for, and what the user is told when a run ends.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/batch_run.h"
#include "app/batch_window.h"
#include "app_test_main.h"

class BatchWindowTest : public QObject {
    Q_OBJECT
private slots:
    void intEditValue_data();
    void intEditValue();
    void sizeFieldsTakeDigitsAndBackspaceOnly();
    void rowToSelectAfterRemove_data();
    void rowToSelectAfterRemove();
    void folderPartOf_data();
    void folderPartOf();
    void sourceFolderConflict();
    void appendNewNamesSkipsWhatIsAlreadyListed();
    void jpegQualityLastCheckedWins();
    void qualityEnabledOnlyForJpeg();
    void settingsFromControls();
    void boxThatCannotRunIsRefused_data();
    void boxThatCannotRunIsRefused();
    void openDialogFilters();
    void manualLookup();
    void runEndMessages();
};

// Only text that is wholly an optional minus sign followed by digits gives a number. Anything
// else, the empty text included, gives 0 rather than an error, so 0 from this function does not
// tell "0" apart from text that is not a number.
void BatchWindowTest::intEditValue_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "42" << 42;
    QTest::newRow("negative") << "-255" << -255;
    // Outside the control's limits: passed on unchanged.
    QTest::newRow("beyond limit") << "999" << 999;
    QTest::newRow("below limit") << "-999" << -999;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("trailing letters") << "12x" << 0;
    // "1.5" gives 0, not 1: the whole text must parse, so a fraction is not cut down to its
    // integer part.
    QTest::newRow("fraction") << "1.5" << 0;
    QTest::newRow("lone minus") << "-" << 0;
}

void BatchWindowTest::intEditValue() {
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(IntEditValue(text), value);
}

void BatchWindowTest::sizeFieldsTakeDigitsAndBackspaceOnly() {
    // Exactly the ten ASCII digits pass, plus backspace (character 8).
    for (char c = '0'; c <= '9'; ++c) QVERIFY(AcceptWidthKey(QChar::fromLatin1(c)));
    QVERIFY(AcceptWidthKey(QChar(8)));
    // U+0661 is a digit in a non-Latin script, and it is refused: the check is for the Latin
    // digits, not for whatever Unicode counts as a digit.
    for (QChar c : {QChar('a'), QChar('Z'), QChar('-'), QChar('+'), QChar(' '), QChar('.'), QChar(0x0661)})
        QVERIFY2(!AcceptWidthKey(c), qPrintable(QString(c)));
}

// The row after the removed one moves up into its index and is selected there. Removing row 1 of
// three leaves 2 rows and selects 1. Removing the last row 2 selects the new last row 1. Removing
// row 0 gives -1, because its place would again be row 0.
void BatchWindowTest::rowToSelectAfterRemove_data() {
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("countAfter");
    QTest::addColumn<int>("select");
    QTest::newRow("second of three") << 1 << 2 << 1;
    QTest::newRow("last of three") << 2 << 2 << 1;
    QTest::newRow("first of three") << 0 << 2 << -1;
    QTest::newRow("last of two") << 1 << 1 << -1;  // only row 0 is left, and row 0 is never reselected
    QTest::newRow("only row") << 0 << 0 << -1;
    // Removing row 5 leaves 9 rows, and row 5 (formerly row 6) is selected.
    QTest::newRow("middle of many") << 5 << 9 << 5;
}

void BatchWindowTest::rowToSelectAfterRemove() {
    QFETCH(int, removed);
    QFETCH(int, countAfter);
    QFETCH(int, select);
    QCOMPARE(RowToSelectAfterRemove(removed, countAfter), select);
}

// The folder is everything before the last separator. A file in the root keeps "/" rather than the
// empty text, and a name without a separator has no folder at all.
void BatchWindowTest::folderPartOf_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("folder");
    QTest::newRow("nested") << "/home/u/photos/a.jpg" << "/home/u/photos";
    QTest::newRow("root keeps its separator") << "/a.jpg" << "/";
    QTest::newRow("bare name") << "a.jpg" << "";
    QTest::newRow("dots in folder") << "/x.y/z" << "/x.y";
}

void BatchWindowTest::folderPartOf() {
    QFETCH(QString, path);
    QFETCH(QString, folder);
    QCOMPARE(FolderPartOf(path), folder);
}

void BatchWindowTest::sourceFolderConflict() {
    // The result is the index of the first row whose folder is the given output folder, or -1 when
    // no row's folder is.
    const QStringList rows = {"/data/in/a.jpg", "/data/other/b.jpg", "/data/Other/c.jpg", "/d.png"};
    QCOMPARE(SourceFolderConflict("/data/in", rows), 0);
    // Letter case does not count, and the first equal row wins.
    QCOMPARE(SourceFolderConflict("/DATA/OTHER", rows), 1);
    // A trailing separator and a ".." step are resolved before comparing, so both of these name
    // /data/in and match row 0.
    QCOMPARE(SourceFolderConflict("/data/in/", rows), 0);
    QCOMPARE(SourceFolderConflict("/data/x/../in", rows), 0);
    // The root is the folder of /d.png alone, row 3.
    QCOMPARE(SourceFolderConflict("/", rows), 3);
    // Only the same folder counts: a parent or a subfolder of a source folder is no conflict.
    QCOMPARE(SourceFolderConflict("/data", rows), -1);
    QCOMPARE(SourceFolderConflict("/data/in/sub", rows), -1);
    QCOMPARE(SourceFolderConflict("/data/in", {}), -1);
}

void BatchWindowTest::appendNewNamesSkipsWhatIsAlreadyListed() {
    // Names are compared as the file system does: letter case makes another file, a link or ".." does not.
    QTemporaryDir dir;
    const QString p = dir.path();
    // Four real files. a.jpg and A.jpg are distinct here, which assumes a file system that tells
    // letter case apart.
    for (const char* name : {"/a.jpg", "/A.jpg", "/b.jpg", "/c.jpg"}) {
        QFile f(p + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(p + "/b.jpg", p + "/link.jpg"));
    QVERIFY(QDir(p).mkdir("sub"));
    const QStringList rows = {p + "/a.jpg", p + "/b.jpg"};
    // Expected: A.jpg is another file and is kept. link.jpg is b.jpg through the link.
    // sub/../a.jpg is a.jpg. The second c.jpg repeats one taken earlier in this same call. So
    // A.jpg and c.jpg come back, in the order given.
    QCOMPARE(AppendNewNames(rows, {p + "/A.jpg", p + "/link.jpg", p + "/sub/../a.jpg", p + "/c.jpg", p + "/c.jpg"}),
             QStringList({p + "/A.jpg", p + "/c.jpg"}));
    // A list against itself adds nothing.
    QCOMPARE(AppendNewNames(rows, rows), QStringList());
    // Names of nothing (yet) by their text.
    QCOMPARE(AppendNewNames({"/q/x.png"}, {"/q/x.png", "/q/X.png", "/q/./y.png"}), QStringList({"/q/X.png", "/q/./y.png"}));
}

void BatchWindowTest::jpegQualityLastCheckedWins() {
    // The four flags stand for 25, 50, 75 and 100. With several checked, the later flag wins (25
    // and 75 give 75); with none checked, the result is 50.
    QCOMPARE(JpegQualityOf(true, false, false, false), 25);
    QCOMPARE(JpegQualityOf(false, true, false, false), 50);
    QCOMPARE(JpegQualityOf(false, false, true, false), 75);
    QCOMPARE(JpegQualityOf(false, false, false, true), 100);
    QCOMPARE(JpegQualityOf(true, false, true, false), 75);
    QCOMPARE(JpegQualityOf(false, false, false, false), 50);
}

void BatchWindowTest::qualityEnabledOnlyForJpeg() {
    // Output type index 0 is the only one of the four that enables the quality control.
    QVERIFY(QualityEnabled(0));
    for (int i = 1; i < 4; ++i) QVERIFY(!QualityEnabled(i));
}

void BatchWindowTest::settingsFromControls() {
    BatchControls c;
    c.Width = "640";
    c.Height = "480";
    // Filter index 5 comes out as rfLanczos3, as checked below.
    c.FilterIndex = 5;
    c.Rotate = "90";
    c.Brightness = "-10";
    c.Contrast = "300";  // beyond the control's limit, passed on
    c.Saturation = "x";  // not a number: 0
    c.Red = "1";
    c.Green = "2";
    c.Blue = "3";
    c.Sharpen = "40";
    c.EffectIndex = 9;
    c.OutputFolder = "/out/here";
    c.KeepOriginal = false;
    c.Prefix = "small_";
    c.OutputTypeIndex = 2;
    // Med off and Max on give a JPEG quality of 100, even though output type 2 does not enable the
    // quality control: the quality is derived whatever the type.
    c.Med = false;
    c.Max = true;
    QString error;
    // On refusal the optional is empty and error holds the message, which QVERIFY2 prints.
    const std::optional<tvx::BatchSettings> s = BuildSettingsFromControls(c, &error);
    QVERIFY2(s, qPrintable(error));
    QCOMPARE(int(s->BoxWidth), 640);
    QCOMPARE(int(s->BoxHeight), 480);
    QCOMPARE(s->Filter, tvx::rfLanczos3);
    QCOMPARE(s->RotateAngle, 90.0);
    QCOMPARE(s->Brightness, -10);
    QCOMPARE(s->Contrast, 300);
    QCOMPARE(s->Saturation, 0);
    QCOMPARE(s->Red, 1);
    QCOMPARE(s->Green, 2);
    QCOMPARE(s->Blue, 3);
    QCOMPARE(s->SharpenAmount, 40);
    QCOMPARE(s->Effect, 9);
    QCOMPARE(s->OutputFolder, std::string("/out/here"));
    QVERIFY(s->Naming == tvx::OutputNaming::Prefix);
    QCOMPARE(s->PrefixText, std::string("small_"));
    QCOMPARE(s->OutputType, 2);
    // Contrast 300 and Saturation "x" came through as 300 and 0, the same rules as IntEditValue.
    QCOMPARE(s->JpegQuality, 100);

    // Keeping the names ignores the prefix text.
    c.KeepOriginal = true;
    const std::optional<tvx::BatchSettings> keep = BuildSettingsFromControls(c, &error);
    QVERIFY(keep);
    QVERIFY(keep->Naming == tvx::OutputNaming::KeepOriginal);
    QCOMPARE(keep->PrefixText, std::string());

    // A box width of 0 runs (every image becomes one pixel wide).
    c.Width = "0";
    // Width 0 is accepted, while height 0 is refused (see boxThatCannotRunIsRefused), so the two
    // size fields are not checked alike.
    QVERIFY(BuildSettingsFromControls(c, &error));
}

void BatchWindowTest::boxThatCannotRunIsRefused_data() {
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("message");
    // Text that is not a whole integer is reported with the text quoted, the empty text as ''. A
    // height of 0 has its own sentence.
    QTest::newRow("empty width") << "" << "75" << "'' is not a valid integer value";
    QTest::newRow("letters in height") << "100" << "7a" << "'7a' is not a valid integer value";
    QTest::newRow("height 0") << "100" << "0" << "The box height must be at least 1.";
}

void BatchWindowTest::boxThatCannotRunIsRefused() {
    QFETCH(QString, width);
    QFETCH(QString, height);
    QFETCH(QString, message);
    // Only the two box fields are set and the other controls keep their defaults, so each refusal
    // expected here comes from width or height.
    BatchControls c;
    c.Width = width;
    c.Height = height;
    QString error;
    QVERIFY(!BuildSettingsFromControls(c, &error));
    QCOMPARE(error, message);
}

void BatchWindowTest::openDialogFilters() {
    // 23 entries: the first describes all the common types, and the last the video type.
    QCOMPARE(std::size(kOpenDialogFilters), size_t(23));
    QCOMPARE(QString(kOpenDialogFilters[0].Description),
             QString("Common Graphic Files (*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.wmf;*.emf;*.tga;"
                     "*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;*.psd;*.avi;*.mpg;*.wmv)"));
    QCOMPARE(QString(kOpenDialogFilters[22].Description), QString("Windows Media Video (*.wmv)"));
    // Each dialog filter is the description, a blank, then the description's patterns in
    // parentheses, with blanks in place of semicolons.
    const QStringList filters = DialogNameFilters();
    QCOMPARE(filters.size(), 23);
    // The patterns the dialog matches: blank-separated, and "All Files" really is every file.
    QVERIFY(filters[0].endsWith("(*.tif *.gif *.jpg *.pcx *.bmp *.ico *.cur *.png *.wmf *.emf *.tga *.pxm *.wbmp "
                                "*.jp2 *.j2k *.dcx *.crw *.psd *.avi *.mpg *.wmv)"));
    // "*.*" becomes "*", which also matches names that have no dot.
    QCOMPARE(filters[1], QString("All Files (*.*) (*)"));
    QCOMPARE(filters[4], QString("JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif) (*.jpg *.jpeg *.jpe *.jif)"));
    for (int i = 0; i < 23; ++i) QVERIFY(filters[i].startsWith(kOpenDialogFilters[i].Description));
}

// ManualPath takes the program's folder. The shared location is that folder's parent plus
// share/doc/tarvilex/manual, and the file looked for is index.html.
void BatchWindowTest::manualLookup() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString bin = root.path() + "/bin";
    QVERIFY(QDir().mkpath(bin));
    // Neither location exists yet: the empty text.
    QCOMPARE(ManualPath(bin), QString());

    const QString shared = root.path() + "/share/doc/tarvilex/manual";
    QVERIFY(QDir().mkpath(shared));
    // An empty index.html is enough to be found.
    QFile(shared + "/index.html").open(QIODevice::WriteOnly);
    QCOMPARE(ManualPath(bin), shared + "/index.html");

    // The manual beside the program comes first.
    QVERIFY(QDir().mkpath(bin + "/manual"));
    QFile(bin + "/manual/index.html").open(QIODevice::WriteOnly);
    QCOMPARE(ManualPath(bin), bin + "/manual/index.html");
}

void BatchWindowTest::runEndMessages() {
    using tvx::BatchFileResult;
    // Builds one file result, written or failed by the flag. The cancel case below overwrites
    // Status where neither fits.
    auto result = [](const char* src, bool written, const char* error, const char* damage, bool raised = false) {
        BatchFileResult r;
        r.Source = src;
        r.Status = written ? tvx::BatchFileStatus::Written : tvx::BatchFileStatus::Failed;
        r.Error = error;
        r.Damage = damage;
        r.Raised = raised;
        return r;
    };

    tvx::BatchSummary clean;
    clean.Results = {result("/a.jpg", true, "", "")};
    clean.Written = 1;
    // The second argument is the number of files in the run. It appears as the total in the cancel
    // headline below.
    RunEndMessages m = DescribeRunEnd(clean, 1);
    QCOMPARE(m.Headline, QString("Processing Complete!"));
    QCOMPARE(m.Details, QString());

    // Skipped, refused and damaged files are listed with their reasons in one message.
    tvx::BatchSummary mixed;
    mixed.Results = {result("/a.jpg", true, "", ""), result("/b.xyz", false, "unknown file type \".xyz\"", ""),
                     result("/c.jpg", true, "", "the data ends early"),
                     result("/o/d.png", false, "the output /o/d.png would replace the source file /o/d.png", "")};
    m = DescribeRunEnd(mixed, 4);
    QCOMPARE(m.Headline, QString("Processing Complete!"));
    QVERIFY(m.Details.contains("/b.xyz: unknown file type \".xyz\""));
    QVERIFY(m.Details.contains("/c.jpg: the data ends early"));
    QVERIFY(m.Details.contains("/o/d.png: the output /o/d.png would replace"));
    QVERIFY(!m.Details.contains("/a.jpg"));
    QVERIFY(m.Details.indexOf("/b.xyz") < m.Details.indexOf("/c.jpg"));  // not written first, then damaged

    // A raised error heads the end; the file it stopped at is not listed again.
    tvx::BatchSummary stopped;
    stopped.Results = {result("/a.jpg", true, "", ""), result("/b.jpg", false, "Cannot open file /b.jpg", "", true)};
    stopped.Stopped = true;
    // The headline names both the file and its error. Details stay empty because the only problem
    // file is already in the headline.
    m = DescribeRunEnd(stopped, 3);
    QVERIFY(m.Headline.contains("/b.jpg"));
    QVERIFY(m.Headline.contains("Cannot open file /b.jpg"));
    QCOMPARE(m.Details, QString());

    // A cancelled run says so; the file the cancel kept from starting is no failure.
    tvx::BatchSummary cancelled;
    cancelled.Results = {result("/a.jpg", true, "", ""), result("/b.jpg", false, "not processed: the run was interrupted", "")};
    // Interrupted, neither written nor failed, so b.jpg is not listed as a failure.
    cancelled.Results[1].Status = tvx::BatchFileStatus::Interrupted;
    cancelled.Written = 1;
    cancelled.Interrupted = true;
    m = DescribeRunEnd(cancelled, 5);
    // Written 1 out of a run of 5 gives "1 of 5".
    QCOMPARE(m.Headline, QString("Processing cancelled: 1 of 5 files were written."));
    QCOMPARE(m.Details, QString());

    // An error of the run as a whole is the headline.
    m = DescribeRunEnd(tvx::BatchSummary{}, 2, "The box height must be at least 1.");
    QCOMPARE(m.Headline, QString("The box height must be at least 1."));

    // A long list is cut so that the box stays on the screen.
    tvx::BatchSummary many;
    for (int i = 0; i < 40; ++i) many.Results.push_back(result("/f.gif", false, "refused", ""));
    m = DescribeRunEnd(many, 40);
    // 40 refusals: 15 are listed, and the other 25 are counted in one closing line.
    QVERIFY(m.Details.contains("... and 25 more"));
    QVERIFY(m.Details.count('\n') < 20);
}

// main() with the offscreen platform and the program's start-up, then this suite.
TVX_APP_TEST_MAIN(BatchWindowTest)
#include "batch_window_test.moc"
