// PathSwapper: a child process that exchanges two paths again and again, for
// tests of code that must not be misled by a folder that turns into a link
// (or back) while it works.
//
//   makeLink(outside, aside);
//   PathSwapper swapper(install + "/sub", aside);  // sub <-> the link
//   ... run the code under test ...
//   EXPECT_GT(swapper.stop(), 0u);
//
// Each exchange is one renameat2(RENAME_EXCHANGE), so at every moment each
// path names one of the two files; between exchanges the child sleeps
// `pause`. An exchange that fails (a path removed meanwhile) is retried on
// the next turn. The child is a forked copy of the test that only makes
// system calls; it stops when asked, when the test process dies, and at the
// latest after `limit`, so it never outlives a failed test.
//
// Not copyable. Start and stop it from one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::testing {

class PathSwapper {
  public:
    PathSwapper(const std::string& a, const std::string& b,
                std::chrono::microseconds pause = std::chrono::microseconds(20),
                std::chrono::seconds limit = std::chrono::seconds(60));
    ~PathSwapper();
    PathSwapper(const PathSwapper&) = delete;
    PathSwapper& operator=(const PathSwapper&) = delete;

    // Whether the child was started.
    bool started() const { return pid_ > 0; }
    // Stops the child and waits for it; the exchanges that succeeded. When
    // the count is even, both paths are back where they started. Later calls
    // return the same count.
    std::uint64_t stop();

  private:
    // Shared with the child: the stop request and the count of exchanges.
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> swaps{0};
    };

    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
    std::uint64_t swaps_ = 0;
};

}  // namespace velmora::testing
