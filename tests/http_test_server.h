#pragma once
// A small HTTP/1.1 server inside the test process, on 127.0.0.1 at a free port, for the tests of the
// URL loader, the update check and the command line. Each request goes to the test's handler, which
// answers with a canned response: a body, a redirect, a body sent slowly or in chunks, or no answer at
// all. Given a certificate and key it speaks TLS instead. Every connection is closed after its answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tvx::test {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: "/a?b", or "http://host/a" to a proxy
    std::map<std::string, std::string> headers;  // names in lower case

    // The target's path: without "scheme://host", query and fragment.
    std::string Path() const;
    std::string Header(const std::string& lowerCaseName) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;  // sent in 8 KiB chunks without a Content-Length
    // Time that passes before each 8 KiB of body after the first: a slow server.
    std::chrono::milliseconds pause{0};
    bool hang = false;  // never answered; the connection stays open until the server stops

    static HttpResponse Text(int status, std::string body);
    static HttpResponse Redirect(const std::string& location, int status = 302);
    // 200 with the file's bytes, or 404 when it cannot be read.
    static HttpResponse File(const std::string& path);
    static HttpResponse Hang();
};

class HttpTestServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Starts listening at once; with certificate and key files (PEM) every connection is TLS.
    explicit HttpTestServer(Handler handler, const std::string& certFile = {}, const std::string& keyFile = {});
    // Stops accepting, ends every open connection (hanging ones too) and waits for them.
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    bool Running() const { return port_ > 0; }
    int Port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // "http://127.0.0.1:PORT" (or https) followed by path.
    std::string Url(const std::string& path) const;

    // The path of every request received so far, in order of arrival.
    std::vector<std::string> Requests() const;
    // Waits until at least count requests have arrived; false when timeout passed first.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    struct Tls;
    void AcceptLoop();
    void Serve(int fd);
    bool Stopping() const;

    Handler handler_;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::set<int> open_;  // connections being served
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Writes a self-signed certificate for 127.0.0.1 (also as its subject alternative name) and its key
// with the openssl tool; false when the tool is missing or failed.
bool MakeLoopbackCertificate(const std::string& certFile, const std::string& keyFile);

}  // namespace tvx::test
