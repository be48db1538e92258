// TImgIO::LoadFromURL: the body of a web address, fetched into memory, read by its content.
#include <utility>

#include "io/img_io.h"
#include "io/url_loader.h"

namespace tvx {

void TImgIO::LoadFromURL(const std::string& url) {
    if (!bitmap_) return;
    if (RunAsync([this, url] { LoadFromURL(url); })) return;
    Aborting = 0;
    AbortReason.clear();
    DamageReason.clear();

    UrlFetchOptions options;
    options.Proxy = Url.Proxy;
    options.ProxyUser = Url.ProxyUser;
    options.ProxyPassword = Url.ProxyPassword;
    options.MaxBytes = Url.MaxBytes;
    options.ConnectTimeoutSeconds = Url.ConnectTimeoutSeconds;
    options.TotalTimeoutSeconds = Url.TotalTimeoutSeconds;
    options.OnProgress = [this](int percent) { DoIntProgress(percent); };
    // A progress handler that sets Aborting, or a cancel request, stops the download.
    options.ShouldStop = [this] { return Aborting != 0 || CancelRequested(); };

    UrlFetchResult got = FetchUrl(url, options);
    if (!got.Ok) {
        Fail(CancelRequested() ? std::string(kOperationCancelled) : got.Reason);
        DoFinishWork();
        return;
    }
    TMemoryStream body(std::move(got.Body));
    // As every stream load: the picture has no file name (an address is not one a save may reuse).
    LoadFromStream(body);
}

}  // namespace tvx
