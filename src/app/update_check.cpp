#include "app/update_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <sodium.h>

#include <algorithm>
#include <string>

#include "app/dialogs.h"
#include "io/url_loader.h"

#ifndef TVX_UPDATE_URL
#define TVX_UPDATE_URL ""
#endif
#ifndef TVX_UPDATE_PUBLIC_KEY
#define TVX_UPDATE_PUBLIC_KEY ""
#endif
#ifndef TVX_SUPPORT_EMAIL
#define TVX_SUPPORT_EMAIL "support@tarvilex.example"
#endif

namespace {

constexpr int kMaxTagChars = 2048;
constexpr int kMaxNameChars = 200;
constexpr int kMaxHops = 5;
constexpr int64_t kMaxSignatureBytes = 1024;

QString DecodeEntities(QString s) {
    s.replace(QLatin1String("&lt;"), QLatin1String("<"));
    s.replace(QLatin1String("&gt;"), QLatin1String(">"));
    s.replace(QLatin1String("&quot;"), QLatin1String("\""));
    s.replace(QLatin1String("&#39;"), QLatin1String("'"));
    s.replace(QLatin1String("&amp;"), QLatin1String("&"));  // last, so "&amp;lt;" stays "&lt;"
    return s;
}

QString TagValue(const QString& page, const char* tag) {
    const QString name = QString::fromLatin1(tag);
    const QRegularExpression re(QStringLiteral("<\\s*%1\\s*>(.*?)<\\s*/\\s*%1\\s*>").arg(name),
                                QRegularExpression::CaseInsensitiveOption |
                                    QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = re.match(page);
    if (!m.hasMatch()) return QString();
    return DecodeEntities(m.captured(1).trimmed().left(kMaxTagChars));
}

bool HasControl(const QString& s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_Format)
            return true;
    return false;
}

bool IsDeb(const QString& name) { return name.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive); }

// --- the transfer ---

struct FetchOut {
    bool ok = false;
    QString reason;
    QByteArray body;
};

// Why a hop of the chain may not be requested ("" when it may): every address must be one the update
// check accepts, on the info page's host.
QString HopRefusal(const QUrl& url, const QUrl& origin) {
    if (!IsAllowedUpdateAddress(url)) return QStringLiteral("not an https address: ") + url.toDisplayString();
    if (!IsSameHost(url, origin)) return QStringLiteral("not on the info page's host: ") + url.toDisplayString();
    return QString();
}

// The check's own words for a failed fetch, as its log has always had them.
QString FetchReason(const tvx::UrlFetchResult& r, int64_t maxBytes) {
    switch (r.Failure) {
        case tvx::UrlFetchFailure::Cancelled: return QStringLiteral("cancelled");
        case tvx::UrlFetchFailure::TooLarge: return QStringLiteral("larger than the limit of %1 bytes").arg(maxBytes);
        case tvx::UrlFetchFailure::HttpStatus: return QStringLiteral("HTTP status %1").arg(r.HttpStatus);
        case tvx::UrlFetchFailure::TooManyRedirects: return QStringLiteral("too many redirects");
        case tvx::UrlFetchFailure::RedirectRefused: return QString::fromStdString(r.Reason);
        default: return QString::fromLocal8Bit(r.Detail.empty() ? r.Reason : r.Detail);
    }
}

// GET of url; every redirect is checked against the info page's host before it is followed.
FetchOut Fetch(const QUrl& url, const QUrl& origin, int64_t maxBytes, const QString& caFile, std::atomic<bool>& stop,
               const std::function<void(int64_t, int64_t)>& progress = {}) {
    FetchOut out;
    out.reason = HopRefusal(url, origin);
    if (!out.reason.isEmpty()) return out;
    tvx::UrlFetchOptions o;
    o.MaxBytes = maxBytes;
    o.ConnectTimeoutSeconds = 15;
    o.TotalTimeoutSeconds = 600;
    o.Redirects.MaxRedirects = kMaxHops;
    // A loopback page may still send the client from https to http on its own host and port.
    o.Redirects.AllowHttpsToHttp = true;
    o.Redirects.CheckTarget = [origin](const std::string& target) {
        return HopRefusal(QUrl::fromEncoded(QByteArray::fromStdString(target)), origin).toStdString();
    };
    o.CaFile = QFile::encodeName(caFile).toStdString();
    o.BrowserHeaders = false;
    o.OnBytes = progress;
    o.ShouldStop = [&stop] { return stop.load(); };
    const tvx::UrlFetchResult r = tvx::FetchUrl(url.toEncoded().toStdString(), o);
    if (!r.Ok) {
        out.reason = FetchReason(r, maxBytes);
        return out;
    }
    out.ok = true;
    out.body = QByteArray(reinterpret_cast<const char*>(r.Body.data()), qsizetype(r.Body.size()));
    return out;
}

