/*
 * Runs the logging statements with a recording sink in the sink's place and compares what reaches
 * the log with what reaches the sink. The fixture captures the log and registers a fresh recorder
 * for each test; a statement then writes its log line and hands the finished text on as a
 * breadcrumb or an error, depending on the macro or function used. Most checks therefore compare
 * log.lines() with sink.crumbs() or sink.errors(), string for string. The WithoutSink test leaves
 * the recorder out, so the helpers give their input back and the statements just log.
 */
#include "report/sentry_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/path.h"
#include "report/recording_sink.h"
#include "support/log_capture.h"

namespace {

using ostrum::filesystem::path;
using velmora::testing::LogCapture;
using velmora::testing::RecordingSink;
using velmora::testing::ScopedReportSink;

// Pins the strings that go out as level and category. at() throws for a key that is missing, so a
// lost entry fails the test instead of reading as an empty name.
TEST(SentryTables, LevelsAndCategories) {
    using sentry::Category;
    using sentry::Severity;
    const auto& levels = sentry::details::severityMapping();
    EXPECT_EQ(levels.at(Severity::Debug), "debug");
    EXPECT_EQ(levels.at(Severity::Info), "info");
    EXPECT_EQ(levels.at(Severity::Warning), "warning");
    EXPECT_EQ(levels.at(Severity::Error), "error");
    EXPECT_EQ(levels.at(Severity::Fatal), "fatal");

    const auto& categories = sentry::details::categoryMapping();
    // Eight of the names are compared below, so the size is what notices a change among the
    // others. It agrees with the last check: values 0 to 17 make 18 entries.
    ASSERT_EQ(categories.size(), 18u);
    EXPECT_EQ(categories.at(Category::Startup), "startup");
    EXPECT_EQ(categories.at(Category::Shutdown), "shutdown");
    EXPECT_EQ(categories.at(Category::Network), "network");
    EXPECT_EQ(categories.at(Category::ModelData), "modeldata");
    EXPECT_EQ(categories.at(Category::Config), "config");
    EXPECT_EQ(categories.at(Category::Update), "update");
    EXPECT_EQ(categories.at(Category::File), "file");
    EXPECT_EQ(categories.at(Category::VelmoraServices), "velmoraservices");
    // The numeric values are pinned too: an enumerator inserted ahead of these two would shift
    // them and fail here.
    EXPECT_EQ(static_cast<int>(Category::File), 15);
    EXPECT_EQ(static_cast<int>(Category::VelmoraServices), 17);
}

// The statements against a sink that records what it is handed.
class Statements : public testing::Test {
  protected:
    LogCapture log;
    RecordingSink sink;
    // Declared after `sink` and so destroyed before it: the previous sink is registered again
    // while the recorder still exists.
    ScopedReportSink scoped{&sink};
};

TEST_F(Statements, JoinedBreadCrumbSendsTheExactLogLine) {
    // The crumb's clock, not time(): glibc's time() reads the coarse clock,
    // which can still show the last second when the fine one has passed it.
    const auto now = [] {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    };
    // Read before and after the statement, so the crumb's time must lie between the two. Whole
    // seconds still satisfy this when the second turns over in the middle, for example with 10
    // before, 11 in the crumb and 11 after.
    const long long before = now();
    SENTRY_BREADCRUMB(Info, Startup) << "Running launcher bootstrap (version " << 1.2 << ")";
    const long long after = now();

    // Has to be an ASSERT, since the next line indexes the first element.
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    EXPECT_THAT(line, testing::StartsWith("[Info: "));
    // The ": " directly before the file name shows that the directories of the source path were
    // cut off.
    EXPECT_THAT(line, testing::HasSubstr(": sentry_log_test.cpp("));
    EXPECT_THAT(line, testing::EndsWith(")] Running launcher bootstrap (version 1.2)"));

    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    // The crumb carries the whole line, prefix and time included, not just the streamed text.
    EXPECT_EQ(crumbs[0].message, line);
    EXPECT_EQ(crumbs[0].level, "info");
    EXPECT_EQ(crumbs[0].category, "startup");
    EXPECT_EQ(crumbs[0].type, "default");
    EXPECT_GE(crumbs[0].timestamp, before);
    EXPECT_LE(crumbs[0].timestamp, after);
    EXPECT_TRUE(sink.errors().empty());
}

TEST_F(Statements, JoinedMessageSendsTheExactLogLine) {
    SENTRY_MESSAGE(Error) << "Error parsing manifest: "
                          << "a.json"
                          << ": Expected object";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.hasAt("Error", "Error parsing manifest: a.json: Expected object"));
    // The pieces are joined into one report, equal to the log line with its prefix, and a message
    // leaves no breadcrumb behind.
    EXPECT_THAT(sink.errors(), testing::ElementsAre(log.lines()[0]));
    EXPECT_TRUE(sink.crumbs().empty());
}

