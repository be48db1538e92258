#include "io/url_loader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>

namespace tvx {

void StartHttp() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

constexpr int64_t kProgressBlock = 64 * 1024;
// An announced length is only a claim: the buffer grows with what really arrives beyond this.
constexpr int64_t kMaxReserve = int64_t(16) << 20;
// The agent text the loader has always sent.
const char* const kUserAgent = "Mozilla/4.*";

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Text that came from the network, made fit for a message: printable ASCII, not too long.
std::string Printable(const std::string& s, size_t max = 200) {
    std::string out;
    for (unsigned char c : s) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    }
    return out;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string SecondsText(long ms) {
    const long n = ms / 1000;
    return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

std::string SizeText(int64_t bytes) {
    if (bytes >= (int64_t(1) << 20) && bytes % (int64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// For answers that carry no reason phrase (HTTP/2 and later).
const char* StandardPhrase(long code) {
    switch (code) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}


// "host" or "host:port" of an address (or of a proxy setting, which may lack the scheme), for messages;
// never the user name or password an address may carry.
std::string HostOf(const std::string& url, bool withPort = true) {
    std::string out = "the server";
    CURLU* u = curl_url();
    if (!u) return out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
            out = host;
            if (withPort && curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port)
                out += std::string(":") + port;
        }
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return Printable(out);
}

// The status code of a "HTTP/1.1 200 OK" line, 0 when it has none.
long StatusCodeOf(const std::string& statusLine) {
    const size_t sp = statusLine.find(' ');
    if (sp == std::string::npos) return 0;
    long code = 0;
    for (size_t i = sp + 1; i < statusLine.size() && i < sp + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) return 0;
        code = code * 10 + (statusLine[i] - '0');
    }
    return code;
}

struct Transfer {
    const UrlFetchOptions* opt = nullptr;
    CURL* curl = nullptr;
    std::vector<uint8_t>* body = nullptr;
    int64_t announced = -1;  // Content-Length of the answer whose body arrives, -1 when none
    int64_t nextReport = kProgressBlock;
    int64_t lastBytes = -1;  // the received count last given to OnBytes
    int64_t skipped = 0;     // body bytes of a redirect, read and dropped
    bool tooLarge = false;
    bool stopped = false;
    std::string statusLine;  // the last "HTTP/..." line
    std::string location;    // Location of the last answer

    bool StopRequested() {
        if (!stopped && opt->ShouldStop && opt->ShouldStop()) stopped = true;
        return stopped;
    }
    // Each request of a redirect chain starts with its counts at zero.
    void BeginRequest() {
        body->clear();
        announced = -1;
        nextReport = kProgressBlock;
        lastBytes = -1;
        skipped = 0;
        statusLine.clear();
        location.clear();
    }
    bool InRedirect() const {
        const long code = StatusCodeOf(statusLine);
        return code >= 300 && code <= 399 && !location.empty();
    }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (t.StopRequested()) return 0;  // a short count ends the transfer
    if (t.InRedirect()) {
        // Nobody reads a redirect's own page; it is only kept from running on without end.
        t.skipped += int64_t(bytes);
        if (t.skipped > t.opt->MaxBytes) {
            t.tooLarge = true;
            return 0;
        }
        return bytes;
    }
    std::vector<uint8_t>& body = *t.body;
    if (int64_t(body.size()) + int64_t(bytes) > t.opt->MaxBytes) {
        t.tooLarge = true;
        return 0;
    }
    if (body.empty()) {
        curl_off_t len = -1;
        if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) len = -1;
        t.announced = len;
        if (len > 0) body.reserve(size_t(std::min<int64_t>({len, t.opt->MaxBytes, kMaxReserve})));
    }
    body.insert(body.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + bytes);
    const int64_t got = int64_t(body.size());
    if (got >= t.nextReport) {
        while (t.nextReport <= got) t.nextReport += kProgressBlock;
        if (t.announced > 0 && t.opt->OnProgress)
            t.opt->OnProgress(int(std::min<int64_t>(100, got * 100 / t.announced)));
        if (t.StopRequested()) return 0;
    }
    return bytes;
}

// A Content-Length value: digits only, at most 18 of them; -1 otherwise.
int64_t ParseLength(const std::string& value) {
    if (value.empty() || value.size() > 18) return -1;
    int64_t n = 0;
    for (char ch : value) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return -1;
        n = n * 10 + (ch - '0');
    }
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const std::string line = Trim(std::string(data, bytes));
    if (StartsWithNoCase(line, "http/")) {
        t.statusLine = line;
        t.location.clear();
    } else if (StartsWithNoCase(line, "location:")) {
        t.location = Trim(line.substr(9));
    } else if (StartsWithNoCase(line, "content-length:")) {
        // The body to come is refused before any of it is read. (Only an answer that delivers a body
        // counts: a redirect's or an error's is never kept.)
        const long code = StatusCodeOf(t.statusLine);
        const int64_t n = ParseLength(Trim(line.substr(15)));
        if (code >= 200 && code <= 299 && (n < 0 || n > t.opt->MaxBytes)) {
            t.tooLarge = true;
            t.announced = n;
            return 0;
        }
    }
    return bytes;
}

// Called about once a second even while nothing arrives, so a stop request is seen on a silent server.
int OnTransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    Transfer& t = *static_cast<Transfer*>(user);
    if (t.StopRequested()) return 1;
    if (t.opt->OnBytes && now != t.lastBytes &&
        (t.lastBytes < 0 || now - t.lastBytes >= kProgressBlock || (total > 0 && now == total))) {
        t.lastBytes = now;
        t.opt->OnBytes(int64_t(total), int64_t(now));
    }
    return 0;
}