// What a download turned into: the file kept, or why nothing was kept.
struct KeptDownload {
    bool ok = false;
    QString reason;
    QString path;
};

// Everything the worker of a download needs, copied from the component before it starts.
struct DownloadJob {
    QUrl download, signatureUrl, origin;
    QByteArray inlineSignature, key;
    QString folder, name, ca;
    int64_t limit = 0;
    bool overwrite = true;
};

// Writes a verified download into the download folder, whole or not at all, with the mode it needs.
KeptDownload Keep(const DownloadJob& job, const QByteArray& data) {
    KeptDownload r;
    if (!QDir().mkpath(job.folder)) {
        r.reason = QStringLiteral("the download folder cannot be made: ") + job.folder;
        return r;
    }
    const QString path = QDir(job.folder).filePath(job.name);
    if (!job.overwrite && QFileInfo::exists(path)) {
        r.reason = QStringLiteral("a file of that name is already there: ") + path;
        return r;
    }
    QSaveFile out(path);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        r.reason = QStringLiteral("the download could not be saved: ") + path;
        return r;
    }
    const QFile::Permissions mode = IsDeb(job.name) ? QFile::ReadOwner | QFile::WriteOwner
                                                    : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    if (!QFile::setPermissions(path, mode)) {
        r.reason = QStringLiteral("the download's mode cannot be set: ") + path;
        return r;
    }
    r.ok = true;
    r.path = path;
    return r;
}

// Fetches the download and its signature, and keeps the file only when the signature matches.
KeptDownload DownloadAndVerify(const DownloadJob& job, std::atomic<bool>& stop,
                               const std::function<void(int64_t, int64_t)>& progress) {
    KeptDownload r;
    const FetchOut file = Fetch(job.download, job.origin, job.limit, job.ca, stop, progress);
    if (!file.ok) {
        r.reason = QStringLiteral("download failed: ") + file.reason;
        return r;
    }
    QByteArray signature = job.inlineSignature;
    if (signature.size() != crypto_sign_BYTES) {
        const FetchOut sig = Fetch(job.signatureUrl, job.origin, kMaxSignatureBytes, job.ca, stop);
        if (!sig.ok) {
            r.reason = QStringLiteral("signature could not be read: ") + sig.reason;
            return r;
        }
        signature = sig.body.size() == crypto_sign_BYTES ? sig.body : FromHexStrict(QString::fromLatin1(sig.body));
    }
    if (!VerifyUpdateSignature(file.body, signature, job.key)) {
        r.reason = QStringLiteral("the signature does not match the download");
        return r;
    }
    return Keep(job, file.body);
}

}  // namespace

// --- plain functions ---

UpdateInfo ParseUpdateInfo(const QByteArray& page) {
    const QString text = QString::fromUtf8(page);
    UpdateInfo i;
    i.Author = TagValue(text, "mxAuthor");
    i.Email = TagValue(text, "mxEmail");
    i.ClientSideName = TagValue(text, "mxClientSideName");
    i.Download = TagValue(text, "mxDownload");
    i.Product = TagValue(text, "mxProduct");
    i.Redirection = TagValue(text, "mxRedirection");
    i.RunParameters = TagValue(text, "mxRunParameters");
    i.Version = TagValue(text, "mxVersion");
    i.Signature = TagValue(text, "mxSignature");
    return i;
}

int CompareVersions(const QString& a, const QString& b, bool* valid) {
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,9}(\\.\\d{1,9})*$"));
    const QString ta = a.trimmed(), tb = b.trimmed();
    const bool ok = dotted.match(ta).hasMatch() && dotted.match(tb).hasMatch();
    if (valid) *valid = ok;
    if (!ok) return 0;
    const QStringList pa = ta.split(QLatin1Char('.')), pb = tb.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const long long x = i < pa.size() ? pa[i].toLongLong() : 0;
        const long long y = i < pb.size() ? pb[i].toLongLong() : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

