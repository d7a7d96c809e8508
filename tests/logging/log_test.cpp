// The log system in a process that has left its start-up state: every test
// installs its own handler or log file and leaves a dropping handler behind.
// Tests of the start-up buffering are in log_startup_test.cpp.
#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log_test_support.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using logging::LogStream;
using logging::Severity;
using ostrum::filesystem::path;
using velmora::testing::LogCapture;
using velmora::testing::maskTime;
using velmora::testing::readFile;
using velmora::testing::splitLines;
using velmora::testing::stampOf;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// Lines kept from before this binary's first test would otherwise be replayed
// into whichever log file a test opens first.
const bool droppingFromTheStart = [] {
    // As the initializer of a global this runs while the program starts up, before a test body can
    // open a log file. The bool has no use of its own; it gives the call a place to run.
    logging::setLogHandler([](std::string_view) {});
    return true;
}();

// The log system belongs to the whole process, while gtest builds a new fixture for each test. The
// folder is therefore private to a test, but the installed handler or log file would carry over
// into the next one without TearDown.
class LogTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // TearDown runs before fs_ and dir_ are destroyed, so the log has already left a file
        // opened through them by the time they go.
        logging::setLogHandler([](std::string_view) {});
    }

    ostrum::filesystem::posix_filesystem fs_;
    TempDir dir_;
};

// The time formatted independently of the log system, in UTC.
std::string utcStamp(std::chrono::system_clock::time_point time) {
    // Seconds and fraction come from one count, so they describe the same instant:
    // 1614834367080910 splits into 1614834367 seconds and 080910. The time must not lie before
    // 1970, where the remainder would be negative.
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm parts{};
    // gmtime_r ignores the TZ variable, which TimeIsUtcWithMicroseconds changes around its calls
    // of this function. With localtime_r both sides of that comparison could shift together and
    // hide a wrong zone.
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    char fraction[16];
    // Padding to six digits keeps the text fixed-width, which the string comparisons of the time
    // test rely on: 80910 becomes .080910, not .80910.
    std::snprintf(fraction, sizeof fraction, ".%06lld", micros % 1000000);
    return std::string(text) + fraction;
}

TEST_F(LogTest, LineLayoutIsExactApartFromTheTime) {
    struct Case {
        Severity severity;
        const char* file;
        unsigned line;
        const char* message;
        const char* expected;
    };
    // The rows cover how the source name is cut from the path: the last component counts, a
    // trailing slash gives no empty name (dir/ becomes dir), and an empty path leaves nothing
    // before the parenthesis. 4294967295 is the largest 32-bit line number. The values 5 (one past
    // Fatal) and -1 name no severity and print INVALID.
    const Case cases[] = {
        {Severity::Warning, "a/b/Settings", 42, "text", "[Warning: TIME: Settings(42)] text"},
        {Severity::Info, "/usr/src/app/main.cpp", 7, "", "[Info: TIME: main.cpp(7)] "},
        {Severity::Error, "main.cpp", 0, "x: y", "[Error: TIME: main.cpp(0)] x: y"},
        {Severity::Fatal, "dir/", 4294967295u, "end", "[Fatal: TIME: dir(4294967295)] end"},
        // Read as a Unixy path, a backslash is an ordinary character.
        {Severity::Info, "C:\\src\\x.cpp", 1, "m", "[Info: TIME: C:\\src\\x.cpp(1)] m"},
        {Severity::Info, "", 1, "m", "[Info: TIME: (1)] m"},
        {Severity::Info, "../up/./here.h", 3, "m", "[Info: TIME: here.h(3)] m"},
        {static_cast<Severity>(5), "f", 1, "m", "[INVALID: TIME: f(1)] m"},
        {static_cast<Severity>(-1), "f", 1, "m", "[INVALID: TIME: f(1)] m"},
    };
    for (const Case& c : cases) {
        // A new capture per row, so that the count of one below refers to this statement alone.
        // The line is complete once the temporary stream is destroyed at the end of the next
        // statement.
        LogCapture capture;
        logging::log(c.severity, c.file, c.line) << c.message;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.expected;
        EXPECT_EQ(maskTime(lines[0]), c.expected);
    }
}

