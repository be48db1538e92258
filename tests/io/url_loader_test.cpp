// Loading from web addresses against a local HTTP server (Python's http.server on 127.0.0.1): the body
// read by content, the schemes and redirects allowed, the byte limit, time-outs, the proxy settings and
// every failure's reason.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "io/img_io.h"
#include "io/url_loader.h"
#include "io_test_helpers.h"

extern char** environ;

namespace tvx {
namespace {

using test::ScratchDir;

// Serves /files/NAME from a folder; /chain/N/NAME reaches it after N redirects; /to-file redirects to a
// file:// address; /big/N sends N bytes with a Content-Length, /chunked/N without one. A request in
// proxy form is served when it brings the proxy credentials "user:secret". A second socket accepts
// connections and never answers; with a certificate and key, a TLS server serves the same paths.
const char* const kServerScript = R"PY(
import base64, os, socket, ssl, sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

root = sys.argv[1]
proxy_auth = "Basic " + base64.b64encode(b"user:secret").decode()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def body(self, code, data, extra=()):
        self.send_response(code)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        p = self.path
        if p.startswith("http://"):
            if self.headers.get("Proxy-Authorization") != proxy_auth:
                return self.body(407, b"who?", [("Proxy-Authenticate", 'Basic realm="t"')])
            p = "/" + p.split("/", 3)[3]
        p = p.split("?")[0]
        if p.startswith("/files/"):
            try:
                data = open(os.path.join(root, os.path.basename(p)), "rb").read()
            except OSError:
                return self.body(404, b"missing")
            return self.body(200, data)
        if p.startswith("/chain/"):
            _, _, n, name = p.split("/", 3)
            n = int(n)
            where = "/chain/%d/%s" % (n - 1, name) if n > 1 else "/files/" + name
            return self.body(302, b"moved", [("Location", where)])
        if p == "/to-file":
            return self.body(302, b"moved", [("Location", "file:///etc/passwd")])
        if p.startswith("/big/"):
            return self.body(200, b"\0" * int(p[5:]))
        if p.startswith("/chunked/"):
            n = int(p[9:])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"\0" * 8192
            try:
                while n > 0:
                    k = min(n, len(block))
                    self.wfile.write(b"%x\r\n" % k + block[:k] + b"\r\n")
                    n -= k
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            return
        self.body(404, b"not here")

class Server(ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, request, client_address): pass  # clients that hang up are part of the tests

def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()

plain = Server(("127.0.0.1", 0), Handler)
serve(plain)
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)
tls_port = 0
if len(sys.argv) > 3:
    secure = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    serve(secure)
    tls_port = secure.server_address[1]
print(plain.server_address[1], silent.getsockname()[1], tls_port, flush=True)
threading.Event().wait()
)PY";

// The server process, started for the suite and stopped with it.
class LocalHttpServer {
public:
    LocalHttpServer(const std::string& script, const std::string& root, const std::string& cert,
                    const std::string& key) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        std::vector<std::string> args = {"/usr/bin/python3", "-u", script, root};
        if (!cert.empty()) args.insert(args.end(), {cert, key});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (FILE* f = fdopen(fds[0], "r")) {
            if (std::fscanf(f, "%d %d %d", &port_, &silentPort_, &tlsPort_) != 3) port_ = 0;
            std::fclose(f);
        } else {
            close(fds[0]);
        }
    }
    ~LocalHttpServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Running() const { return pid_ > 0 && port_ > 0; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string SilentUrl() const { return "http://127.0.0.1:" + std::to_string(silentPort_) + "/files/a.png"; }
    std::string SilentHost() const { return "127.0.0.1:" + std::to_string(silentPort_); }
    int Port() const { return port_; }
    int TlsPort() const { return tlsPort_; }

private:
    pid_t pid_ = -1;
    int port_ = 0, silentPort_ = 0, tlsPort_ = 0;
};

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
        std::string cert, key;
        if (access("/usr/bin/openssl", X_OK) == 0) {
            int status = 0;
            test::RunCapture("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                                 test::Quote(*dir_ / "key.pem") + " -out " + test::Quote(*dir_ / "cert.pem") +
                                 " 2>/dev/null",
                             status);
            if (status == 0) cert = *dir_ / "cert.pem", key = *dir_ / "key.pem";
        }
        test::WriteAll(*dir_ / "server.py", std::vector<uint8_t>(kServerScript, kServerScript + strlen(kServerScript)));
        server_ = new LocalHttpServer(*dir_ / "server.py", dir_->path().string(), cert, key);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override {
        TVX_REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "python3");
        ASSERT_TRUE(server_->Running()) << "the local HTTP server did not start";
    }
    static std::vector<uint8_t> LocalPixels(const std::string& name) {
        TImgIO io;
        io.LoadFromFile(*dir_ / name);
        EXPECT_FALSE(io.Aborting) << io.AbortReason;
        return test::PixelBytes(*io.AttachedImgBitmap(), true);
    }

    static ScratchDir* dir_;
    static LocalHttpServer* server_;
};
ScratchDir* UrlLoader::dir_ = nullptr;
LocalHttpServer* UrlLoader::server_ = nullptr;

