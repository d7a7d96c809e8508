// CuttingProxy: a TCP relay on 127.0.0.1 in front of another server of this
// machine that cuts connections off part-way through an answer, for tests
// of interrupted transfers against a real server (nginx serves, the proxy
// drops the connection).
//
//   CuttingProxy proxy(nginx.port(), {.cutAfter = 600000});
//   ASSERT_TRUE(proxy.running());
//   fetch(proxy.url("/big.bin"));  // the first connection ends after 600000 bytes
//
// Each accepted connection is relayed both ways to 127.0.0.1:upstreamPort
// on a thread of its own. The first `connections` connections are closed
// (both sides) once `cutAfter` bytes of the server's side, headers
// included, have been passed on; every later one is relayed to its end.
// It listens on a free port of 127.0.0.1 only; the destructor stops
// accepting, closes every connection and joins the threads, and no
// connection lives longer than `limit`, so it never outlives a test.
//
// Not copyable. Start and stop it from one thread; cuts() may be read from
// any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class CuttingProxy {
  public:
    struct Options {
        std::size_t cutAfter = 0;
        int connections = 1;
        std::chrono::seconds limit = std::chrono::seconds(60);
    };

    CuttingProxy(int upstreamPort, Options options);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    bool running() const { return listener_ >= 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:" + port + path (path starts with "/").
    std::string url(const std::string& path) const;
    // Connections cut off so far.
    int cuts() const { return cuts_; }

  private:
    void acceptLoop();
    void relay(int client, bool cut);

    const int upstreamPort_;
    const Options options_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> cuts_{0};
    int toCut_ = 0;  // accept thread only
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
};

}  // namespace velmora::testing