// Text from outside (paths, URLs, server answers) must not end the line and
// forge the next one, nor reach a terminal that shows the log as raw escape
// sequences: every control byte of the message is escaped, the prefix stays.
TEST_F(LogTest, ControlBytesOfTheMessageAreEscapedSoNoLineCanBeForged) {
    struct Case {
        const char* label;
        // A std::string and not a char pointer, because one row holds a NUL. Its length of 8 is
        // given explicitly; built from the bare literal, the string would stop after the c.
        std::string message;
        const char* expected;
    };
    const Case cases[] = {
        {"a forged line", "dir\n[Error: 2020-01-01 00:00:00.000000: x.cpp(1)] FORGED",
         "[Info: TIME: f.cpp(1)] dir\\n[Error: 2020-01-01 00:00:00.000000: x.cpp(1)] FORGED"},
        {"a terminal escape", "\x1b[31mred\x1b[0m", "[Info: TIME: f.cpp(1)] \\x1b[31mred\\x1b[0m"},
        {"carriage return, tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8),
         "[Info: TIME: f.cpp(1)] a\\rb\\tc\\x00d\\x7f"},
        // UTF-8 and backslashes are text like any other.
        {"text", "caf\xc3\xa9 C:\\x", "[Info: TIME: f.cpp(1)] caf\xc3\xa9 C:\\x"},
        // Line feeds that end the message only end the line early: the
        // reports that end with one keep their text.
        {"trailing line feeds", "done.\n\n", "[Info: TIME: f.cpp(1)] done.\n\n"},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        logging::log(Severity::Info, "f.cpp", 1) << c.message;
        const auto lines = capture.lines();
        // The capture counts calls of the handler, not line feeds, so "done.\n\n" is one entry
        // that still ends with both of its line feeds.
        ASSERT_EQ(lines.size(), 1u) << c.label;
        EXPECT_EQ(maskTime(lines[0]), c.expected) << c.label;
    }

    // In the file too, and for a value formatted through the stream.
    const std::string file = dir_ / "escaped.txt";
    // The captures of the loop are gone here, and open makes the file the destination. In a file a
    // raw line feed would show at once: splitLines would return two lines where one is expected.
    logging::open(fs_, path::fromUnixyPath(file), false);
    LOGGING_WARNING << 7 << " in\nside\x1b";
    const std::vector<std::string> lines = splitLines(readFile(file));
    ASSERT_EQ(lines.size(), 1u);
    // Only the part from the closing bracket on is compared, since the time before it varies. The
    // 7 has gone through number formatting, and the two control bytes after it appear as \n and
    // \x1b in visible characters.
    EXPECT_NE(lines[0].find("] 7 in\\nside\\x1b"), std::string::npos) << lines[0];
}

// The handler learns each line's severity from the log system, whatever the
// statement went through on its way.
TEST_F(LogTest, HandlerReceivesTheSeverityOfEachStatement) {
    // Lines are recorded in the order in which the streams are destroyed. Each inner block below
    // ends a named stream early, so that its line comes before the following statement's.
    LogCapture capture;
    LOGGING_WARNING << "plain";
    LOGGING_ERROR.hide() << "hidden";
    { LogStream moved(std::move(LOGGING_FATAL << "moved")); }
    {
        LogStream source = logging::log(Severity::Error, "f.cpp", 1);
        source << "taken over";
        LogStream joined;
        // joined is declared after source and so is destroyed first. It writes the line with the
        // severity it took over, and source, now disabled, adds none.
        joined.takeOver(source);
    }
    logging::log(static_cast<Severity>(7), "f.cpp", 1) << "out of range";
    LOGGING_INFO << "info";

    std::vector<int> severities;
    for (const LogCapture::Line& line : capture.entries())
        severities.push_back(static_cast<int>(line.severity));
    // The numbers are Warning 2, Error 3 for the hidden line, Fatal 4 through the move, Error 3
    // through takeOver, then 7 and Info 1. The 7 reaches the handler unchanged although its name
    // prints as INVALID.
    EXPECT_EQ(severities, (std::vector<int>{2, 3, 4, 3, 7, 1}));
    EXPECT_EQ(capture.messages("Error"),
              (std::vector<std::string>{"[DATA SAVE FAILED]", "taken over"}));
    EXPECT_EQ(capture.messages("INVALID"), std::vector<std::string>{"out of range"});
}

