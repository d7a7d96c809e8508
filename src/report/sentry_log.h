// Breadcrumb and error statements: one statement that writes a log line and
// hands the same text to the error reporter (the registered report sink).
//
//     SENTRY_BREADCRUMB(Info, Startup) << "Running launcher bootstrap (version " << v << ")";
//     SENTRY_MESSAGE(Error) << "Error parsing manifest: " << location << ": " << text;
//
// A breadcrumb (sentry::SentryBreadCrumb) records what happened, for the
// reports that follow; a Sentry message (sentry::SentryLogger) reports an
// error as an event of its own. Each wrapper lives for one statement: it is
// joined with a log stream of the same severity (operator<< with a
// logging::LogStream), receives the text, and in its destructor hands the
// finished log line, time and source included, to the sink, after which the
// log stream writes that line. A wrapper used without a log stream sends its
// own prefix ("[" severity ": " source "(" line ")] ") and message and writes
// no line.
//
// - Debug wrappers (and default-constructed ones) send nothing, whatever log
//   stream they are joined with; the joined stream still logs as its own
//   severity says.
// - Without a registered sink (report/report_sink.h) the wrappers only log.
// - A hidden log stream (hide()) sends, like it logs, its prefix followed by
//   the sealed replacement of its message, never the message itself.
// - A path streamed into a breadcrumb is shortened while a sink is
//   registered: root, "/.../" and file name, or the whole path with its
//   blacklisted parts replaced by "...". Without a sink it is written whole.
//
// Threads: a wrapper belongs to the thread that made it. The sink is reached
// through a SinkCall (report/report_sink.h); the log line is written after the
// sink's part, through the log system's mutex. Nothing leaves a destructor.
#pragma once

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "filesystem/path.h"
#include "logging/log.h"
#include "reflection/enum.h"
#include "report/report_sink.h"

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

}  // namespace details

}  // namespace sentry

// The statement base the wrappers share; not for callers.
#include "report/sentry_log_private.h"  // IWYU pragma: export

namespace sentry {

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
    // Hands the text to the sink's captureError (when a sink is registered
    // and the text is not empty), then lets the joined log stream write its
    // line.
    ~SentryLogger();
};

// A breadcrumb: handed to the sink's addBreadCrumb when the statement ends.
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
    // Nothing for an empty path; without a registered sink the whole Unixy
    // path. Otherwise the shortened path: the whole Unixy path when
    // blacklisted parts of it were replaced by "..."; else the root, "/.../"
    // and the last component (only the root when there is none).
    SentryBreadCrumb& operator<<(const ostrum::filesystem::path& path);

  private:
    BreadCrumbRecord record_;
};

// The disabled wrapper for Debug, the full one for any other severity.
SentryLogger logMessage(Severity severity, std::string_view file, unsigned line);
SentryBreadCrumb logBreadCrumb(Severity severity, std::string_view file, unsigned line,
                               Category category, std::string type);

// The registered sink's blacklist, filter and addTag; without a sink the text
// is returned unchanged and nothing is done.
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
