// Loading from web addresses against a local HTTP server (in this process, on 127.0.0.1): the body read
// by content, the schemes and redirects allowed, the byte limit, time-outs, the proxy settings, the
// redirect policy and certificate authority of the HTTP client, and every failure's reason.
#include <gtest/gtest.h>
#include <zlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "io/img_io.h"
#include "io/url_loader.h"
#include "io_test_helpers.h"

namespace tvx {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpTestServer;
using test::ScratchDir;

// n zero bytes, compressed as an HTTP server would send them with Content-Encoding gzip or deflate.
std::string Compressed(size_t n, bool gzip) {
    const std::string plain(n, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(n)), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Serves /files/NAME from a folder; /chain/N/NAME reaches it after N redirects; /to-file redirects to a
// file:// address; /to/ADDRESS redirects to ADDRESS; /big/N sends N bytes with a Content-Length,
// /chunked/N without one, /slow/N slowly; /agent answers with the request's User-Agent and Cache-Control. A request in
// proxy form is served when it brings the proxy credentials "user:secret".
HttpResponse Serve(const std::string& root, const HttpRequest& q) {
    if (q.target.rfind("http://", 0) == 0 && q.Header("proxy-authorization") != "Basic dXNlcjpzZWNyZXQ=") {
        HttpResponse who = HttpResponse::Text(407, "who?");
        who.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"t\"");
        return who;
    }
    const std::string p = q.Path();
    const auto tail = [&](const char* prefix) { return p.substr(std::strlen(prefix)); };
    if (p.rfind("/files/", 0) == 0) return HttpResponse::File(root + "/" + std::filesystem::path(p).filename().string());
    if (p.rfind("/chain/", 0) == 0) {
        const std::string rest = tail("/chain/");
        const int n = std::stoi(rest);
        const std::string name = rest.substr(rest.find('/') + 1);
        return HttpResponse::Redirect(n > 1 ? "/chain/" + std::to_string(n - 1) + "/" + name : "/files/" + name);
    }
    if (p == "/to-file") return HttpResponse::Redirect("file:///etc/passwd");
    if (p.rfind("/to/", 0) == 0) return HttpResponse::Redirect(q.target.substr(q.target.find("/to/") + 4));
    if (p.rfind("/big/", 0) == 0) return HttpResponse::Text(200, std::string(std::stoul(tail("/big/")), '\0'));
    if (p.rfind("/chunked/", 0) == 0) {
        HttpResponse r = HttpResponse::Text(200, std::string(std::stoul(tail("/chunked/")), '\0'));
        r.chunked = true;
        return r;
    }
    if (p.rfind("/slow/", 0) == 0) {
        HttpResponse r = HttpResponse::Text(200, std::string(std::stoul(tail("/slow/")), '\0'));
        r.pause = std::chrono::milliseconds(200);  // the body takes longer than the client will wait
        return r;
    }
    if (p.rfind("/drip/", 0) == 0) {
        HttpResponse r = HttpResponse::Text(200, std::string(std::stoul(tail("/drip/")), '\0'));
        r.pause = std::chrono::milliseconds(1500);
        return r;
    }
    if (p.rfind("/gzip/", 0) == 0 || p.rfind("/deflate/", 0) == 0) {
        const bool gzip = p[1] == 'g';
        HttpResponse r = HttpResponse::Text(200, Compressed(std::stoul(tail(gzip ? "/gzip/" : "/deflate/")), gzip));
        r.headers.emplace_back("Content-Encoding", gzip ? "gzip" : "deflate");
        return r;
    }
    if (p == "/agent") return HttpResponse::Text(200, q.Header("user-agent") + "|" + q.Header("cache-control"));
    return HttpResponse::Text(404, "not here");
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class UrlLoader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        // A noisy picture, so that its PNG spans several 64 KiB blocks.
        TImgIO io;
        uint32_t seed = 12345;
        test::FillRGB(*io.AttachedImgBitmap(), 300, 200, [&](int x, int y) {
            seed = seed * 1103515245 + 12345;
            return test::Rgb(x, y, int(seed >> 24));
        });
        io.SaveToFile(*dir_ / "photo.png");
        const std::string root = dir_->path().string();
        const auto handler = [root](const HttpRequest& q) { return Serve(root, q); };
        server_ = new HttpTestServer(handler);
        // Takes connections and never answers.
        silent_ = new HttpTestServer([](const HttpRequest&) { return HttpResponse::Hang(); });
        cert_ = *dir_ / "cert.pem";
        if (test::MakeLoopbackCertificate(cert_, *dir_ / "key.pem"))
            tls_ = new HttpTestServer(handler, cert_, *dir_ / "key.pem");
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete silent_;
        delete server_;
        delete dir_;
        tls_ = silent_ = server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->Running() && silent_->Running()) << "the local HTTP server did not start";
    }
    static std::string SilentUrl() { return silent_->Url("/files/a.png"); }
    static std::vector<uint8_t> LocalPixels(const std::string& name) {
        TImgIO io;
        io.LoadFromFile(*dir_ / name);
        EXPECT_FALSE(io.Aborting) << io.AbortReason;
        return test::PixelBytes(*io.AttachedImgBitmap(), true);
    }

    static ScratchDir* dir_;
    static HttpTestServer *server_, *silent_, *tls_;  // tls_ is null without openssl
    static std::string cert_;
};
ScratchDir* UrlLoader::dir_ = nullptr;
HttpTestServer* UrlLoader::server_ = nullptr;
HttpTestServer* UrlLoader::silent_ = nullptr;
HttpTestServer* UrlLoader::tls_ = nullptr;
std::string UrlLoader::cert_;

