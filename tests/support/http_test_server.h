// HttpTestServer: an in-process HTTP or HTTPS server (cpp-httplib) with
// endpoints a test defines, for status codes, slow and stalled bodies,
// redirects, headers, cookies and TLS.
//
//   HttpTestServer server;
//   server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("hi", "text/plain");
//   });
//   ASSERT_TRUE(server.start());
//   fetch(server.url("/hello"));
//
// It listens on a free port of 127.0.0.1 only and serves on a pool of 16
// threads. Every request is recorded when it arrives (arrivals(): method,
// path, query, headers and the client's port, which tells connections
// apart) and again with its body once it has been answered (exchanges()).
// Handlers that wait use pause(), which returns early once the server stops,
// so that no request outlives the server; the destructor stops the server and
// joins its threads. Connections idle for more than five seconds are closed.
//
// Register routes before start(); the recording accessors may be called from
// any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class HttpTestServer {
  public:
    struct Seen {
        std::string method;
        std::string path;
        httplib::Params params;
        httplib::Headers headers;
        std::string body;  // only in exchanges()
        int status = 0;    // only in exchanges()
        int remotePort = 0;

        // The first value of header `name` (case-insensitive), or "".
        std::string header(const std::string& name) const;
        bool hasHeader(const std::string& name) const;
        std::string param(const std::string& name) const;
    };

    // Plain HTTP.
    HttpTestServer();
    // HTTPS with the given PEM certificate (chain) and key files.
    HttpTestServer(const std::string& certFile, const std::string& keyFile);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    httplib::Server& routes() { return *server_; }

    // Binds a free port of 127.0.0.1 and serves until destruction; false when
    // the server cannot bind or does not come up within five seconds.
    bool start();
    int port() const { return port_; }
    // "http://127.0.0.1:" + port + path, or "https://..." for a TLS server.
    std::string url(const std::string& path) const;

    std::vector<Seen> arrivals() const;
    std::vector<Seen> exchanges() const;

    // Waits up to `limit`; false when it returned early because the server
    // is stopping.
    bool pause(std::chrono::milliseconds limit);
    bool stopping() const { return stopping_; }

  private:
    void record();

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<Seen> arrivals_;
    std::vector<Seen> exchanges_;
};

}  // namespace velmora::testing
