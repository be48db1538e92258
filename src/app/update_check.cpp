#include "app/update_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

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
constexpr int64_t kProgressStep = 64 * 1024;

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

struct Transfer {
    int64_t maxBytes = 0;
    QByteArray* body = nullptr;
    bool tooLarge = false;
    std::atomic<bool>* stop = nullptr;
    const std::function<void(int64_t, int64_t)>* progress = nullptr;
    int64_t lastReport = -1;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (*t.stop) return 0;
    if (int64_t(t.body->size()) + int64_t(bytes) > t.maxBytes) {
        t.tooLarge = true;
        return 0;
    }
    t.body->append(data, qsizetype(bytes));
    return bytes;
}

int OnTransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (*t.stop) return 1;
    if (total > t.maxBytes) {  // refused by its announced length, before the body comes
        t.tooLarge = true;
        return 1;
    }
    if (t.progress && *t.progress && now != t.lastReport &&
        (t.lastReport < 0 || now - t.lastReport >= kProgressStep || (total > 0 && now == total))) {
        t.lastReport = now;
        (*t.progress)(int64_t(total), int64_t(now));
    }
    return 0;
}

struct FetchOut {
    bool ok = false;
    QString reason;
    QByteArray body;
};

// GET of url, following redirects by hand so that every hop is checked against the info page's host.
FetchOut Fetch(QUrl url, const QUrl& origin, int64_t maxBytes, const QString& caFile, std::atomic<bool>& stop,
               const std::function<void(int64_t, int64_t)>& progress = {}) {
    tvx::StartHttp();  // done by the engine's start-up already; a no-op then
    FetchOut out;
    for (int hop = 0; hop <= kMaxHops; ++hop) {
        if (!IsAllowedUpdateAddress(url)) {
            out.reason = QStringLiteral("not an https address: ") + url.toDisplayString();
            return out;
        }
        if (!IsSameHost(url, origin)) {
            out.reason = QStringLiteral("not on the info page's host: ") + url.toDisplayString();
            return out;
        }
        CURL* c = curl_easy_init();
        if (!c) {
            out.reason = QStringLiteral("the HTTP client could not start");
            return out;
        }
        out.body.clear();
        Transfer t;
        t.maxBytes = maxBytes;
        t.body = &out.body;
        t.stop = &stop;
        t.progress = &progress;
        const QByteArray address = url.toEncoded();
        const QByteArray ca = QFile::encodeName(caFile);
        char err[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_URL, address.constData());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(c, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.constData());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        const char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        const QUrl next = location ? QUrl::fromEncoded(QByteArray(location)) : QUrl();
        curl_easy_cleanup(c);

        if (rc != CURLE_OK) {
            out.body.clear();
            if (stop.load())
                out.reason = QStringLiteral("cancelled");
            else if (t.tooLarge)
                out.reason = QStringLiteral("larger than the limit of %1 bytes").arg(maxBytes);
            else
                out.reason = QString::fromLocal8Bit(err[0] ? err : curl_easy_strerror(rc));
            return out;
        }
        if (status >= 300 && status <= 399 && next.isValid() && !next.isEmpty()) {
            url = next;
            continue;
        }
        if (status < 200 || status > 299) {
            out.body.clear();
            out.reason = QStringLiteral("HTTP status %1").arg(status);
            return out;
        }
        out.ok = true;
        return out;
    }
    out.body.clear();
    out.reason = QStringLiteral("too many redirects");
    return out;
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

struct TUpdateCheck::DownloadResult {
    bool ok = false;
    QString reason;
    QString path;
};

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
    const QByteArray inlineSignature = FromHexStrict(info.Signature);
    const QUrl origin = InfoUrl;
    const QByteArray key = PublicKey;
    const QString folder = DownloadFolder, ca = CaFile;
    const int64_t limit = MaxDownloadBytes;
    const bool overwrite = Overwrite;
    auto stop = stop_;
    worker_ = std::thread([=, this] {
        const std::function<void(int64_t, int64_t)> progress = [this](int64_t total, int64_t now) {
            QMetaObject::invokeMethod(this, [this, total, now] { Progress(total, now); }, Qt::QueuedConnection);
        };
        DownloadResult r;
        [&] {
            const FetchOut file = Fetch(download, origin, limit, ca, *stop, progress);
            if (!file.ok) {
                r.reason = QStringLiteral("download failed: ") + file.reason;
                return;
            }
            QByteArray signature = inlineSignature;
            if (signature.size() != crypto_sign_BYTES) {
                const FetchOut sig = Fetch(signatureUrl, origin, kMaxSignatureBytes, ca, *stop);
                if (!sig.ok) {
                    r.reason = QStringLiteral("signature could not be read: ") + sig.reason;
                    return;
                }
                signature = sig.body.size() == crypto_sign_BYTES ? sig.body : FromHexStrict(QString::fromLatin1(sig.body));
            }
            if (!VerifyUpdateSignature(file.body, signature, key)) {
                r.reason = QStringLiteral("the signature does not match the download");
                return;
            }
            // Only a verified file is written, and it is written whole or not at all.
            if (!QDir().mkpath(folder)) {
                r.reason = QStringLiteral("the download folder cannot be made: ") + folder;
                return;
            }
            const QString path = QDir(folder).filePath(name);
            if (!overwrite && QFileInfo::exists(path)) {
                r.reason = QStringLiteral("a file of that name is already there: ") + path;
                return;
            }
            QSaveFile out(path);
            out.setDirectWriteFallback(false);
            if (!out.open(QIODevice::WriteOnly) || out.write(file.body) != file.body.size() || !out.commit()) {
                r.reason = QStringLiteral("the download could not be saved: ") + path;
                return;
            }
            const QFile::Permissions mode =
                IsDeb(name) ? QFile::ReadOwner | QFile::WriteOwner
                            : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
            if (!QFile::setPermissions(path, mode)) {
                r.reason = QStringLiteral("the download's mode cannot be set: ") + path;
                return;
            }
            r.ok = true;
            r.path = path;
        }();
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