TEST_F(LogTest, StatementsStreamLikeAnOstream) {
    LogCapture capture;
    // This must stay directly above the log statement: the expected text contains the source line
    // on which the macro stands, and anything put between the two shifts it.
    const unsigned line = __LINE__ + 1;
    LOGGING_WARNING << "n=" << 42 << ' ' << std::hex << 255 << std::dec
                    << " p=" << path::fromUnixyPath("/a b");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The format flags act inside the statement as on any ostream: 255 after std::hex is written
    // ff. A path is written in quotes, so the space in /a b stays part of one visible item.
    EXPECT_EQ(maskTime(lines[0]),
              "[Warning: TIME: log_test.cpp(" + std::to_string(line) + ")] n=42 ff p='/a b'");
}

TEST_F(LogTest, TimeIsUtcWithMicroseconds) {
    velmora::testing::ScopedEnvironment environment;
    environment.set("TZ", "XYZ-14");  // 14 hours east of UTC, no zone files needed
    // tzset makes the C library read the changed TZ now. localtime_r is not required to reread it,
    // so without this call a log using local time might still pass in a process started in UTC.
    tzset();
    LogCapture capture;
    // Taken just before and after the statement, the two stamps enclose the logged one. A stamp in
    // local time would be 14 hours ahead and so greater than the later bound.
    const std::string before = utcStamp(std::chrono::system_clock::now());
    const unsigned line = __LINE__ + 1;
    LOGGING_INFO << "now";
    const std::string after = utcStamp(std::chrono::system_clock::now());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(maskTime(lines[0]), "[Info: TIME: log_test.cpp(" + std::to_string(line) + ")] now");
    const std::string stamp = stampOf(lines[0]);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    environment.unset("TZ");
    // The second tzset makes the C library drop the 14-hour zone. Unsetting the variable alone
    // could leave the old zone cached for later tests.
    tzset();
}

TEST_F(LogTest, DebugNeverAppears) {
    // The statements below reach a Debug stream by the macro, the function, the constructor, hide,
    // a move and takeOver. None of these routes may turn the stream on.
    LogCapture capture;
    LOGGING_DEBUG << "macro";
    logging::log(Severity::Debug, "f.cpp", 1) << "function";
    LogStream(Severity::Debug, "f.cpp", 1) << "constructor";
    LOGGING_DEBUG.hide() << "hidden";
    {
        // The text inserted before the move and the text added after it are both dropped, because
        // the move passes on the disabled state together with the rest.
        LogStream moved(std::move(logging::log(Severity::Debug, "f.cpp", 1) << "before the move"));
        moved << "after the move";
        EXPECT_FALSE(moved.enabled());
    }
    {
        LogStream joined;
        LogStream debug = logging::log(Severity::Debug, "f.cpp", 1);
        debug << "joined";
        // Taking over an enabled stream enables the receiver, as
        // TakeOverCarriesTextPrefixAndHiddenMark shows. Here the source is disabled, and so joined
        // stays disabled.
        joined.takeOver(debug);
        EXPECT_FALSE(joined.enabled());
    }
    // This line proves that the capture works. Without it the test would also pass with a log that
    // writes nothing at all.
    LOGGING_INFO << "visible";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("visible"), std::string::npos);
}