std::string StatusText(long code, const std::string& statusLine) {
    // "HTTP/1.1 404 Not Found": the phrase follows the second field.
    std::string phrase;
    const size_t sp1 = statusLine.find(' ');
    if (sp1 != std::string::npos) {
        const size_t sp2 = statusLine.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) phrase = Trim(statusLine.substr(sp2 + 1));
    }
    if (phrase.empty()) phrase = StandardPhrase(code);
    std::string s = "HTTP status " + std::to_string(code);
    if (!phrase.empty()) s += " " + Printable(phrase, 80);
    return s;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One fetch: the handle, its settings and what the callbacks gathered, across the requests of a redirect
// chain (the handle is kept, so a connection can serve the next request).
class Session {
public:
    Session(CURL* c, const UrlFetchOptions& o, UrlFetchResult& r) : c_(c), o_(o), r_(r) {
        t_.opt = &o;
        t_.curl = c;
        t_.body = &r.Body;
        connectMs_ = long(std::max(1, o.ConnectTimeoutSeconds)) * 1000;
        totalMs_ = long(std::max(1, o.TotalTimeoutSeconds)) * 1000;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs_);
        Configure();
    }
    // One request of the chain; the result's status is the answer's.
    CURLcode Request(const std::string& address);
    // The absolute target of the answer's redirect ("" when it is not one to follow).
    std::string RedirectTarget() const;
    void Succeed();
    void Fail(CURLcode rc);
    void RefuseRedirect(UrlFetchFailure failure, const std::string& reason);
    const Transfer& transfer() const { return t_; }

private:
    void Configure();
    void SetHeaders();
    std::string TransferFailureText(CURLcode rc, const std::string& host, const std::string& detail);
    std::string ConnectionFailureText(CURLcode rc, const std::string& host, const std::string& detail);
    // A time-out before the whole fetch's deadline can only be the low-speed limit's.
    bool TooSlow() const {
        return o_.LowSpeedBytes > 0 && o_.LowSpeedSeconds > 0 &&
               std::chrono::steady_clock::now() + std::chrono::milliseconds(500) < deadline_;
    }
    std::string EffectiveUrl(const std::string& fallback) const;

    CURL* c_;
    const UrlFetchOptions& o_;
    UrlFetchResult& r_;
    Transfer t_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    char err_[CURL_ERROR_SIZE] = {0};
    long connectMs_ = 0, totalMs_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::string address_;
};

void Session::SetHeaders() {
    if (!o_.BrowserHeaders) return;
    curl_slist* l = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (l) l = curl_slist_append(l, "Pragma: no-cache");
    headers_.reset(l);
    curl_easy_setopt(c_, CURLOPT_USERAGENT, kUserAgent);
    if (headers_) curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_.get());
}

