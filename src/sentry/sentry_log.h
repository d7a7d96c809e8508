// Breadcrumb and error statements: one statement that writes a log line and
// feeds the Sentry client with the same text.
//
//     SENTRY_BREADCRUMB(Info, Startup) << "Running launcher bootstrap (version " << v << ")";
//     SENTRY_MESSAGE(Error) << "Error parsing manifest: " << location << ": " << text;
//
// A breadcrumb (sentry::SentryBreadCrumb) records what happened in the
// client's template event; a Sentry message (sentry::SentryLogger) reports an
// error as an event of its own. Each wrapper lives for one statement: it is
// joined with a log stream of the same severity (operator<< with a
// logging::LogStream), receives the text, and in its destructor hands the
// finished log line, time and source included, to the client, after which the
// log stream writes that line. A wrapper used without a log stream sends its
// own prefix ("[" severity ": " source "(" line ")] ") and message and writes
// no line.
//
// - Debug wrappers (and default-constructed ones) send nothing, whatever log
//   stream they are joined with; the joined stream still logs as its own
//   severity says.
// - Without a client instance the wrappers only log.
// - A hidden log stream (hide()) sends, like it logs, its prefix followed by
//   the sealed replacement of its message, never the message itself.
// - A path streamed into a breadcrumb is shortened: root, "/.../" and file
//   name, or the whole path with its blacklisted parts replaced by "...".
//
// Threads: a wrapper belongs to the thread that made it. The client instance
// is read under SentryClient::instanceMutex; the log line is written after
// the Sentry part, through the log system's mutex. Nothing leaves a
// destructor.
#pragma once

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "filesystem/path.h"
#include "logging/log.h"
#include "reflection/enum.h"
#include "sentry/sentry_client.h"

namespace sentry {

namespace details {

REFLECTED_ENUM(Severity, int, Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4);

REFLECTED_ENUM(Category, int, Startup = 0, Shutdown = 1, Auth = 2, Messaging = 3, Game = 4,
               Network = 5, Analytics = 6, Product = 7, Skins = 8, Thread = 9, ModelData = 10,
               Config = 11, Hearthlink = 12, Test = 13, Update = 14, File = 15, Parsing = 16,
               VelmoraServices = 17);

// Severity to breadcrumb "level": "debug", "info", "warning", "error",
// "fatal". Built on first use, so it is there for statements made during
// static initialisation too.
const std::map<Severity, std::string>& severityMapping();
// Category to breadcrumb "category": "startup", "shutdown", ... "file",
// "parsing", "velmoraservices".
const std::map<Category, std::string>& categoryMapping();

// A wrapper's own text: the prefix "[" severity ": " source file name "("
// line ")] " followed by what was streamed in before a join. The prefix is
// written when the text is first needed (a value streamed in before any
// join, or the text to send without one): the usual statement joins a log
// stream at once and drops this text unseen.
class OwnText {
  public:
    // Disabled: discards everything until a join.
    OwnText();
    OwnText(Severity severity, std::string_view file, unsigned line);

    template <class T>
    void insert(const T& value) {
        start();
        buffer_.insert(value);
    }
    template <class M>
    void insertManipulator(M manipulator) {
        start();
        buffer_.insertManipulator(manipulator);
    }
    // A join: the text so far, prefix included, is dropped and the failed
    // mark cleared; the format state stays.
    void drop();
    // The text, its prefix written first if not yet done.
    logging::detail::TextBuffer& buffer() {
        start();
        return buffer_;
    }

  private:
    void start() {
        if (!started_)
            writePrefix();
    }
    void writePrefix();

    logging::detail::TextBuffer buffer_;
    std::string source_;
    Severity severity_ = Severity::Debug;
    unsigned line_ = 0;
    bool started_ = true;
};

// What both wrappers share: the joined log stream, the own text, and the
// insertion of values into whichever of the two is current (the log stream
// once one is joined). Derived is the wrapper, returned for chaining.
template <class Derived>
class Statement {
  public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Joins `stream`: takes over its text, state, prefix and hidden mark and
    // leaves it disabled; the wrapper's own text is dropped.
    Derived& operator<<(logging::LogStream&& stream) {
        log_.takeOver(stream);
        text_.drop();
        combined_ = true;
        return self();
    }