TEST_F(LogTest, DisabledStreamsWriteNothing) {
    LogCapture capture;
    { LogStream() << "default constructed"; }
    {
        LogStream stream = logging::log(Severity::Error, "f.cpp", 1);
        stream << "disabled on the way";
        // Whether a line is written is decided when the stream is destroyed, so disabling it late
        // also discards the text that is already in it.
        stream.disable();
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LogTest, HiddenMessageIsNeverWrittenInClear) {
    LogCapture capture;
    // The two statements that follow must keep their places, as their source lines are expected as
    // line and line + 1. They hide before and after the text is inserted, and both ways must give
    // the same result.
    const unsigned line = __LINE__ + 1;
    LOGGING_WARNING.hide() << "secret-1";
    (LOGGING_ERROR << "secret-2").hide();
    {
        LogStream original = logging::log(Severity::Info, "f.cpp", 9);
        original.hide() << "secret-3";
        // The hidden mark moves along with the text, so words added to the new stream are hidden
        // too.
        LogStream moved(std::move(original));
        moved << " more";
    }
    // Hiding belongs to a single stream and not to the log, so the next ordinary statement appears
    // in clear.
    LOGGING_INFO << "plain text";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(maskTime(lines[0]),
              "[Warning: TIME: log_test.cpp(" + std::to_string(line) + ")] [DATA SAVE FAILED]");
    EXPECT_EQ(maskTime(lines[1]),
              "[Error: TIME: log_test.cpp(" + std::to_string(line + 1) + ")] [DATA SAVE FAILED]");
    // The moved-into stream has no recorded prefix, so all of its text is
    // hidden, the prefix included.
    EXPECT_EQ(lines[2], "[DATA SAVE FAILED]");
    EXPECT_NE(lines[3].find("] plain text"), std::string::npos);
    for (const std::string& text : lines)
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(LogTest, MoveCarriesTextButNotThePrefix) {
    LogCapture capture;
    {
        LogStream original = logging::log(Severity::Info, "a/f.cpp", 3);
        original << "one";
        // Copied before the move, because the text assertions further down still need the prefix,
        // time included, after original has given up its contents.
        const std::string prefix = original.prefix();
        EXPECT_EQ(maskTime(prefix), "[Info: TIME: f.cpp(3)] ");
        EXPECT_EQ(original.message(), "one");

        // The prefix text travels as part of the whole text, but the new stream does not know
        // where it ends. Its prefix() is therefore empty, and message() returns the same as
        // text().
        LogStream moved(std::move(original));
        moved << " two";
        // Reading original after the move is intended: a moved-from stream has to be left
        // disabled, or its destructor would write a second line.
        EXPECT_FALSE(original.enabled());
        EXPECT_TRUE(moved.enabled());
        EXPECT_TRUE(moved.prefix().empty());
        EXPECT_EQ(moved.text(), prefix + "one two");
        EXPECT_EQ(moved.message(), prefix + "one two");
    }
    // One line: the moved-from stream writes nothing.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(maskTime(lines[0]), "[Info: TIME: f.cpp(3)] one two");
}

TEST_F(LogTest, TakeOverCarriesTextPrefixAndHiddenMark) {
    LogCapture capture;
    {
        LogStream source = logging::log(Severity::Warning, "f.cpp", 5);
        source << "message";
        const std::string prefix = source.prefix();
        LogStream joined;
        // joined starts out disabled and becomes enabled here. Unlike a move, takeOver also hands
        // over where the prefix ends, which is why the hidden line in the second block still shows
        // its prefix.
        joined.takeOver(source);
        EXPECT_FALSE(source.enabled());
        EXPECT_TRUE(source.prefix().empty());
        EXPECT_TRUE(joined.enabled());
        EXPECT_EQ(joined.prefix(), prefix);
        EXPECT_EQ(joined.message(), "message");
        joined << " and more";
    }
    {
        LogStream source = logging::log(Severity::Error, "f.cpp", 6);
        source.hide() << "secret";
        LogStream joined;
        joined.takeOver(source);
        EXPECT_TRUE(joined.hidden());
        // The mark leaves the source instead of being copied, so the source is an empty, disabled
        // stream with nothing left to hide.
        EXPECT_FALSE(source.hidden());
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(maskTime(lines[0]), "[Warning: TIME: f.cpp(5)] message and more");
    EXPECT_EQ(maskTime(lines[1]), "[Error: TIME: f.cpp(6)] [DATA SAVE FAILED]");
}

TEST_F(LogTest, OpenTruncatesOrAppends) {
    for (bool append : {false, true}) {
        const std::string file = dir_ / (append ? "appended.txt" : "truncated.txt");
        // The old content is what tells the modes apart: opening without append leaves one line,
        // opening with append leaves two, the old one first.
        writeFile(file, "old line\n");
        logging::open(fs_, path::fromUnixyPath(file), append);
        logging::log(Severity::Info, "f.cpp", 1) << "new line";
        // Written and flushed by the time the statement ends.
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(readFile(file)))
            lines.push_back(maskTime(line));
        const std::vector<std::string> expected =
            append ? std::vector<std::string>{"old line", "[Info: TIME: f.cpp(1)] new line"}
                   : std::vector<std::string>{"[Info: TIME: f.cpp(1)] new line"};
        EXPECT_EQ(lines, expected) << "append " << append;
        // splitLines also accepts a last line without a newline, so the final byte has to be
        // checked separately.
        EXPECT_EQ(readFile(file).back(), '\n');
    }
}

TEST_F(LogTest, EarlierFilesAreNumberedBeforeTheExtension) {
    // The number goes in front of the last dot only, as a.b.c shows by becoming a.b.3.c. A name
    // without an extension gets the number at its end.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/launcher_log.txt", "/d/launcher_log.3.txt"},
        {"/d/log", "/d/log.3"},
        {"/d/a.b.c", "/d/a.b.3.c"},
        // A leading dot starts no extension.
        {"/d/.log", "/d/.log.3"},
    };
    for (const auto& [file, earlier] : cases) {
        EXPECT_EQ(logging::earlierLogFile(path::fromUnixyPath(file), 3).toUnixyPath(), earlier)
            << file;
    }
}

// Each open keeps the file before it under the next number, up to the bound;
// the oldest beyond it is replaced, numbers above it are not touched.
TEST_F(LogTest, OpeningKeepsTheFilesOfEarlierRunsUpToTheBound) {
    const std::string file = dir_ / "log.txt";
    writeFile(dir_ / "log.9.txt", "beyond the bound\n");
    // With a bound of 3, the fifth open leaves run 5 in log.txt and runs 4, 3 and 2 in log.1.txt
    // to log.3.txt. Run 1 has been pushed out, hence the 5 - n below.
    for (int run = 1; run <= 5; ++run) {
        logging::openKeepingEarlier(fs_, path::fromUnixyPath(file), 3);
        LOGGING_INFO << "run " << run;
    }
    // The one message of a file.
    const auto messageOf = [](const std::string& name) {
        const std::vector<std::string> lines = splitLines(readFile(name));
        // A file without exactly one line gives its line count as the result. The comparison then
        // fails with a readable text, and lines[0] is not touched when there is no line.
        if (lines.size() != 1)
            return "lines: " + std::to_string(lines.size());
        return lines[0].substr(lines[0].find(")] ") + 3);
    };
    EXPECT_EQ(messageOf(file), "run 5");
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(messageOf(dir_ / ("log." + std::to_string(n) + ".txt")),
                  "run " + std::to_string(5 - n));
    // A fourth earlier file would mean that run 1 was kept beyond the bound.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log.4.txt"));
    EXPECT_EQ(readFile(dir_ / "log.9.txt"), "beyond the bound\n");
}

// Renames move names: a link under one of them moves as the link it is, and
// what it points to is neither written nor emptied.
TEST_F(LogTest, KeepingEarlierFilesNeverWritesThroughALink) {
    const std::string file = dir_ / "log.txt";
    const std::string victim = dir_ / "victim";
    writeFile(victim, "the player's notes\n");
    std::filesystem::create_symlink(victim, file);
    std::filesystem::create_symlink(victim, dir_ / "log.1.txt");
    // Both names are links to victim at this point. The link at log.1.txt has to move to log.2.txt
    // before the one at log.txt takes its name; then log.txt is created as a new regular file.
    logging::openKeepingEarlier(fs_, path::fromUnixyPath(file), 5);
    LOGGING_INFO << "fresh";
    EXPECT_EQ(readFile(victim), "the player's notes\n");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(splitLines(readFile(file)).size(), 1u);
    // read_symlink returns the stored target without following it, which shows that the links
    // themselves were renamed and not replaced by copies of the file.
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "log.1.txt"), victim);
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "log.2.txt"), victim);
}

