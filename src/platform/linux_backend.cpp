/*
 * Answers the platform layer's questions on Linux from the kernel, the environment and a few
 * files, asking afresh at each call instead of keeping results. Identity, folders and languages
 * come from small parsers that turn system text into the program's own forms and fall back when a
 * source is absent. Message boxes go to standard error first and then, where a display exists,
 * through the same child-process path that other callers use. Starting a child, opening a library
 * and replacing the process each check their input first and report failure through a return value
 * or an error text.
 */
#include "platform/linux_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "filesystem/file_contents.h"
#include "filesystem/posix_filesystem.h"
#include "platform/installed_program.h"
#include "util/child_process.h"
#include "util/error.h"

#ifndef VELMORA_JAR_LAUNCHER
// A build that does not define the macro gets the native library, not the jar launcher.
#define VELMORA_JAR_LAUNCHER 0
#endif

namespace ostrum::platform {
namespace {

using filesystem::path;

// The variable's value when it is set and not empty.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<utsname> kernelIdentity() {
    utsname names{};
    if (uname(&names) != 0)
        return std::nullopt;
    return names;
}

void writeToStandardError(const std::string& text) {
    // The length is passed explicitly, so a NUL inside the text does not end the output early.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct ExecutableLookup {
    std::string claimed;  // what the kernel reports for /proc/self/exe
    std::string resolved;
};

// Buffer size of the executable lookup, reported in its diagnostic line.
constexpr std::size_t kExecutablePathBuffer = 4096;

// Reads the link and then resolves it, keeping both texts because the log line shows them side by
// side. Either step failing gives nothing; realpath fails, for instance, when the executable has
// been deleted since the start.
std::optional<ExecutableLookup> lookUpExecutable() {
    char claimed[kExecutablePathBuffer];
    ssize_t length = readlink("/proc/self/exe", claimed, sizeof claimed);
    // A result that fills the whole buffer may have been cut short.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof claimed)
        return std::nullopt;
    ExecutableLookup found;
    // readlink writes no terminating NUL, so the length it returned sets the end of the text. At
    // most 4095 bytes get this far.
    found.claimed.assign(claimed, static_cast<std::size_t>(length));
    char* resolved = realpath(found.claimed.c_str(), nullptr);
    if (resolved == nullptr)
        return std::nullopt;
    found.resolved = resolved;
    // realpath allocated this buffer with malloc because it was given a null one, so it is
    // released with free after the copy.
    std::free(resolved);
    return found;
}

// The first absolute PATH entry that holds an executable file `name`.
std::optional<std::string> findOnPath(const std::string& name) {
    std::string search = environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // start moves to one past the end after the last entry, which ends the loop. With "/usr/bin:"
    // the entry after the colon is empty and is skipped like other empty ones.
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos)
            end = search.size();
        std::string dir = search.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries would name the current directory or
        // depend on it; a message box must not run whatever lies there.
        if (dir.empty() || dir.front() != '/')
            continue;
        std::string candidate = dir + "/" + name;
        struct stat info {};
        // The file type is tested as well because a folder normally has execute permission too and
        // would pass access() alone.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The contents of a small regular file, or nothing when it cannot be read, is
// no regular file or is larger than `max`. The open never waits (a FIFO
// planted there is refused, not waited on).
std::optional<std::string> readSmallFile(const std::string& file, std::size_t max = 64 * 1024) {
    const filesystem::posix_filesystem fs;
    std::error_code ec;
    return filesystem::read_whole_file(fs, path::fromUnixyPath(file), ec,
                                       {.max = max, .pipes = false});
}

// Removes shell quoting from an os-release value: double quotes with the
// backslash escapes \" \\ \$ \`, single quotes, and a backslash outside quotes.
std::string unquoteShellValue(std::string_view raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c == '"') {
            ++i;
            while (i < raw.size() && raw[i] != '"') {
                if (raw[i] == '\\' && i + 1 < raw.size() &&
                    std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
                    // Steps over the backslash, so the escaped character is copied below and an
                    // escaped quote does not end the loop.
                    ++i;
                }
                out.push_back(raw[i]);
                ++i;
            }
            ++i;  // the closing quote
        } else if (c == '\'') {
            ++i;
            while (i < raw.size() && raw[i] != '\'')
                out.push_back(raw[i++]);
            ++i;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out.push_back(raw[i + 1]);
            i += 2;
        } else {
            // A lone backslash at the very end also lands here and is kept as it is.
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // The carriage return is included so that lines ending in CR LF compare and parse like plain
    // ones.
    constexpr std::string_view kBlanks = " \t\r";
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A library opened with dlopen; dlclose when destroyed.
class DynamicLibrary final : public SharedLibrary {
  public:
    // Takes over a handle that must not be null; the destructor closes it without a test. Copying
    // is deleted because a second owner would close it again.
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    ~DynamicLibrary() override { dlclose(handle_); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void* symbol(const std::string& name) override {
        // dlsym would see only the part before an embedded NUL and could return the address of
        // another symbol.
        if (name.find('\0') != std::string::npos)
            return nullptr;
        return dlsym(handle_, name.c_str());
    }

  private:
    void* handle_;
};

// `texts` as the argument vector of exec and posix_spawn, null-terminated;
// its pointers live as long as `texts`.
std::vector<char*> execArguments(std::vector<std::string>& texts) {
    // The entries point into the strings themselves, so the caller must not change or resize texts
    // until the exec or spawn call is done.
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::optional<std::string> prettyNameFromOsRelease(std::string_view text) {
    // A later assignment replaces an earlier one, as it would when a shell reads the file. If the
    // last one is empty the result is nothing, even when an earlier line had a name.
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        constexpr std::string_view kKey = "PRETTY_NAME=";
        // The key must start the trimmed line, so a commented-out entry such as #PRETTY_NAME= is
        // passed over.
        if (line.substr(0, kKey.size()) != kKey)
            continue;
        found = unquoteShellValue(line.substr(kKey.size()));
    }
    if (found && found->empty())
        return std::nullopt;
    return found;
}

// Reads up to three dot-separated numbers from the front and leaves the rest at 0:
// "6.1.0-13-amd64" gives "6.1.0", "5.10-rc1" gives "5.10.0", and an empty text gives "0.0.0".
std::string versionFromKernelRelease(std::string_view release) {
    unsigned long numbers[3] = {0, 0, 0};
    const char* at = release.data();
    const char* end = release.data() + release.size();
    for (int i = 0; i < 3 && at < end; ++i) {
        if (i > 0) {
            // Anything but a dot after a number ends the version, which is how a suffix such as
            // "-13-amd64" is left out.
            if (*at != '.')
                break;
            ++at;
        }
        auto [next, error] = std::from_chars(at, end, numbers[i]);
        // Covers both a missing digit, as in "6.x", and a number too large for the type; that part
        // counts as 0 and parsing stops.
        if (error != std::errc()) {
            numbers[i] = 0;
            break;
        }
        at = next;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
}

std::optional<std::string> languageFromLocale(std::string_view locale) {
    // Cuts the encoding and the modifier first: "de_DE.UTF-8" becomes "de_DE" and "sr_RS@latin"
    // becomes "sr_RS". The "C" test below therefore also catches "C.UTF-8".
    std::string_view name = locale.substr(0, locale.find_first_of(".@"));
    std::size_t underscore = name.find('_');
    std::string_view language = name.substr(0, underscore);
    if (language.empty() || language == "C" || language == "POSIX")
        return std::nullopt;
    // Without a region, as in "de" or "de_", the language code stands alone, with no trailing
    // hyphen.
    if (underscore == std::string_view::npos || underscore + 1 == name.size()) {
        return std::string(language);
    }
    return std::string(language) + "-" + std::string(name.substr(underscore + 1));
}

std::string LinuxBackend::osFriendlyName() {
    // The distribution's own name is preferred. An unreadable file or one without a usable name
    // falls through to the kernel's name and release, and a failing uname leaves plain "Linux".
    if (std::optional<std::string> text = readSmallFile(options_.osReleasePath)) {
        if (std::optional<std::string> pretty = prettyNameFromOsRelease(*text)) {
            return "Linux " + *pretty;
        }
    }
    std::optional<utsname> names = kernelIdentity();
    if (!names)
        return "Linux";
    return std::string(names->sysname) + " " + names->release;
}

std::string LinuxBackend::osVersion() {
    std::optional<utsname> names = kernelIdentity();
    // When uname fails the empty text is parsed, so the result is "0.0.0" and keeps its three-part
    // form.
    return versionFromKernelRelease(names ? names->release : "");
}

std::string LinuxBackend::osArchitecture() {
    std::optional<utsname> names = kernelIdentity();
    return names ? std::string(names->machine) : std::string("unknown");
}

bool LinuxBackend::shouldUseJar() {
    return VELMORA_JAR_LAUNCHER != 0;
}

std::optional<path> LinuxBackend::appDataBase() {
    std::optional<std::string> data_home = environmentValue("XDG_DATA_HOME");
    // A relative value is ignored and HOME is tried next, so the result never depends on the
    // current directory. With only HOME=/home/user set, the result is /home/user/.local/share.
    if (data_home && data_home->front() == '/')
        return path::fromUnixyPath(*data_home);
    std::optional<std::string> home = environmentValue("HOME");
    if (home && home->front() == '/')
        return path::fromUnixyPath(*home) / ".local/share";
    return std::nullopt;
}

path LinuxBackend::executablePath() {
    std::optional<ExecutableLookup> found = lookUpExecutable();
    if (!found)
        return {};
    // Each successful call writes this line, with the link's text, the resolved path and the
    // buffer size. mainBundlePath() does its own lookup and so logs nothing.
    writeSystemLog("Claimed it found a path: " + found->claimed + " (" + found->resolved + ") " +
                   std::to_string(kExecutablePathBuffer));
    return path::fromUnixyPath(found->resolved);
}

path LinuxBackend::mainBundlePath() {
    std::optional<ExecutableLookup> found = lookUpExecutable();
    if (!found)
        return {};
    // Uses the resolved path, so the folder is the one that holds the real file.
    return path::fromUnixyPath(found->resolved).parent_path();
}

path LinuxBackend::applicationDir() {
    return mainBundlePath();
}

path LinuxBackend::javaExecutablePath() {
    return path::fromAbstractPath("bin/java");
}

std::vector<std::string> LinuxBackend::preferredLanguages() {
    std::vector<std::string> locales;
    // LANGUAGE is a colon-separated list and goes in first, which puts its entries ahead of the
    // single-locale variables. The order in this list is the order of preference in the result.
    if (std::optional<std::string> list = environmentValue("LANGUAGE")) {
        std::istringstream entries(*list);
        for (std::string entry; std::getline(entries, entry, ':');)
            locales.push_back(entry);
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (std::optional<std::string> value = environmentValue(variable)) {
            locales.push_back(*value);
        }
    }
    std::vector<std::string> languages;
    for (const std::string& locale : locales) {
        std::optional<std::string> language = languageFromLocale(locale);
        if (language &&
            std::find(languages.begin(), languages.end(), *language) == languages.end()) {
            languages.push_back(*language);
        }
    }
    return languages;
}

void LinuxBackend::showMessageBox(const std::string& message, const std::string& title) {
    // Written before anything can return early, so the message is still seen without a display,
    // without zenity or when the dialog fails to start.
    writeToStandardError(title + ": " + message + "\n");
    if (!environmentValue("DISPLAY") && !environmentValue("WAYLAND_DISPLAY"))
        return;
    std::optional<std::string> zenity = findOnPath("zenity");
    if (!zenity)
        return;
    // The "--name=value" form keeps a text that begins with "-" from being
    // read as an option; --no-markup shows '<' and '&' as they are.
    ProcessOptions dialog;
    dialog.program = path::fromUnixyPath(*zenity);
    dialog.arguments = {"--warning", "--no-markup", "--title=" + title, "--text=" + message};
    // Waiting makes the call modal: it returns once the dialog has been closed. The result is
    // dropped because the text is already on standard error.
    dialog.wait = true;
    startProcess(dialog);
}

void LinuxBackend::writeSystemLog(std::string_view line) {
    writeToStandardError(std::string(line) + "\n");
}

bool LinuxBackend::hasNetworkAccess() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    // The loopback bit is in the mask but not in the wanted value, so one comparison demands up
    // and running and rejects loopback interfaces.
    constexpr unsigned kMask = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    constexpr unsigned kWanted = IFF_UP | IFF_RUNNING;
    for (ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, and reading its family would then
        // follow a null pointer.
        if (entry->ifa_addr == nullptr)
            continue;
        int family = entry->ifa_addr->sa_family;
        found = (entry->ifa_flags & kMask) == kWanted && (family == AF_INET || family == AF_INET6);
    }
    freeifaddrs(interfaces);
    return found;
}

// Prepares the program text, the arguments and the spawn settings, starts the child, then either
// waits for it or leaves it to a reaping thread. Setup errors, spawn errors and wait errors all
// come back in result.error.
ProcessResult LinuxBackend::startProcess(const ProcessOptions& options) {
    ProcessResult result;
    if (options.program.empty()) {
        result.error = std::make_error_code(std::errc::invalid_argument);
        return result;
    }
    std::string program = options.program.toUnixyPath();
    // For example, "tools/run" started from /home/user with working directory /tmp becomes
    // /home/user/tools/run. Without a working directory the relative path already means the right
    // file.
    if (!options.program.has_root() && !options.workingDirectory.empty()) {
        // The child changes its directory before exec; keep the program
        // relative to the caller's directory, as it was meant.
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) {
            result.error = util::lastError();
            return result;
        }
        program = std::string(here) + "/" + program;
        std::free(here);
    }
    std::string directory = options.workingDirectory.toUnixyPath();

    std::vector<std::string> argument_texts;
    argument_texts.reserve(options.arguments.size() + 1);
    argument_texts.push_back(program);
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    // Built once argument_texts is complete, because adding a string later could move the texts
    // these pointers refer to.
    std::vector<char*> argv = execArguments(argument_texts);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // rc carries the first failure through the steps below. Each step runs only while it is 0, and
    // the two destroy calls are reached either way.
    int rc = 0;
    if (!options.workingDirectory.empty()) {
        // The change of directory happens in the child alone, so this process and its other
        // threads keep theirs.
        rc = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    if (rc == 0)
        rc = util::startWithDefaultSignals(attributes);
    // The child gets standard input, output and error only.
    if (rc == 0)
        rc = util::inheritOnlyStandardStreams(actions);
    pid_t child = -1;
    if (rc == 0)
        rc = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The posix_spawn family returns the error number instead of setting errno, so rc is used
        // here and not the last error.
        result.error = util::makeError(rc);
        return result;
    }

    if (!options.wait) {
        try {
            // The thread outlives this call, so it takes the process id by value. It retries when
            // a signal interrupts the wait and throws the status away.
            std::thread([child] {
                int ignored = 0;
                while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the child stays a zombie until this process
            // ends; it still runs, which is what the caller asked for.
        }
        return result;
    }

    int status = 0;
    // A signal handled by this process can interrupt the wait while the child still runs; only
    // other errors end it.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = util::lastError();
            return result;
        }
    }
    // A child that exits with 3 reports 3; one ended by signal 9 reports 128 + 9 = 137.
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

std::unique_ptr<SharedLibrary> LinuxBackend::openLibrary(const path& file, std::string& error) {
    std::string name = file.toUnixyPath();
    if (name.empty() || name.find('\0') != std::string::npos) {
        error = "invalid library path";
        return nullptr;
    }
    // dlopen searches the system's library path for a name without a slash. The prefix turns
    // "core.so" into "./core.so", which is opened from the current directory.
    if (name.find('/') == std::string::npos)
        name = "./" + name;
    // The loader opens the file with a plain open(): a pipe under the
    // library's name would block it for ever, a device would be mapped. Only
    // a regular file (links followed, as the loader does) is handed to it.
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) {
        error = name + ": " + util::lastError().message();
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = name + ": not a regular file";
        return nullptr;
    }
    // dlerror's text is per thread; clear what an earlier failure left.
    dlerror();
    // RTLD_NOW makes an unresolved function reference fail here and not at its first call.
    // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries opened
    // later.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading dlerror also clears it, so the text is fetched once and kept for both the test
        // and the copy.
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "cannot open " + name;
        return nullptr;
    }
    return std::make_unique<DynamicLibrary>(handle);
}

std::error_code LinuxBackend::replaceProcess(const path& program,
                                             const std::vector<std::string>& arguments) {
    std::string file = program.toUnixyPath();
    if (file.empty() || file.find('\0') != std::string::npos || arguments.empty())
        return std::make_error_code(std::errc::invalid_argument);
    // exec takes pointers to writable characters, so the argument vector is built over a private
    // copy of the caller's strings.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv = execArguments(texts);
    // A successful exec discards this process's memory, and with it any output still held in stdio
    // buffers; null flushes all output streams.
    std::fflush(nullptr);
    execv(file.c_str(), argv.data());
    // Reached only when execv failed, since success does not return.
    return util::lastError();
}

std::error_code LinuxBackend::replaceProcessWith(const InstalledProgram& program,
                                                 const std::vector<std::string>& arguments) {
    // A moved-from program holds -1 and is refused here. An empty argument list is refused too, as
    // the new program would have no argv[0].
    if (program.descriptor() < 0 || arguments.empty())
        return std::make_error_code(std::errc::invalid_argument);
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv = execArguments(texts);
    std::fflush(nullptr);
    // Runs the file behind the descriptor without looking up its name again. Unlike execv, it
    // needs the environment passed explicitly.
    fexecve(program.descriptor(), argv.data(), environ);
    return util::lastError();
}

}  // namespace ostrum::platform
