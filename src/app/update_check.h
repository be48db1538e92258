#pragma once
// The update check behind the main window: reads the info page on a worker thread, compares the version
// found there with ours, fetches the signed manifest the page names and checks its detached Ed25519
// signature against the key the build was given, downloads the file the manifest describes with progress,
// checks its SHA-256 against the manifest, keeps it in the user's download folder and starts it. No
// widgets: the main window answers the events (all called on the thread that owns this object) and shows
// windows.
//
// Only the signed manifest says what is run: its version must be the one offered and newer than ours, and
// its name and arguments are used, never the page's. Nothing taken from the info page reaches a shell or a
// path unchecked: addresses must be https (http only for a loopback address) on the info page's own host
// and port, also across redirects; run arguments become separate arguments of a direct start.
//
// The download folder is the user's: a file already there under the name is kept and the download takes
// a numbered name ("name (1).ext"), unless it is an earlier download of the same signed file, which is
// used again; a symbolic link at the name is replaced itself, never written through.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

// The tags read from the info page. A tag is written <mxVersion>2.1</mxVersion> anywhere in the page
// (any case); the first one counts; its text is trimmed and the entities &amp; &lt; &gt; &quot; &#39;
// are decoded.
struct UpdateInfo {
    QString Author, Email, ClientSideName, Download, Product, Redirection, RunParameters, Version;
    // The signed manifest's address (<mxManifest>).
    QString Manifest;
    // The manifest's detached signature: the address of a file holding the 64 signature bytes (raw, or as
    // 128 hex digits), or the 128 hex digits themselves.
    QString Signature;
};

// What a signed manifest says, one "key=value" line each: version=, name=, sha256=, args=. Lines may end
// in CR LF; empty lines and other keys are passed over; each of the four must be there once (args may be
// empty). Error says what is wrong ("" when the manifest is sound).
struct UpdateManifest {
    QString Version, Name, Args;
    QByteArray Sha256;  // 32 bytes
    QString Error;
};
UpdateManifest ParseUpdateManifest(const QByteArray& text);

// A numbered form of a file name for a folder that already holds it: "name (n).ext" (n = 0: the name).
QString NumberedFileName(const QString& name, int n);

UpdateInfo ParseUpdateInfo(const QByteArray& page);

// Dotted numbers ("2.10" > "2.9", "2.0" == "2.0.0"): -1, 0 or 1. A version that is not made of dotted
// numbers compares as invalid: *valid (when given) becomes false and the result is 0.
int CompareVersions(const QString& a, const QString& b, bool* valid = nullptr);

// The client-side name as a plain file name: the part after the last "/" or "\"; a name that is empty,
// begins with "." or "-", holds a control character or is too long becomes fallback.
QString SafeClientName(const QString& name, const QString& fallback = QStringLiteral("tarvilex-update"));

// Run parameters as separate arguments (double quotes group words, as a command line would); nothing in
// them is interpreted further.
QStringList SplitRunParameters(const QString& text);

// https, or http to a loopback address (127.0.0.0/8, ::1, "localhost").
bool IsAllowedUpdateAddress(const QUrl& url);
// Same host (case-insensitive) and same port as the info page.
bool IsSameHost(const QUrl& a, const QUrl& b);

// crypto_sign_verify_detached of data with a 64-byte signature and a 32-byte public key.
bool VerifyUpdateSignature(const QByteArray& data, const QByteArray& signature, const QByteArray& publicKey);
// Hex digits (spaces ignored) as bytes; empty when the text is not hex of an even length.
QByteArray FromHexStrict(const QString& text);

// The messages of the main window's handlers, exactly as the users have always seen them.
QString UpdateQuestionText(const QString& version);
QString DownloadErrorText(const QString& supportEmail);
QString CannotExecuteText(const QString& supportEmail);

// The build's settings: info page (the environment variable TARVILEX_UPDATE_URL, when set, wins over the
// build's TVX_UPDATE_URL), public key and support address.
QString ConfiguredUpdateUrl();
QByteArray ConfiguredPublicKey();
// True when publicKey can check a download's signature: without one, updates are off.
bool UpdatesPossible(const QByteArray& publicKey);
QString SupportEmail();

class TUpdateCheck : public QObject {
    Q_OBJECT
public:
    explicit TUpdateCheck(QObject* parent = nullptr);
    ~TUpdateCheck() override;  // stops a transfer in flight and waits for its worker

    // --- settings (the constructor takes the build's) ---
    QUrl InfoUrl;                      // empty: Start does nothing
    QString CurrentVersion = QStringLiteral("2.0");
    QByteArray PublicKey;              // 32 bytes; anything else and nothing is run
    QString DownloadFolder;            // the user's download folder
    int64_t MaxDownloadBytes = int64_t(256) << 20;
    int64_t MaxPageBytes = 64 * 1024;
    bool RunUpdate = true;             // start the downloaded file
    bool Terminate = true;             // end the program after starting it
    QString CaFile;                    // authority file in place of the system's store (tests); empty: the system's

    // --- events (on this object's thread) ---
    std::function<void(const QString& version, bool& mayUpdate)> OnUpdateAvailable;
    std::function<void(bool& showInfo)> OnBeforeShowInfo;
    std::function<void(const QString& fileName)> OnBeforeDownload;
    std::function<void(int64_t total, int64_t downloaded)> OnDownload;
    std::function<void()> OnAfterDownload;
    std::function<void()> OnDownloadError;
    std::function<void()> OnCannotExecute;

    // --- how a verified file is started and the program ended (replaceable by tests) ---
    // Starts program with args, detached and without a shell; false when it could not be started.
    std::function<bool(const QString& program, const QStringList& args, const QString& folder)> Launch;
    // Hands a package to the desktop's installer; false when that failed.
    std::function<bool(const QString& path)> OpenPackage;
    // Ends the program (uoTerminate).
    std::function<void()> EndProgram;

    // Reads the info page on a worker; returns at once. Does nothing without an info page address or while
    // a check runs.
    void Start();
    bool Busy() const { return busy_; }
    // Why the last check ended as it did ("" for a started update), for the log and the tests.
    QString LastReason() const { return lastReason_; }
    // The file the last download was kept as ("" when none was kept).
    QString SavedFile() const { return savedFile_; }

signals:
    // The check has ended, however it ended.
    void finished();

private:
    struct PageResult;
    struct DownloadResult;
    void PageArrived(const PageResult& r);
    // Fetches the info page at url on the worker thread; PageArrived takes the result on this thread.
    void FetchPage(const QUrl& url);
    void StartDownload(const UpdateInfo& info, const QUrl& download, const QUrl& manifest, const QUrl& signature);
    void ManifestVerified(const QString& name, const QString& args);
    void DownloadEnded(const DownloadResult& r);
    void Finish(const QString& reason);
    void Progress(int64_t total, int64_t now);
    void JoinWorker();

    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    bool busy_ = false;
    int redirections_ = 0;
    QUrl pageUrl_;  // the page being read (the info page, or where mxRedirection sent us)
    UpdateInfo info_;
    QStringList runArgs_;  // from the signed manifest
    QString lastReason_, savedFile_;
};
