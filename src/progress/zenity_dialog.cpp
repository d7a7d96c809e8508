#include "progress/zenity_dialog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "progress/display_text.h"
#include "progress/quiet_write.h"
#include "util/child_process.h"
#include "util/error.h"

extern char** environ;

namespace ostrum::progress {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// The children of the dialogs still open, for the signal handler; 0 marks a
// free slot. A dialog that finds no free slot is just not ended by a signal.
// A child leaves its slot before it is reaped, so the handler never signals
// a process id that may already belong to another process.
std::atomic<pid_t> openDialogs[8];

void noteOpen(pid_t pid) {
    for (std::atomic<pid_t>& slot : openDialogs) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid))
            return;
    }
}

void noteGone(pid_t pid) {
    for (std::atomic<pid_t>& slot : openDialogs) {
        pid_t expected = pid;
        slot.compare_exchange_strong(expected, 0);
    }
}

// Async-signal-safe: kill, sigaction and raise only.
extern "C" void endDialogsAndDie(int signal) {
    for (std::atomic<pid_t>& slot : openDialogs) {
        const pid_t pid = slot.load();
        if (pid > 0)
            kill(pid, SIGTERM);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Delivered with its default action once the handler returns.
    raise(signal);
}

int wholePercent(double percentage) {
    return static_cast<int>(std::floor(std::clamp(percentage, 0.0, 100.0)));
}

}  // namespace

std::string dialogTextLine(std::string_view text) {
    std::string line = "# ";
    for (const char c : displayText(text)) {
        if (c == '\\')
            line += '\\';
        line += c;
    }
    return line;
}

bool ZenityDialog::displayAvailable() {
    return environmentValue("DISPLAY").has_value() ||
           environmentValue("WAYLAND_DISPLAY").has_value();
}

std::optional<std::string> ZenityDialog::findProgram() {
    const std::string search = environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos)
            end = search.size();
        const std::string dir = search.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry names the current directory, which may
        // hold anything.
        if (dir.empty() || dir.front() != '/')
            continue;
        const std::string candidate = dir + "/zenity";
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::unique_ptr<ZenityDialog> ZenityDialog::start(Options options, std::error_code& ec) {
    ec.clear();
    if (options.program.empty()) {
        std::optional<std::string> found = findProgram();
        if (!found) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return nullptr;
        }
        options.program = *found;
    }
    options.percentage = std::clamp(options.percentage, 0, 100);

    // "--name=value" keeps a title that begins with "-" from being read as
    // an option. The initial text goes through the pipe like every later
    // one, so it is shown by one rule only.
    std::vector<std::string> texts = {options.program, "--progress",
                                      "--title=" + displayText(options.title), "--no-cancel",
                                      "--width=480"};
    if (options.pulsate)
        texts.emplace_back("--pulsate");
    else
        texts.push_back("--percentage=" + std::to_string(options.percentage));
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ec = util::lastError();
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard input is the pipe (dup2 clears close-on-exec on the copy);
    // the dialog's own chatter goes nowhere; nothing else is inherited.
    int rc = posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = util::inheritOnlyStandardStreams(actions);
    if (rc == 0)
        rc = util::startWithDefaultSignals(attributes);
    pid_t pid = -1;
    if (rc == 0)
        rc =
            posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (rc != 0) {
        ::close(ends[1]);
        ec = util::makeError(rc);
        return nullptr;
    }
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    std::unique_ptr<ZenityDialog> dialog(new ZenityDialog(std::move(options), pid, ends[1]));
    const std::string text = dialog->options_.text;
    dialog->setText(text);
    return dialog;
}

void endDialogsOnTerminatingSignals() {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = endDialogsAndDie;
        sigemptyset(&handler.sa_mask);
        sigaction(signal, &handler, nullptr);
    }
}

ZenityDialog::ZenityDialog(Options options, pid_t pid, int fd)
    : options_(std::move(options)), pid_(pid), fd_(fd), percent_sent_(options_.percentage) {
    noteOpen(pid_);
}

ZenityDialog::~ZenityDialog() {
    close();
}

void ZenityDialog::setPercentage(double percentage) {
    if (std::isnan(percentage) || options_.pulsate)
        return;
    std::lock_guard lock(mutex_);
    const int percent = wholePercent(percentage);
    if (percent == percent_sent_)
        return;
    percent_sent_ = percent;
    sendLine(std::to_string(percent));
}

void ZenityDialog::setText(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::string line = dialogTextLine(text);
    if (line == text_sent_)
        return;
    text_sent_ = line;
    sendLine(line);
}

bool ZenityDialog::alive() {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && !reapIfEnded();
}

void ZenityDialog::sendLine(const std::string& line) {
    if (fd_ < 0)
        return;
    switch (writeQuietly(fd_, line + "\n")) {
        case WriteOutcome::kWritten:
            if (options_.transcript)
                options_.transcript(line);
            break;
        case WriteOutcome::kBusy:
            // The dialog is behind; it shows the next change instead.
            break;
        case WriteOutcome::kClosed:
            ::close(fd_);
            fd_ = -1;
            break;
    }
}

bool ZenityDialog::reapIfEnded() {
    if (reaped_)
        return true;
    // Looked at without reaping first, so that the child leaves the signal
    // handler's list while its process id is still its own.
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid != pid_)
        return false;
    if (rc != 0 && errno != ECHILD)
        return false;
    noteGone(pid_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return reaped_;
}

void ZenityDialog::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    using namespace std::chrono;
    const auto waitFor = [this](milliseconds grace) {
        const auto deadline = steady_clock::now() + grace;
        while (!reapIfEnded()) {
            if (steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    };
    // zenity keeps its dialog open after the end of its input, for the user
    // to confirm, so it is told to end; it gets a bounded time for that.
    if (reapIfEnded())
        return;
    kill(pid_, SIGTERM);
    if (waitFor(options_.closeGrace))
        return;
    kill(pid_, SIGKILL);
    noteGone(pid_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace ostrum::progress