    template <class T>
    Derived& operator<<(const T& value) {
        if (combined_)
            log_ << value;
        else
            text_.insert(value);
        return self();
    }
    Derived& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        return insertManipulator(manipulator);
    }
    Derived& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        return insertManipulator(manipulator);
    }

  protected:
    // Disabled: sends nothing.
    Statement() : enabled_(false) {}
    // Writes the prefix "[" severity name ": " source file name "(" line ")] "
    // into its own text.
    Statement(Severity severity, std::string_view file, unsigned line)
        : text_(severity, file, line) {}
    ~Statement() = default;

    bool combined_ = false;
    bool enabled_ = true;
    logging::LogStream log_;
    OwnText text_;

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
    template <class M>
    Derived& insertManipulator(M manipulator) {
        if (combined_)
            log_ << manipulator;
        else
            text_.insertManipulator(manipulator);
        return self();
    }
};

}  // namespace details

using details::Category;
using details::Severity;

// An error report: sent as an event when the statement ends.
class SentryLogger : public details::Statement<SentryLogger> {
  public:
    // Disabled: sends nothing.
    SentryLogger() = default;
    // Writes the prefix "[" severity name ": " source file name "(" line ")] "
    // into its own text.
    SentryLogger(Severity severity, std::string_view file, unsigned line)
        : Statement(severity, file, line) {}
    // Sends the text to the client (when there is one and the text is not
    // empty), then lets the joined log stream write its line.
    ~SentryLogger();
};

// A breadcrumb: added to the client's template event when the statement
// ends.
class SentryBreadCrumb : public details::Statement<SentryBreadCrumb> {
  public:
    // Disabled: adds nothing.
    SentryBreadCrumb() = default;
    // The same prefix as SentryLogger; the record gets the level and category
    // texts of `severity` and `category`, `type` and the current time.
    SentryBreadCrumb(Severity severity, std::string_view file, unsigned line, Category category,
                     std::string type);
    ~SentryBreadCrumb();

    using Statement::operator<<;
    // The shortened path: nothing for an empty path; the whole Unixy path
    // when blacklisted parts of it were replaced by "..."; otherwise the root,
    // "/.../" and the last component (only the root when there is none).
    SentryBreadCrumb& operator<<(const ostrum::filesystem::path& path);

  private:
    details::SentryBreadCrumb record_;
};

// The disabled wrapper for Debug, the full one for any other severity.
SentryLogger logMessage(Severity severity, std::string_view file, unsigned line);
SentryBreadCrumb logBreadCrumb(Severity severity, std::string_view file, unsigned line,
                               Category category, std::string type);

// The client instance's blacklist, filter and addTag; without an instance
// the text is returned unchanged and nothing is done.
std::string safeBlacklist(const std::string& text);
std::string safeFilter(const std::string& text);
void safeAddTag(const std::string& key, const std::string& value);

}  // namespace sentry

// A breadcrumb of `severity` (Debug, Info, Warning, Error, Fatal) in
// `category` (a sentry::Category name: Startup, Network, Update, File, ...),
// with a log line of the same severity:
//     SENTRY_BREADCRUMB(Error, File) << "Cannot move " << ...;
#define SENTRY_BREADCRUMB(severity, category) \
    SENTRY_BREADCRUMB_LOGGED_AS(severity, category, severity)
// The same, with a log line of another severity.
#define SENTRY_BREADCRUMB_LOGGED_AS(severity, category, logSeverity)          \
    ::sentry::logBreadCrumb(::sentry::Severity::severity, __FILE__, __LINE__, \
                            ::sentry::Category::category, "default")          \
        << ::logging::log(::logging::Severity::logSeverity, __FILE__, __LINE__)

// A Sentry message of `severity` with a log line of the same severity:
//     SENTRY_MESSAGE(Error) << "Some downloads failed, update will not proceed.";
#define SENTRY_MESSAGE(severity) SENTRY_MESSAGE_LOGGED_AS(severity, severity)
// The same, with a log line of another severity.
#define SENTRY_MESSAGE_LOGGED_AS(severity, logSeverity)                    \
    ::sentry::logMessage(::sentry::Severity::severity, __FILE__, __LINE__) \
        << ::logging::log(::logging::Severity::logSeverity, __FILE__, __LINE__)
