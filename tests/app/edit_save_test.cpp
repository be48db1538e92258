// Writing an edited image back over its source: the refusal, the question, and a write that is complete
// or leaves the old file alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/edit_save.h"
#include "app_test_main.h"
#include "io/img_io.h"

using namespace tvx;

namespace {

// Gives an empty array when the file cannot be opened, so a later comparison with the old content
// fails rather than the test stopping.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// On failure, QVERIFY and QCOMPARE return only from this helper: the failure is recorded, and the
// caller goes on.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// A colourful 96 x 64 image, so that a JPEG of it is several kilobytes.
void FillPicture(TImgBitmap& bmp) {
    bmp.Allocate(96, 64, px24RGB);
    // Every channel stays within 0..255 without wrapping: x*2+y is at most 190+63=253, and 255-3y
    // is at least 66. The middle channel is masked.
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x)
            bmp.SetRGB(x, y, TRGB{uint8_t(x * 2 + y), uint8_t((x * y) & 255), uint8_t(255 - y * 3)});
}

void WriteJpeg(const std::string& path, int quality) {
    TImgBitmap bmp;
    FillPicture(bmp);
    TImgIO io;
    // The bitmap is what SaveToFile writes. It lives until this function returns, after the save.
    io.SetAttachedImgBitmap(&bmp);
    io.Params.JpegQuality = quality;
    io.SaveToFile(path);
    // Aborting set means the save did not complete.
    QVERIFY(!io.Aborting);
}

// A GIF of n frames of 1 x 1 pixel, each a complete image descriptor with its LZW data.
QByteArray GifOfFrames(int n, bool withTrailer = true) {
    QByteArray gif = QByteArray::fromHex("474946383961010001008000" "00ffffff000000");
    for (int i = 0; i < n; ++i) gif += QByteArray::fromHex("2c000000000100010000" "0202440100");
    // Without the trailer, the file ends right after the last frame, which the loader reports as
    // damage (the cut2.gif case).
    if (withTrailer) gif += char(0x3b);
    return gif;
}

// Names of the entries of a folder (to see that no temporary file was left behind).
QStringList Entries(const QString& folder) {
    // Hidden entries are listed too, so a dot-named temporary left beside the file would show.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

TEditSource Loaded(TImgIO& io, const std::string& path) {
    try {
        io.LoadFromFile(path);
    } catch (const std::exception&) {
        // Aborting and the reason are set; the description reads them.
    }
    // Described even when the load threw, so a failed load still yields a TEditSource with
    // LoadFailed set, as the junk.png cases expect.
    return DescribeEditLoad(io, path);
}

}  // namespace

