#include "logging/log.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/file_lock.h"
#include "filesystem/path.h"
#include "logging/prefix.h"
#include "logging/seal.h"
#include "util/error.h"

namespace logging {

namespace {

// Plain flags with static storage: they outlive every other object, so they
// can be read while the process-wide state below is being destroyed.
std::atomic<bool> alive{true};
std::atomic<bool> isDefault{true};

void bufferLine(Severity severity, std::string_view line);

// A line finished while the buffering handler was installed.
struct KeptLine {
    Severity severity;
    std::string text;
};

// Everything else the log keeps for the process. Made on first use, so lines
// finished during static initialisation of other files find it; destroyed at
// exit, which clears `alive` before any member goes.
struct ProcessState {
    ProcessState() : logSystem(std::make_shared<LogSystem>(&bufferLine)) {
        // Statements need the severity names. Building their table first
        // makes it outlive this state, so no statement sees it destroyed.
        (void)reflection::toString(Severity::Info);
    }
    ~ProcessState() { alive = false; }
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

    // Guards logBuffer and defaultLogHandler. Taken after a LogSystem's mutex
    // (the buffering handler runs under it), never before.
    util::Mutex mutex;
    // Lines finished while the buffering handler was installed.
    std::vector<KeptLine> logBuffer VELMORA_GUARDED_BY(mutex);
    // The file handler made by the last open with a path; empty before.
    LogHandler defaultLogHandler VELMORA_GUARDED_BY(mutex);

