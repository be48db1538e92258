/*
 * Runs an update check in two worker stages and hands each result back to the owning thread
 * through queued invokeMethod calls. FetchPage reads the info page, and PageArrived parses its
 * tags, follows at most one mxRedirection, compares versions and asks the host through callbacks.
 * StartDownload then starts a second worker that verifies the manifest's Ed25519 signature,
 * fetches the file, checks its SHA-256 and keeps it, and DownloadEnded starts that file. Every
 * transfer goes through Fetch, which refuses any address or redirect target that fails
 * IsAllowedUpdateAddress or IsSameHost against InfoUrl. One shared stop flag lets the destructor
 * cancel a transfer and keeps an ended worker from posting results.
 */
#include "app/update_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The limit is applied to the trimmed tag text before entities are decoded, so decoded text can be
// shorter than this.
constexpr int kMaxTagChars = 2048;
constexpr int kMaxNameChars = 200;
// Used as the redirect limit of each single fetch, not of the whole check.
constexpr int kMaxHops = 5;
// Leaves room for 64 raw bytes or 128 hex digits with whitespace around them.
constexpr int64_t kMaxSignatureBytes = 1024;
constexpr int64_t kMaxManifestBytes = 16 * 1024;
// FindPlace tries the plain name and then " (1)" up to " (999)", which makes 1000 candidates.
constexpr int kMaxNumberedNames = 999;

// Only these five entities are decoded; any other entity, named or numeric, stays as written.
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
    // Non-greedy and dot-matches-all, so the text may span lines and ends at the first closing
    // tag; whitespace inside the brackets is allowed, as in "< mxVersion >2.1</ mxVersion>".
    const QRegularExpression re(QStringLiteral("<\\s*%1\\s*>(.*?)<\\s*/\\s*%1\\s*>").arg(name),
                                QRegularExpression::CaseInsensitiveOption |
                                    QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = re.match(page);
    if (!m.hasMatch()) return QString();
    // A missing tag yields an empty string, which callers treat as "not given".
    return DecodeEntities(m.captured(1).trimmed().left(kMaxTagChars));
}

// Covers C0 controls, DEL and every Unicode control or format character, so invisible direction
// marks in a name count as well.
bool HasControl(const QString& s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_Format)
            return true;
    return false;
}

// The check ignores case, so "App.DEB" counts too; it picks mode 0600 and OpenPackage instead of
// Launch.
bool IsDeb(const QString& name) { return name.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive); }

// --- the transfer ---

struct FetchOut {
    // Either ok with a body, or not ok with reason saying why.
    bool ok = false;
    QString reason;
    QByteArray body;
};

// Why a hop of the chain may not be requested ("" when it may): every address must be one the update
// check accepts, on the info page's host.
QString HopRefusal(const QUrl& url, const QUrl& origin) {
    // An empty result means the hop may go ahead; the same test guards the first address and every
    // redirect target.
    if (!IsAllowedUpdateAddress(url)) return QStringLiteral("not an https address: ") + url.toDisplayString();
    if (!IsSameHost(url, origin)) return QStringLiteral("not on the info page's host: ") + url.toDisplayString();
    return QString();
}