// Covers both severities of a statement. In the LOGGED_AS forms the first argument is the severity
// of the crumb or message and the last one that of the log line; Debug in either place is enough
// to keep the sink empty.
TEST_F(Statements, DebugProducesNothing) {
    SENTRY_BREADCRUMB(Debug, Startup) << "never seen";
    SENTRY_MESSAGE(Debug) << "never sent";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(sink.crumbs().empty());

    // A Debug wrapper sends nothing even when its log line is written.
    SENTRY_BREADCRUMB_LOGGED_AS(Debug, Update, Info) << "logged only";
    SENTRY_MESSAGE_LOGGED_AS(Debug, Error) << "logged, not sent";
    EXPECT_TRUE(log.hasAt("Info", "logged only"));
    EXPECT_TRUE(log.hasAt("Error", "logged, not sent"));

    // A Debug log line behind an Info wrapper leaves nothing to send.
    SENTRY_BREADCRUMB_LOGGED_AS(Info, Update, Debug) << "neither";
    SENTRY_MESSAGE_LOGGED_AS(Error, Debug) << "neither";
    // The two lines come from the first LOGGED_AS pair; the "neither" statements added none.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(sink.crumbs().empty());
    EXPECT_TRUE(sink.errors().empty());
}

TEST_F(Statements, LogSeverityMayDifferFromTheBreadCrumbs) {
    SENTRY_BREADCRUMB_LOGGED_AS(Warning, Config, Error) << "Failed to determine size";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.hasAt("Error", "Failed to determine size"));
    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    // The level follows the wrapper's own severity, while the message below is the log line and so
    // begins with "[Error: ".
    EXPECT_EQ(crumbs[0].level, "warning");
    EXPECT_EQ(crumbs[0].message, log.lines()[0]);
}

// Calls the functions behind the macros without streaming a log stream into them. The wrapper then
// builds a prefix itself, with severity, file name and line but no time: "src/quiver/Manifests"
// and 40 become "[Error: Manifests(40)] ".
TEST_F(Statements, WithoutLogStreamSendOwnPrefixAndWriteNoLine) {
    sentry::logBreadCrumb(sentry::Severity::Error, "src/quiver/Manifests", 40,
                          sentry::Category::File, "default")
        << "text " << 7;
    sentry::logMessage(sentry::Severity::Error, "a/b/Manifests", 41) << "Some downloads failed";
    // Stream manipulators have to work on the wrapper as on an ordinary stream: 255 arrives as
    // "ff".
    sentry::logMessage(sentry::Severity::Fatal, "Main", 2) << std::hex << 255;
    EXPECT_TRUE(log.lines().empty());
    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].message, "[Error: Manifests(40)] text 7");
    EXPECT_EQ(crumbs[0].level, "error");
    EXPECT_EQ(crumbs[0].category, "file");
    EXPECT_THAT(sink.errors(), testing::ElementsAre("[Error: Manifests(41)] Some downloads failed",
                                                    "[Fatal: Main(2)] ff"));
}

// What the sink gets is what the log shows: the same escaped text, with or
// without a joined log stream, and for a path as for any other text.
TEST_F(Statements, OutsideTextIsEscapedInTheLineTheCrumbAndTheReport) {
    // The newline would start something that looks like a log line of its own, and the escape byte
    // begins a terminal control sequence. The '[' ends the hex escape, so \x1b is a single byte
    // here and four visible characters in `escaped`.
    const std::string hostile = "x\n[Error: forged] FORGED\x1b[2J";
    const std::string escaped = "x\\n[Error: forged] FORGED\\x1b[2J";
    SENTRY_BREADCRUMB(Info, Config)
        << "Game data directory: " << path::fromUnixyPath("/w/" + hostile);
    SENTRY_MESSAGE(Error) << "Download of " << hostile << " failed.";
    sentry::logBreadCrumb(sentry::Severity::Warning, "Own", 3, sentry::Category::File, "default")
        << hostile;
    sentry::logMessage(sentry::Severity::Error, "Own", 4) << hostile;

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // `hostile` holds no slash, so it is the last component of the path and stays whole when the
    // directories before it are shortened.
    EXPECT_THAT(lines[0], testing::EndsWith("] Game data directory: //.../" + escaped));
    EXPECT_THAT(lines[1], testing::EndsWith("] Download of " + escaped + " failed."));
    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0].message, lines[0]);
    EXPECT_EQ(crumbs[1].message, "[Warning: Own(3)] " + escaped);
    EXPECT_THAT(sink.errors(), testing::ElementsAre(lines[1], "[Error: Own(4)] " + escaped));
}

