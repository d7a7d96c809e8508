/*
 * Turns each finished error or breadcrumb statement into one call on the registered sink. The
 * factories pick a disabled or a full wrapper, the statement streams its text, and the wrapper's
 * destructor collects the result from the joined log stream or, without one, from OwnText. An
 * empty text means that nothing is sent. The two name tables are built once and only read
 * afterwards, so threads share them without a lock.
 */
#include "report/sentry_log.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "logging/prefix.h"

namespace sentry {

namespace details {

const std::map<Severity, std::string>& severityMapping() {
    static const std::map<Severity, std::string> mapping = {
        {Severity::Debug, "debug"}, {Severity::Info, "info"},   {Severity::Warning, "warning"},
        {Severity::Error, "error"}, {Severity::Fatal, "fatal"},
    };
    return mapping;
}

const std::map<Category, std::string>& categoryMapping() {
    static const std::map<Category, std::string> mapping = {
        {Category::Startup, "startup"},
        {Category::Shutdown, "shutdown"},
        {Category::Auth, "auth"},
        {Category::Messaging, "messaging"},
        {Category::Game, "game"},
        {Category::Network, "network"},
        {Category::Analytics, "analytics"},
        {Category::Product, "product"},
        {Category::Skins, "skins"},
        {Category::Thread, "thread"},
        {Category::ModelData, "modeldata"},
        {Category::Config, "config"},
        {Category::Hearthlink, "hearthlink"},
        {Category::Test, "test"},
        {Category::Update, "update"},
        {Category::File, "file"},
        {Category::Parsing, "parsing"},
        {Category::VelmoraServices, "velmoraservices"},
    };
    return mapping;
}

// A failed buffer makes finished() return an empty string, which the wrappers take as nothing to
// send.
OwnText::OwnText() {
    buffer_.fail();
}

OwnText::OwnText(Severity severity, std::string_view file, unsigned line)
    : source_(logging::detail::sourceName(file)),
      severity_(severity),
      line_(line),
      started_(false) {}

// Setting started_ together with a zero prefixSize_ leaves no prefix to set apart: whatever
// finished() finds in the buffer later is escaped from its first byte.
void OwnText::drop() {
    buffer_.clear();
    prefixSize_ = 0;
    started_ = true;
}

std::string OwnText::finished() {
    start();
    if (buffer_.failed())
        return {};
    const std::string& text = buffer_.text();
    // Only the message is escaped; the prefix passes through as built. With a prefix of 20 bytes
    // in a text of 50, the last 30 are escaped. The min keeps both substr calls in range, since
    // they throw when the start lies past the end.
    const std::size_t split = std::min(prefixSize_, text.size());
    return text.substr(0, split) +
           logging::detail::escapeMessage(std::string_view(text).substr(split));
}

void OwnText::writePrefix() {
    // Set before anything can throw, so a prefix that failed once counts as started; the failed
    // buffer then suppresses the whole text.
    started_ = true;
    std::string prefix;
    try {
        logging::detail::appendPrefix(prefix, reflection::toString(severity_), nullptr, source_,
                                      line_);
    } catch (...) {
        buffer_.fail();
        return;
    }
    buffer_.appendRaw(prefix);
    prefixSize_ = prefix.size();
}

}  // namespace details

namespace {

// Built during static initialisation, so that no wrapper is ever the first
// to build them while another thread does the same.
[[maybe_unused]] const bool kTablesBuilt = (details::severityMapping(), details::categoryMapping(),
                                            reflection::toString(Severity::Info), true);

// Whole seconds; the fraction is cut off, so 12.9 s gives 12.
long long secondsSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A key outside the table, such as an integer cast to the enum, yields the fallback instead of
// throwing.
template <class Map, class Key>
std::string lookup(const Map& map, Key key, const std::string& fallback) {
    const auto found = map.find(key);
    return found == map.end() ? fallback : found->second;
}

// The text a wrapper hands to the client: the joined log stream's line
// exactly as it is logged (a hidden message sealed, control bytes escaped),
// or without a join the wrapper's own prefix and message. Empty when nothing
// is to be sent.
std::string textToSend(bool combined, const logging::LogStream& log, details::OwnText& own) {
    if (combined)
        return log.enabled() ? log.line() : std::string();
    return own.finished();
}

}  // namespace

SentryLogger::~SentryLogger() {
    try {
        if (!enabled_)
            return;
        // Taken before the text is built, so no text is prepared without a sink. The guard ends
        // with the try block, before log_ writes its line; replacing the sink from inside
        // captureError on this thread would wait for this very guard.
        SinkCall sink;
        if (!sink)
            return;
        const std::string text = textToSend(combined_, log_, text_);
        if (!text.empty())
            sink->captureError(text);
    } catch (...) {
    }
    // log_ writes its line when it is destroyed, after this.
}

// The record is filled by position, and several fields are strings, so a changed field order could
// still compile. The time is that of construction; the message stays empty until the destructor.
SentryBreadCrumb::SentryBreadCrumb(Severity severity, std::string_view file, unsigned line,
                                   Category category, std::string type)
    : Statement(severity, file, line),
      record_{lookup(details::severityMapping(), severity, "info"),
              secondsSinceEpoch(),
              {},
              lookup(details::categoryMapping(), category, ""),
              std::move(type)} {}

SentryBreadCrumb::~SentryBreadCrumb() {
    try {
        if (!enabled_)
            return;
        SinkCall sink;
        if (!sink)
            return;
        std::string text = textToSend(combined_, log_, text_);
        if (text.empty())
            return;
        record_.message = std::move(text);
        sink->addBreadCrumb(std::move(record_));
    } catch (...) {
    }
}

SentryBreadCrumb& SentryBreadCrumb::operator<<(const ostrum::filesystem::path& path) {
    if (path.empty())
        return *this;
    const std::string unixy = path.toUnixyPath();
    // The short form keeps the player's folders out of reports; a program
    // that sends none (the tool) shows the path as it was given.
    if (!SinkCall())
        return *this << unixy;
    const std::string filtered = safeFilter(unixy);
    if (filtered != unixy)
        return *this << filtered;
    if (path.components.empty())
        return *this << path.root;
    // Root "C:" with components "Games", "Logs", "a.txt" gives "C:/.../a.txt"; a single component
    // gets the "/.../" too.
    return *this << path.root << "/.../" << path.components.back();
}

// Each return builds the wrapper directly in the caller's storage, so the destructor that sends
// runs once per statement.
SentryLogger logMessage(Severity severity, std::string_view file, unsigned line) {
    if (severity == Severity::Debug)
        return SentryLogger();
    return SentryLogger(severity, file, line);
}

SentryBreadCrumb logBreadCrumb(Severity severity, std::string_view file, unsigned line,
                               Category category, std::string type) {
    if (severity == Severity::Debug)
        return SentryBreadCrumb();
    return SentryBreadCrumb(severity, file, line, category, std::move(type));
}

std::string safeBlacklist(const std::string& text) {
    SinkCall sink;
    // The guard outlives the building of the returned string, so the sink cannot be replaced
    // during the call.
    return sink ? sink->blacklist(text) : text;
}

std::string safeFilter(const std::string& text) {
    SinkCall sink;
    return sink ? sink->filter(text) : text;
}

void safeAddTag(const std::string& key, const std::string& value) {
    if (SinkCall sink; sink)
        sink->addTag(key, value);
}

}  // namespace sentry
