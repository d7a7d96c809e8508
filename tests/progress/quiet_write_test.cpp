/*
 * Checks writeQuietly() on real pipes in three states: with a reader, with the read end closed,
 * and non-blocking and full. Pipe owns both descriptors, and a test reads the read end itself to
 * see what arrived. The returned outcome must tell the three states apart, and a closed pipe must
 * leave the caller's signal state as it was.
 */
#include "progress/quiet_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace ostrum::progress {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
};

TEST(QuietWriteTest, WritesEverything) {
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    ASSERT_EQ(writeQuietly(pipe.write, "42\n"), WriteOutcome::kWritten);
    char buffer[8] = {};
    ASSERT_EQ(read(pipe.read, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "42\n");
}

TEST(QuietWriteTest, APipeWithoutReaderDoesNotKillTheProcess) {
    // SIGPIPE at its default action would end this test binary.
    struct sigaction previous {};
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &by_default, &previous);
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    close(pipe.read);
    // -1 tells the destructor that this end is closed already; otherwise it would close the same
    // number twice.
    pipe.read = -1;
    EXPECT_EQ(writeQuietly(pipe.write, "50\n"), WriteOutcome::kClosed);
    EXPECT_EQ(writeQuietly(pipe.write, "51\n"), WriteOutcome::kClosed);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the signal mask was not restored";
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(QuietWriteTest, AFullNonBlockingPipeTakesNothingAndSaysSo) {
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    fcntl(pipe.write, F_SETFL, fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
    // 4096 bytes is PIPE_BUF on Linux, the largest write that a pipe takes whole or not at all.
    const std::string chunk(4096, 'x');
    int written = 0;
    while (writeQuietly(pipe.write, chunk) == WriteOutcome::kWritten && written < 10000)
        ++written;
    ASSERT_LT(written, 10000) << "the pipe never filled";
    EXPECT_EQ(writeQuietly(pipe.write, "7\n"), WriteOutcome::kBusy);
    // Everything that is in the pipe is whole chunks: no line was torn.
    std::string drained;
    char buffer[65536];
    // The write end is still open, so a blocking read of the emptied pipe would wait forever; now
    // it returns -1 and ends the loop.
    fcntl(pipe.read, F_SETFL, fcntl(pipe.read, F_GETFL) | O_NONBLOCK);
    ssize_t n = 0;
    while ((n = read(pipe.read, buffer, sizeof buffer)) > 0)
        drained.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(drained.size(), static_cast<std::size_t>(written) * chunk.size());
}

}  // namespace
}  // namespace ostrum::progress