// The check's own words for a failed fetch, as its log has always had them.
QString FetchReason(const tvx::UrlFetchResult& r, int64_t maxBytes) {
    // Kinds with no wording of their own fall back to Detail, and to Reason when Detail is empty.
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
    // The starting address is checked here; the CheckTarget hook below covers the redirect
    // targets.
    out.reason = HopRefusal(url, origin);
    if (!out.reason.isEmpty()) return out;
    tvx::UrlFetchOptions o;
    o.MaxBytes = maxBytes;
    o.ConnectTimeoutSeconds = 15;
    o.TotalTimeoutSeconds = 600;
    o.Redirects.MaxRedirects = kMaxHops;
    // A loopback page may still send the client from https to http on its own host and port.
    o.Redirects.AllowHttpsToHttp = true;
    // The lambda holds its own copy of origin; returning an empty string lets the redirect go
    // ahead.
    o.Redirects.CheckTarget = [origin](const std::string& target) {
        return HopRefusal(QUrl::fromEncoded(QByteArray::fromStdString(target)), origin).toStdString();
    };
    o.CaFile = QFile::encodeName(caFile).toStdString();
    o.BrowserHeaders = false;
    o.OnBytes = progress;
    // The flag is held by reference, so it must outlive the call; the workers keep it alive
    // through their shared_ptr copies.
    o.ShouldStop = [&stop] { return stop.load(); };
    const tvx::UrlFetchResult r = tvx::FetchUrl(url.toEncoded().toStdString(), o);
    if (!r.Ok) {
        out.reason = FetchReason(r, maxBytes);
        return out;
    }
    out.ok = true;
    // Copies the library's byte buffer into a QByteArray for the Qt side.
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
    // The worker reads only this copy, never the component's fields, which the owning thread may
    // change meanwhile.
    QUrl download, manifestUrl, signatureUrl, origin;
    QByteArray inlineSignature, key;
    QString folder, ca, offered, current;
    int64_t limit = 0;
};

QByteArray Sha256(const QByteArray& data) {
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return digest;
}

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Packages are only handed to an installer and so stay 0600; any other file is run through Launch
// and needs 0700.
mode_t ModeFor(const QString& name) { return IsDeb(name) ? 0600 : 0700; }