TEST_F(UrlLoader, LoadsAServedPngByItsContent) {
    const std::string url = server_->Url("/files/photo.png");
    TImgIO io;
    int finished = 0;
    io.OnFinishWork = [&](TImgIO*) { ++finished; };
    io.LoadFromURL(url);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.FileType, iftPNG);
    EXPECT_EQ(io.Params.FileName, "") << "an address is no file name";
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(test::PixelBytes(*io.AttachedImgBitmap(), true), LocalPixels("photo.png"));

    // LoadFromFile hands web addresses (either scheme, any case) to the same loader; five redirects are
    // followed.
    TImgIO viaName;
    const std::string chained = "HTTP://127.0.0.1:" + std::to_string(server_->Port()) + "/chain/5/photo.png";
    viaName.LoadFromFile(chained);
    ASSERT_FALSE(viaName.Aborting) << viaName.AbortReason;
    EXPECT_EQ(viaName.Params.FileName, "");
    EXPECT_EQ(test::PixelBytes(*viaName.AttachedImgBitmap(), true), LocalPixels("photo.png"));
}

TEST_F(UrlLoader, ReportsProgressPerBlockOfTheAnnouncedLength) {
    const int64_t size = 300000;
    std::vector<int> percents;
    UrlFetchOptions o;
    o.OnProgress = [&](int p) { percents.push_back(p); };
    UrlFetchResult r = FetchUrl(server_->Url("/big/" + std::to_string(size)), o);
    ASSERT_TRUE(r.Ok) << r.Reason;
    EXPECT_EQ(int64_t(r.Body.size()), size);
    EXPECT_EQ(r.HttpStatus, 200);
    // One report per 64 KiB received: 4 of them, each at least the share of its block.
    ASSERT_EQ(percents.size(), 4u);
    for (size_t i = 0; i < percents.size(); ++i) {
        EXPECT_GE(percents[i], int(int64_t(i + 1) * 65536 * 100 / size)) << i;
        EXPECT_LE(percents[i], 100);
    }

    // Without an announced length there is nothing to take a share of.
    percents.clear();
    r = FetchUrl(server_->Url("/chunked/" + std::to_string(size)), o);
    ASSERT_TRUE(r.Ok) << r.Reason;
    EXPECT_EQ(int64_t(r.Body.size()), size);
    EXPECT_TRUE(percents.empty());
}

struct FailureCase {
    const char* what;
    std::string url;
    std::string reason;  // the whole reason, or its beginning when prefix is set
    bool prefix = false;
};

