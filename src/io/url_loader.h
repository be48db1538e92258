#pragma once
// The program's one HTTP client: fetches the body of an http:// or https:// address into memory, for the
// URL loader and for the update check. Only those two schemes are spoken, also after a redirect; the
// address goes to the HTTP client alone (never to a shell or a file name). Certificates are always
// checked.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

// libcurl's global set-up, for the process. The engine's start-up calls it once, before any thread runs;
// nothing else may.
void StartHttp();

// Which redirects are followed. Each is followed by the client itself, one request at a time, so that
// every target can be checked before it is asked for.
struct UrlRedirectPolicy {
    int MaxRedirects = 5;
    // Whether an https address may send the client on to a plain http one.
    bool AllowHttpsToHttp = true;
    // Asked about every redirect's target (absolute, as it will be requested) before it is followed: ""
    // lets it through, any other text refuses the redirect with that text as the reason.
    std::function<std::string(const std::string& target)> CheckTarget;
};

struct UrlFetchOptions {
    std::string Proxy;  // "host:port" (or "scheme://host:port"); "" for a direct connection
    std::string ProxyUser, ProxyPassword;
    // A body above this is refused, by its announced length or as it comes; a compressed answer (gzip or
    // deflate, which the client asks for) is counted as it is decoded.
    int64_t MaxBytes = int64_t(256) << 20;
    int ConnectTimeoutSeconds = 15;
    int TotalTimeoutSeconds = 120;  // for the whole fetch, redirects included
    // A transfer slower than LowSpeedBytes a second for LowSpeedSeconds in a row ends, so that a server
    // dripping its answer does not hold the caller for the whole time-out; 0 in either turns it off.
    int LowSpeedBytes = 1024;
    int LowSpeedSeconds = 30;
    UrlRedirectPolicy Redirects;
    // A certificate authority file that replaces the system's store (a test's own authority); "" for the
    // system's store.
    std::string CaFile;
    // The request as the URL loader has always sent it: a browser's agent text and no-cache headers.
    // Without it the request carries no agent and no extra header.
    bool BrowserHeaders = true;
    // Called after each 64 KiB of body with received x 100 / announced length (only when a length was
    // announced).
    std::function<void(int percent)> OnProgress;
    // Called with the announced length (0 when none) and the bytes received so far, each time they have
    // grown by 64 KiB, and when the count reaches the announced length; counts start again on a redirect.
    std::function<void(int64_t total, int64_t received)> OnBytes;
    // Polled while the transfer runs (also while it waits for the server); true stops it.
    std::function<bool()> ShouldStop;
};

// What ended a fetch, for callers that word their own reasons.
enum class UrlFetchFailure {
    None,
    BadAddress,        // not http(s), or control characters: refused before any connection
    Cancelled,         // ShouldStop answered true
    TooLarge,          // above MaxBytes
    HttpStatus,        // an answer other than 2xx (HttpStatus holds it)
    RedirectRefused,   // a redirect's target was refused by the policy
    TooManyRedirects,  // more than MaxRedirects
    Network,           // anything else: the library's own text is in Detail
};

struct UrlFetchResult {
    bool Ok = false;
    UrlFetchFailure Failure = UrlFetchFailure::None;
    std::string Reason;  // why it failed, worded for the user ("" on success)
    std::string Detail;  // the HTTP library's own message, when it gave one
    long HttpStatus = 0;  // of the last response, 0 when none came
    std::vector<uint8_t> Body;
};

// True when the name begins with "http://" or "https://" (any case).
bool IsWebAddress(const std::string& name);

// GET with certificate checks on; a failure never raises, it comes back with a reason.
UrlFetchResult FetchUrl(const std::string& url, const UrlFetchOptions& options);

}  // namespace tvx