// The SHA-256 of what an open regular file holds, reading at most limit bytes (empty when larger or unreadable).
QByteArray FileSha256(int fd, int64_t limit) {
    struct stat st {};
    // A file that is not regular or is larger than limit yields an empty digest, which never
    // equals a 32-byte one, so FindPlace treats it as a different file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return QByteArray();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried rather than treated as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return QByteArray();
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
    }
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// Where a download of name goes in the folder. An earlier download of the same signed file (a regular
// file with the manifest's digest, under the name or a numbered one) is used again: reuse is set and its
// mode made right through its own descriptor. Otherwise the first name that is free, or the name itself
// when a symbolic link stands there (the link is replaced, its target never touched). Empty when every
// numbered name is taken.
struct Place {
    QString path;
    bool reuse = false, replaceLink = false;
};
Place FindPlace(const QString& folder, const QString& name, const QByteArray& sha256, int64_t limit, int from = 0) {
    // from is 0 for a first search and 1 after a name was taken between the search and the write.
    for (int n = from; n <= kMaxNumberedNames; ++n) {
        const QString path = QDir(folder).filePath(NumberedFileName(name, n));
        struct stat st {};
        // lstat examines a link itself, not its target; ENOENT means the name is free, and any
        // other error moves on to the next number.
        if (lstat(Native(path).c_str(), &st) != 0) {
            if (errno == ENOENT) return Place{path, false, false};
            continue;
        }
        // A link is replaced only at the plain name; a link at a numbered name is passed over.
        if (S_ISLNK(st.st_mode) && n == 0) return Place{path, false, true};
        if (!S_ISREG(st.st_mode)) continue;
        // O_NOFOLLOW refuses a name that became a link after the lstat, and O_NONBLOCK keeps a
        // FIFO swapped in from blocking the open.
        const int fd = open(Native(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const bool same = FileSha256(fd, limit) == sha256;
        // The mode is corrected only on a matching file; if fchmod fails, the file is not reused
        // and the search goes on.
        const bool moded = same && fchmod(fd, ModeFor(name)) == 0;
        close(fd);
        if (moded) return Place{path, true, false};
    }
    // An empty path tells Keep that every candidate was taken.
    return Place{};
}

// Writes data to a new file beside target and renames it into place: over a link at target when
// replaceLink is set, otherwise only while the name is still free. The mode is set on the new file itself.
bool WriteInto(const QString& target, bool replaceLink, const QByteArray& data, mode_t mode, bool& taken) {
    taken = false;
    const QFileInfo where(target);
    // The temporary name sits in the same folder so the rename stays on one file system, e.g.
    // "/d/app.deb" gives "/d/.app.deb.XXXXXX".
    std::string tmp = Native(where.dir().filePath(QStringLiteral(".") + where.fileName() + QStringLiteral(".XXXXXX")));
    // mkostemp fills in the Xs and creates the file exclusively.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    // Loops over partial writes; a write of zero bytes counts as failure so the loop cannot spin.
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // fsync runs before the rename so the name never points at unwritten data; close runs even
    // when an earlier step failed.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) {
        const std::string to = Native(target);
        if (replaceLink) {
            // rename swaps out the link entry itself; the file the link pointed to is left
            // untouched.
            ok = rename(tmp.c_str(), to.c_str()) == 0;
        } else {
            // RENAME_NOREPLACE fails with EEXIST when another process created the name after
            // FindPlace looked.
            ok = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
            // A file system without the flag: a hard link never replaces either.
            if (!ok && (errno == EINVAL || errno == ENOSYS)) ok = link(tmp.c_str(), to.c_str()) == 0 && unlink(tmp.c_str()) == 0;
        }
        // errno still holds the failing call's value here; EEXIST tells Keep to try another name
        // rather than give up.
        taken = !ok && errno == EEXIST;
    }
    // The temporary file is removed on every failure path that created it.
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Keeps a verified download in the download folder, whole or not at all, with the mode it needs.
KeptDownload Keep(const QString& folder, const QString& name, const QByteArray& data, int64_t limit) {
    KeptDownload r;
    // Computed once and handed to FindPlace, so a matching file that another process saved
    // meanwhile is reused rather than duplicated.
    const QByteArray digest = Sha256(data);
    for (int from = 0; from <= kMaxNumberedNames;) {
        const Place place = FindPlace(folder, name, digest, limit, from);
        if (place.path.isEmpty()) break;
        // Reusing an identical earlier download writes nothing.
        if (place.reuse) return KeptDownload{true, QString(), place.path};
        bool taken = false;
        if (WriteInto(place.path, place.replaceLink, data, ModeFor(name), taken))
            return KeptDownload{true, QString(), place.path};
        if (!taken) {
            r.reason = QStringLiteral("the download could not be saved: ") + place.path;
            return r;
        }
        from = 1;  // someone took the name meanwhile: the next free numbered one
    }
    r.reason = QStringLiteral("no free name for the download in ") + folder;
    return r;
}

// The signature of the manifest: inline, or fetched from its address (raw bytes or hex digits).
QByteArray ManifestSignature(const DownloadJob& job, std::atomic<bool>& stop, QString& reason) {
    // Used when the page held the signature as 128 hex digits; otherwise it is fetched from
    // signatureUrl.
    if (job.inlineSignature.size() == crypto_sign_BYTES) return job.inlineSignature;
    const FetchOut sig = Fetch(job.signatureUrl, job.origin, kMaxSignatureBytes, job.ca, stop);
    if (!sig.ok) {
        reason = QStringLiteral("signature could not be read: ") + sig.reason;
        return QByteArray();
    }
    // A body of exactly 64 bytes is taken raw; anything else is read as hex, so 128 digits and a
    // newline give 64 bytes, and a wrong length fails in VerifyUpdateSignature.
    return sig.body.size() == crypto_sign_BYTES ? sig.body : FromHexStrict(QString::fromLatin1(sig.body));
}

// Fetches the manifest and its signature; the manifest counts only when the signature matches, it offers
// the version the page offered and that version is newer than ours.
UpdateManifest VerifiedManifest(const DownloadJob& job, std::atomic<bool>& stop) {
    UpdateManifest m;
    // Both the manifest and its signature come from the info page's host, under their own size
    // limits.
    const FetchOut text = Fetch(job.manifestUrl, job.origin, kMaxManifestBytes, job.ca, stop);
    if (!text.ok) {
        m.Error = QStringLiteral("the manifest could not be read: ") + text.reason;
        return m;
    }
    QString reason;
    const QByteArray signature = ManifestSignature(job, stop, reason);
    if (!reason.isEmpty()) {
        m.Error = reason;
        return m;
    }
    // The signature covers the raw bytes and is checked before parsing, so nothing from an
    // unsigned manifest is ever read.
    if (!VerifyUpdateSignature(text.body, signature, job.key)) {
        m.Error = QStringLiteral("the signature does not match the manifest");
        return m;
    }
    m = ParseUpdateManifest(text.body);
    if (!m.Error.isEmpty()) return m;
    // With current 2.0 and offered 2.1, a manifest saying 2.1 passes, while 2.2 fails as "not the
    // one offered".
    const int against = CompareVersions(m.Version, job.current);
    if (against < 0)
        m.Error = QStringLiteral("the manifest offers version %1, older than this one").arg(m.Version);
    else if (against == 0)
        m.Error = QStringLiteral("up to date: the manifest offers this version");
    else if (CompareVersions(m.Version, job.offered) != 0)
        m.Error = QStringLiteral("the manifest offers version %1, not the one offered").arg(m.Version);
    return m;
}

// Fetches the file the manifest describes and keeps it only when its digest is the manifest's.
KeptDownload DownloadVerified(const DownloadJob& job, const UpdateManifest& m, std::atomic<bool>& stop,
                              const std::function<void(int64_t, int64_t)>& progress) {
    // Looking first lets an identical earlier download skip the transfer entirely.
    const Place earlier = FindPlace(job.folder, m.Name, m.Sha256, job.limit);
    if (earlier.reuse) return KeptDownload{true, QString(), earlier.path};
    KeptDownload r;
    const FetchOut file = Fetch(job.download, job.origin, job.limit, job.ca, stop, progress);
    if (!file.ok) {
        r.reason = QStringLiteral("download failed: ") + file.reason;
        return r;
    }
    // The digest is compared before anything touches the download folder.
    if (Sha256(file.body) != m.Sha256) {
        r.reason = QStringLiteral("the download is not the file the manifest describes");
        return r;
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(job.folder)) {
        r.reason = QStringLiteral("the download folder cannot be made: ") + job.folder;
        return r;
    }
    return Keep(job.folder, m.Name, file.body, job.limit);
}

}  // namespace

// --- plain functions ---

UpdateInfo ParseUpdateInfo(const QByteArray& page) {
    // Decoded as UTF-8 and searched once per tag; each tag's first occurrence wins.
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
    i.Manifest = TagValue(text, "mxManifest");
    return i;
}

UpdateManifest ParseUpdateManifest(const QByteArray& text) {
    UpdateManifest m;
    QHash<QString, QString> seen;
    // Splitting on LF and chopping one CR accepts both LF and CR LF line ends.
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) continue;
        const qsizetype eq = line.indexOf('=');
        // The key is not trimmed, so "version = 2" has the key "version " and is skipped as
        // unknown.
        const QString key = QString::fromUtf8(line.left(eq < 0 ? line.size() : eq));
        if (eq < 0 || !(key == QLatin1String("version") || key == QLatin1String("name") || key == QLatin1String("sha256") ||
                        key == QLatin1String("args")))
            continue;
        // A known key given twice is an error, even when both values agree.
        if (seen.contains(key)) {
            m.Error = QStringLiteral("the manifest names %1 twice").arg(key);
            return m;
        }
        seen.insert(key, QString::fromUtf8(line.mid(eq + 1)));
    }
    // Every missing key overwrites Error, so with name and args both missing it reports args.
    for (const char* key : {"version", "name", "sha256", "args"})
        if (!seen.contains(QLatin1String(key))) m.Error = QStringLiteral("the manifest has no %1").arg(QLatin1String(key));
    if (!m.Error.isEmpty()) return m;
    m.Version = seen.value(QStringLiteral("version")).trimmed();
    m.Name = seen.value(QStringLiteral("name")).trimmed();
    // Args keeps its spaces; SplitRunParameters handles them later.
    m.Args = seen.value(QStringLiteral("args"));
    const QString digest = seen.value(QStringLiteral("sha256")).trimmed();
    // Exactly 64 characters after trimming are required; anything else leaves Sha256 empty and
    // fails the length test below.
    m.Sha256 = digest.size() == 64 ? FromHexStrict(digest) : QByteArray();
    bool valid = false;
    // Comparing the version with itself is done only to learn whether it is well formed.
    CompareVersions(m.Version, m.Version, &valid);
    if (!valid)
        m.Error = QStringLiteral("the manifest's version is not a version: ") + m.Version;
    else if (m.Sha256.size() != crypto_hash_sha256_BYTES)
        m.Error = QStringLiteral("the manifest's sha256 is not 64 hex digits");
    else if (SafeClientName(m.Name, QString()) != m.Name)
        m.Error = QStringLiteral("the manifest's name is not a plain file name: ") + m.Name;
    return m;
}