TEST_F(UrlLoader, EveryFailureSetsAbortingWithItsReason) {
    const std::string silent = SilentUrl();
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::vector<FailureCase> cases = {
        {"missing file", server_->Url("/files/none.png"), "HTTP status 404 Not Found"},
        {"redirect to a file", server_->Url("/to-file"),
         "redirected to an address that is not http:// or https:// (\"file:///etc/passwd\")"},
        {"six redirects", server_->Url("/chain/6/photo.png"), "more than 5 redirects"},
        {"announced body above the limit", server_->Url("/big/200000"),
         "the file is 200000 bytes, above the download limit of 100000 bytes"},
        {"unannounced body above the limit", server_->Url("/chunked/200000"),
         "the download is larger than the limit of 100000 bytes"},
        {"server that never answers", silent, "time-out: no answer from " + silent_->HostPort() + " within 1 second"},
        {"body slower than the time-out", server_->Url("/slow/80000"), "time-out: the download did not end within 1 second"},
        {"nothing listens", "http://" + closed + "/a.png", "connection to " + closed + " refused"},
        {"unknown host", "http://tvx-test.invalid/a.png", "host \"tvx-test.invalid\" not found"},
        // Other schemes are refused before any connection: the silent server would make them time out.
        {"ftp", "ftp://" + silent_->HostPort() + "/a.png", "only http:// and https:// addresses can be loaded"},
        {"file", "file:///etc/passwd", "only http:// and https:// addresses can be loaded"},
        {"no scheme", silent_->HostPort() + "/a.png", "only http:// and https:// addresses can be loaded"},
        {"control character", server_->Url("/files/photo.png\r\nX: y"), "the address holds control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIO io;
        io.Url.MaxBytes = 100000;
        io.Url.ConnectTimeoutSeconds = 1;
        io.Url.TotalTimeoutSeconds = 1;
        test::FillRGB(*io.AttachedImgBitmap(), 3, 2, [](int, int) { return test::Rgb(7, 8, 9); });
        int finished = 0;
        io.OnFinishWork = [&](TImgIO*) { ++finished; };
        const auto start = std::chrono::steady_clock::now();
        io.LoadFromURL(c.url);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(io.Aborting);
        if (c.prefix)
            EXPECT_EQ(io.AbortReason.substr(0, c.reason.size()), c.reason) << io.AbortReason;
        else
            EXPECT_EQ(io.AbortReason, c.reason);
        EXPECT_EQ(finished, 1);
        EXPECT_LT(seconds, 10.0);  // the time-out holds: nothing waits for the server's mercy
        EXPECT_EQ(io.AttachedImgBitmap()->Width(), 3);  // a failed download leaves the image alone
    }
}

TEST_F(UrlLoader, CertificatesAreVerified) {
    TVX_REQUIRE_TOOL(access("/usr/bin/openssl", X_OK) == 0, "openssl");
    ASSERT_NE(tls_, nullptr) << "no TLS server (the certificate could not be made)";
    ASSERT_TRUE(tls_->Running());
    TImgIO io;
    io.Url.TotalTimeoutSeconds = 5;
    io.LoadFromURL(tls_->Url("/files/photo.png"));
    EXPECT_TRUE(io.Aborting);
    const std::string expected = "the certificate of " + tls_->HostPort() + " could not be verified";
    EXPECT_EQ(io.AbortReason.substr(0, expected.size()), expected) << io.AbortReason;

    // A certificate authority of the caller's own replaces the system's store: the same server passes.
    UrlFetchOptions o;
    o.CaFile = cert_;
    const UrlFetchResult trusted = FetchUrl(tls_->Url("/files/photo.png"), o);
    ASSERT_TRUE(trusted.Ok) << trusted.Reason;
    EXPECT_EQ(trusted.Body, test::ReadAll(*dir_ / "photo.png"));
}

// Every redirect's target goes through the policy before it is asked for: the count, the caller's own
// check (with the target as an absolute address) and the step down from https to plain http.
TEST_F(UrlLoader, RedirectsFollowThePolicy) {
    std::vector<std::string> asked;
    UrlFetchOptions o;
    o.Redirects.CheckTarget = [&](const std::string& target) {
        asked.push_back(target);
        return target.find("/files/") != std::string::npos ? std::string("not there, please") : std::string();
    };
    UrlFetchResult r = FetchUrl(server_->Url("/chain/2/photo.png"), o);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Failure, UrlFetchFailure::RedirectRefused);
    EXPECT_EQ(r.Reason, "not there, please");
    EXPECT_TRUE(r.Body.empty());
    EXPECT_EQ(asked, (std::vector<std::string>{server_->Url("/chain/1/photo.png"), server_->Url("/files/photo.png")}));
    EXPECT_EQ(server_->Requests().back(), "/chain/1/photo.png");  // the refused target was never requested

    o = UrlFetchOptions();
    o.Redirects.MaxRedirects = 1;
    r = FetchUrl(server_->Url("/chain/2/photo.png"), o);
    EXPECT_EQ(r.Failure, UrlFetchFailure::TooManyRedirects);
    EXPECT_EQ(r.Reason, "more than 1 redirects");
    EXPECT_EQ(r.HttpStatus, 302);
    r = FetchUrl(server_->Url("/chain/1/photo.png"), o);
    EXPECT_TRUE(r.Ok) << r.Reason;

    if (!tls_) GTEST_SKIP() << "no TLS server (openssl is missing)";
    o = UrlFetchOptions();
    o.CaFile = cert_;
    const std::string down = tls_->Url("/to/" + server_->Url("/files/photo.png"));
    r = FetchUrl(down, o);
    EXPECT_TRUE(r.Ok) << r.Reason;  // both callers allow it today
    o.Redirects.AllowHttpsToHttp = false;
    r = FetchUrl(down, o);
    EXPECT_EQ(r.Failure, UrlFetchFailure::RedirectRefused);
    EXPECT_EQ(r.Reason, "redirected from https:// to http://");
}

