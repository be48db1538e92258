#include "io/url_loader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace tvx {

void StartHttp() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct Transfer {
    const UrlFetchOptions* opt = nullptr;
    CURL* curl = nullptr;
    std::vector<uint8_t>* body = nullptr;
    int64_t announced = -1;  // Content-Length of the answer whose body arrives, -1 when none
    int64_t nextReport = kProgressBlock;
    bool tooLarge = false;
    bool stopped = false;
    std::string statusLine;  // the last "HTTP/..." line
    std::string location;    // Location of the last answer

    bool StopRequested() {
        if (!stopped && opt->ShouldStop && opt->ShouldStop()) stopped = true;
        return stopped;
    }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (t.StopRequested()) return 0;  // a short count ends the transfer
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
        // counts: a redirect's or an error's is never read.)
        const long code = StatusCodeOf(t.statusLine);
        const std::string value = Trim(line.substr(15));
        int64_t n = 0;
        bool valid = !value.empty() && value.size() <= 18;
        for (char ch : value) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) valid = false;
            if (valid) n = n * 10 + (ch - '0');
        }
        if (code >= 200 && code <= 299 && (!valid || n > t.opt->MaxBytes)) {
            t.tooLarge = true;
            t.announced = valid ? n : -1;
            return 0;
        }
    }
    return bytes;
}

// Called about once a second even while nothing arrives, so a stop request is seen on a silent server.
int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->StopRequested() ? 1 : 0;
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

}  // namespace

bool IsWebAddress(const std::string& name) {
    return StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://");
}

UrlFetchResult FetchUrl(const std::string& url, const UrlFetchOptions& o) {
    UrlFetchResult r;
    if (!IsWebAddress(url)) {
        r.Reason = "only http:// and https:// addresses can be loaded";
        return r;
    }
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) {
            r.Reason = "the address holds control characters";
            return r;
        }

    StartHttp();  // done by the engine's start-up already; a no-op then
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        r.Reason = "the HTTP client could not start";
        return r;
    }
    CURL* c = handle.get();
    char err[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.opt = &o;
    t.curl = c;
    t.body = &r.Body;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    {
        curl_slist* l = curl_slist_append(nullptr, "Cache-Control: no-cache");
        if (l) l = curl_slist_append(l, "Pragma: no-cache");
        headers.reset(l);
    }
    const long connectMs = long(std::max(1, o.ConnectTimeoutSeconds)) * 1000;
    const long totalMs = long(std::max(1, o.TotalTimeoutSeconds)) * 1000;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only the two web schemes, for the first request and for every redirect.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(std::max(0, o.MaxRedirects)));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Loads run on worker threads: no signals for the resolver's time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The component's proxy setting alone decides: "" also keeps proxies of the environment out.
    curl_easy_setopt(c, CURLOPT_PROXY, o.Proxy.c_str());
    if (!o.Proxy.empty() && !o.ProxyUser.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, o.ProxyUser.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, o.ProxyPassword.c_str());
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.HttpStatus = status;
    const char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string host = HostOf(effective ? effective : url);
    const std::string detail = err[0] ? Printable(Trim(err)) : Printable(curl_easy_strerror(rc));
    const std::string limit = SizeText(o.MaxBytes);

    if (rc == CURLE_OK) {
        if (status >= 200 && status <= 299) {
            r.Ok = true;
            return r;
        }
        r.Reason = StatusText(status, t.statusLine);
        r.Body.clear();
        return r;
    }
    r.Body.clear();
    r.Body.shrink_to_fit();
    if (t.stopped) {
        r.Reason = "the download was cancelled";
        return r;
    }
    if (t.tooLarge) {
        r.Reason = t.announced > 0 ? "the file is " + SizeText(t.announced) + ", above the download limit of " + limit
                                   : "the download is larger than the limit of " + limit;
        return r;
    }
    switch (rc) {
        case CURLE_FILESIZE_EXCEEDED:
            r.Reason = "the download is larger than the limit of " + limit;
            break;
        case CURLE_HTTP_RETURNED_ERROR:
            r.Reason = StatusText(status, t.statusLine);
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first address was checked above: this was a redirect.
            r.Reason = "redirected to an address that is not http:// or https://";
            if (!t.location.empty()) r.Reason += " (\"" + Printable(t.location) + "\")";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            r.Reason = "more than " + std::to_string(std::max(0, o.MaxRedirects)) + " redirects";
            break;
        case CURLE_URL_MALFORMAT:
            r.Reason = "malformed address: " + detail;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            r.Reason = "host \"" + HostOf(effective ? effective : url, false) + "\" not found";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            r.Reason = "proxy \"" + HostOf(o.Proxy, false) + "\" not found";
            break;
        case CURLE_COULDNT_CONNECT: {
            long osErr = 0;
            curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
            r.Reason = osErr == ECONNREFUSED ? "connection to " + host + " refused"
                                             : "could not connect to " + host + ": " + detail;
            break;
        }
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connectUs = 0;
            curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectUs);
            if (connectUs <= 0)
                r.Reason = "time-out: no connection to " + host + " within " + SecondsText(std::min(connectMs, totalMs));
            else if (status == 0)
                r.Reason = "time-out: no answer from " + host + " within " + SecondsText(totalMs);
            else
                r.Reason = "time-out: the download did not end within " + SecondsText(totalMs);
            break;
        }
        case CURLE_ABORTED_BY_CALLBACK:
            r.Reason = "the download was cancelled";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            r.Reason = "the certificate of " + host + " could not be verified: " + detail;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            r.Reason = "secure connection to " + host + " failed: " + detail;
            break;
        case CURLE_GOT_NOTHING:
            r.Reason = "the server " + host + " closed the connection without an answer";
            break;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
            r.Reason = "the download broke off: " + detail;
            break;
        default:
            r.Reason = "the download failed: " + detail;
            break;
    }
    return r;
}

}  // namespace tvx