    // Guards logSystem, the handle every LogStream writes to.
    util::Mutex handleMutex;
    // Last member, so it is released first.
    LogHandle logSystem VELMORA_GUARDED_BY(handleMutex);
};

ProcessState& state() {
    static ProcessState instance;
    return instance;
}

void bufferLine(Severity severity, std::string_view line) {
    if (!alive)
        return;
    ProcessState& s = state();
    util::MutexLock lock(s.mutex);
    s.logBuffer.push_back({severity, std::string(line)});
}

std::vector<KeptLine> takeBufferedLines() {
    std::vector<KeptLine> lines;
    if (!alive)
        return lines;
    ProcessState& s = state();
    util::MutexLock lock(s.mutex);
    lines.swap(s.logBuffer);
    return lines;
}

LogHandle currentSystem() {
    ProcessState& s = state();
    util::MutexLock lock(s.handleMutex);
    return s.logSystem;
}

// The open log file. Lines go out with one writev each, straight from the
// caller's text: there is no buffer in between that could keep a failed line
// and write it again, cut, later. Used under the LogSystem's mutex only.
class LogFile {
  public:
    explicit LogFile(int fd) : fd_(fd) {}
    ~LogFile() { ::close(fd_); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends `line` and a line end, or nothing: a line the file system takes
    // only in part (it is full) is cut off again, so that readers never see a
    // torn line and a later line starts on a line of its own.
    void writeLine(std::string_view line) {
        char newline = '\n';
        iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
        const std::size_t total = line.size() + 1;
        std::size_t done = 0;
        while (done < total) {
            // The parts not yet written, the first one shortened by `done`.
            iovec rest[2];
            int count = 0;
            std::size_t skip = done;
            for (const iovec& part : parts) {
                if (skip >= part.iov_len) {
                    skip -= part.iov_len;
                    continue;
                }
                rest[count++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
                skip = 0;
            }
            const ssize_t written = ::writev(fd_, rest, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += static_cast<std::size_t>(written);
        }
        if (done == 0 || done == total)
            return;
        // The file is opened for appending, so our part of the line ends where
        // the offset stands; take it back unless someone else wrote after it.
        struct stat info {};
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done) && ::fstat(fd_, &info) == 0 && info.st_size == end)
            (void)::ftruncate(fd_, end - static_cast<off_t>(done));
    }

  private:
    int fd_;
};

// Opens `name` for appending, or -1 with `error` set. A link in the last
// component is not followed (ELOOP), a pipe does not block the open
// (O_NONBLOCK), and only a regular file is kept (EINVAL otherwise); it is
// truncated only once that is known, so nothing else is ever emptied.
int openLogFile(const std::string& name, bool append, std::error_code& error) {
    int fd = -1;
    do {
        fd = ::open(name.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = util::lastError();
        return -1;
    }
    struct stat info {};
    std::error_code failure;
    if (::fstat(fd, &info) != 0)
        failure = util::lastError();
    else if (!S_ISREG(info.st_mode))
        failure = util::makeError(EINVAL);
    // Writes to a regular file never block anyway; the flag goes so that
    // nothing depends on it.
    else if (::fcntl(fd, F_SETFL, O_APPEND) != 0 || (!append && ::ftruncate(fd, 0) != 0))
        failure = util::lastError();
    if (failure) {
        ::close(fd);
        error = failure;
        return -1;
    }
    return fd;
}

}  // namespace

void LogSystem::output(Severity severity, std::string_view line) {
    if (!alive)
        return;
    util::MutexLock lock(mutex_);
    // Empty after resetLogHandler before any log file was opened.
    if (handler_)
        handler_(severity, line);
}

void LogSystem::setHandler(LogHandler handler) {
    util::MutexLock lock(mutex_);
    handler_ = std::move(handler);
    std::vector<KeptLine> kept = takeBufferedLines();
    if (!handler_)
        return;
    for (const KeptLine& line : kept)
        handler_(line.severity, line.text);
}

namespace detail {

StringSink::int_type StringSink::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    out_->push_back(traits_type::to_char_type(c));
    return c;
}

std::streamsize StringSink::xsputn(const char* text, std::streamsize count) {
    out_->append(text, static_cast<std::size_t>(count));
    return count;
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : text_(std::move(other.text_)),
      formatter_(std::move(other.formatter_)),
      failed_(other.failed_) {
    if (formatter_)
        formatter_->sink.retarget(&text_);
    other.text_.clear();
    other.failed_ = false;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
    if (&other == this)
        return *this;
    text_ = std::move(other.text_);
    formatter_ = std::move(other.formatter_);
    failed_ = other.failed_;
    if (formatter_)
        formatter_->sink.retarget(&text_);
    other.text_.clear();
    other.failed_ = false;
    return *this;
}

void TextBuffer::clear() {
    text_.clear();
    failed_ = false;
    if (formatter_)
        formatter_->stream.clear();
}

void TextBuffer::appendRaw(std::string_view text) {
    if (!failed())
        appendPlain(text);
}

void TextBuffer::reserve(std::size_t size) {
    try {
        text_.reserve(size);
    } catch (...) {
    }
}

std::ostream& TextBuffer::stream() {
    if (!formatter_) {
        try {
            formatter_ = std::make_unique<Formatter>(&text_);
        } catch (...) {
            // No memory for the stream: the value goes nowhere, and neither
            // does the rest of the text.
            failed_ = true;
            static thread_local std::ostream nowhere(nullptr);
            return nowhere;
        }
    }
    return formatter_->stream;
}

void TextBuffer::appendPlain(std::string_view text) {
    try {
        text_.append(text);
    } catch (...) {
        failed_ = true;
    }
}

void TextBuffer::appendPlain(const char* text) {
    // As a std::ostream does with a null C string.
    if (text == nullptr)
        failed_ = true;
    else
        appendPlain(std::string_view(text));
}

}  // namespace detail

LogStream::LogStream() {
    disable();
}

LogStream::LogStream(Severity severity, std::string_view file, unsigned line) {
    // After exit has destroyed the state the line would be dropped anyway; the
    // name table it would need may be gone too.
    severity_ = severity;
    if (severity == Severity::Debug || !alive) {
        disable();
        return;
    }
    const auto now = date::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    try {
        detail::appendPrefix(prefix_, reflection::toString(severity), &now, file, line);
    } catch (...) {
        disable();
        return;
    }
    // One allocation for the prefix and a message of usual length.
    text_.reserve(256);
    text_.appendRaw(prefix_);
}

LogStream::LogStream(LogStream&& other) noexcept
    : text_(std::move(other.text_)), severity_(other.severity_), hidden_(other.hidden_) {
    other.disable();
}

LogStream::~LogStream() {
    if (!enabled() || !alive)
        return;
    // Nothing may escape a destructor: a line that cannot be finished (no
    // memory, a throwing custom handler) is dropped.
    try {
        LogHandle system = currentSystem();
        if (!system)
            return;
        const std::string_view whole = text_.text();
        // Most lines hold nothing to escape: they go out as they were built.
        if (!hidden_ &&
            !detail::needsEscaping(whole.substr(std::min(prefix_.size(), whole.size()))))
            system->output(severity_, whole);
        else
            system->output(severity_, line());
    } catch (...) {
    }
}

void LogStream::takeOver(LogStream& other) {
    if (&other == this)
        return;
    text_ = std::move(other.text_);
    prefix_ = std::move(other.prefix_);
    severity_ = other.severity_;
    hidden_ = other.hidden_;
    other.prefix_.clear();
    other.hidden_ = false;
    other.disable();
}

std::string LogStream::message() const {
    std::string_view whole = text_.text();
    // The prefix is written first, so the whole text starts with it.
    return std::string(whole.substr(std::min(prefix_.size(), whole.size())));
}

std::string LogStream::line() const {
    const std::string_view whole = text_.text();
    const std::size_t split = std::min(prefix_.size(), whole.size());
    const std::string_view message = whole.substr(split);
    std::string out(whole.substr(0, split));
    out += hidden_ ? detail::sealMessage(message) : detail::escapeMessage(message);
    return out;
}

LogStream log(Severity severity, std::string_view file, unsigned line) {
    return LogStream(severity, file, line);
}

std::error_code open(const ostrum::filesystem::base_filesystem& fs,
                     const ostrum::filesystem::path& file, bool append) {
    if (!alive)
        return std::make_error_code(std::errc::operation_not_permitted);
    std::error_code ignored;
    fs.recursive_mkdir(file.parent_path(), ignored);

    std::error_code result;
    LogHandler handler;
    const std::string name = file.toUnixyPath();
    int fd = -1;
    if (name.find('\0') != std::string::npos) {
        result = std::make_error_code(std::errc::invalid_argument);
    } else {
        fd = openLogFile(name, append, result);
    }
    if (fd >= 0) {
        auto log = std::make_shared<LogFile>(fd);
        handler = [log](Severity, std::string_view line) { log->writeLine(line); };
    } else {
        // Its lines are lost, as they would be on a file that stopped taking
        // them; the log system itself carries on.
        handler = [](Severity, std::string_view) {};
    }

    ProcessState& s = state();
    {
        util::MutexLock lock(s.mutex);
        s.defaultLogHandler = handler;
    }
    if (LogHandle system = currentSystem())
        system->setHandler(std::move(handler));
    isDefault = false;
    return result;
}

ostrum::filesystem::path earlierLogFile(const ostrum::filesystem::path& file, unsigned n) {
    const std::string number = "." + std::to_string(n);
    const std::string extension = file.extension();
    const std::string name =
        extension.empty() ? file.filename() + number : file.stem() + number + extension;
    return file.parent_path() / name;
}

std::error_code openKeepingEarlier(const ostrum::filesystem::base_filesystem& fs,
                                   const ostrum::filesystem::path& file, unsigned keep) {
    std::error_code ec;
    fs.recursive_mkdir(file.parent_path(), ec);
    const ostrum::filesystem::file_lock folderLock = ostrum::filesystem::file_lock::lock_directory(
        file.parent_path(), ostrum::filesystem::lock_wait::block, {}, ec);
    for (unsigned n = keep; n > 0; --n) {
        const ostrum::filesystem::path from = n == 1 ? file : earlierLogFile(file, n - 1);
        fs.rename(from, earlierLogFile(file, n), ec);
    }
    return open(fs, file, false);
}

void open(const LogHandle& handle) {
    if (!alive)
        return;
    ProcessState& s = state();
    {
        util::MutexLock lock(s.handleMutex);
        s.logSystem = handle;
    }
    isDefault = false;
}

LogHandle* share() {
    return alive ? &state().logSystem : nullptr;
}

bool isOpen() {
    return !isDefault;
}

void setLogHandler(LogHandler handler) {
    if (!alive)
        return;
    if (LogHandle system = currentSystem())
        system->setHandler(std::move(handler));
    isDefault = false;
}

void resetLogHandler() {
    if (!alive)
        return;
    ProcessState& s = state();
    LogHandler handler;
    {
        util::MutexLock lock(s.mutex);
        handler = s.defaultLogHandler;
    }
    if (LogHandle system = currentSystem())
        system->setHandler(std::move(handler));
}

bool isAlive() {
    return alive;
}

}  // namespace logging
