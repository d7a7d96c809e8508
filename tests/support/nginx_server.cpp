/*
 * Writes a configuration for a private nginx below prefix_, starts it with fork and exec, and
 * polls until it serves on a loopback port. The constructor repeats startOnce() only when the port
 * was lost to another process; other failures end in error_. pid_ is set once the server is ready,
 * and stop() uses it to tell whether there is a process to end.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr int kStartAttempts = 5;

bool acceptsConnections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Waits up to `limit` for `pid` to end; true when it has (and was reaped).
bool waitForExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child still runs. ECHILD means there is no such
        // child left to reap, which counts as ended, with *status left unwritten.
        pid_t done = ::waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// nginx logs a request after answering it, so a client can hold the response before the line is in
// the file. The size is polled every 20 ms until it has stayed the same for 100 ms, or three
// seconds have passed: if the last growth is seen at 60 ms, the log is read at about 160 ms. A
// missing file has size -1, so its creation counts as a change.
std::string NginxServer::settledAccessLog() const {
    const std::string log = accessLogPath();
    auto size = [&] {
        struct stat st {};
        return ::stat(log.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    const auto limit = Clock::now() + std::chrono::seconds(3);
    off_t last = size();
    auto quietSince = Clock::now();
    while (Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const off_t now = size();
        if (now != last) {
            last = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= std::chrono::milliseconds(100)) {
            break;
        }
    }
    return readFile(log);
}

// Counts occurrences that do not overlap, not lines: "aa" is found twice in "aaaa", and a log line
// holding the needle twice adds two.
std::size_t NginxServer::requestsWith(const std::string& needle) const {
    const std::string log = settledAccessLog();
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Binding to port 0 lets the kernel pick a port, which getsockname then reports. The socket is
// closed before returning, so nothing reserves the port and the caller must cope with losing it.
// Returns 0 on failure.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string NginxServer::program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return {};
}

NginxServer::NginxServer(Options options) : options_(std::move(options)) {
    const std::string nginx = program();
    if (nginx.empty()) {
        error_ = "nginx is not installed (scripts/install-deps installs it)";
        return;
    }
    std::string why;
    // Each attempt draws a new port, so only a taken port is worth another try; a configuration
    // error would just fail again.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        bool portTaken = false;
        if (startOnce(nginx, why, portTaken))
            return;
        if (!portTaken)
            break;
    }
    error_ = why;
}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool NginxServer::startOnce(const std::string& nginx, std::string& why, bool& portTaken) {
    port_ = freeLoopbackPort();
    if (port_ == 0) {
        why = "no free port on 127.0.0.1";
        return false;
    }
    std::filesystem::create_directories(prefix_ / "logs");
    std::filesystem::create_directories(prefix_ / "tmp");
    const std::string errorLog = prefix_ / "logs/error.log";
    std::filesystem::remove(errorLog);

    std::string config;
    // Without daemon mode the forked process itself stays the nginx master, so its process id is
    // the one in the pid file and the one that waitpid and the signals need.
    config += "daemon off;\nmaster_process on;\n";
    config += "worker_processes " + std::to_string(options_.workerProcesses) + ";\n";
    config += "pid " + (prefix_ / "nginx.pid") + ";\n";
    config += "error_log " + errorLog + " warn;\n";
    // As root nginx would switch its workers to "nobody", who cannot read a
    // test's private temporary folders.
    if (::geteuid() == 0)
        config += "user root root;\n";
    config += "events { worker_connections 1024; }\n";
    config += "http {\n";
    config += "  default_type application/octet-stream;\n";
    // A custom format has to be declared under a name before access_log can refer to it. It takes
    // effect only with accessLog set; without a format nginx uses its default one.
    if (options_.accessLog && !options_.accessLogFormat.empty())
        config += "  log_format velmora '" + options_.accessLogFormat + "';\n  access_log " +
                  accessLogPath() + " velmora;\n";
    else
        config +=
            options_.accessLog ? "  access_log " + accessLogPath() + ";\n" : "  access_log off;\n";
    // Keeps nginx's scratch folders inside the prefix, so that it needs no write access to its
    // built-in locations.
    for (const char* scratch : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config +=
            std::string("  ") + scratch + "_temp_path " + (prefix_ / "tmp/") + scratch + ";\n";
    }
    config += "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n";
    config += "  keepalive_timeout 30s;\n  keepalive_requests 1000000;\n";
    config += "  server {\n";
    config += "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    config += "    root " + options_.root + ";\n";
    // Inserted as it stands inside the server block, so its directives need their own semicolons.
    config += options_.serverConfig + "\n";
    config += "  }\n}\n";
    writeFile(prefix_ / "nginx.conf", config);

    const std::string prefixArg = prefix_.path() + "/";
    const std::string configArg = prefix_ / "nginx.conf";
    std::vector<std::string> args = {nginx, "-p", prefixArg, "-c", configArg, "-e", errorLog};
    // These pointers refer into the strings of args, which must stay unchanged until execv; the
    // null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Prepared before fork: the child of a threaded process may only make
    // async-signal-safe calls until it runs nginx.
    const std::string output = prefix_ / "logs/output.log";
    const pid_t parent = ::getpid();
    sigset_t none;
    sigemptyset(&none);
    const pid_t child = ::fork();
    if (child < 0) {
        why = std::string("cannot start ") + nginx + ": " + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        // nginx runs in its own process group, so that stopping it reaches its
        // workers, and is sent SIGTERM if the test process dies first (a
        // crash or a killed test must not leave a server behind).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, its death would send no signal. A changed
        // parent id reveals that, and the child quits.
        if (::getppid() != parent)
            ::_exit(127);
        // Ignored signals and the blocked mask survive exec, so both are reset; otherwise a test
        // process that blocks SIGTERM would pass that on to nginx, and stop() would have to wait
        // for its SIGKILL.
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(nginx.c_str(), argv.data());
        ::_exit(127);
    }

    const auto deadline = Clock::now() + kStartLimit;
    for (;;) {
        int status = 0;
        // The child is reaped here and pid_ stays unset, so stop() will not signal a process id
        // that may have been reused. The log text decides whether the constructor tries another
        // port.
        if (::waitpid(child, &status, WNOHANG) == child) {
            const std::string log = readFile(errorLog) + readFile(output);
            portTaken = log.find("Address already in use") != std::string::npos;
            why = "nginx ended at start-up: " + log;
            return false;
        }
        // Another server may have taken the port between our probe and
        // nginx's bind, and answer in its place: the server is ours only once
        // our nginx has written its pid file, which it does after binding.
        if (readFile(prefix_ / "nginx.pid") == std::to_string(child) + "\n" &&
            acceptsConnections(port_)) {
            pid_ = child;
            return true;
        }
        // pid_ is not set yet, so stop() would not end this child; its whole process group is
        // killed and the child reaped here. portTaken stays false, which ends the attempts.
        if (Clock::now() >= deadline) {
            ::kill(-child, SIGKILL);
            waitForExit(child, kStopLimit, &status);
            why = "nginx did not accept connections within ten seconds";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// SIGTERM goes to the master alone, which shuts down its workers. After ten seconds SIGKILL goes
// to the whole group, because a killed master can no longer stop them. Resetting pid_ makes a
// second call, such as the destructor's after an explicit stop(), do nothing.
void NginxServer::stop() {
    if (pid_ <= 0)
        return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!waitForExit(pid_, kStopLimit, &status)) {
        ::kill(-pid_, SIGKILL);
        waitForExit(pid_, kStopLimit, &status);
    }
    pid_ = -1;
}

}  // namespace velmora::testing