// The loader's request looks as it always has to a server; without those headers it carries none.
TEST_F(UrlLoader, BrowserHeadersAreTheCallersChoice) {
    UrlFetchOptions o;
    UrlFetchResult r = FetchUrl(server_->Url("/agent"), o);
    ASSERT_TRUE(r.Ok) << r.Reason;
    EXPECT_EQ(std::string(r.Body.begin(), r.Body.end()), "Mozilla/4.*|no-cache");
    o.BrowserHeaders = false;
    r = FetchUrl(server_->Url("/agent"), o);
    ASSERT_TRUE(r.Ok) << r.Reason;
    EXPECT_EQ(std::string(r.Body.begin(), r.Body.end()), "|");
}

TEST_F(UrlLoader, GoesThroughTheConfiguredProxyWithItsCredentials) {
    // The local server plays the proxy: the host of the address is never resolved.
    const std::string url = "http://images.tvx-test.invalid/files/photo.png";
    TImgIO io;
    io.Url.Proxy = server_->HostPort();
    io.Url.ProxyUser = "user";
    io.Url.ProxyPassword = "secret";
    io.LoadFromURL(url);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(test::PixelBytes(*io.AttachedImgBitmap(), true), LocalPixels("photo.png"));

    io.Url.ProxyPassword = "wrong";
    io.LoadFromURL(url);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "HTTP status 407 Proxy Authentication Required");
}

TEST_F(UrlLoader, StopsWhenAbortingIsSetOrTheLoadIsCancelled) {
    // A progress handler that sets Aborting ends the download at the next block.
    TImgIO io;
    int reports = 0;
    io.OnProgress = [&](TImgIO* sender, int) {
        ++reports;
        sender->Aborting = 1;
    };
    io.LoadFromURL(server_->Url("/big/3000000"));
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "the download was cancelled");
    EXPECT_EQ(reports, 2);  // the block that set it, and the finish

    // An asynchronous load waiting on a silent server ends when it is cancelled, long before its time-out.
    TImgBitmap target;
    TImgIO async;
    async.SetAttachedImgBitmap(&target);
    async.AsyncMode = true;
    async.Url.TotalTimeoutSeconds = 60;
    std::atomic<int> done{0};
    bool ok = true;
    async.OnAsyncDone = [&](TImgIO*, bool result) {
        ok = result;
        ++done;
    };
    const auto start = std::chrono::steady_clock::now();
    const size_t asked = silent_->Requests().size();
    async.LoadFromURL(SilentUrl());
    // Cancelled once the request has reached the server, so the load is waiting for the answer.
    ASSERT_TRUE(silent_->WaitForRequests(asked + 1));
    async.CancelAsync();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(async.AbortReason, TImgIO::kOperationCancelled);
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
// A server that drips its answer is left after the low-speed limit, not the whole time-out; a compressed
// answer is decoded and counted against the byte limit as the bytes it becomes.
TEST_F(UrlLoader, DripsAndCompressedAnswersAreBounded) {
    struct Case {
        std::string path;
        bool ok;
        const char* reason;
    };
    const Case cases[] = {
        {"/drip/65536", false, "sent less than 100000 bytes a second for 1 second"},
        {"/gzip/90000", true, ""},
        {"/deflate/90000", true, ""},
        {"/gzip/50000000", false, "the download is larger than the limit of 100000 bytes"},
        {"/deflate/50000000", false, "the download is larger than the limit of 100000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        UrlFetchOptions o;
        o.MaxBytes = 100000;
        o.TotalTimeoutSeconds = 30;
        // Only the drip meets the low-speed limit: making a compressed answer may take the server a while.
        o.LowSpeedBytes = c.path.rfind("/drip/", 0) == 0 ? 100000 : 0;
        o.LowSpeedSeconds = 1;
        const auto start = std::chrono::steady_clock::now();
        const UrlFetchResult r = FetchUrl(server_->Url(c.path), o);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.Ok, c.ok) << r.Reason;
        EXPECT_NE(r.Reason.find(c.reason), std::string::npos) << r.Reason;
        EXPECT_LT(seconds, 15);
        if (c.ok) EXPECT_EQ(r.Body, std::vector<uint8_t>(90000, 0));
    }
}

}  // namespace tvx