TEST_F(LogTest, OpenCreatesMissingParentFolders) {
    const std::string file = dir_ / "a/b/c/launcher_log.txt";
    // None of a, a/b and a/b/c exists yet, so open has to create three levels before it can create
    // the file.
    logging::open(fs_, path::fromUnixyPath(file), false);
    LOGGING_INFO << "deep";
    const auto lines = splitLines(readFile(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] deep"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileIsReportedAndLosesItsLines) {
    writeFile(dir_ / "blocker", "a file where a folder should be");
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    struct Case {
        std::string file;
        std::errc error;
    };
    // A regular file used as a folder gives not_a_directory, and an existing folder gives
    // is_a_directory. The last name is built with its length, 8 bytes, so that the NUL and the
    // "off" after it are part of the path.
    const Case cases[] = {
        {dir_ / "blocker/log.txt", std::errc::not_a_directory},
        {dir_ / "folder", std::errc::is_a_directory},
        // A name the operating system would read only up to the NUL.
        {dir_.path() + std::string("/cut\0off", 8), std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(logging::open(fs_, path::fromUnixyPath(c.file), false),
                  std::make_error_code(c.error));
        // A failed open still counts as open. Lines written afterwards are dropped, as the "lost"
        // text below is, and the caller learns of the failure only from the returned error code.
        EXPECT_TRUE(logging::isOpen());
        LOGGING_ERROR << "lost";
        EXPECT_EQ(readFile(dir_ / "blocker"), "a file where a folder should be");
        // A C call given this path would stop at the NUL and create a file named cut.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "cut"));
        // The log system itself carries on.
        LogCapture capture;
        LOGGING_ERROR << "kept";
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    // The failures leave nothing behind in the log system: the next open of a usable path
    // succeeds.
    EXPECT_EQ(logging::open(fs_, path::fromUnixyPath(dir_ / "fine.txt"), false), std::error_code());
}

// The log's folder may hold what someone else put there: a link to a file
// of the player's, a pipe nobody reads. The log is written only into a
// regular file of its own name; nothing is followed, truncated or waited on.
TEST_F(LogTest, OnlyARegularFileIsOpenedAsTheLogNeverALinkOrAPipe) {
    const std::string victim = dir_ / "victim.txt";
    writeFile(victim, "the player's own file\n");
    ASSERT_EQ(::symlink(victim.c_str(), (dir_ / "link.txt").c_str()), 0);
    // The target does not exist, so an open that follows the link and may create files would
    // create nowhere. The check at the end of the test looks for that.
    ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir_ / "read-fifo.txt").c_str(), 0644), 0);
    // A pipe with a reader opens without blocking: only its kind refuses it.
    const int reader = ::open((dir_ / "read-fifo.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* file;
        std::errc error;
    };
    // too_many_symbolic_link_levels is ELOOP, which open reports for a link when told not to
    // follow it. no_such_device_or_address is ENXIO, the answer of a non-blocking open for writing
    // when a pipe has no reader.
    const Case cases[] = {
        {"link.txt", std::errc::too_many_symbolic_link_levels},
        // Not created at the link's target either.
        {"dangling.txt", std::errc::too_many_symbolic_link_levels},
        {"fifo.txt", std::errc::no_such_device_or_address},
        {"read-fifo.txt", std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (bool append : {false, true}) {
            // On a thread, so that an open that blocks fails the test instead
            // of hanging it; opening the pipes for reading would free it.
            auto opened = std::async(std::launch::async, [&] {
                return logging::open(fs_, path::fromUnixyPath(dir_ / c.file), append);
            });
            // After a timeout the pipe is opened for reading, which releases a writer blocked in
            // open. Without that, get() below would wait for good.
            if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "the open blocked";
                ::close(::open((dir_ / c.file).c_str(), O_RDONLY | O_NONBLOCK));
            }
            EXPECT_EQ(opened.get(), std::make_error_code(c.error));
            // Written after the refused open, so that the checks below would notice if the text
            // still went through a link.
            LOGGING_ERROR << "lost";
        }
    }
    ::close(reader);
    EXPECT_EQ(readFile(victim), "the player's own file\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(LogTest, ResetLogHandlerGoesBackToTheLogFile) {
    const std::string file = dir_ / "log.txt";
    logging::open(fs_, path::fromUnixyPath(file), false);
    LOGGING_INFO << "to the file 1";
    {
        LogCapture capture;
        LOGGING_INFO << "to the capture";
        // The reset happens while the capture still exists, so the next line tests the reset
        // itself and not the end of the capture. The capture keeps the one line it already had.
        logging::resetLogHandler();
        LOGGING_INFO << "to the file 2";
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    const std::string text = readFile(file);
    EXPECT_NE(text.find("to the file 1"), std::string::npos);
    EXPECT_NE(text.find("to the file 2"), std::string::npos);
    EXPECT_EQ(text.find("to the capture"), std::string::npos);
}

TEST_F(LogTest, SharedHandleWritesIntoTheOtherSystem) {
    // A copy of the current handle is kept because open(other) replaces it. Without the copy the
    // process's own system could not be put back.
    const logging::LogHandle own = *logging::share();
    std::vector<std::pair<Severity, std::string>> received;
    // The handler refers to the local vector, so this system must not stay the process's log after
    // the test returns.
    logging::LogHandle other(
        std::make_shared<logging::LogSystem>([&received](Severity severity, std::string_view line) {
            received.emplace_back(severity, line);
        }));

    logging::open(other);
    EXPECT_TRUE(logging::isOpen());
    LOGGING_INFO << "into the other system";
    // share() now hands out the other system.
    (*logging::share())->output(Severity::Warning, "direct");
    // Restored before the assertions, because a failing ASSERT leaves the function at once and
    // would otherwise leave the other system in place.
    logging::open(own);

    LogCapture capture;
    LOGGING_INFO << "back home";
    // Still two after "back home", so that line did not reach the other system. The direct output
    // arrives without a prefix, as output() passes its text on as given.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].first, Severity::Info);
    EXPECT_NE(received[0].second.find("] into the other system"), std::string::npos);
    EXPECT_EQ(received[1], std::make_pair(Severity::Warning, std::string("direct")));
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(LogTest, DestroyingAHandleCopyKeepsTheLogAlive) {
    LogCapture capture;
    { logging::LogHandle copy = *logging::share(); }
    { logging::LogHandle unrelated(std::make_shared<logging::LogSystem>()); }
    // Handles share a system, and neither the end of a copy nor that of a handle to another system
    // may mark the process's log as gone.
    EXPECT_TRUE(logging::isAlive());
    LOGGING_INFO << "still written";
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(LogTest, LinesFromSeveralThreadsNeverInterleave) {
    const std::string file = dir_ / "threads.txt";
    logging::open(fs_, path::fromUnixyPath(file), false);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread repeats a letter of its own, thread 2 for example 300 times c. A line
            // mixed from two threads then shows foreign letters or a wrong length.
            const std::string payload(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                logging::log(Severity::Info, "f.cpp", 1) << t << ' ' << i << ' ' << payload;
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const std::string prefix = "[Info: TIME: f.cpp(1)] ";
    std::map<std::pair<int, int>, int> seen;
    for (const std::string& line : splitLines(readFile(file))) {
        const std::string masked = maskTime(line);
        ASSERT_EQ(masked.substr(0, prefix.size()), prefix) << line.substr(0, 120);
        // What follows the prefix has exactly three fields, such as 2 17 and the payload. A fourth
        // one in rest would mean that another line ran into this one.
        std::istringstream fields(masked.substr(prefix.size()));
        int t = -1;
        int i = -1;
        std::string payload;
        std::string rest;
        fields >> t >> i >> payload >> rest;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 120);
        ASSERT_EQ(payload, std::string(300, static_cast<char>('a' + t)));
        ASSERT_EQ(rest, "");
        ++seen[{t, i}];
    }
    // All 8 * 400 = 3200 pairs must occur, so no line was lost; the loop below adds that none was
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [key, count] : seen)
        EXPECT_EQ(count, 1) << key.first << " " << key.second;
}

TEST_F(LogTest, HandlerExceptionDoesNotEscapeTheStatement) {
    // The handler runs from the stream's destructor at the end of the statement. Destructors are
    // noexcept by default, so an exception leaving it would end the process.
    logging::setLogHandler([](std::string_view) { throw std::runtime_error("handler failed"); });
    EXPECT_NO_THROW(LOGGING_ERROR << "dropped");
    // Logging has to work again as soon as another handler is installed, so the exception may not
    // leave a lock held or the stream machinery unusable.
    LogCapture capture;
    LOGGING_ERROR << "written";
    EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