class EditSaveTest : public QObject {
    Q_OBJECT
private slots:
    // Write-back goes by the extension alone, letter case aside; the folder in the path need not
    // exist.
    void refusalFollowsTheWriterOfTheExtension_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");  // "" = may be written back; else a part of the refusal
        QTest::newRow("jpg") << "/pics/a.jpg" << "";
        QTest::newRow("JPEG upper case") << "/pics/a.JPEG" << "";
        QTest::newRow("png") << "/pics/a.png" << "";
        QTest::newRow("gif") << "/pics/a.gif" << "";
        QTest::newRow("bmp") << "/pics/a.bmp" << "";
        QTest::newRow("dib") << "/pics/a.dib" << "";
        QTest::newRow("pcx") << "/pics/scan.pcx" << "";
        QTest::newRow("tiff") << "/pics/a.tif" << "";
        QTest::newRow("JPEG 2000") << "/pics/a.jp2" << "cannot write .jp2 files yet";
        QTest::newRow("cursor, never written") << "/pics/arrow.cur" << "cannot write .cur files, so";
        QTest::newRow("unknown extension") << "/pics/a.xyz" << "cannot write .xyz files, so";
        // The dot belongs to the folder "pics.d", so "page" has no extension.
        QTest::newRow("no extension") << "/pics.d/page" << "\"page\" without an extension";
    }
    void refusalFollowsTheWriterOfTheExtension() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        TEditSource s;
        s.Path = path.toStdString();
        // WriteBackRefusal reads only Path here; nothing was loaded.
        const QString refusal = QString::fromStdString(WriteBackRefusal(s));
        if (expected.isEmpty())
            QCOMPARE(refusal, QString());
        else
            QVERIFY2(refusal.contains(expected), qPrintable(refusal));
    }

    // What the loads of real files leave, and the one question asked before replacing them.
    void questionSaysWhatWouldBeLost() {
        QTemporaryDir dir;
        const std::string jpg = (dir.path() + "/cut.jpg").toStdString();
        WriteJpeg(jpg, 90);
        const QByteArray whole = ReadFile(QString::fromStdString(jpg));
        // A whole JPEG cut to its first half.
        WriteFile(QString::fromStdString(jpg), whole.left(whole.size() / 2));
        const std::string gif2 = (dir.path() + "/two.gif").toStdString();
        WriteFile(QString::fromStdString(gif2), GifOfFrames(2));
        const std::string gif1 = (dir.path() + "/one.gif").toStdString();
        WriteFile(QString::fromStdString(gif1), GifOfFrames(1));
        const std::string gifCut = (dir.path() + "/cut2.gif").toStdString();
        // Two frames and no trailer, so it is both multi-image and damaged.
        WriteFile(QString::fromStdString(gifCut), GifOfFrames(2, false));
        const std::string png = (dir.path() + "/plain.png").toStdString();
        {
            TImgBitmap bmp;
            FillPicture(bmp);
            TImgIO io;
            io.SetAttachedImgBitmap(&bmp);
            io.SaveToFile(png);
            QVERIFY(!io.Aborting);
        }

        struct Case {
            std::string path;
            int images;
            QStringList parts;  // empty: no question
        };
        const Case cases[] = {
            {png, 1, {}},
            {gif1, 1, {}},
            // A JPEG is also asked about for its loss.
            {jpg, 1, {"\"cut.jpg\" would lose data", "- is damaged (", "- is stored with loss (JPEG)", "Replace the file anyway?"}},
            {gif2, 2,
             {"\"two.gif\" holds 2 images; only the first one was edited and the others would be lost. "
              "Replace the file anyway?"}},
            // Both reasons in one question.
            {gifCut, 2, {"\"cut2.gif\"", "holds 2 images", "is damaged (the GIF file ends before its trailer)",
                         "Replace the file anyway?"}},
        };
        for (const Case& c : cases) {
            TImgIO io;
            const TEditSource s = Loaded(io, c.path);
            QVERIFY2(!s.LoadFailed, s.LoadFailure.c_str());
            QCOMPARE(s.ImageCount, c.images);
            // Every case has a writable extension, so each one is only asked about, never refused.
            QCOMPARE(WriteBackRefusal(s), std::string());
            const QString q = QString::fromStdString(WriteBackQuestion(s));
            if (c.parts.isEmpty()) QVERIFY2(q.isEmpty(), qPrintable(q));
            for (const QString& part : c.parts) QVERIFY2(q.contains(part), (c.path + ": " + q.toStdString()).c_str());
            // Exactly one closing question, even when two reasons are joined.
            QCOMPARE(q.count("Replace the file anyway?"), c.parts.isEmpty() ? 0 : 1);
        }

        // A reader that gave up: its reason is in the question.
        const std::string junk = (dir.path() + "/junk.png").toStdString();
        // Text that no reader accepts: LoadFailed is set with the reader's reason.
        WriteFile(QString::fromStdString(junk), QByteArray("not a PNG at all"));
        TImgIO io;
        const TEditSource s = Loaded(io, junk);
        QVERIFY(s.LoadFailed);
        QVERIFY(!s.LoadFailure.empty());
        const QString q = QString::fromStdString(WriteBackQuestion(s));
        QVERIFY2(q.contains("could not be read completely (" + QString::fromStdString(s.LoadFailure) + ")"),
                 qPrintable(q));
    }

    void writeBackReencodesAndKeepsTheMode() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/photo.jpg";
        WriteJpeg(path.toStdString(), 100);
        // Set before the write so the mode check below shows it was carried over to the new file.
        QVERIFY(::chmod(path.toLocal8Bit().constData(), 0640) == 0);
        const QByteArray before = ReadFile(path);

        TImgIO io;  // a load leaves the JPEG quality at its default
        QVERIFY(!Loaded(io, path.toStdString()).LoadFailed);
        QCOMPARE(WriteBackOverSource(io, path.toStdString()), std::string());

        const QByteArray after = ReadFile(path);
        QVERIFY(!after.isEmpty());
        // Re-encoded at the load's default quality rather than the 100 it was written with, so the
        // bytes differ.
        QVERIFY(after != before);
        // FF D8 is the JPEG start-of-image marker.
        QVERIFY(after.startsWith("\xff\xd8"));
        struct stat st;
        QVERIFY(::stat(path.toLocal8Bit().constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), 0640);
        // Only the file itself remains: nothing temporary is left beside it.
        QCOMPARE(Entries(dir.path()), QStringList{"photo.jpg"});

        TImgBitmap again;
        TImgIO check;
        check.SetAttachedImgBitmap(&again);
        // The written file loads again with no damage, at its full 96 x 64.
        check.LoadFromFile(path.toStdString());
        QVERIFY(!check.Aborting);
        QVERIFY(check.DamageReason.empty());
        QCOMPARE(again.Width(), 96);
        QCOMPARE(again.Height(), 64);
    }

    // The file system refuses the new file part-way (as a full disk would): the source stays as it was.
    void failedWriteLeavesTheSourceAlone() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/photo.jpg";
        WriteJpeg(path.toStdString(), 100);
        const QByteArray before = ReadFile(path);
        // Over 4096 bytes, so the 1024-byte limit below stops the write part-way.
        QVERIFY(before.size() > 4096);
        TImgIO io;
        QVERIFY(!Loaded(io, path.toStdString()).LoadFailed);

        struct rlimit old;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        struct rlimit small = old;
        small.rlim_cur = 1024;
        // Past RLIMIT_FSIZE the process gets SIGXFSZ, which by default ends it. Ignored, the write
        // fails with an error instead.
        auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        // The limit and the handler are restored before any check, since a failing QVERIFY returns
        // at once.
        const std::string reason = WriteBackOverSource(io, path.toStdString());
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);

        QVERIFY(!reason.empty());
        QVERIFY2(QString::fromStdString(reason).contains("photo.jpg"), reason.c_str());
        QCOMPARE(ReadFile(path), before);
        QCOMPARE(Entries(dir.path()), QStringList{"photo.jpg"});
    }

    void unwritableFolderLeavesTheSourceAlone() {
        // Permission bits do not stop root, so the write would succeed.
        if (::geteuid() == 0) QSKIP("root may write into a read-only folder");
        QTemporaryDir dir;
        const QString path = dir.path() + "/photo.jpg";
        WriteJpeg(path.toStdString(), 100);
        const QByteArray before = ReadFile(path);
        TImgIO io;
        QVERIFY(!Loaded(io, path.toStdString()).LoadFailed);
        // 0555 takes away write permission on the folder, so no new file can be created there. It
        // is put back to 0755 right after the attempt so the temporary folder can be removed.
        QVERIFY(::chmod(dir.path().toLocal8Bit().constData(), 0555) == 0);
        const std::string reason = WriteBackOverSource(io, path.toStdString());
        ::chmod(dir.path().toLocal8Bit().constData(), 0755);
        QVERIFY(!reason.empty());
        QCOMPARE(ReadFile(path), before);
        QCOMPARE(Entries(dir.path()), QStringList{"photo.jpg"});
    }

    // A load that delivered nothing must not replace the file with an empty image.
    void emptyImageIsNotWritten() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/junk.png";
        WriteFile(path, QByteArray("not a PNG at all"));
        TImgIO io;
        // The load failed, so io holds no image.
        QVERIFY(Loaded(io, path.toStdString()).LoadFailed);
        const std::string reason = WriteBackOverSource(io, path.toStdString());
        QVERIFY2(QString::fromStdString(reason).contains("no image"), reason.c_str());
        // The refusal left the junk content as it was.
        QCOMPARE(ReadFile(path), QByteArray("not a PNG at all"));
    }
};

TVX_APP_TEST_MAIN(EditSaveTest)
#include "edit_save_test.moc"