// A default-constructed wrapper accepts streamed text and drops it; neither the log nor the sink
// sees it when the wrapper is destroyed.
TEST_F(Statements, DisabledWrappersSendNothing) {
    { sentry::SentryBreadCrumb() << "crumb"; }
    { sentry::SentryLogger() << "message"; }
    EXPECT_TRUE(sink.crumbs().empty());
    EXPECT_TRUE(sink.errors().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Follows one log stream through the join: text it already holds is kept, text given to the crumb
// before the join is lost, and text given afterwards goes on the end of the log stream's.
TEST_F(Statements, JoiningTakesTheStreamOver) {
    logging::LogStream stream = logging::log(logging::Severity::Warning, "dir/Source", 3);
    stream << "started ";
    {
        // The inner block ends the crumb's life before the log and the sink are examined.
        sentry::SentryBreadCrumb crumb(sentry::Severity::Warning, "dir/Source", 3,
                                       sentry::Category::Update, "default");
        crumb << "dropped own text";
        crumb << std::move(stream);
        crumb << "and finished";
        // After the move the original stream is disabled, so the line belongs to the crumb alone.
        EXPECT_FALSE(stream.enabled());
    }
    ASSERT_EQ(log.lines().size(), 1u);  // the moved-from stream writes nothing
    EXPECT_TRUE(log.hasAt("Warning", "started and finished"));
    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].message, log.lines()[0]);
}

// hide() on the log stream replaces the text in what is written. Joining that stream must carry
// the hiding over to the sink, though the secret itself is streamed into the wrapper after the
// join.
TEST_F(Statements, HiddenTextIsNeverSentInClear) {
    sentry::logBreadCrumb(sentry::Severity::Info, __FILE__, __LINE__, sentry::Category::Auth,
                          "default")
        << std::move(logging::log(logging::Severity::Info, __FILE__, __LINE__).hide())
        << "token s3cr3t";
    sentry::logMessage(sentry::Severity::Error, __FILE__, __LINE__)
        << std::move(logging::log(logging::Severity::Error, __FILE__, __LINE__).hide())
        << "password hunter2";

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The prefix stays readable and a fixed text stands where the token would have been.
    EXPECT_THAT(lines[0], testing::EndsWith(")] [DATA SAVE FAILED]"));
    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].message, lines[0]);
    EXPECT_THAT(sink.errors(), testing::ElementsAre(lines[1]));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST_F(Statements, PathsAreShortened) {
    sink.blacklist("/home/alice");
    struct Case {
        path value;
        std::string written;
    };
    // A path holding a blacklisted part has that part replaced and keeps the rest, as in the first
    // case. Otherwise the directories give way to "..." and the last component stays:
    // "relative/dir/file.txt" becomes "/.../file.txt". The root and the empty path have nothing to
    // shorten.
    const std::vector<Case> cases = {
        {path::fromUnixyPath("/home/alice/Library/launcher.bundle"), ".../Library/launcher.bundle"},
        {path::fromUnixyPath("/opt/velmora/launcher.bundle"), "//.../launcher.bundle"},
        {path::fromUnixyPath("relative/dir/file.txt"), "/.../file.txt"},
        {path::fromUnixyPath("/"), "/"},
        {path(), ""},
    };
    for (const Case& c : cases) {
        // Clearing per case makes messages()[0] the text of the current one. The sink is not
        // cleared, so it holds five crumbs after the five cases.
        log.clear();
        SENTRY_BREADCRUMB(Info, File) << "at " << c.value;
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "at " + c.written) << c.value.toUnixyPath();
    }
    EXPECT_EQ(sink.crumbs().size(), cases.size());
}

TEST_F(Statements, SafeHelpersUseTheSink) {
    // safeBlacklist returns its argument unchanged, and the entry takes effect for the next filter
    // call.
    EXPECT_EQ(sentry::safeBlacklist("/home/bob"), "/home/bob");
    EXPECT_EQ(sentry::safeFilter("in /home/bob/x"), "in .../x");
    sentry::safeAddTag("channel", "release");
    using Tag = std::pair<std::string, std::string>;
    EXPECT_THAT(sink.tags(), testing::ElementsAre(Tag("channel", "release")));
}

TEST(WithoutSink, WrappersOnlyLog) {
    LogCapture log;
    EXPECT_EQ(sentry::safeFilter("/home/carol/x"), "/home/carol/x");
    EXPECT_EQ(sentry::safeBlacklist("/home/carol"), "/home/carol");
    // The same call as two lines above: without a sink the blacklisted text was kept nowhere, so
    // the path still comes back in full.
    EXPECT_EQ(sentry::safeFilter("/home/carol/x"), "/home/carol/x");
    sentry::safeAddTag("key", "value");

    SENTRY_BREADCRUMB(Info, Startup) << "crumb line";
    SENTRY_MESSAGE(Error) << "message line";
    SENTRY_BREADCRUMB(Info, File) << path::fromUnixyPath("/home/carol/launcher.bundle");
    EXPECT_TRUE(log.hasAt("Info", "crumb line"));
    EXPECT_TRUE(log.hasAt("Error", "message line"));
    // Nothing is sent, so the path is not shortened.
    EXPECT_TRUE(log.hasAt("Info", "/home/carol/launcher.bundle"));
}

}  // namespace
