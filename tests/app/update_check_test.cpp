// The update check against a local HTTP server on 127.0.0.1: the info page's tags, the version rule, the
// signed manifest (keys made here) and the download's digest, what is kept and how it is started, what the
// download folder already holds (another file, our earlier download, a symbolic link), every refusal (no
// key, bad or missing signature, an old or other version, another digest, too large, another host, a
// redirect elsewhere), and the main window's handlers with their messages and the download window.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <sodium.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/frm_batch.h"
#include "app/frm_download.h"
#include "app/update_check.h"
#include "app_test_main.h"
#include "http_test_server.h"

namespace {

// Serves /files/NAME from the folder it is given; /moved/NAME redirects there on the same host,
// /away/NAME to the same file under the name "localhost" (another host to the client).
tvx::test::HttpResponse Serve(const QString& root, int port, const tvx::test::HttpRequest& q) {
    using tvx::test::HttpResponse;
    // The name is everything after the last slash, so "/moved/update.run" gives "update.run". With
    // no slash at all, rfind returns npos and npos + 1 wraps to 0, so the whole path becomes the
    // name.
    const std::string p = q.Path();
    const std::string name = p.substr(p.rfind('/') + 1);
    // rfind with a start of 0 can only match at position 0, so each of these tests is a
    // starts-with test. The served file is the folder, encoded for the file system, joined with
    // the bare name, which holds no slash.
    if (p.rfind("/files/", 0) == 0) return HttpResponse::File(QFile::encodeName(root).toStdString() + "/" + name);
    // A relative redirect target, so the client stays on the same scheme, host and port and only
    // the first path segment changes.
    if (p.rfind("/moved/", 0) == 0) return HttpResponse::Redirect("/files/" + name);
    // The absolute target names "localhost" rather than 127.0.0.1. It reaches the same server, but
    // a client that compares host names sees another host. The port is read when the request
    // arrives, through the shared value.
    if (p.rfind("/away/", 0) == 0)
        return HttpResponse::Redirect("http://localhost:" + std::to_string(port) + "/files/" + name);
    // Any other prefix is answered with 404, which the checks treat like a file that is not there.
    return HttpResponse::Text(404, "not here");
}

// The "update": a shell script that writes its arguments, one per line, to the file named by its second
// argument when the first is --mark.
const char* const kUpdateScript = "#!/bin/sh\n[ \"$1\" = --mark ] && printf '%s\\n' \"$@\" > \"$2\"\n";

// The plain server and, with a certificate, a TLS one serving the same.
struct LocalServers {
    // The handler is built before the plain server exists and is copied into both servers. Sharing
    // the integer lets it see the port assigned after the plain server starts; it holds 0 until
    // then.
    std::shared_ptr<int> plainPort = std::make_shared<int>(0);
    std::unique_ptr<tvx::test::HttpTestServer> plain, tls;
    LocalServers(const QString& root, const QString& cert, const QString& key) {
        // /away/ always leads to the plain server under the name "localhost".
        auto port = plainPort;
        // Both servers get this same handler. As a result, the TLS server's /away/ path also
        // redirects to the plain server's port under "localhost".
        const auto handler = [root, port](const tvx::test::HttpRequest& q) { return Serve(root, *port, q); };
        // The plain server starts first, because its port is what the shared value must hold
        // before any request can be answered.
        plain = std::make_unique<tvx::test::HttpTestServer>(handler);
        *port = plain->Port();
        // An empty certificate path leaves tls null, so only the plain server runs. TlsUrl
        // dereferences tls and may only be called when a certificate was made.
        if (!cert.isEmpty())
            tls = std::make_unique<tvx::test::HttpTestServer>(handler, QFile::encodeName(cert).toStdString(),
                                                               QFile::encodeName(key).toStdString());
    }
    // True when the plain server runs and, if a TLS server was made, that one runs as well.
    bool Running() const { return plain->Running() && (!tls || tls->Running()); }
    QString Url(const QString& path) const { return QString::fromStdString(plain->Url(path.toStdString())); }
    QString TlsUrl(const QString& path) const { return QString::fromStdString(tls->Url(path.toStdString())); }
    int Port() const { return plain->Port(); }
};

// Each instance makes a fresh Ed25519 key pair through libsodium, so keys_ and otherKeys_ never
// share a key.
struct KeyPair {
    QByteArray pub, sec;
    KeyPair() {
        pub.resize(crypto_sign_PUBLICKEYBYTES);
        sec.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sec.data()));
    }
    // A detached signature is always crypto_sign_BYTES (64) long, which is why no length pointer
    // is asked for. Ed25519 signing is deterministic, so signing the same data twice gives the
    // same bytes.
    QByteArray Sign(const QByteArray& data) const {
        QByteArray sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.constData()), data.size(),
                             reinterpret_cast<const unsigned char*>(sec.constData()));
        return sig;
    }
};

// Returns the SHA-256 of the data as 64 lowercase hex characters, the form a manifest's sha256
// line carries.
QByteArray Sha256Hex(const QByteArray& data) {
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return digest.toHex();
}

// Builds four key=value lines, each ending in a newline. The args line is always written, even
// when empty, because a manifest without it is refused. Example: ("2.1", "update.run", x) gives
// "version=2.1\nname=update.run\nsha256=<64 hex>\nargs=\n".
QByteArray ManifestText(const QString& version, const QString& name, const QByteArray& file, const QString& args = QString()) {
    return "version=" + version.toUtf8() + "\nname=" + name.toUtf8() + "\nsha256=" + Sha256Hex(file) + "\nargs=" +
           args.toUtf8() + "\n";
}

// On failure, QVERIFY and QCOMPARE here return only from this helper. The caller goes on, but the
// current test function is still marked failed.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The permission bits as the file system holds them.
int ModeOf(const QString& path) {
    // stat follows symbolic links. The mask keeps the permission bits together with the setuid,
    // setgid and sticky bits, so 0700 means exactly owner-only access. The result is -1 when stat
    // fails.
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The info page as a server would publish it: tags inside ordinary HTML.
QByteArray Page(const QString& version, const QString& download, const QString& signature,
                const QString& manifest = QStringLiteral("/files/update.manifest"), const QString& clientName = QString(),
                const QString& runParameters = QString()) {
    // The head carries product, author and email tags that the checks never vary, so the parser
    // must pick its tags out from among others.
    QString p = QStringLiteral("<html><head><title>Tarvilex updates</title></head><body>\n"
                               "<mxProduct>Tarvilex</mxProduct><mxAuthor>The maker</mxAuthor>\n"
                               "<mxEmail>support@tarvilex.example</mxEmail>\n");
    // The version tag is always written, even for an empty version, which gives
    // "<mxVersion></mxVersion>". nothingOfferedShowsNothing removes that text by replace when it
    // wants no tag at all.
    p += QStringLiteral("<mxVersion>%1</mxVersion>\n").arg(version);
    // A null string leaves a tag out, while an empty string writes an empty tag. Rows pass
    // QString() to mean "no such tag".
    if (!download.isNull()) p += QStringLiteral("<mxDownload>%1</mxDownload>\n").arg(download);
    if (!signature.isNull()) p += QStringLiteral("<mxSignature>%1</mxSignature>\n").arg(signature);
    // The manifest defaults to /files/update.manifest, the signed 2.1 manifest of update.run, so
    // pages that name none still point at a sound manifest.
    if (!manifest.isNull()) p += QStringLiteral("<mxManifest>%1</mxManifest>\n").arg(manifest);
    if (!clientName.isNull()) p += QStringLiteral("<mxClientSideName>%1</mxClientSideName>\n").arg(clientName);
    if (!runParameters.isNull()) p += QStringLiteral("<mxRunParameters>%1</mxRunParameters>\n").arg(runParameters);
    return (p + QStringLiteral("</body></html>\n")).toUtf8();
}

// Replaces the program's dialogs. It records every question and message, answers each question
// with yes, and reports every OpenUrl as done without opening anything.
class FakeDialogs : public TDialogs {
public:
    bool yes = true;
    QStringList questions, messages;
    QList<QUrl> opened;
    void Message(QWidget*, const QString& text, Kind kind) override {
        messages << text;
        // Kept index by index beside messages.
        warnings << (kind == Kind::Warning);
    }
    QList<bool> warnings;  // beside messages: whether each was a warning
    bool AskYesNo(QWidget*, const QString& text) override {
        questions << text;
        return yes;
    }
    bool OpenUrl(const QUrl& url) override {
        opened << url;
        return true;
    }
};

}  // namespace