// "app.tar.gz" with 2 gives "app.tar (2).gz"; ".bashrc" (dot at 0) gives ".bashrc (2)"; "setup"
// gives "setup (2)".
QString NumberedFileName(const QString& name, int n) {
    if (n <= 0) return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString number = QStringLiteral(" (%1)").arg(n);
    if (dot <= 0) return name + number;
    return name.left(dot) + number + name.mid(dot);
}

int CompareVersions(const QString& a, const QString& b, bool* valid) {
    // At most nine digits a part keep each value inside long long; signs, empty parts and letters
    // are refused.
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,9}(\\.\\d{1,9})*$"));
    const QString ta = a.trimmed(), tb = b.trimmed();
    const bool ok = dotted.match(ta).hasMatch() && dotted.match(tb).hasMatch();
    if (valid) *valid = ok;
    if (!ok) return 0;
    const QStringList pa = ta.split(QLatin1Char('.')), pb = tb.split(QLatin1Char('.'));
    // A missing part counts as 0: "2.0" equals "2.0.0", and "2.10" beats "2.9" because 10 > 9.
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const long long x = i < pa.size() ? pa[i].toLongLong() : 0;
        const long long y = i < pb.size() ? pb[i].toLongLong() : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

QString SafeClientName(const QString& name, const QString& fallback) {
    // lastIndexOf gives -1 when neither separator occurs, so cut + 1 is 0 and the whole name is
    // kept; "a/b\\c.exe" gives "c.exe".
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString base = name.mid(cut + 1).trimmed();
    // A leading dot refuses ".", ".." and hidden names; a leading dash refuses names a program
    // could read as an option.
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')) || base.startsWith(QLatin1Char('-')) ||
        base.size() > kMaxNameChars || HasControl(base))
        return fallback;
    return base;
}