TEST_F(UrlLoader, LoadsAServedPngByItsContent) {
    const std::string url = server_->Url("/files/photo.png");
    TImgIO io;
    int finished = 0;
    io.OnFinishWork = [&](TImgIO*) { ++finished; };
    io.LoadFromURL(url);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.FileType, iftPNG);
    EXPECT_EQ(io.Params.FileName, url);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(test::PixelBytes(*io.AttachedImgBitmap(), true), LocalPixels("photo.png"));

    // LoadFromFile hands web addresses (either scheme, any case) to the same loader; five redirects are
    // followed.
    TImgIO viaName;
    const std::string chained = "HTTP://127.0.0.1:" + std::to_string(server_->Port()) + "/chain/5/photo.png";
    viaName.LoadFromFile(chained);
    ASSERT_FALSE(viaName.Aborting) << viaName.AbortReason;
    EXPECT_EQ(viaName.Params.FileName, chained);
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
    const std::string silent = server_->SilentUrl();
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
        {"server that never answers", silent, "time-out: no answer from " + server_->SilentHost() + " within 1 second"},
        {"nothing listens", "http://" + closed + "/a.png", "connection to " + closed + " refused"},
        {"unknown host", "http://tvx-test.invalid/a.png", "host \"tvx-test.invalid\" not found"},
        // Other schemes are refused before any connection: the silent server would make them time out.
        {"ftp", "ftp://" + server_->SilentHost() + "/a.png", "only http:// and https:// addresses can be loaded"},
        {"file", "file:///etc/passwd", "only http:// and https:// addresses can be loaded"},
        {"no scheme", server_->SilentHost() + "/a.png", "only http:// and https:// addresses can be loaded"},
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
    ASSERT_NE(server_->TlsPort(), 0) << "no TLS server (the certificate could not be made)";
    TImgIO io;
    io.Url.TotalTimeoutSeconds = 5;
    io.LoadFromURL("https://127.0.0.1:" + std::to_string(server_->TlsPort()) + "/files/photo.png");
    EXPECT_TRUE(io.Aborting);
    const std::string expected = "the certificate of 127.0.0.1:" + std::to_string(server_->TlsPort()) +
                                 " could not be verified";
    EXPECT_EQ(io.AbortReason.substr(0, expected.size()), expected) << io.AbortReason;
}

TEST_F(UrlLoader, GoesThroughTheConfiguredProxyWithItsCredentials) {
    // The local server plays the proxy: the host of the address is never resolved.
    const std::string url = "http://images.tvx-test.invalid/files/photo.png";
    TImgIO io;
    io.Url.Proxy = "127.0.0.1:" + std::to_string(server_->Port());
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
    async.LoadFromURL(server_->SilentUrl());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    async.CancelAsync();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(async.AbortReason, TImgIO::kOperationCancelled);
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
}  // namespace tvx