// Runs every check against one shared pair of local servers started in initTestCase. Each test
// writes the page it needs into the served folder and drives its own component through Prepare and
// Check, reading the hooks' log afterwards.
class UpdateCheckTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> root_;  // what the server serves
    // Made once and shared by every test, so its request log grows across the whole run. Tests
    // therefore compare counts taken before and after, or look only at the last request.
    std::unique_ptr<LocalServers> server_;
    // Only keys_.pub is ever given to a check. otherKeys_ exists to make signatures that are well
    // formed but come from the wrong key.
    KeyPair keys_, otherKeys_;
    QByteArray update_;                    // the served update script
    QByteArray manifest_;                  // its manifest: version 2.1, name update.run, no arguments
    QString cert_;                         // the server's certificate ("" when openssl is missing)

    // One check as a component, its events written into a log.
    struct Run {
        // Each Run owns its own component. Resetting this pointer destroys the component in the
        // middle of a check, as droppedWhileWaitingEndsQuietly does.
        std::unique_ptr<TUpdateCheck> check = std::make_unique<TUpdateCheck>();
        // Each Run gets a fresh temporary folder, removed together with the Run. The check's
        // DownloadFolder is a "Downloads" subfolder that is not created beforehand.
        QTemporaryDir downloads;
        QStringList events;
        QStringList launched;  // program, then its arguments
        // Counts EndProgram calls in place of ending the process.
        int ended = 0;
        // -1 means no progress was ever reported.
        qint64 lastTotal = -1, lastNow = -1;
        // Given back from the update-available hook: true means yes to the download.
        bool answer = true;
        // When false, the replacement Launch reports failure.
        bool launchWorks = true;
        // When true, the replacement Launch passes the call on to the component's own launcher, so
        // the script really runs.
        bool realLaunch = false;
    };

    // Wires every hook to write into the Run's log. The lambdas hold a raw pointer to the Run.
    // Moving the unique_ptr out keeps the object where it is, so the pointer stays valid for as
    // long as the Run lives.
    std::unique_ptr<Run> Prepare(const QString& pageName) {
        auto r = std::make_unique<Run>();
        Run* p = r.get();
        TUpdateCheck& u = *r->check;
        u.InfoUrl = QUrl(server_->Url(QStringLiteral("/files/") + pageName));
        u.PublicKey = keys_.pub;
        u.DownloadFolder = r->downloads.path() + QStringLiteral("/Downloads");
        u.OnBeforeShowInfo = [p](bool& show) {
            p->events << QStringLiteral("BeforeShowInfo");
            // Saying no here keeps the component from showing its own information window during a
            // test.
            show = false;
        };
        u.OnUpdateAvailable = [p](const QString& v, bool& may) {
            p->events << QStringLiteral("UpdateAvailable ") + v;
            // The Run's answer decides whether the offered version is downloaded.
            may = p->answer;
        };
        u.OnBeforeDownload = [p](const QString& name) { p->events << QStringLiteral("BeforeDownload ") + name; };
        // Only the latest report is kept. After a full transfer, both values equal the file's
        // size.
        u.OnDownload = [p](int64_t total, int64_t now) {
            p->lastTotal = total;
            p->lastNow = now;
        };
        u.OnAfterDownload = [p] { p->events << QStringLiteral("AfterDownload"); };
        u.OnDownloadError = [p] { p->events << QStringLiteral("DownloadError"); };
        u.OnCannotExecute = [p] { p->events << QStringLiteral("CannotExecute"); };
        // The component's own launcher is copied before it is replaced, so realLaunch can still
        // reach it.
        const auto real = u.Launch;
        u.Launch = [p, real](const QString& program, const QStringList& args, const QString& folder) {
            // Recorded before the success or failure is decided, so launched shows what the
            // component tried to start even when launching fails.
            p->launched = QStringList{program} + args;
            if (!p->launchWorks) return false;
            // By default nothing is started, and success is reported to the component.
            return p->realLaunch ? real(program, args, folder) : true;
        };
        u.EndProgram = [p] { ++p->ended; };
        return r;
    }

    // Start returns at once with the component busy. finished arrives through the event loop,
    // which the spy's wait runs for up to 30 seconds. The spy is made before Start so no emission
    // can be missed.
    static void Check(Run& r) {
        QSignalSpy done(r.check.get(), &TUpdateCheck::finished);
        r.check->Start();
        QVERIFY(r.check->Busy());
        QVERIFY2(done.wait(30000), "the check did not end");
        QVERIFY(!r.check->Busy());
    }

    // Request paths seen by the plain server only, in the order they arrived, over the whole run.
    // Requests to the TLS server are not included.
    QStringList Requests() const {
        QStringList paths;
        for (const std::string& p : server_->plain->Requests()) paths << QString::fromStdString(p);
        return paths;
    }

    QStringList DownloadedFiles(const Run& r) const {
        // Hidden and system entries are listed too, so a leftover dot-file such as a partial
        // download would show up. The Files filter leaves out folders, including "." and "..".
        return QDir(r.check->DownloadFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // The 64-byte signature as 128 hex characters, the form carried inline in an mxSignature tag.
    QString HexSignature(const QByteArray& data) const { return QString::fromLatin1(keys_.Sign(data).toHex()); }

    // A manifest served as NAME with its signature as NAME.sig (raw) and NAME.hexsig.
    void Publish(const QString& name, const QByteArray& manifest) const {
        // Writes three files from one manifest. Because Ed25519 signing is deterministic, the raw
        // and hex files hold the same signature. The hex form ends in a newline that the reader
        // has to accept.
        WriteFile(root_->filePath(name), manifest);
        WriteFile(root_->filePath(name + QStringLiteral(".sig")), keys_.Sign(manifest));
        WriteFile(root_->filePath(name + QStringLiteral(".hexsig")), keys_.Sign(manifest).toHex() + "\n");
    }

    // Counts exact matches of one path so far. Taking the count before and after a check gives the
    // number of new transfers.
    int RequestsFor(const QString& path) const { return int(Requests().count(path)); }

private slots:
    void initTestCase() {
        // Initialises libsodium before any hashing or signing in this fixture. It returns 0 on the
        // first call, 1 when already initialised and -1 on failure.
        QVERIFY(sodium_init() >= 0);
        root_ = std::make_unique<QTemporaryDir>();
        QVERIFY(root_->isValid());
        update_ = kUpdateScript;
        // The update itself, served as /files/update.run.
        WriteFile(root_->filePath(QStringLiteral("update.run")), update_);
        // The default manifest offers version 2.1 of update.run with its true digest and no
        // arguments. Pages that offer 2.1 point at it unless told otherwise.
        manifest_ = ManifestText(QStringLiteral("2.1"), QStringLiteral("update.run"), update_);
        Publish(QStringLiteral("update.manifest"), manifest_);
        // A genuine signature by the right key, but over other data. It is well formed and does
        // not match the manifest.
        WriteFile(root_->filePath(QStringLiteral("wrong.sig")), keys_.Sign("something else"));
        // The manifest's own bytes, signed by the other key.
        WriteFile(root_->filePath(QStringLiteral("other-key.sig")), otherKeys_.Sign(manifest_));
        // An old release's manifest, signed in its day, and others that do not fit the offer.
        Publish(QStringLiteral("old.manifest"), ManifestText(QStringLiteral("1.9"), QStringLiteral("update.run"), update_));
        // A page offering 2.0 is never offered, so the checks treat 2.0 as the running version.
        // This manifest is signed correctly, yet names that running version.
        Publish(QStringLiteral("running.manifest"), ManifestText(QStringLiteral("2.0"), QStringLiteral("update.run"), update_));
        // A newer version than the 2.1 the pages offer, so it does not fit the offer.
        Publish(QStringLiteral("other.manifest"), ManifestText(QStringLiteral("2.2"), QStringLiteral("update.run"), update_));
        // Signed correctly, but its digest is that of the bytes "other", so the digest check fails
        // only after the download.
        Publish(QStringLiteral("digest.manifest"), ManifestText(QStringLiteral("2.1"), QStringLiteral("update.run"), "other"));
        // Signed correctly, so only the rule on manifest names can refuse the folder part in its
        // name.
        Publish(QStringLiteral("climb.manifest"), ManifestText(QStringLiteral("2.1"), QStringLiteral("../evil.sh"), update_));
        // A small file under a .deb name, with its own signed manifest, for the path where a
        // package is handed to the installer.
        const QByteArray deb = "!<arch>\npretend package\n";
        WriteFile(root_->filePath(QStringLiteral("tarvilex_2.1_amd64.deb")), deb);
        Publish(QStringLiteral("deb.manifest"), ManifestText(QStringLiteral("2.1"), QStringLiteral("tarvilex_2.1_amd64.deb"), deb));
        // A certificate made for this run alone; the checks that use it name it as their only authority.
        const QString cert = root_->filePath(QStringLiteral("cert.pem")), key = root_->filePath(QStringLiteral("key.pem"));
        // If no certificate can be made, cert_ stays empty, only the plain server runs, and
        // httpsIsVerified skips itself.
        if (tvx::test::MakeLoopbackCertificate(QFile::encodeName(cert).toStdString(), QFile::encodeName(key).toStdString()))
            cert_ = cert;
        // The key path is passed even without a certificate. It is used only when a TLS server is
        // made.
        server_ = std::make_unique<LocalServers>(root_->path(), cert_, key);
        QVERIFY2(server_->Running(), "the local HTTP server did not start");
    }

    // Stops both servers at the end of the run, before the fixture and its served folder go away.
    void cleanupTestCase() { server_.reset(); }

    // --- the plain rules ---

    void parsesTheTagsOfThePage() {
        // Tag names match in any case, and values are trimmed of spaces and newlines. The &amp;
        // and &quot; entities are decoded, and of two version tags the first one wins.
        const UpdateInfo i = ParseUpdateInfo(
            "<html><body>\n<MXVERSION> 2.1 </MXVERSION><mxDownload>\n  /files/a.run?x=1&amp;y=2\n</mxDownload>"
            "<mxClientSideName>a.run</mxClientSideName><mxRunParameters>--quiet &quot;two words&quot;"
            "</mxRunParameters><mxSignature>a.sig</mxSignature><mxManifest>a.manifest</mxManifest><mxProduct>Tarvilex</mxProduct>"
            "<mxAuthor>Maker</mxAuthor><mxEmail>x@y.example</mxEmail><mxRedirection></mxRedirection>"
            "<mxVersion>9.9</mxVersion></body></html>");
        QCOMPARE(i.Version, QStringLiteral("2.1"));  // the first tag counts
        // The entity became "&", and the newlines and spaces around the address were trimmed.
        QCOMPARE(i.Download, QStringLiteral("/files/a.run?x=1&y=2"));
        QCOMPARE(i.ClientSideName, QStringLiteral("a.run"));
        QCOMPARE(i.RunParameters, QStringLiteral("--quiet \"two words\""));
        QCOMPARE(i.Signature, QStringLiteral("a.sig"));
        QCOMPARE(i.Manifest, QStringLiteral("a.manifest"));
        QCOMPARE(i.Product, QStringLiteral("Tarvilex"));
        QCOMPARE(i.Author, QStringLiteral("Maker"));
        QCOMPARE(i.Email, QStringLiteral("x@y.example"));
        // An empty tag gives an empty value.
        QVERIFY(i.Redirection.isEmpty());
        // Unclosed, misspelt or absent tags give nothing; binary junk does not upset the parser.
        QVERIFY(ParseUpdateInfo("<mxVersion>2.1").Version.isEmpty());
        QVERIFY(ParseUpdateInfo("<mxVersions>2.1</mxVersions>").Version.isEmpty());
        QVERIFY(ParseUpdateInfo(QByteArray("\0\xff\xfe<mxVersion", 15)).Version.isEmpty());
    }

    // Versions are compared part by part as numbers. A version that is not valid compares as 0 and
    // clears ok.
    void comparesVersionsAsDottedNumbers_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::addColumn<bool>("valid");
        QTest::newRow("newer minor") << "2.1" << "2.0" << 1 << true;
        QTest::newRow("numbers, not text") << "2.10" << "2.9" << 1 << true;
        QTest::newRow("ten") << "10.0" << "9.9" << 1 << true;
        // Missing trailing parts count as zero, so 2.0.0 equals 2.0.
        QTest::newRow("missing parts are zero") << "2.0.0" << "2.0" << 0 << true;
        QTest::newRow("older") << "1.9.9" << "2.0" << -1 << true;
        QTest::newRow("patch") << "2.0.1" << "2.0" << 1 << true;
        // Parts are numbers, so 01 equals 1.
        QTest::newRow("leading zeros") << "2.01" << "2.1" << 0 << true;
        QTest::newRow("letters") << "2.1beta" << "2.0" << 0 << false;
        QTest::newRow("empty") << "" << "2.0" << 0 << false;
        QTest::newRow("double dot") << "3..1" << "2.0" << 0 << false;
        // A part too large for the number type makes the version invalid.
        QTest::newRow("huge part") << "99999999999.0" << "2.0" << 0 << false;
    }
    void comparesVersionsAsDottedNumbers() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QFETCH(bool, valid);
        // ok starts opposite to the expected result, so the call must set it either way.
        bool ok = !valid;
        QCOMPARE(CompareVersions(a, b, &ok), order);
        QCOMPARE(ok, valid);
        // For valid pairs, swapping the arguments negates the order. This call also shows that the
        // ok pointer may be omitted.
        if (valid) QCOMPARE(CompareVersions(b, a), -order);
    }

    // The name is cut to its last component after a slash or a backslash. Names that are then
    // empty or "..", that start with a dot or a dash, hold a newline or are too long, fall back to
    // one fixed name.
    void reducesTheClientNameToABaseName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "tarvilex-2.1.run" << "tarvilex-2.1.run";
        QTest::newRow("parent folders") << "../../.bashrc.d/evil.sh" << "evil.sh";
        QTest::newRow("absolute") << "/usr/bin/tarvilex" << "tarvilex";
        QTest::newRow("backslashes") << "..\\..\\setup.exe" << "setup.exe";
        QTest::newRow("dot-dot alone") << ".." << "tarvilex-update";
        QTest::newRow("ends in a slash") << "evil/" << "tarvilex-update";
        QTest::newRow("hidden") << ".profile" << "tarvilex-update";
        QTest::newRow("option-like") << "-rf" << "tarvilex-update";
        QTest::newRow("newline") << "a\nb.sh" << "tarvilex-update";
        QTest::newRow("empty") << "" << "tarvilex-update";
        // 300 characters is over the limit; the exact limit does not show here.
        QTest::newRow("too long") << QString(300, 'a') << "tarvilex-update";
        // Spaces stay, because the name reaches Launch as one program path and not through a
        // shell.
        QTest::newRow("spaces kept") << "my update.run" << "my update.run";
    }
    void reducesTheClientNameToABaseName() {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(SafeClientName(name), safe);
    }

    // Words are split at white space, and double quotes group a phrase and are removed. Shell
    // characters such as $( ; and ~ stay as literal text in ordinary words.
    void splitsRunParametersWithoutAShell() {
        QCOMPARE(SplitRunParameters(QStringLiteral("--quiet \"two words\" $(rm -rf ~) ;reboot")),
                 (QStringList{"--quiet", "two words", "$(rm", "-rf", "~)", ";reboot"}));
        // A null string gives no words at all.
        QVERIFY(SplitRunParameters(QString()).isEmpty());
    }

    // https is always allowed. Plain http is allowed only to a loopback host, and other schemes
    // and relative addresses are not.
    void acceptsOnlyHttpsOrLoopbackHttp_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://updates.example/x.htm" << true;
        QTest::newRow("http remote") << "http://updates.example/x.htm" << false;
        QTest::newRow("http loopback") << "http://127.0.0.1:8080/x.htm" << true;
        QTest::newRow("http loopback range") << "http://127.1.2.3/x" << true;
        QTest::newRow("http localhost") << "http://localhost/x" << true;
        QTest::newRow("http ipv6 loopback") << "http://[::1]:8080/x" << true;
        // The host is judged as a whole, so a name that merely begins with a loopback address is a
        // remote host.
        QTest::newRow("loopback look-alike") << "http://127.0.0.1.evil.example/x" << false;
        QTest::newRow("ftp") << "ftp://updates.example/x" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        // With no scheme and no host, the address is refused.
        QTest::newRow("relative") << "/x.htm" << false;
    }
    void acceptsOnlyHttpsOrLoopbackHttp() {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(IsAllowedUpdateAddress(QUrl(url)), allowed);
    }

    // Host names compare without regard to case, and the scheme's default port is filled in, so
    // :443 equals no port under https. A different port is another host.
    void comparesHostsAndPorts() {
        QVERIFY(IsSameHost(QUrl("https://Updates.Example/a"), QUrl("https://updates.example:443/b")));
        QVERIFY(!IsSameHost(QUrl("https://updates.example/a"), QUrl("https://updates.example.evil/a")));
        QVERIFY(!IsSameHost(QUrl("https://updates.example/a"), QUrl("https://updates.example:8443/a")));
        QVERIFY(!IsSameHost(QUrl("http://127.0.0.1:80/a"), QUrl("http://localhost:80/a")));
    }

    // A signature must be the right key's signature over exactly these bytes.
    void verifiesSignatures() {
        const QByteArray data = "payload";
        QVERIFY(VerifyUpdateSignature(data, keys_.Sign(data), keys_.pub));
        QVERIFY(!VerifyUpdateSignature(data + "!", keys_.Sign(data), keys_.pub));
        QVERIFY(!VerifyUpdateSignature(data, otherKeys_.Sign(data), keys_.pub));
        // One byte short of the 64-byte signature length.
        QVERIFY(!VerifyUpdateSignature(data, keys_.Sign(data).left(63), keys_.pub));
        // With an empty key, nothing verifies.
        QVERIFY(!VerifyUpdateSignature(data, keys_.Sign(data), QByteArray()));
        // FromHexStrict skips spaces and newlines and turns each pair of hex digits into one byte.
        QCOMPARE(FromHexStrict(QStringLiteral("00 ff\n10")), QByteArray("\x00\xff\x10", 3));
        // A digit that is not hex gives an empty result rather than a partial one.
        QVERIFY(FromHexStrict(QStringLiteral("0g")).isEmpty());
        // An odd number of digits also gives an empty result.
        QVERIFY(FromHexStrict(QStringLiteral("abc")).isEmpty());
    }

    void readsTheManifest_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");  // a word the error holds; "" when the manifest is sound
        // 64 'a' digits decode to 32 bytes of 0xaa, which is what the sound rows compare against.
        const QByteArray sha = "sha256=" + QByteArray(64, 'a');
        QTest::newRow("sound") << ("version=2.1\nname=a b.run\n" + sha + "\nargs=--x \"y z\"\n") << "";
        // CR LF line ends, blank lines and unknown keys are tolerated.
        QTest::newRow("CR LF, other keys, empty lines") << ("\r\nversion=2.1\r\nname=a.run\r\nchannel=beta\r\n" + sha + "\r\nargs=\r\n") << "";
        // The args line is required even when it would be empty.
        QTest::newRow("no args line") << ("version=2.1\nname=a.run\n" + sha + "\n") << "args";
        // A key given twice is refused rather than resolved by order.
        QTest::newRow("version twice") << ("version=2.1\nversion=9.0\nname=a.run\n" + sha + "\nargs=\n") << "twice";
        QTest::newRow("short digest") << QByteArray("version=2.1\nname=a.run\nsha256=abcd\nargs=\n") << "sha256";
        QTest::newRow("not hex") << ("version=2.1\nname=a.run\nsha256=" + QByteArray(64, 'g') + "\nargs=\n") << "sha256";
        QTest::newRow("not a version") << ("version=2.1beta\nname=a.run\n" + sha + "\nargs=\n") << "version";
        QTest::newRow("name with a folder") << ("version=2.1\nname=../a.run\n" + sha + "\nargs=\n") << "name";
        // A name starting with a dot is refused like a name with a folder.
        QTest::newRow("hidden name") << ("version=2.1\nname=.a\n" + sha + "\nargs=\n") << "name";
    }
    void readsTheManifest() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const UpdateManifest m = ParseUpdateManifest(text);
        if (error.isEmpty()) {
            QCOMPARE(m.Error, QString());
            QCOMPARE(m.Version, QStringLiteral("2.1"));
            QCOMPARE(m.Sha256, QByteArray(32, char(0xaa)));
        } else {
            QVERIFY2(m.Error.contains(error), qPrintable(m.Error));
        }
        // Only the "sound" row compares name and args; the CR LF row has other values there.
        if (QByteArray(QTest::currentDataTag()) == "sound") {
            QCOMPARE(m.Name, QStringLiteral("a b.run"));
            QCOMPARE(m.Args, QStringLiteral("--x \"y z\""));
        }
    }

    // The number goes before the last dot only. "tarvilex_2.1_amd64.deb" with 12 becomes
    // "tarvilex_2.1_amd64 (12).deb". A name without a dot gets the number at its end, and 0 leaves
    // the name unchanged.
    void numbersNamesInTheDownloadFolder() {
        QCOMPARE(NumberedFileName(QStringLiteral("update.run"), 0), QStringLiteral("update.run"));
        QCOMPARE(NumberedFileName(QStringLiteral("update.run"), 1), QStringLiteral("update (1).run"));
        QCOMPARE(NumberedFileName(QStringLiteral("tarvilex_2.1_amd64.deb"), 12), QStringLiteral("tarvilex_2.1_amd64 (12).deb"));
        QCOMPARE(NumberedFileName(QStringLiteral("installer"), 2), QStringLiteral("installer (2)"));
    }

    // The exact texts of the program's messages. Later checks compare against these functions
    // rather than repeating the texts.
    void messagesAreTheProgramsOwn() {
        QCOMPARE(UpdateQuestionText(QStringLiteral("2.1")), QStringLiteral("Version 2.1 is now available.  Ok to download?"));
        QCOMPARE(DownloadErrorText(QStringLiteral("support@tarvilex.example")),
                 QStringLiteral("An error has occurred during the update process.\nThe web site may be down or there "
                                "could be a problem with your internet connection\nPlease try again.  If this error "
                                "continues, pleas contact support@tarvilex.example"));
        QCOMPARE(CannotExecuteText(QStringLiteral("support@tarvilex.example")),
                 QStringLiteral("Error executing downloadeded file, please contact support@tarvilex.example"));
    }

    // The environment variable is read when a component is constructed. Its old state is saved so
    // the variable can be restored or unset afterwards.
    void theEnvironmentNamesTheInfoPage() {
        const QByteArray saved = qgetenv("TARVILEX_UPDATE_URL");
        const bool wasSet = qEnvironmentVariableIsSet("TARVILEX_UPDATE_URL");
        qputenv("TARVILEX_UPDATE_URL", "https://updates.example/updates/tarvilex/2.0/tarvilex.htm");
        QCOMPARE(TUpdateCheck().InfoUrl, QUrl("https://updates.example/updates/tarvilex/2.0/tarvilex.htm"));
        // Set but empty differs from unset: it leaves the address empty.
        qputenv("TARVILEX_UPDATE_URL", "");  // set but empty: no check, whatever the build says
        QVERIFY(TUpdateCheck().InfoUrl.isEmpty());
        if (wasSet)
            qputenv("TARVILEX_UPDATE_URL", saved);
        else
            qunsetenv("TARVILEX_UPDATE_URL");
        // Without an address, Start does nothing at all.
        TUpdateCheck none;
        none.InfoUrl = QUrl();
        // With an empty address, Start returns at once and the component is not busy.
        none.Start();
        QVERIFY(!none.Busy());
    }

    // --- against the server ---

    // A newer version, accepted, a good manifest signature and digest: the file is kept (mode 0700) in the
    // download folder under the manifest's name, started directly with the manifest's arguments as separate
    // words (the page's own name and parameters are not used), and the program is ended.
    void goodSignatureRunsTheUpdate_data() {
        // A download and a signature are named three ways on pages kept in /files/. Relative names
        // resolve against the page's folder.
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("signature");
        QTest::newRow("signature file") << "/files/update.run" << "/files/good.manifest.sig";
        // /moved/ redirects to /files/ on the same host, and that redirect is followed.
        QTest::newRow("hex signature file, redirected on the same host") << "/moved/update.run"
                                                                          << "good.manifest.hexsig";
        // An empty signature column is filled with the inline hex of this row's manifest.
        QTest::newRow("inline hex signature") << "update.run" << "";
    }
    void goodSignatureRunsTheUpdate() {
        QFETCH(QString, download);
        QFETCH(QString, signature);
        auto r = Prepare(QStringLiteral("good.htm"));
        // The marker's path contains a space. The quoted argument has to reach the script as one
        // word for the marker to be written where expected.
        const QString marker = r->downloads.filePath(QStringLiteral("marker file"));
        const QString pwned = r->downloads.filePath(QStringLiteral("pwned"));
        // The arguments include "$(touch ...)", which a shell would run. The check at the end
        // shows no shell was involved.
        const QByteArray manifest = ManifestText(QStringLiteral("2.1"), QStringLiteral("kept.run"), update_,
                                                 QStringLiteral("--mark \"%1\" $(touch %2)").arg(marker, pwned));
        // Republished for each row under the same name, overwriting the previous row's files.
        Publish(QStringLiteral("good.manifest"), manifest);
        if (signature.isEmpty()) signature = HexSignature(manifest);
        // The page gives its own client name and run parameters, so the results show that only the
        // manifest's name and arguments are used.
        WriteFile(root_->filePath(QStringLiteral("good.htm")),
                  Page(QStringLiteral("2.1"), download, signature, QStringLiteral("good.manifest"),
                       QStringLiteral("page-name.run"), QStringLiteral("--from-the-page")));
        // The real launcher starts the script, which writes its arguments into the marker.
        r->realLaunch = true;
        Check(*r);
        QCOMPARE(r->check->LastReason(), QString());
        // The name is announced only after the manifest has been verified, and the download's end
        // is reported before the file is started.
        QCOMPARE(r->events, (QStringList{"BeforeShowInfo", "UpdateAvailable 2.1", "BeforeDownload kept.run",
                                         "AfterDownload"}));
        const QString saved = r->check->DownloadFolder + QStringLiteral("/kept.run");
        QCOMPARE(r->check->SavedFile(), saved);
        QCOMPARE(DownloadedFiles(*r), QStringList{"kept.run"});
        QCOMPARE(ReadFile(saved), update_);
        // Owner-only access with execute, exactly.
        QCOMPARE(ModeOf(saved), 0700);
        // The last progress report covers the whole file.
        QCOMPARE(r->lastTotal, qint64(update_.size()));
        QCOMPARE(r->lastNow, qint64(update_.size()));
        QCOMPARE(r->launched.value(0), saved);
        QCOMPARE(r->ended, 1);
        // The script runs on its own, so the marker is polled for up to 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(marker).size() > 0, 10000);
        // One line per argument. The quotes were removed around the marker path, and "$(touch" and
        // the second path with its ")" arrived as separate plain words.
        QCOMPARE(QString::fromUtf8(ReadFile(marker)),
                 QStringLiteral("--mark\n%1\n$(touch\n%2)\n").arg(marker, pwned));
        QVERIFY(!QFile::exists(pwned));
    }

    // "No" to the question: nothing is fetched beyond the page, nothing kept, nothing more said.
    void declinedDownloadsNothing() {
        // The page names no manifest, so it points at the default 2.1 manifest.
        auto r = Prepare(QStringLiteral("declined.htm"));
        WriteFile(root_->filePath(QStringLiteral("declined.htm")),
                  Page(QStringLiteral("2.1"), QStringLiteral("/files/declined.run"),
                       QStringLiteral("/files/declined.run.sig")));
        r->answer = false;
        Check(*r);
        QCOMPARE(r->events, (QStringList{"BeforeShowInfo", "UpdateAvailable 2.1"}));
        QVERIFY(!Requests().contains(QStringLiteral("/files/declined.run")));
        QVERIFY(!Requests().contains(QStringLiteral("/files/declined.run.sig")));
        QVERIFY(DownloadedFiles(*r).isEmpty());
        QVERIFY(r->launched.isEmpty());
        QCOMPARE(r->ended, 0);
        // The page was the last request made, so after the "No" neither a manifest, a signature
        // nor the file was fetched.
        QCOMPARE(Requests().last(), QStringLiteral("/files/declined.htm"));
    }

    // No page, or no newer version on it: no event at all.
    void nothingOfferedShowsNothing_data() {
        // A 404 page, or a version that is not newer or not valid, leads to no event at all.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("version");
        QTest::newRow("page missing") << "no-such-page.htm" << "";
        QTest::newRow("same version") << "same.htm" << "2.0";
        QTest::newRow("same version, longer") << "same.htm" << "2.0.0";
        QTest::newRow("older version") << "same.htm" << "1.9";
        // The text is put into the tag unescaped. It is not a valid version.
        QTest::newRow("not a version") << "same.htm" << "<script>";
        QTest::newRow("no version tag") << "same.htm" << QString();
    }
    void nothingOfferedShowsNothing() {
        QFETCH(QString, page);
        QFETCH(QString, version);
        if (page == QLatin1String("same.htm")) {
            QByteArray p = Page(version, QStringLiteral("/files/update.run"), QStringLiteral("/files/update.manifest.sig"));
            // Page always writes a version tag, so the empty one is removed to leave the page
            // without one.
            if (version.isNull()) p.replace("<mxVersion></mxVersion>", "");
            WriteFile(root_->filePath(page), p);
        }
        auto r = Prepare(page);
        Check(*r);
        QVERIFY(r->events.isEmpty());
        // Even with no event, the component records a reason why nothing was offered.
        QVERIFY(!r->check->LastReason().isEmpty());
        QVERIFY(DownloadedFiles(*r).isEmpty());
        QCOMPARE(r->ended, 0);
    }

    // Every refusal ends in the download-error event with nothing kept or run. The name is announced only
    // once the manifest has been verified.
    void refusedDownloadsRunNothing_data() {
        // named says whether BeforeDownload appears. That happens only when the refusal comes
        // after the manifest has been verified.
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<int>("setup");  // 0 none, 2 size limit
        QTest::addColumn<bool>("named");
        const QString m = QStringLiteral("/files/update.manifest"), sig = QStringLiteral("/files/update.manifest.sig");
        const QString run = QStringLiteral("/files/update.run");
        // The same server reached under the name "localhost", which counts as another host.
        const QString elsewhere = QStringLiteral("http://localhost:%1/files/").arg(server_->Port());
        // The manifest verifies, so the name is announced before the missing file fails.
        QTest::newRow("download missing") << "/files/gone.run" << sig << m << 0 << true;
        QTest::newRow("bad signature") << run << "/files/wrong.sig" << m << 0 << false;
        QTest::newRow("signed with another key") << run << "/files/other-key.sig" << m << 0 << false;
        QTest::newRow("no signature tag") << run << QString() << m << 0 << false;
        QTest::newRow("signature file missing") << run << "/files/gone.sig" << m << 0 << false;
        // The signature is refused for its host before any name is announced.
        QTest::newRow("signature on another host") << run << elsewhere + "update.manifest.sig" << m << 0 << false;
        QTest::newRow("no manifest tag") << run << sig << QString() << 0 << false;
        QTest::newRow("manifest missing") << run << sig << "/files/gone.manifest" << 0 << false;
        QTest::newRow("manifest on another host") << run << sig << elsewhere + "update.manifest" << 0 << false;
        // Properly signed, but its version 1.9 does not match the offered 2.1, so a signed
        // manifest from an old release cannot be replayed.
        QTest::newRow("an old release's manifest") << run << "/files/old.manifest.sig" << "/files/old.manifest" << 0 << false;
        QTest::newRow("the running version's manifest") << run << "/files/running.manifest.sig"
                                                        << "/files/running.manifest" << 0 << false;
        QTest::newRow("another version than offered") << run << "/files/other.manifest.sig" << "/files/other.manifest"
                                                      << 0 << false;
        QTest::newRow("a name that climbs") << run << "/files/climb.manifest.sig" << "/files/climb.manifest" << 0 << false;
        // The digest can be checked only after the transfer, so the name was already announced.
        QTest::newRow("the digest of another file") << run << "/files/digest.manifest.sig" << "/files/digest.manifest"
                                                    << 0 << true;
        QTest::newRow("above the size limit") << run << sig << m << 2 << true;
        QTest::newRow("download on another host") << elsewhere + "update.run" << sig << m << 0 << true;
        // The first hop is on the same host, but the redirect goes to another.
        QTest::newRow("redirected to another host") << "/away/update.run" << sig << m << 0 << true;
        QTest::newRow("plain http elsewhere") << "http://updates.example/update.run" << sig << m << 0 << true;
        QTest::newRow("not a web address") << "file:///bin/sh" << sig << m << 0 << true;
        // Without a download tag, the check is refused before any name is announced.
        QTest::newRow("no download tag") << QString() << sig << m << 0 << false;
    }
    // A build without a key to check downloads offers no update: nothing is fetched and nothing asked.
    void withoutAKeyNothingIsAsked() {
        // An empty key, and a key one byte short of the 32-byte Ed25519 public key length.
        for (const QByteArray& key : {QByteArray(), keys_.pub.left(31)}) {
            auto r = Prepare(QStringLiteral("refused.htm"));
            WriteFile(root_->filePath(QStringLiteral("refused.htm")),
                      Page(QStringLiteral("2.1"), QStringLiteral("/files/update.run"), QStringLiteral("/files/update.manifest.sig"),
                           QStringLiteral("/files/update.manifest")));
            r->check->PublicKey = key;
            // The request count is taken before Start. Finding it equal afterwards shows that not
            // even the page was fetched.
            const qsizetype requests = Requests().size();
            r->check->Start();
            // The refusal happens inside Start itself, so there is no busy phase to wait for.
            QVERIFY(!r->check->Busy());
            QCOMPARE(r->events, QStringList());
            QCOMPARE(r->check->LastReason(), QStringLiteral("no key to check downloads with"));
            QCOMPARE(Requests().size(), requests);
        }
    }

    void refusedDownloadsRunNothing() {
        QFETCH(QString, download);
        QFETCH(QString, signature);
        QFETCH(QString, manifest);
        QFETCH(int, setup);
        QFETCH(bool, named);
        auto r = Prepare(QStringLiteral("refused.htm"));
        WriteFile(root_->filePath(QStringLiteral("refused.htm")), Page(QStringLiteral("2.1"), download, signature, manifest));
        // One byte below the file's size.
        if (setup == 2) r->check->MaxDownloadBytes = update_.size() - 1;
        Check(*r);
        // AfterDownload comes before DownloadError even when nothing was transferred, so a
        // progress window closes before the error message.
        QStringList expected{"BeforeShowInfo", "UpdateAvailable 2.1", "AfterDownload", "DownloadError"};
        // Inserted after UpdateAvailable, at index 2.
        if (named) expected.insert(2, QStringLiteral("BeforeDownload update.run"));
        QCOMPARE(r->events, expected);
        QVERIFY(!r->check->LastReason().isEmpty());
        // Neither the file nor any partial or temporary file is left behind.
        QVERIFY2(DownloadedFiles(*r).isEmpty(), qPrintable(DownloadedFiles(*r).join(',')));
        QVERIFY(r->launched.isEmpty());
        QCOMPARE(r->ended, 0);
    }

    // What the download folder already holds stays: another file of the name (the download takes a numbered
    // name), a symbolic link (replaced itself; its target and its target's mode untouched); our own earlier
    // download of the same signed file is used again without a new transfer.
    void downloadFolderKeepsWhatIsThere_data() {
        QTest::addColumn<QString>("there");  // what stands at update.run beforehand
        QTest::addColumn<QString>("kept");   // the name the download is kept under
        QTest::addColumn<bool>("fetched");
        QTest::newRow("another file") << "file" << "update (1).run" << true;
        QTest::newRow("another file, and the first number taken") << "two files" << "update (2).run" << true;
        QTest::newRow("our earlier download") << "ours" << "update.run" << false;
        QTest::newRow("our earlier download under a number") << "ours numbered" << "update (1).run" << false;
        QTest::newRow("a link to a file elsewhere") << "link" << "update.run" << true;
        QTest::newRow("a dangling link") << "dangling" << "update.run" << true;
    }
    void downloadFolderKeepsWhatIsThere() {
        QFETCH(QString, there);
        QFETCH(QString, kept);
        QFETCH(bool, fetched);
        auto r = Prepare(QStringLiteral("folder.htm"));
        WriteFile(root_->filePath(QStringLiteral("folder.htm")),
                  Page(QStringLiteral("2.1"), QStringLiteral("/files/update.run"), QStringLiteral("/files/update.manifest.sig")));
        // folder is the component's download folder, and at is where the download would go under
        // its plain name.
        const QString folder = r->check->DownloadFolder, at = folder + QStringLiteral("/update.run");
        // The victim lies outside the download folder, in the Run's temporary folder.
        const QString victim = r->downloads.filePath(QStringLiteral("victim.txt"));
        // The folder "gone" does not exist, so a link to this path dangles.
        const QString nowhere = r->downloads.filePath(QStringLiteral("gone/nowhere"));
        // Created beforehand so existing entries can be placed in it.
        QVERIFY(QDir().mkpath(folder));
        WriteFile(victim, "victim");
        // Set explicitly so that a mode change made through the link would show.
        QVERIFY(chmod(QFile::encodeName(victim).constData(), 0644) == 0);
        if (there == QLatin1String("file") || there == QLatin1String("two files")) WriteFile(at, "mine");
        if (there == QLatin1String("two files")) WriteFile(folder + QStringLiteral("/update (1).run"), "mine too");
        // The exact bytes of the update: the component recognises them as its own earlier
        // download, because the digest matches.
        if (there == QLatin1String("ours")) WriteFile(at, update_);
        if (there == QLatin1String("ours numbered")) {
            // The plain name holds other content, while the first numbered name holds the update,
            // which is then used again.
            WriteFile(at, "mine");
            WriteFile(folder + QStringLiteral("/update (1).run"), update_);
        }
        // QFile::link(target, linkName) makes a symbolic link at the update's plain name that
        // points at the victim.
        if (there == QLatin1String("link")) QVERIFY(QFile::link(victim, at));
        if (there == QLatin1String("dangling")) QVERIFY(QFile::link(nowhere, at));
        // The request count for the file, taken before the check, to see whether it was fetched
        // again.
        const int before = RequestsFor(QStringLiteral("/files/update.run"));
        Check(*r);
        QCOMPARE(r->check->LastReason(), QString());
        const QString saved = folder + QStringLiteral("/") + kept;
        QCOMPARE(r->check->SavedFile(), saved);
        QCOMPARE(r->launched.value(0), saved);
        // The kept file is a regular file, never the link itself.
        QVERIFY(!QFileInfo(saved).isSymLink());
        QCOMPARE(ReadFile(saved), update_);
        QCOMPARE(ModeOf(saved), 0700);
        // One new request when the file had to be fetched, none when an earlier download was used
        // again.
        QCOMPARE(RequestsFor(QStringLiteral("/files/update.run")) - before, fetched ? 1 : 0);
        // Where other content stood at the plain name, it stays unchanged.
        if (there != QLatin1String("link") && there != QLatin1String("dangling") && there != QLatin1String("ours"))
            QCOMPARE(ReadFile(at), QByteArray("mine"));
        if (there == QLatin1String("two files")) QCOMPARE(ReadFile(folder + QStringLiteral("/update (1).run")), QByteArray("mine too"));
        QCOMPARE(ReadFile(victim), QByteArray("victim"));
        QCOMPARE(ModeOf(victim), 0644);
        // Nothing was created at the dangling link's target.
        QVERIFY(!QFileInfo::exists(nowhere));
        // No hidden leftovers such as partial downloads remain.
        for (const QString& f : DownloadedFiles(*r)) QVERIFY2(!f.startsWith(QLatin1Char('.')), qPrintable(f));
    }

    // A package goes to the desktop's installer (through the dialogs' OpenUrl), is not made executable and
    // is not started itself.
    void packageGoesToTheInstaller() {
        FakeDialogs fake;
        // The fake receives OpenUrl. SetDialogs(nullptr) is called right after the check, before
        // the assertions.
        SetDialogs(&fake);
        auto r = Prepare(QStringLiteral("deb.htm"));
        // Takes the package handler of a freshly constructed component.
        r->check->OpenPackage = TUpdateCheck().OpenPackage;  // the real one
        WriteFile(root_->filePath(QStringLiteral("deb.htm")),
                  Page(QStringLiteral("2.1"), QStringLiteral("tarvilex_2.1_amd64.deb"), QStringLiteral("deb.manifest.sig"),
                       QStringLiteral("deb.manifest")));
        Check(*r);
        SetDialogs(nullptr);
        const QString saved = r->check->DownloadFolder + QStringLiteral("/tarvilex_2.1_amd64.deb");
        QCOMPARE(r->check->LastReason(), QString());
        // The package is opened exactly once, as a local file address.
        QCOMPARE(fake.opened, QList<QUrl>{QUrl::fromLocalFile(saved)});
        QCOMPARE(ReadFile(saved), QByteArray("!<arch>\npretend package\n"));
        // Read and write for the owner only, with no execute bit.
        QCOMPARE(ModeOf(saved), 0600);
        QVERIFY(r->launched.isEmpty());
        // The program is still ended after the package has been handed over.
        QCOMPARE(r->ended, 1);
    }

    void fileThatCannotStartIsReported() {
        auto r = Prepare(QStringLiteral("good2.htm"));
        WriteFile(root_->filePath(QStringLiteral("good2.htm")),
                  Page(QStringLiteral("2.1"), QStringLiteral("/files/update.run"), QStringLiteral("/files/update.manifest.sig")));
        // Launch now reports failure after recording what it tried to start.
        r->launchWorks = false;
        Check(*r);
        // A failed start is reported as CannotExecute, not as a download error, and the program is
        // not ended.
        QCOMPARE(r->events.last(), QStringLiteral("CannotExecute"));
        QVERIFY(!r->events.contains(QStringLiteral("DownloadError")));
        QCOMPARE(r->ended, 0);
    }

    // mxRedirection: the page has moved; followed once, and only on the same host.
    void movedPageIsFollowedOnTheSameHostOnly_data() {
        // offered says whether the target page's offer of 2.2 reaches the hooks.
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("offered");
        QTest::newRow("same host") << "/files/moved-target.htm" << true;
        QTest::newRow("another host") << QStringLiteral("http://localhost:%1/files/moved-target.htm").arg(server_->Port())
                                      << false;
        // A redirection back to the page itself ends the check with nothing offered.
        QTest::newRow("back to itself") << "/files/moving.htm" << false;
    }
    void movedPageIsFollowedOnTheSameHostOnly() {
        QFETCH(QString, target);
        QFETCH(bool, offered);
        // The moving page itself offers 1.0, which is not newer, so an offer can come only from
        // following the redirection.
        WriteFile(root_->filePath(QStringLiteral("moving.htm")),
                  QStringLiteral("<mxRedirection>%1</mxRedirection><mxVersion>1.0</mxVersion>").arg(target).toUtf8());
        // The target page redirects back to the moving page. Because a redirection is followed
        // once, this second one is not taken.
        WriteFile(root_->filePath(QStringLiteral("moved-target.htm")),
                  Page(QStringLiteral("2.2"), QStringLiteral("update.run"), QStringLiteral("update.manifest.sig"),
                       QString(), QString()).replace("</body>", "<mxRedirection>/files/moving.htm</mxRedirection></body>"));
        auto r = Prepare(QStringLiteral("moving.htm"));
        // Saying no stops the check after UpdateAvailable, so an offer leaves exactly two events.
        r->answer = false;
        Check(*r);
        QCOMPARE(r->events.contains(QStringLiteral("UpdateAvailable 2.2")), offered);
        QCOMPARE(r->events.size(), offered ? 2 : 0);
    }

    // The check is dropped while the server keeps it waiting: the component goes at once, no event follows.
    void droppedWhileWaitingEndsQuietly() {
        // Hang never answers, so the component's worker waits on the page indefinitely.
        tvx::test::HttpTestServer silent([](const tvx::test::HttpRequest&) { return tvx::test::HttpResponse::Hang(); });
        QVERIFY(silent.Running());
        auto r = Prepare(QStringLiteral("never.htm"));
        r->check->InfoUrl = QUrl(QString::fromStdString(silent.Url("/never.htm")));
        r->check->Start();
        // Blocks until the server has received the page request.
        QVERIFY(silent.WaitForRequests(1));  // the worker is now waiting for the answer
        QVERIFY(r->check->Busy());
        // Destroys the component while its worker is waiting. The Run and its log stay alive, so
        // any hook that still fired would be recorded.
        r->check.reset();
        // The worker has been joined: whatever it could have posted is queued by now, and goes nowhere.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(r->events.isEmpty());
    }

    // Over https: the certificate is checked (without the run's authority the page cannot be read, and
    // nothing is shown); with it the update runs, and a download sent to plain http on another host is refused.
    void httpsIsVerified() {
        // Without a certificate there is no TLS server to test against.
        if (cert_.isEmpty()) QSKIP("openssl is not installed");
        WriteFile(root_->filePath(QStringLiteral("tls.htm")),
                  Page(QStringLiteral("2.1"), QStringLiteral("/moved/update.run"), QStringLiteral("update.manifest.sig")));
        auto untrusted = Prepare(QStringLiteral("tls.htm"));
        // Replaces the plain address set by Prepare with the TLS server's.
        untrusted->check->InfoUrl = QUrl(server_->TlsUrl(QStringLiteral("/files/tls.htm")));
        // Without CaFile, the certificate made for this run is not trusted, so the page cannot be
        // read and no event follows.
        Check(*untrusted);
        QVERIFY(untrusted->events.isEmpty());
        QVERIFY(untrusted->check->LastReason().contains(QLatin1String("could not be read")));

        auto trusted = Prepare(QStringLiteral("tls.htm"));
        trusted->check->InfoUrl = QUrl(server_->TlsUrl(QStringLiteral("/files/tls.htm")));
        // The run's certificate is named as the only authority.
        trusted->check->CaFile = cert_;
        Check(*trusted);
        QCOMPARE(trusted->check->LastReason(), QString());
        QCOMPARE(trusted->launched.value(0), trusted->check->DownloadFolder + QStringLiteral("/update.run"));
        QCOMPARE(trusted->ended, 1);

        // The http server's port on the same address is another host to an https page.
        WriteFile(root_->filePath(QStringLiteral("tls-down.htm")),
                  Page(QStringLiteral("2.1"), server_->Url(QStringLiteral("/files/update.run")),
                       QStringLiteral("update.manifest.sig")));
        auto downgraded = Prepare(QStringLiteral("tls-down.htm"));
        downgraded->check->InfoUrl = QUrl(server_->TlsUrl(QStringLiteral("/files/tls-down.htm")));
        downgraded->check->CaFile = cert_;
        Check(*downgraded);
        // Refused, after the offer and the download's start.
        QCOMPARE(downgraded->events.last(), QStringLiteral("DownloadError"));
        QVERIFY(downgraded->launched.isEmpty());
    }

    // --- the main window's handlers ---

    void windowHandlersShowTheDownload() {
        FakeDialogs fake;
        SetDialogs(&fake);
        TfrmBatch w;
        // First answer no: the caller is told not to download and no window is made.
        fake.yes = false;
        bool may = true;
        w.mxWebUpdate1UpdateAvailable(QStringLiteral("2.1"), may);
        QVERIFY(!may);
        QVERIFY(!w.frmDownload);
        fake.yes = true;
        // Answer yes: the caller may download, and the download window is made but stays hidden.
        w.mxWebUpdate1UpdateAvailable(QStringLiteral("2.1"), may);
        QVERIFY(may);
        // Each call asks its own question, with the same text.
        QCOMPARE(fake.questions, QStringList(2, QStringLiteral("Version 2.1 is now available.  Ok to download?")));
        QVERIFY(w.frmDownload);
        TfrmDownload* d = w.frmDownload;
        QCOMPARE(d->windowTitle(), QStringLiteral("Download Progress"));
        QCOMPARE(d->size(), QSize(313, 101));
        QCOMPARE(d->Label1->text(), QStringLiteral("Label1"));
        QCOMPARE(d->Label1->size(), QSize(289, 17));
        QVERIFY(d->Label1->wordWrap());
        QCOMPARE(d->XiProgressBar1->minimum(), 0);
        QCOMPARE(d->XiProgressBar1->maximum(), 100);
        // The window stays hidden until a download starts.
        QVERIFY(!d->isVisible());
        bool show = true;
        // The handler always declines to show the information window.
        w.mxWebUpdate1BeforeShowInfo(show);
        QVERIFY(!show);
        // A full path is given, and the label shows only the file name.
        w.mxWebUpdate1BeforeDownload(QStringLiteral("/home/user/Downloads/tarvilex.run"));
        QCOMPARE(d->Label1->text(), QStringLiteral("Downloading tarvilex.run"));
        QVERIFY(d->isVisible());
        // The window is not modal, so the main window stays usable during the download.
        QVERIFY(!d->isModal());
        w.mxWebUpdate1Download(5000, 1250);
        QCOMPARE(d->XiProgressBar1->maximum(), 5000);
        QCOMPARE(d->XiProgressBar1->value(), 1250);
        // 6 GiB and 3 GiB do not fit an int. Only the half-way ratio is checked, not the raw
        // values.
        w.mxWebUpdate1Download(qint64(6) << 30, qint64(3) << 30);  // beyond int: still half way
        QCOMPARE(d->XiProgressBar1->value() * 2, d->XiProgressBar1->maximum());
        // QPointer becomes null when the window is deleted, which proves that AfterDownload
        // deletes the window rather than just hiding it.
        QPointer<TfrmDownload> gone(d);
        w.mxWebUpdate1AfterDownload();
        QVERIFY(!w.frmDownload);
        QVERIFY(gone.isNull());
        // Progress after the window is gone is ignored.
        w.mxWebUpdate1Download(10, 5);  // no window: nothing happens
        QVERIFY(!w.frmDownload);
        w.mxWebUpdate1DownloadError();
        w.mxWebUpdate1CannotExecute();
        SetDialogs(nullptr);
        // Both messages carry the support address that SupportEmail returns.
        QCOMPARE(fake.messages, (QStringList{DownloadErrorText(SupportEmail()), CannotExecuteText(SupportEmail())}));
        QCOMPARE(SupportEmail(), QStringLiteral("support@tarvilex.example"));
    }

    // The whole flow from showing the main window: "No" asks once and does nothing more; "Yes" with a bad
    // manifest signature shows the download-error message, fetches no file and leaves no download window.
    void mainWindowRunsTheCheckWhenShown_data() {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("ended");
        // Declined: no message, and nothing is ended or started.
        QTest::newRow("declined") << false << "/files/update.manifest.sig" << 0 << 0;
        // Yes, but the signature is wrong: one download-error message.
        QTest::newRow("bad signature") << true << "/files/wrong.sig" << 1 << 0;
        // Accepted with a sound signature: the update is started once and the program ended once.
        QTest::newRow("accepted") << true << "/files/update.manifest.sig" << 0 << 1;
    }
    void mainWindowRunsTheCheckWhenShown() {
        QFETCH(bool, yes);
        QFETCH(QString, signature);
        QFETCH(int, messages);
        QFETCH(int, ended);
        FakeDialogs fake;
        fake.yes = yes;
        SetDialogs(&fake);
        WriteFile(root_->filePath(QStringLiteral("window.htm")),
                  Page(QStringLiteral("2.1"), QStringLiteral("/files/update.run"), signature));
        QTemporaryDir downloads;
        TfrmBatch w;
        // The window's own component. It is configured before show, because showing the window
        // starts the check.
        TUpdateCheck& u = *w.mxWebUpdate1;
        u.InfoUrl = QUrl(server_->Url(QStringLiteral("/files/window.htm")));
        u.PublicKey = keys_.pub;
        u.DownloadFolder = downloads.path();
        QStringList launched;
        int endCount = 0;
        bool windowDuringDownload = false;
        // Captures by reference. The locals outlive the check, since done.wait returns before they
        // go out of scope.
        u.Launch = [&](const QString& program, const QStringList&, const QString&) {
            launched << program;
            return true;
        };
        u.EndProgram = [&] { ++endCount; };
        // The window's own progress handler is kept and called first, so the window updates before
        // its state is sampled during the transfer.
        const auto progress = u.OnDownload;
        u.OnDownload = [&, progress](int64_t total, int64_t now) {
            progress(total, now);
            windowDuringDownload = w.frmDownload && w.frmDownload->isVisible() &&
                                   w.frmDownload->Label1->text() == QLatin1String("Downloading update.run");
        };
        // The spy is made before show, so the finished signal cannot be missed.
        QSignalSpy done(&u, &TUpdateCheck::finished);
        // Showing the window starts the check. The fake dialogs answer its question.
        w.show();
        QVERIFY(done.wait(30000));
        SetDialogs(nullptr);
        QCOMPARE(fake.questions, QStringList{QStringLiteral("Version 2.1 is now available.  Ok to download?")});
        QCOMPARE(fake.messages.size(), messages);
        if (messages) QCOMPARE(fake.messages.first(), DownloadErrorText(QStringLiteral("support@tarvilex.example")));
        QCOMPARE(windowDuringDownload, ended == 1);  // a bad signature is found before the file is fetched
        // No download window remains afterwards in any row.
        QVERIFY(!w.frmDownload);
        QCOMPARE(endCount, ended);
        QCOMPARE(launched.size(), ended);
        // The folder holds the update only when the download was accepted.
        QCOMPARE(QDir(downloads.path()).isEmpty(), ended == 0);
    }
};

TVX_APP_TEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