// QProcess::splitCommand groups quoted words and involves no shell.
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
    // Wrong lengths are refused before libsodium is called.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    // sodium_init may be called repeatedly; it reports an error only by a negative result.
    if (sodium_init() < 0) return false;
    // libsodium returns 0 only for a valid signature.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(data.constData()),
                                       static_cast<unsigned long long>(data.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

QByteArray FromHexStrict(const QString& text) {
    QString digits = text;
    // All whitespace goes, newlines included, so hex split over lines still parses.
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    // Requires at least one whole pair, so odd-length or non-hex text gives an empty result.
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
    // The environment value is trimmed just like the build's value.
    if (qEnvironmentVariableIsSet("TARVILEX_UPDATE_URL")) return qEnvironmentVariable("TARVILEX_UPDATE_URL").trimmed();
    return QStringLiteral(TVX_UPDATE_URL).trimmed();
}

// Only the key's length is checked here; a key of the right length that does not fit the
// signatures fails later, in VerifyUpdateSignature.
bool UpdatesPossible(const QByteArray& publicKey) { return publicKey.size() == crypto_sign_PUBLICKEYBYTES; }

// Text that is not even-length hex gives an empty key, which UpdatesPossible rejects.
QByteArray ConfiguredPublicKey() { return FromHexStrict(QStringLiteral(TVX_UPDATE_PUBLIC_KEY)); }

QString SupportEmail() { return QStringLiteral(TVX_SUPPORT_EMAIL); }

// --- the component ---

struct TUpdateCheck::PageResult {
    // Wraps the fetch so it can be copied into the queued lambda that crosses threads.
    FetchOut fetch;
};

struct TUpdateCheck::DownloadResult : KeptDownload {};

// Takes the build's settings; the three start and end hooks are defaults that tests can replace.
TUpdateCheck::TUpdateCheck(QObject* parent) : QObject(parent) {
    const QString url = ConfiguredUpdateUrl();
    if (!url.isEmpty()) InfoUrl = QUrl(url);
    PublicKey = ConfiguredPublicKey();
    DownloadFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Falls back to the home folder when the platform names no download location.
    if (DownloadFolder.isEmpty()) DownloadFolder = QDir::homePath();
    Launch = [](const QString& program, const QStringList& args, const QString& folder) {
        return QProcess::startDetached(program, args, folder);
    };
    // A package goes to the desktop's handler as a file URL rather than being run.
    OpenPackage = [](const QString& path) { return Dialogs().OpenUrl(QUrl::fromLocalFile(path)); };
    EndProgram = [] { QCoreApplication::quit(); };
}

// Setting stop first makes the fetch's ShouldStop end a transfer in flight, and the worker then
// returns without posting, so the join does not wait for a full download.
TUpdateCheck::~TUpdateCheck() {
    *stop_ = true;
    JoinWorker();
}

void TUpdateCheck::JoinWorker() {
    // A std::thread that is still joinable must be joined before it is reassigned or destroyed.
    if (worker_.joinable()) worker_.join();
}

void TUpdateCheck::Start() {
    // busy_ stays true until Finish, so a second Start during a check is ignored.
    if (busy_ || InfoUrl.isEmpty()) return;
    // A build that cannot check a download has no update to offer: nothing is fetched, nothing asked.
    if (!UpdatesPossible(PublicKey)) {
        lastReason_ = QStringLiteral("no key to check downloads with");
        return;
    }
    // Clears everything a previous check left behind before the first fetch.
    busy_ = true;
    redirections_ = 0;
    lastReason_.clear();
    savedFile_.clear();
    info_ = UpdateInfo();
    runArgs_.clear();
    pageUrl_ = InfoUrl;
    FetchPage(pageUrl_);
}

void TUpdateCheck::FetchPage(const QUrl& url) {
    // The previous worker has already posted its result, so this join returns promptly;
    // reassigning a joinable thread would terminate the program.
    JoinWorker();
    // The origin stays InfoUrl even for a redirected page, so the moved page must sit on the
    // configured host.
    const QUrl origin = InfoUrl;
    const int64_t limit = MaxPageBytes;
    const QString ca = CaFile;
    // The worker holds its own shared_ptr copy, so the flag outlives the object if the destructor
    // runs first.
    auto stop = stop_;
    worker_ = std::thread([this, url, origin, limit, ca, stop] {
        PageResult r;
        r.fetch = Fetch(url, origin, limit, ca, *stop);
        // A stopped worker posts nothing, so no callback reaches an object that is being
        // destroyed.
        if (*stop) return;
        QMetaObject::invokeMethod(this, [this, r] { PageArrived(r); }, Qt::QueuedConnection);
    });
}

// The reason is stored before finished is emitted, so handlers already see it through LastReason.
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
        // A relative mxRedirection is resolved against the current page's address.
        const QUrl moved = pageUrl_.resolved(QUrl(info_.Redirection));
        // A redirection that points at the page itself is ignored instead of being fetched again.
        if (moved != pageUrl_) {
            // Counting the step makes the second page's own mxRedirection be ignored; its other
            // tags are used.
            ++redirections_;
            pageUrl_ = moved;
            FetchPage(moved);
            return;
        }
    }

    bool valid = false;
    // Invalid versions compare as 0 and also end the check; page 2.1 against current 2.0 gives 1
    // and goes on.
    if (CompareVersions(info_.Version, CurrentVersion, &valid) <= 0 || !valid)
        return Finish(QStringLiteral("no newer version offered"));

    bool showInfo = false;
    if (OnBeforeShowInfo) OnBeforeShowInfo(showInfo);  // there is no info window of our own to show
    bool mayUpdate = false;
    // Without a handler, or unless the handler sets mayUpdate to true, the check ends as declined.
    if (OnUpdateAvailable) OnUpdateAvailable(info_.Version, mayUpdate);
    if (!mayUpdate) return Finish(QStringLiteral("declined"));

    // An empty address stays an empty QUrl, so StartDownload's refusals catch it.
    const auto resolved = [this](const QString& address) { return address.isEmpty() ? QUrl() : pageUrl_.resolved(QUrl(address)); };
    QUrl signature;
    // A signature address is resolved only when the tag is not already 64 bytes of hex.
    if (!info_.Signature.isEmpty() && FromHexStrict(info_.Signature).size() != crypto_sign_BYTES)
        signature = resolved(info_.Signature);
    StartDownload(info_, resolved(info_.Download), resolved(info_.Manifest), signature);
}

