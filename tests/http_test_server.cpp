/*
 * Runs the test HTTP server. The constructor binds a loopback socket to a port the kernel picks,
 * reads that port back and starts the accepting thread, which gives each connection its own
 * thread. That thread does the TLS handshake when a certificate was given, reads one request head,
 * records its path, asks the handler and then either writes the response or waits for stop. mutex_
 * guards stopping_, requests_, open_ and connections_, and changed_ is signalled on each recorded
 * request and on stop. The destructor sets stopping_, shuts down every open socket and the
 * listener, then joins every thread.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

// Handed to posix_spawn so the openssl child runs with this process's environment.
extern char** environ;

namespace tvx::test {

namespace {

// Cap on the request head; it is checked before each read, so the head can exceed it by up to one
// 4096-byte read before being refused.
constexpr size_t kMaxHead = 64 * 1024;
// The body goes out in pieces of this size; the pause and each chunk's size apply per piece.
constexpr size_t kBlock = 8192;

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Any status not listed still gets a reason phrase, the plain word "Status".
const char* Phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// One connection, plain or TLS: whole reads and writes, false once the peer is gone.
class Connection {
public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
    }
    // Returns what SSL_read or recv returns: the bytes read, which may be fewer than n, with 0 or
    // less once the peer is gone or failed.
    long Read(char* buf, size_t n) {
        if (ssl_) return SSL_read(ssl_, buf, int(n));
        return long(recv(fd_, buf, n, 0));
    }
    // Loops because send and SSL_write may take only part of the data; on a plain socket
    // MSG_NOSIGNAL turns a vanished peer into a failed write rather than SIGPIPE.
    bool Write(const char* data, size_t n) {
        while (n > 0) {
            const long k = ssl_ ? long(SSL_write(ssl_, data, int(n))) : long(send(fd_, data, n, MSG_NOSIGNAL));
            if (k <= 0) return false;
            data += k;
            n -= size_t(k);
        }
        return true;
    }
    bool Write(const std::string& s) { return Write(s.data(), s.size()); }

private:
    int fd_;
    SSL* ssl_;
};

// The request line and headers; false when the peer left or sent no request.
bool ReadRequest(Connection& c, HttpRequest& r) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head; any body bytes that arrive with it are read
    // but ignored.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxHead) return false;
        const long n = c.Read(buf, sizeof buf);
        if (n <= 0) return false;
        head.append(buf, size_t(n));
    }
    // getline splits at '\n', so every line keeps its '\r': the >> reads of the request line skip
    // it, and Trim strips it from header names and values.
    std::istringstream in(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream first(line);
    first >> r.method >> r.target;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        // Lines without a colon are skipped, and a repeated header keeps its last value.
        if (colon != std::string::npos) r.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    return !r.method.empty() && !r.target.empty();
}

bool SendBody(Connection& c, const HttpResponse& r) {
    for (size_t at = 0; at < r.body.size(); at += kBlock) {
        // No pause before the first piece: a 20000-byte body goes as 8192, 8192 and 3616 bytes
        // with two pauses.
        if (at > 0 && r.pause.count() > 0) std::this_thread::sleep_for(r.pause);
        const size_t k = std::min(kBlock, r.body.size() - at);
        if (r.chunked) {
            char size[32];
            // Chunk sizes are hex, so a full piece is announced as "2000".
            std::snprintf(size, sizeof size, "%zx\r\n", k);
            if (!c.Write(size) || !c.Write(r.body.data() + at, k) || !c.Write("\r\n")) return false;
        } else if (!c.Write(r.body.data() + at, k)) {
            return false;
        }
    }
    // A chunked body ends with the zero-length chunk; a plain one needs nothing more.
    return !r.chunked || c.Write("0\r\n\r\n");
}

void SendResponse(Connection& c, const HttpResponse& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + Phrase(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // Exactly one of chunked transfer or Content-Length is announced.
    head += r.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                      : "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // Matches Serve, which closes the socket after a single response.
    head += "Connection: close\r\n\r\n";
    if (c.Write(head)) SendBody(c, r);
}

}  // namespace

std::string HttpRequest::Path() const {
    std::string p = target;
    const size_t scheme = p.find("://");
    if (scheme != std::string::npos && scheme < p.find('/')) {
        const size_t slash = p.find('/', scheme + 3);
        p = slash == std::string::npos ? "/" : p.substr(slash);
    }
    return p.substr(0, p.find_first_of("?#"));
}

std::string HttpRequest::Header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::Text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::Redirect(const std::string& location, int status) {
    HttpResponse r = Text(status, "moved");
    r.headers.emplace_back("Location", location);
    return r;
}

HttpResponse HttpResponse::File(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Text(404, "missing");
    return Text(200, std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
}

HttpResponse HttpResponse::Hang() {
    HttpResponse r;
    r.hang = true;
    return r;
}

struct HttpTestServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

HttpTestServer::HttpTestServer(Handler handler, const std::string& certFile, const std::string& keyFile)
    : handler_(std::move(handler)) {
    // Any failure here or in the socket setup below returns early with port_ still 0, so Running()
    // reports false.
    if (!certFile.empty()) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port in the zeroed address is 0, so bind takes a free port and getsockname reads back
    // which one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // shutdown, not close, wakes threads blocked reading these sockets; each Serve thread
        // closes its own descriptor.
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // Shutting down the listener makes the blocked accept4 fail, which ends AcceptLoop.
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has been joined, so connections_ can no longer grow and is read without the
    // lock.
    for (std::thread& t : connections_) t.join();
    // Closed only after the acceptor is joined, so accept4 never runs on a closed or reused
    // descriptor.
    if (listenFd_ >= 0) close(listenFd_);
}

std::string HttpTestServer::Url(const std::string& path) const {
    return std::string(tls_ ? "https://" : "http://") + HostPort() + path;
}

bool HttpTestServer::Stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void HttpTestServer::AcceptLoop() {
    // A client that hangs up mid-body must not end the test program: the server's threads (this one and
    // the connections it starts, which inherit the mask) take a failed write instead of SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Interrupted calls and connections aborted before acceptance are retried; any other
            // error, such as after shutdown, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock the destructor holds while it sets stopping_ and shuts sockets
        // down, so no connection is added after that pass.
        if (stopping_) {
            close(fd);
            return;
        }
        open_.insert(fd);
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

void HttpTestServer::Serve(int fd) {
    SSL* ssl = nullptr;
    bool ready = true;
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        // ready stays false when SSL_new or SSL_set_fd fails too; the socket is then closed
        // without reading.
        ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;  // a client that rejects us stops here
    }
    {
        Connection c(fd, ssl);
        HttpRequest request;
        if (ready && ReadRequest(c, request)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the handler runs, so WaitForRequests also counts requests that
                // get no answer.
                requests_.push_back(request.Path());
            }
            changed_.notify_all();
            const HttpResponse response = handler_(request);
            if (response.hang) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Held until the destructor sets stopping_ and notifies; the client meanwhile sees
                // an open socket with no answer.
                changed_.wait(lock, [this] { return stopping_; });
            } else {
                SendResponse(c, response);
                // Sends the TLS close_notify before the socket is closed.
                if (ssl) SSL_shutdown(ssl);
            }
        }
    }
    // The Connection scope has ended, so SSL_free has run before the descriptor closes.
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(fd);
    // Erased and closed under the lock, so the destructor never shuts down a descriptor number
    // that was already closed and reused.
    close(fd);
}

std::vector<std::string> HttpTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a predicate, wait_for returns whether the count was reached, checking once more at the
    // timeout.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool MakeLoopbackCertificate(const std::string& certFile, const std::string& keyFile) {
    if (access("/usr/bin/openssl", X_OK) != 0) return false;
    std::vector<std::string> args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out", certFile};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout and stderr of the openssl child go to /dev/null.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // True only when the child started, was waited for and exited normally with status 0.
    return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tvx::test