void Session::Configure() {
    // Only the two web schemes. Redirects are followed here, one request at a time, so that each target
    // is checked before it is asked for.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c_, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c_, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(c_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o_.CaFile.empty()) curl_easy_setopt(c_, CURLOPT_CAINFO, o_.CaFile.c_str());
    // Loads run on worker threads: no signals for the resolver's time-outs.
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c_, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c_, CURLOPT_CONNECTTIMEOUT_MS, connectMs_);
    if (o_.LowSpeedBytes > 0 && o_.LowSpeedSeconds > 0) {
        curl_easy_setopt(c_, CURLOPT_LOW_SPEED_LIMIT, long(o_.LowSpeedBytes));
        curl_easy_setopt(c_, CURLOPT_LOW_SPEED_TIME, long(o_.LowSpeedSeconds));
    }
    // The body callback sees the decoded bytes, so MaxBytes bounds what a small compressed answer becomes.
    curl_easy_setopt(c_, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    SetHeaders();
    // The caller's proxy setting alone decides: "" also keeps proxies of the environment out.
    curl_easy_setopt(c_, CURLOPT_PROXY, o_.Proxy.c_str());
    if (!o_.Proxy.empty() && !o_.ProxyUser.empty()) {
        curl_easy_setopt(c_, CURLOPT_PROXYUSERNAME, o_.ProxyUser.c_str());
        curl_easy_setopt(c_, CURLOPT_PROXYPASSWORD, o_.ProxyPassword.c_str());
    }
    curl_easy_setopt(c_, CURLOPT_ERRORBUFFER, err_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &t_);
    curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c_, CURLOPT_HEADERDATA, &t_);
    curl_easy_setopt(c_, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
    curl_easy_setopt(c_, CURLOPT_XFERINFODATA, &t_);
    curl_easy_setopt(c_, CURLOPT_NOPROGRESS, 0L);
}

CURLcode Session::Request(const std::string& address) {
    address_ = address;
    t_.BeginRequest();
    err_[0] = 0;
    // The time-out holds for the whole chain: each request gets what is left of it.
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
    curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left.count())));
    curl_easy_setopt(c_, CURLOPT_URL, address.c_str());
    const CURLcode rc = curl_easy_perform(c_);
    long status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    r_.HttpStatus = status;
    return rc;
}

std::string Session::RedirectTarget() const {
    if (!t_.InRedirect()) return {};
    const char* next = nullptr;
    curl_easy_getinfo(c_, CURLINFO_REDIRECT_URL, &next);
    return next ? std::string(next) : std::string();
}

std::string Session::EffectiveUrl(const std::string& fallback) const {
    const char* effective = nullptr;
    curl_easy_getinfo(c_, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? std::string(effective) : fallback;
}

void Session::Succeed() {
    if (r_.HttpStatus >= 200 && r_.HttpStatus <= 299) {
        r_.Ok = true;
        return;
    }
    r_.Failure = UrlFetchFailure::HttpStatus;
    r_.Reason = StatusText(r_.HttpStatus, t_.statusLine);
    r_.Body.clear();
}

void Session::RefuseRedirect(UrlFetchFailure failure, const std::string& reason) {
    r_.Body.clear();
    r_.Body.shrink_to_fit();
    r_.Failure = failure;
    r_.Reason = reason;
}

void Session::Fail(CURLcode rc) {
    r_.Body.clear();
    r_.Body.shrink_to_fit();
    r_.Detail = err_[0] ? std::string(err_) : std::string(curl_easy_strerror(rc));
    const std::string host = HostOf(EffectiveUrl(address_));
    const std::string detail = Printable(Trim(r_.Detail));
    const std::string limit = SizeText(o_.MaxBytes);
    if (t_.stopped || rc == CURLE_ABORTED_BY_CALLBACK) {
        r_.Failure = UrlFetchFailure::Cancelled;
        r_.Reason = "the download was cancelled";
    } else if (t_.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        r_.Failure = UrlFetchFailure::TooLarge;
        // A compressed answer announces its coded length, which may be far below what it becomes.
        r_.Reason = t_.tooLarge && t_.announced > o_.MaxBytes
                        ? "the file is " + SizeText(t_.announced) + ", above the download limit of " + limit
                        : "the download is larger than the limit of " + limit;
    } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
        r_.Failure = UrlFetchFailure::HttpStatus;
        r_.Reason = StatusText(r_.HttpStatus, t_.statusLine);
    } else {
        r_.Failure = UrlFetchFailure::Network;
        r_.Reason = TransferFailureText(rc, host, detail);
    }
}