void TUpdateCheck::StartDownload(const UpdateInfo& info, const QUrl& download, const QUrl& manifest,
                                 const QUrl& signatureUrl) {
    // Refusals that need no transfer.
    QString refusal;
    // Refusals go through DownloadEnded, so the host sees OnAfterDownload and OnDownloadError just
    // as for a failed transfer.
    if (!UpdatesPossible(PublicKey))
        refusal = QStringLiteral("no key to check downloads with");
    else if (download.isEmpty())
        refusal = QStringLiteral("the info page names no download");
    else if (manifest.isEmpty())
        refusal = QStringLiteral("the info page names no manifest");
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
    job.manifestUrl = manifest;
    job.signatureUrl = signatureUrl;
    job.origin = InfoUrl;
    // Empty unless the tag was hex; ManifestSignature then fetches from signatureUrl instead.
    job.inlineSignature = FromHexStrict(info.Signature);
    job.key = PublicKey;
    job.folder = DownloadFolder;
    job.ca = CaFile;
    job.limit = MaxDownloadBytes;
    job.offered = info.Version;
    job.current = CurrentVersion;
    auto stop = stop_;
    worker_ = std::thread([this, job, stop] {
        // Runs on the worker and posts each progress report to the owning thread.
        const std::function<void(int64_t, int64_t)> progress = [this](int64_t total, int64_t now) {
            QMetaObject::invokeMethod(this, [this, total, now] { Progress(total, now); }, Qt::QueuedConnection);
        };
        DownloadResult r;
        const UpdateManifest m = VerifiedManifest(job, *stop);
        if (m.Error.isEmpty()) {
            // Posted before the download begins, so runArgs_ is set and OnBeforeDownload fires
            // ahead of any progress or end event queued after it.
            QMetaObject::invokeMethod(this, [this, m] { ManifestVerified(m.Name, m.Args); }, Qt::QueuedConnection);
            // Assigns only the KeptDownload part of r.
            static_cast<KeptDownload&>(r) = DownloadVerified(job, m, *stop, progress);
        } else {
            r.reason = m.Error;
        }
        if (*stop) return;
        QMetaObject::invokeMethod(this, [this, r] { DownloadEnded(r); }, Qt::QueuedConnection);
    });
}

