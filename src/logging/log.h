// The process-wide text log.
//
// One log statement is one LogStream: made by logging::log (or one of the
// LOGGING_* macros below), filled with operator<<, and finished when it is
// destroyed, at the end of the statement:
//
//     LOGGING_INFO << "Opened " << file;
//     LOGGING_ERROR.hide() << "token " << token;   // the message is never written in clear
//
// A finished line is "[" severity ": " UTC time with microseconds ": " source
// file name "(" line ")] " message, for example
//     [Warning: 2021-03-04 05:06:07.080910: Settings(42)] text
// and is handed, without a line end and together with its severity, to the
// handler of the current LogSystem. Debug statements produce nothing.
//
// The statement itself escapes the control bytes of its message ("\n",
// "\x1b", see util::escapeForLog; line feeds that end the message excepted),
// so a path, URL or server answer streamed into it can never end the line and
// forge the next one, and no caller has to remember to escape.
//
// Until a log file is opened the handler keeps finished lines in memory; the
// first logging::open (or setLogHandler / resetLogHandler) replays them, in
// order and with their original times, into the new handler. A log system can
// be shared with a separately built component through a LogHandle
// (logging::share on one side, logging::open(LogHandle&) on the other).
//
// Threads: any thread may log. Each LogSystem has one (non-recursive) mutex,
// held while its handler runs; lines therefore never interleave, and a handler
// must not log itself (it would deadlock). A LogStream belongs to the thread
// that made it. open, share, setLogHandler and resetLogHandler are start-up
// operations: they are thread-safe, but a line being finished while the
// current system is switched goes to either the old or the new one.
//
// Lifetime: the process-wide state is made on first use and destroyed at exit
// after every static object made before it. Once it is gone (isAlive() is
// false) lines are dropped, so logging from the destructors of earlier static
// objects is harmless.
#pragma once

#include <functional>
#include <ios>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "logging/text_buffer.h"
#include "reflection/enum.h"
#include "util/mutex.h"

namespace ostrum::filesystem {
class base_filesystem;
class path;
}  // namespace ostrum::filesystem

namespace logging {

// Severity names come from its reflection table (SeverityReflectionInfo);
// reflection::toString gives "INVALID" for a value outside 0 to 4.
REFLECTED_ENUM(Severity, int, Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4);

// Receives each finished line, prefix and message, without a line end, with
// the severity of its statement (so that a handler can sort lines without
// reading their text). Runs under its LogSystem's mutex: it must not log.
using LogHandler = std::function<void(Severity severity, std::string_view line)>;

// Where finished lines go: one handler behind one mutex. Not copyable; shared
// through LogHandle.
class LogSystem {
  public:
    LogSystem() = default;
    explicit LogSystem(LogHandler handler) : handler_(std::move(handler)) {}
    LogSystem(const LogSystem&) = delete;
    LogSystem& operator=(const LogSystem&) = delete;

    // Hands the line to the handler under the mutex. Dropped once the
    // process-wide state is gone (isAlive() false) or while the handler is
    // empty.
    void output(Severity severity, std::string_view line);

    // Installs `handler`, then passes every line kept in memory by the
    // start-up buffering (oldest first) to it and forgets them; all under the
    // mutex, so no line is lost or reordered across the change.
    void setHandler(LogHandler handler);

  private:
    util::Mutex mutex_;
    LogHandler handler_ VELMORA_GUARDED_BY(mutex_);
};

// Shared ownership of one LogSystem. Copies share the same system. An empty
// handle holds none; lines sent to a process whose current handle is empty
// are dropped.
class LogHandle {
  public:
    LogHandle() = default;
    explicit LogHandle(std::shared_ptr<LogSystem> system) : system_(std::move(system)) {}

    LogSystem* operator->() const { return system_.get(); }
    explicit operator bool() const { return system_ != nullptr; }

  private:
    std::shared_ptr<LogSystem> system_;
};

// One log statement. Text streamed in goes into a buffer that starts with the
// line's prefix; the destructor finishes the line and outputs it through the
// current log system, unless the stream is disabled.
//
// A disabled stream (bad stream state) accepts and discards everything: Debug
// statements, default-constructed streams, moved-from streams and streams
// whose formatting failed.
class LogStream {
  public:
    // Disabled: writes nothing.
    LogStream();
    // Takes the time now and writes the prefix. Debug gives a disabled stream,
    // as does any statement once isAlive() is false.
    // `file` is read as a Unixy path and only its last component is printed.
    LogStream(Severity severity, std::string_view file, unsigned line);

    // Takes over the buffered text, the severity, the stream state and the
    // hidden mark. The
    // new stream's recorded prefix is empty, so when it is hidden its whole
    // text, prefix included, is replaced. The moved-from stream is left
    // disabled.
    LogStream(LogStream&& other) noexcept;
    LogStream& operator=(LogStream&&) = delete;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // Outputs line() if the stream is enabled.
    ~LogStream();