std::string Session::TransferFailureText(CURLcode rc, const std::string& host, const std::string& detail) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "only http:// and https:// addresses can be loaded";
        case CURLE_URL_MALFORMAT:
            return "malformed address: " + detail;
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host \"" + HostOf(EffectiveUrl(address_), false) + "\" not found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy \"" + HostOf(o_.Proxy, false) + "\" not found";
        case CURLE_GOT_NOTHING:
            return "the server " + host + " closed the connection without an answer";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
            return "the download broke off: " + detail;
        default:
            return ConnectionFailureText(rc, host, detail);
    }
}

std::string Session::ConnectionFailureText(CURLcode rc, const std::string& host, const std::string& detail) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT: {
            long osErr = 0;
            curl_easy_getinfo(c_, CURLINFO_OS_ERRNO, &osErr);
            return osErr == ECONNREFUSED ? "connection to " + host + " refused"
                                         : "could not connect to " + host + ": " + detail;
        }
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connectUs = 0;
            curl_easy_getinfo(c_, CURLINFO_CONNECT_TIME_T, &connectUs);
            if (connectUs <= 0)
                return "time-out: no connection to " + host + " within " + SecondsText(std::min(connectMs_, totalMs_));
            if (TooSlow())
                return "the server " + host + " sent less than " + std::to_string(o_.LowSpeedBytes) +
                       " bytes a second for " + SecondsText(long(o_.LowSpeedSeconds) * 1000);
            if (r_.HttpStatus == 0) return "time-out: no answer from " + host + " within " + SecondsText(totalMs_);
            return "time-out: the download did not end within " + SecondsText(totalMs_);
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the certificate of " + host + " could not be verified: " + detail;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "secure connection to " + host + " failed: " + detail;
        default:
            return "the download failed: " + detail;
    }
}

// Whether the policy lets the chain go on to target; sets the refusal on the session when not.
bool FollowRedirect(Session& s, const UrlFetchOptions& o, const std::string& from, const std::string& target) {
    if (o.Redirects.CheckTarget) {
        const std::string refusal = o.Redirects.CheckTarget(target);
        if (!refusal.empty()) {
            s.RefuseRedirect(UrlFetchFailure::RedirectRefused, refusal);
            return false;
        }
    }
    if (!IsWebAddress(target)) {
        std::string reason = "redirected to an address that is not http:// or https://";
        if (!s.transfer().location.empty()) reason += " (\"" + Printable(s.transfer().location) + "\")";
        s.RefuseRedirect(UrlFetchFailure::RedirectRefused, reason);
        return false;
    }
    if (!o.Redirects.AllowHttpsToHttp && StartsWithNoCase(from, "https://") && StartsWithNoCase(target, "http://")) {
        s.RefuseRedirect(UrlFetchFailure::RedirectRefused, "redirected from https:// to http://");
        return false;
    }
    return true;
}

// Schemes and characters an address must pass before any connection is made.
bool RefusedAddress(const std::string& url, UrlFetchResult& r) {
    r.Failure = UrlFetchFailure::BadAddress;
    if (!IsWebAddress(url)) {
        r.Reason = "only http:// and https:// addresses can be loaded";
        return true;
    }
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) {
            r.Reason = "the address holds control characters";
            return true;
        }
    r.Failure = UrlFetchFailure::None;
    return false;
}

}  // namespace

bool IsWebAddress(const std::string& name) {
    return StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://");
}

UrlFetchResult FetchUrl(const std::string& url, const UrlFetchOptions& o) {
    UrlFetchResult r;
    if (RefusedAddress(url, r)) return r;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        r.Failure = UrlFetchFailure::Network;
        r.Reason = "the HTTP client could not start";
        return r;
    }
    Session s(handle.get(), o, r);
    const int maxRedirects = std::max(0, o.Redirects.MaxRedirects);
    std::string address = url;
    for (int redirects = 0;; ++redirects) {
        const CURLcode rc = s.Request(address);
        if (rc != CURLE_OK) {
            s.Fail(rc);
            return r;
        }
        const std::string target = s.RedirectTarget();
        if (target.empty()) {
            s.Succeed();
            return r;
        }
        if (redirects == maxRedirects) {
            s.RefuseRedirect(UrlFetchFailure::TooManyRedirects,
                             "more than " + std::to_string(maxRedirects) + " redirects");
            return r;
        }
        if (!FollowRedirect(s, o, address, target)) return r;
        address = target;
    }
}

}  // namespace tvx
