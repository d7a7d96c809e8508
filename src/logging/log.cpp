#include "logging/log.h"

#include <date/date.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "logging/prefix.h"
#include "logging/seal.h"

namespace logging {

namespace {

// Plain flags with static storage: they outlive every other object, so they
// can be read while the process-wide state below is being destroyed.
std::atomic<bool> alive{true};
std::atomic<bool> isDefault{true};

void bufferLine(std::string_view line);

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
    std::mutex mutex;
    // Lines finished while the buffering handler was installed.
    std::vector<std::string> logBuffer;
    // The file handler made by the last open with a path; empty before.
    LogHandler defaultLogHandler;

    // Guards logSystem, the handle every LogStream writes to.
    std::mutex handleMutex;
    // Last member, so it is released first.
    LogHandle logSystem;
};

ProcessState& state() {
    static ProcessState instance;
    return instance;
}

void bufferLine(std::string_view line) {
    if (!alive)
        return;
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    s.logBuffer.emplace_back(line);
}

std::vector<std::string> takeBufferedLines() {
    std::vector<std::string> lines;
    if (!alive)
        return lines;
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    lines.swap(s.logBuffer);
    return lines;
}

LogHandle currentSystem() {
    ProcessState& s = state();
    std::lock_guard lock(s.handleMutex);
    return s.logSystem;
}

}  // namespace

void LogSystem::output(std::string_view line) {
    if (!alive)
        return;
    std::lock_guard lock(mutex_);
    // Empty after resetLogHandler before any log file was opened.
    if (handler_)
        handler_(line);
}

void LogSystem::setHandler(LogHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    std::vector<std::string> kept = takeBufferedLines();
    if (!handler_)
        return;
    for (const std::string& line : kept)
        handler_(line);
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
    : text_(std::move(other.text_)), hidden_(other.hidden_) {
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
        if (hidden_)
            system->output(prefix_ + detail::sealMessage(message()));
        else
            system->output(text_.text());
    } catch (...) {
    }
}

void LogStream::takeOver(LogStream& other) {
    if (&other == this)
        return;
    text_ = std::move(other.text_);
    prefix_ = std::move(other.prefix_);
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

LogStream log(Severity severity, std::string_view file, unsigned line) {
    return LogStream(severity, file, line);
}

void open(const ostrum::filesystem::base_filesystem& fs, const ostrum::filesystem::path& file,
          bool append) {
    if (!alive)
        return;
    std::error_code ignored;
    fs.recursive_mkdir(file.parent_path(), ignored);

    auto stream = std::make_shared<std::ofstream>(
        file.toUnixyPath(), std::ios::out | (append ? std::ios::app : std::ios::trunc));
    LogHandler handler = [stream](std::string_view line) {
        stream->write(line.data(), static_cast<std::streamsize>(line.size()));
        stream->put('\n');
        stream->flush();
    };

    ProcessState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.defaultLogHandler = handler;
    }
    if (LogHandle system = currentSystem())
        system->setHandler(std::move(handler));
    isDefault = false;
}

void open(const LogHandle& handle) {
    if (!alive)
        return;
    ProcessState& s = state();
    {
        std::lock_guard lock(s.handleMutex);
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
        std::lock_guard lock(s.mutex);
        handler = s.defaultLogHandler;
    }
    if (LogHandle system = currentSystem())
        system->setHandler(std::move(handler));
}

bool isAlive() {
    return alive;
}

}  // namespace logging