    template <class T>
    LogStream& operator<<(const T& value) {
        text_.insert(value);
        return *this;
    }
    // Manipulators such as std::hex.
    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        text_.insertManipulator(manipulator);
        return *this;
    }
    LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        text_.insertManipulator(manipulator);
        return *this;
    }

    // Marks the message sensitive; returns this stream for chaining.
    LogStream& hide() {
        hidden_ = true;
        return *this;
    }

    // For wrappers that join a statement with their own (breadcrumbs, error
    // reports): takes over the other stream's text, severity, stream state,
    // recorded prefix and hidden mark, replacing this stream's own, and leaves `other`
    // disabled so that it outputs nothing when destroyed.
    void takeOver(LogStream& other);

    // Whether the destructor will output the line.
    bool enabled() const { return !text_.failed(); }
    // Disables the stream: the destructor outputs nothing.
    void disable() { text_.fail(); }
    // Marked by hide().
    bool hidden() const { return hidden_; }
    // The statement's severity (Debug for a default-constructed stream).
    Severity severity() const { return severity_; }
    // The recorded prefix (empty for a disabled or moved-into stream).
    const std::string& prefix() const { return prefix_; }
    // The whole buffered text, prefix included.
    std::string text() const { return text_.text(); }
    // The buffered text after the recorded prefix.
    std::string message() const;
    // The line as it is output: the recorded prefix, then the message with
    // its control bytes escaped, or for a hidden stream the sealed
    // replacement of the message (never the message itself).
    std::string line() const;

  private:
    detail::TextBuffer text_;
    std::string prefix_;
    Severity severity_ = Severity::Debug;
    bool hidden_ = false;
};

// One log statement at `severity` from `file`:`line`; see LogStream.
LogStream log(Severity severity, std::string_view file, unsigned line);

// Opens `file` as the log: creates its parent directory (failures ignored),
// opens it for appending or truncated, makes it the default handler and
// installs it on the current system, replaying the lines kept so far. Returns
// why the file could not be opened, or no error; a file that cannot be opened
// loses its lines all the same (the caller decides whether that matters).
// Only the parent's creation goes through `fs`; the file itself is opened on
// the path's Unixy text, close-on-exec, so child processes never inherit it.
// Only a regular file is used: a link as the last component is not followed
// (ELOOP), a pipe does not block the open (ENXIO without a reader, EINVAL
// with one, as for any other kind of file), and a file is emptied only once
// it is known to be a regular one.
//
// Each line is written with its line end in one write: a line that cannot be
// written whole (a full disk) is taken back out of the file and lost, and the
// lines after it are written again as soon as there is room.
std::error_code open(const ostrum::filesystem::base_filesystem& fs,
                     const ostrum::filesystem::path& file, bool append);

// The name under which the `n`-th earlier file of the log `file` is kept: the
// number goes before the extension ("launcher_log.txt" gives
// "launcher_log.1.txt"), or after the name when it has none ("log" gives
// "log.1").
ostrum::filesystem::path earlierLogFile(const ostrum::filesystem::path& file, unsigned n);

// open(fs, file, false) that first keeps the files of the `keep` runs before:
// earlierLogFile(file, keep - 1) is renamed to earlierLogFile(file, keep)
// (replacing what was there), and so on down to `file` itself, which becomes
// earlierLogFile(file, 1); files numbered above `keep` are left alone. A
// rename moves a name, never what it points to, so a link under one of the
// names is moved as the link it is, and only open() ever opens a file (which
// it does not through a link). A rename that fails (a folder in the way, a
// name that is not there) leaves that file where it is. The renames and the
// open hold an exclusive lock of the log's folder (file_lock), so that two
// starts at the same moment keep each other's files; when it cannot be had
// they go ahead without it. `keep` 0 keeps nothing: the log is emptied.
std::error_code openKeepingEarlier(const ostrum::filesystem::base_filesystem& fs,
                                   const ostrum::filesystem::path& file, unsigned keep);

// This process writes into `handle`'s system from now on (lines still kept in
// memory by the previous system stay there).
void open(const LogHandle& handle);

// The process's current handle, to hand to another component; the pointer
// stays valid until exit (null after it). Reading through it races with a
// concurrent open(LogHandle&).
LogHandle* share();

// False until a log file, a shared handle or a custom handler was installed.
bool isOpen();

// Installs `handler` on the current system (replaying kept lines into it).
void setLogHandler(LogHandler handler);
// The same for a handler that takes the line only.
template <class Handler>
requires(std::is_invocable_v<Handler&, std::string_view> &&
         !std::is_invocable_v<Handler&, Severity,
                              std::string_view>) void setLogHandler(Handler handler) {
    setLogHandler(LogHandler([handler = std::move(handler)](
                                 Severity, std::string_view line) mutable { handler(line); }));
}

// Installs the handler of the last logging::open with a path on the current
// system (back to the log file after a custom handler); before any such open
// there is none, and lines, the kept ones included, are dropped from then on.
// isOpen() is not changed.
void resetLogHandler();

// False once the process-wide state has been destroyed at exit.
bool isAlive();

}  // namespace logging

// One-statement forms: LOGGING_INFO << "text";
#define LOGGING_DEBUG ::logging::log(::logging::Severity::Debug, __FILE__, __LINE__)
#define LOGGING_INFO ::logging::log(::logging::Severity::Info, __FILE__, __LINE__)
#define LOGGING_WARNING ::logging::log(::logging::Severity::Warning, __FILE__, __LINE__)
#define LOGGING_ERROR ::logging::log(::logging::Severity::Error, __FILE__, __LINE__)
#define LOGGING_FATAL ::logging::log(::logging::Severity::Fatal, __FILE__, __LINE__)
