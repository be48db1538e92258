#pragma once
// Fetches the body of an http:// or https:// address into memory. Only those two schemes are spoken,
// also after a redirect; the address goes to the HTTP client alone (never to a shell or a file name).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

// libcurl's global set-up, once for the process (the engine's start-up calls it before any thread runs).
void StartHttp();

struct UrlFetchOptions {
    std::string Proxy;  // "host:port" (or "scheme://host:port"); "" for a direct connection
    std::string ProxyUser, ProxyPassword;
    int64_t MaxBytes = int64_t(256) << 20;  // a body above this is refused, by its announced length or as it comes
    int ConnectTimeoutSeconds = 15;
    int TotalTimeoutSeconds = 120;
    int MaxRedirects = 5;
    // Called after each 64 KiB of body with received x 100 / announced length (only when a length was
    // announced).
    std::function<void(int percent)> OnProgress;
    // Polled while the transfer runs (also while it waits for the server); true stops it.
    std::function<bool()> ShouldStop;
};

struct UrlFetchResult {
    bool Ok = false;
    std::string Reason;  // why it failed ("" on success)
    long HttpStatus = 0;  // of the last response, 0 when none came
    std::vector<uint8_t> Body;
};

// True when the name begins with "http://" or "https://" (any case).
bool IsWebAddress(const std::string& name);

// GET with certificate checks on; a failure never raises, it comes back with a reason.
UrlFetchResult FetchUrl(const std::string& url, const UrlFetchOptions& options);

}  // namespace tvx