void TUpdateCheck::ManifestVerified(const QString& name, const QString& args) {
    // Run arguments come from the signed manifest, never from the page's mxRunParameters.
    runArgs_ = SplitRunParameters(args);
    if (OnBeforeDownload) OnBeforeDownload(name);
}

void TUpdateCheck::Progress(int64_t total, int64_t now) {
    // Progress arriving after the check has finished is dropped.
    if (busy_ && OnDownload) OnDownload(total, now);
}

void TUpdateCheck::DownloadEnded(const DownloadResult& r) {
    // Called on every ending, refusals included.
    if (OnAfterDownload) OnAfterDownload();
    if (!r.ok) {
        if (OnDownloadError) OnDownloadError();
        return Finish(r.reason);
    }
    savedFile_ = r.path;
    // With RunUpdate off the file is kept and the check ends with an empty reason.
    if (!RunUpdate) return Finish(QString());
    // A package goes to OpenPackage; any other file is launched with its own folder as working
    // directory; a missing hook counts as not started.
    const bool started = IsDeb(r.path) ? OpenPackage && OpenPackage(r.path)
                                       : Launch && Launch(r.path, runArgs_, QFileInfo(r.path).absolutePath());
    if (!started) {
        if (OnCannotExecute) OnCannotExecute();
        return Finish(QStringLiteral("the downloaded file could not be started"));
    }
    // finished is emitted before EndProgram, so handlers run while the program is still up.
    Finish(QString());
    if (Terminate && EndProgram) EndProgram();
}
