/*
 * Runs programs for tests in three ways: to the end with both output streams collected, to the end
 * on a pseudo-terminal, or in the background with output going to files. The first two read the
 * output until it ends and only then wait for the child, because a child blocked on a full pipe or
 * terminal would never exit. A BackgroundProcess holds the process id until the child is reaped,
 * then keeps only its status. Wait statuses are turned into a single number in one place,
 * statusOf.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace velmora::testing {

namespace {

// An exit with 3 gives 3, and a death by SIGKILL, signal 9, gives 137.
int statusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

ProcessOutcome runProcess(const std::vector<std::string>& argv, const std::string& inputPath) {
    ProcessOutcome outcome;
    int out[2], err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child. The copies made by dup2
    // below do not inherit the flag, so the child still has its output streams.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return outcome;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // The argument array must end in a null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write ends are closed next. While it held them, the pipes would never report
    // end of file and the loop below would not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);

    // Both pipes are watched together. Reading one to its end first could hang once the child had
    // filled the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (spawned == 0 && open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A negative descriptor is skipped by poll, so the finished stream drops out while
                // the other is still read. The pipe itself is closed after the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0)
        return outcome;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = statusOf(status);
    return outcome;
}

ProcessOutcome runOnTerminal(const std::vector<std::string>& argv, unsigned short columns,
                             const std::string& outFile) {
    ProcessOutcome outcome;
    // Built before the fork, so that the child has little left to do before it executes the
    // program.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int master = -1;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return outcome;
    if (pid == 0) {
        // Status 126 means that the output file could not be set up, 127 that the program could
        // not be executed. _exit is used so that the child does not run the test's exit handlers
        // or flush its copied buffers.
        if (!outFile.empty()) {
            const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
                ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            outcome.out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;  // EIO once the child has closed the terminal
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = statusOf(status);
    return outcome;
}

// With files in place of pipes there is nothing to drain, so the child cannot block on a test that
// is not reading.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& out,
                                     const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // With the id at -1 and no status set, started() returns false.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
    // The check matters for kill() too: an id of -1 would address every process the user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

bool BackgroundProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // With WNOHANG, 0 means that the child has not ended. Otherwise the call has reaped it, and
    // the id is cleared because the system may give it to another process.
    if (::waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    status_ = statusOf(status);
    pid_ = -1;
    return false;
}

void BackgroundProcess::kill(int signal) {
    if (pid_ > 0)
        ::kill(pid_, signal);
}

// Can be called again: once the child is reaped, by this or by running(), it returns the
// remembered status. For a child that never started that is -1.
int BackgroundProcess::wait() {
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = statusOf(status);
        pid_ = -1;
    }
    return status_;
}

std::string builtProgram(const std::string& name) {
    const char* build = std::getenv("VELMORA_BUILD_DIR");
    return build ? std::string(build) + "/bin/" + name : std::string();
}

}  // namespace velmora::testing