QString SafeClientName(const QString& name, const QString& fallback) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString base = name.mid(cut + 1).trimmed();
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')) || base.startsWith(QLatin1Char('-')) ||
        base.size() > kMaxNameChars || HasControl(base))
        return fallback;
    return base;
}

QStringList SplitRunParameters(const QString& text) { return QProcess::splitCommand(text); }

bool IsAllowedUpdateAddress(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("::1")) return true;
    // 127.0.0.0/8 written as four decimal numbers (no other spelling is taken for loopback).
    static const QRegularExpression v4(QStringLiteral("^127\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch m = v4.match(host);
    if (!m.hasMatch()) return false;
    for (int i = 1; i <= 3; ++i)
        if (m.captured(i).toInt() > 255) return false;
    return true;
}

bool IsSameHost(const QUrl& a, const QUrl& b) {
    const auto port = [](const QUrl& u) { return u.port(u.scheme().toLower() == QLatin1String("https") ? 443 : 80); };
    return !a.host().isEmpty() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

bool VerifyUpdateSignature(const QByteArray& data, const QByteArray& signature, const QByteArray& publicKey) {
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(data.constData()),
                                       static_cast<unsigned long long>(data.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

QByteArray FromHexStrict(const QString& text) {
    QString digits = text;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
    if (!hex.match(digits).hasMatch()) return QByteArray();
    return QByteArray::fromHex(digits.toLatin1());
}

QString UpdateQuestionText(const QString& version) {
    return QStringLiteral("Version ") + version + QStringLiteral(" is now available.  Ok to download?");
}

QString DownloadErrorText(const QString& supportEmail) {
    return QStringLiteral(
               "An error has occurred during the update process.\nThe web site may be down or there could be a "
               "problem with your internet connection\nPlease try again.  If this error continues, pleas contact ") +
           supportEmail;
}

QString CannotExecuteText(const QString& supportEmail) {
    return QStringLiteral("Error executing downloadeded file, please contact ") + supportEmail;
}

QString ConfiguredUpdateUrl() {
    if (qEnvironmentVariableIsSet("TARVILEX_UPDATE_URL")) return qEnvironmentVariable("TARVILEX_UPDATE_URL").trimmed();
    return QStringLiteral(TVX_UPDATE_URL).trimmed();
}

QByteArray ConfiguredPublicKey() { return FromHexStrict(QStringLiteral(TVX_UPDATE_PUBLIC_KEY)); }

QString SupportEmail() { return QStringLiteral(TVX_SUPPORT_EMAIL); }

// --- the component ---

struct TUpdateCheck::PageResult {
    FetchOut fetch;
};

struct TUpdateCheck::DownloadResult : KeptDownload {};

TUpdateCheck::TUpdateCheck(QObject* parent) : QObject(parent) {
    const QString url = ConfiguredUpdateUrl();
    if (!url.isEmpty()) InfoUrl = QUrl(url);
    PublicKey = ConfiguredPublicKey();
    DownloadFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (DownloadFolder.isEmpty()) DownloadFolder = QDir::homePath();
    Launch = [](const QString& program, const QStringList& args, const QString& folder) {
        return QProcess::startDetached(program, args, folder);
    };
    OpenPackage = [](const QString& path) { return Dialogs().OpenUrl(QUrl::fromLocalFile(path)); };
    EndProgram = [] { QCoreApplication::quit(); };
}

TUpdateCheck::~TUpdateCheck() {
    *stop_ = true;
    JoinWorker();
}

void TUpdateCheck::JoinWorker() {
    if (worker_.joinable()) worker_.join();
}

void TUpdateCheck::Start() {
    if (busy_ || InfoUrl.isEmpty()) return;
    busy_ = true;
    redirections_ = 0;
    lastReason_.clear();
    savedFile_.clear();
    info_ = UpdateInfo();
    pageUrl_ = InfoUrl;
    FetchPage(pageUrl_);
}

void TUpdateCheck::FetchPage(const QUrl& url) {
    JoinWorker();
    const QUrl origin = InfoUrl;
    const int64_t limit = MaxPageBytes;
    const QString ca = CaFile;
    auto stop = stop_;
    worker_ = std::thread([this, url, origin, limit, ca, stop] {
        PageResult r;
        r.fetch = Fetch(url, origin, limit, ca, *stop);
        if (*stop) return;
        QMetaObject::invokeMethod(this, [this, r] { PageArrived(r); }, Qt::QueuedConnection);
    });
}

void TUpdateCheck::Finish(const QString& reason) {
    lastReason_ = reason;
    busy_ = false;
    emit finished();
}

void TUpdateCheck::PageArrived(const PageResult& r) {
    if (!r.fetch.ok) return Finish(QStringLiteral("the info page could not be read: ") + r.fetch.reason);
    info_ = ParseUpdateInfo(r.fetch.body);

    // The page may have moved: one step, on the same host.
    if (!info_.Redirection.isEmpty() && redirections_ == 0) {
        const QUrl moved = pageUrl_.resolved(QUrl(info_.Redirection));
        if (moved != pageUrl_) {
            ++redirections_;
            pageUrl_ = moved;
            FetchPage(moved);
            return;
        }
    }

    bool valid = false;
    if (CompareVersions(info_.Version, CurrentVersion, &valid) <= 0 || !valid)
        return Finish(QStringLiteral("no newer version offered"));

    bool showInfo = false;
    if (OnBeforeShowInfo) OnBeforeShowInfo(showInfo);  // there is no info window of our own to show
    bool mayUpdate = false;
    if (OnUpdateAvailable) OnUpdateAvailable(info_.Version, mayUpdate);
    if (!mayUpdate) return Finish(QStringLiteral("declined"));

    const QUrl download = info_.Download.isEmpty() ? QUrl() : pageUrl_.resolved(QUrl(info_.Download));
    const QString name = SafeClientName(info_.ClientSideName.isEmpty() ? download.fileName() : info_.ClientSideName);
    QUrl signature;
    if (!info_.Signature.isEmpty() && FromHexStrict(info_.Signature).size() != crypto_sign_BYTES)
        signature = pageUrl_.resolved(QUrl(info_.Signature));
    StartDownload(info_, download, signature, name);
}

void TUpdateCheck::StartDownload(const UpdateInfo& info, const QUrl& download, const QUrl& signatureUrl,
                                 const QString& name) {
    if (OnBeforeDownload) OnBeforeDownload(name);

    // Refusals that need no transfer.
    QString refusal;
    if (PublicKey.size() != crypto_sign_PUBLICKEYBYTES)
        refusal = QStringLiteral("no key to check downloads with");
    else if (download.isEmpty())
        refusal = QStringLiteral("the info page names no download");
    else if (info.Signature.isEmpty())
        refusal = QStringLiteral("the info page names no signature");
    if (!refusal.isEmpty()) {
        DownloadResult r;
        r.reason = refusal;
        return DownloadEnded(r);
    }

    JoinWorker();
    DownloadJob job;
    job.download = download;
    job.signatureUrl = signatureUrl;
    job.origin = InfoUrl;
    job.inlineSignature = FromHexStrict(info.Signature);
    job.key = PublicKey;
    job.folder = DownloadFolder;
    job.name = name;
    job.ca = CaFile;
    job.limit = MaxDownloadBytes;
    job.overwrite = Overwrite;
    auto stop = stop_;
    worker_ = std::thread([this, job, stop] {
        const std::function<void(int64_t, int64_t)> progress = [this](int64_t total, int64_t now) {
            QMetaObject::invokeMethod(this, [this, total, now] { Progress(total, now); }, Qt::QueuedConnection);
        };
        DownloadResult r;
        static_cast<KeptDownload&>(r) = DownloadAndVerify(job, *stop, progress);
        if (*stop) return;
        QMetaObject::invokeMethod(this, [this, r] { DownloadEnded(r); }, Qt::QueuedConnection);
    });
}

void TUpdateCheck::Progress(int64_t total, int64_t now) {
    if (busy_ && OnDownload) OnDownload(total, now);
}

void TUpdateCheck::DownloadEnded(const DownloadResult& r) {
    if (OnAfterDownload) OnAfterDownload();
    if (!r.ok) {
        if (OnDownloadError) OnDownloadError();
        return Finish(r.reason);
    }
    savedFile_ = r.path;
    if (!RunUpdate) return Finish(QString());
    const bool started = IsDeb(r.path) ? OpenPackage && OpenPackage(r.path)
                                       : Launch && Launch(r.path, SplitRunParameters(info_.RunParameters),
                                                          QFileInfo(r.path).absolutePath());
    if (!started) {
        if (OnCannotExecute) OnCannotExecute();
        return Finish(QStringLiteral("the downloaded file could not be started"));
    }
    Finish(QString());
    if (Terminate && EndProgram) EndProgram();
}
