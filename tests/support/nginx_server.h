// NginxServer: a real nginx serving a folder of static files on 127.0.0.1,
// for tests and benchmarks.
//
//   NginxServer nginx({.root = files.path()});
//   ASSERT_TRUE(nginx.running()) << nginx.error();
//   fetch(nginx.url("/a.bin"));
//
// Each server has a temporary prefix of its own holding the generated
// configuration, the pid file, the logs and nginx's scratch folders; it
// listens on a free port of 127.0.0.1 only (never on another address) and
// runs in the foreground as a child of this process, in a process group of
// its own. The destructor stops it by its pid (SIGTERM, then SIGKILL for the
// group if it has not ended within ten seconds) and removes the prefix.
// Start-up is bounded too: a server that does not accept connections within
// ten seconds counts as failed.
//
// Not copyable. Start and stop it from one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "support/temp_dir.h"

namespace velmora::testing {

class NginxServer {
  public:
    struct Options {
        // The folder served at "/" (absolute).
        std::string root;
        int workerProcesses = 1;
        // Writes one line per request to accessLogPath() when set.
        bool accessLog = true;
        // The layout of those lines, in nginx's log_format variables (such
        // as "$status $http_range $body_bytes_sent"); empty: nginx's
        // "combined" layout.
        std::string accessLogFormat = {};
        // Directives added inside the server block.
        std::string serverConfig;
    };

    explicit NginxServer(Options options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool running() const { return pid_ > 0; }
    // Why the server is not running; empty while it runs.
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:" + port + path (path starts with "/").
    std::string url(const std::string& path) const;
    std::string accessLogPath() const { return prefix_ / "logs/access.log"; }
    // The access log's text once it has not grown for 100 ms (waiting at
    // most 3 s): nginx writes a request's line only after it sent the
    // response, so a client may be done a moment before the line is there.
    std::string settledAccessLog() const;
    // How often `needle` (such as "\"GET /a.bin ") occurs in the settled
    // access log.
    std::size_t requestsWith(const std::string& needle) const;

    // The nginx program, or "" when it is not installed.
    static std::string program();

  private:
    bool startOnce(const std::string& program, std::string& why, bool& portTaken);
    void stop();

    Options options_;
    TempDir prefix_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

// A port of 127.0.0.1 that was free a moment ago (bound and released), or 0.
int freeLoopbackPort();

}  // namespace velmora::testing
