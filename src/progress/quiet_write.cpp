#include "progress/quiet_write.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ostrum::progress {

WriteOutcome writeQuietly(int fd, std::string_view data) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was pending before belongs to someone else: leave it.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    WriteOutcome outcome = WriteOutcome::kWritten;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done == 0) {
            outcome = WriteOutcome::kBusy;
        } else {
            outcome = WriteOutcome::kClosed;
        }
        break;
    }
    if (outcome == WriteOutcome::kClosed && !was_pending) {
        // The SIGPIPE of a failed write is directed at this thread; take it
        // before the old mask comes back and delivers it.
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return outcome;
}

}  // namespace ostrum::progress
