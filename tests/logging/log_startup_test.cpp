// The log system's start-up state: lines kept in memory until a handler is
// installed. This binary never logs itself; each test runs in a forked child,
// which starts from the untouched state of the parent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "logging/log_test_support.h"
#include "support/temp_dir.h"

namespace {

using logging::Severity;
using ostrum::filesystem::path;
using velmora::testing::inChildProcess;
using velmora::testing::LogCapture;
using velmora::testing::maskTime;
using velmora::testing::readFile;
using velmora::testing::splitLines;
using velmora::testing::stampOf;
using velmora::testing::TempDir;

// A stamp formatted like the log's, read from a throw-away statement's prefix.
std::string stampNow() {
    logging::LogStream probe = logging::log(Severity::Info, "probe", 0);
    std::string stamp = stampOf(probe.prefix());
    // The stream is a named variable and lives until the function returns; disabling it first
    // keeps the probe from adding a line of its own, which would upset the line counts checked
    // below.
    probe.disable();
    return stamp;
}

TEST(LogStartup, LinesBeforeOpenComeFirstWithTheirOwnTimes) {
    TempDir dir;
    inChildProcess([&] {
        EXPECT_FALSE(logging::isOpen());
        logging::log(Severity::Info, "early.cpp", 1) << "early one";
        logging::log(Severity::Debug, "early.cpp", 2) << "never";
        logging::log(Severity::Warning, "early.cpp", 3) << "early two";
        // Let the clock move on, so that a time taken at replay would show.
        const std::string logged = stampNow();
        // Stamps are compared as text. Once this loop ends, any new stamp is greater than
        // `logged`, while both early lines carry one that is at most `logged`.
        while (stampNow() <= logged) {
        }

        ostrum::filesystem::posix_filesystem fs;
        logging::open(fs, path::fromUnixyPath(dir / "log.txt"), false);
        EXPECT_TRUE(logging::isOpen());
        logging::log(Severity::Error, "late.cpp", 4) << "late";

        // The file is read while the log is still open, so each line must have reached it by the
        // end of its statement. Three lines, not four: the debug one is never kept.
        const auto lines = splitLines(readFile(dir / "log.txt"));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(maskTime(lines[0]), "[Info: TIME: early.cpp(1)] early one");
        EXPECT_EQ(maskTime(lines[1]), "[Warning: TIME: early.cpp(3)] early two");
        EXPECT_EQ(maskTime(lines[2]), "[Error: TIME: late.cpp(4)] late");
        EXPECT_LE(stampOf(lines[0]), logged);
        EXPECT_LE(stampOf(lines[1]), logged);
        EXPECT_GT(stampOf(lines[2]), logged);

        // The replay happened once: a second log file starts empty.
        logging::open(fs, path::fromUnixyPath(dir / "second.txt"), false);
        EXPECT_EQ(readFile(dir / "second.txt"), "");
    });
}

// Two severities are used so that a replay giving every kept line the same one would fail.
TEST(LogStartup, KeptLinesAreReplayedWithTheirSeverity) {
    inChildProcess([] {
        logging::log(Severity::Warning, "f.cpp", 1) << "warned early";
        logging::log(Severity::Info, "f.cpp", 2) << "told early";
        LogCapture capture(LogCapture::Earlier::Keep);
        EXPECT_EQ(capture.messages("Warning"), std::vector<std::string>{"warned early"});
        EXPECT_EQ(capture.messages("Info"), std::vector<std::string>{"told early"});
    });
}

// Each way of opening gets its own child, because the open state belongs to the process and would
// carry over into the next check. The last child is the counterexample: a reset alone does not
// count as open.
TEST(LogStartup, IsOpenAfterAFileAHandleOrAHandler) {
    TempDir dir;
    inChildProcess([&] {
        ostrum::filesystem::posix_filesystem fs;
        logging::open(fs, path::fromUnixyPath(dir / "log.txt"), true);
        EXPECT_TRUE(logging::isOpen());
    });
    inChildProcess([] {
        logging::open(logging::LogHandle(std::make_shared<logging::LogSystem>()));
        EXPECT_TRUE(logging::isOpen());
    });
    inChildProcess([] {
        logging::setLogHandler([](std::string_view) {});
        EXPECT_TRUE(logging::isOpen());
    });
    inChildProcess([] {
        logging::resetLogHandler();
        EXPECT_FALSE(logging::isOpen());
    });
}

// A reset discards what was kept and also ends the keeping, so the second line is not stored
// either. The capture asks for earlier lines and would show both if they had survived.
TEST(LogStartup, ResetBeforeAnyOpenDropsLines) {
    inChildProcess([] {
        logging::log(Severity::Info, "f.cpp", 1) << "kept until the reset";
        logging::resetLogHandler();
        logging::log(Severity::Info, "f.cpp", 2) << "dropped, no handler";
        EXPECT_TRUE(logging::isAlive());

        LogCapture capture(LogCapture::Earlier::Keep);
        EXPECT_TRUE(capture.lines().empty());
        logging::log(Severity::Info, "f.cpp", 3) << "captured";
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(maskTime(lines[0]), "[Info: TIME: f.cpp(3)] captured");
    });
}

TEST(LogStartup, SwitchingToASharedHandleLeavesKeptLinesBehind) {
    inChildProcess([] {
        logging::log(Severity::Info, "f.cpp", 1) << "kept in this process";
        std::vector<std::string> received;
        // Only the line logged after the switch arrives here; the earlier one is not replayed into
        // the shared handle.
        logging::open(logging::LogHandle(std::make_shared<logging::LogSystem>(
            [&received](Severity, std::string_view line) { received.emplace_back(line); })));
        logging::log(Severity::Info, "f.cpp", 2) << "shared";
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(maskTime(received[0]), "[Info: TIME: f.cpp(2)] shared");
    });
}

// The probe logs from static destructors that run before and after the log's
// own state is destroyed at exit.
TEST(LogStartup, LoggingDuringExitIsSafe) {
    TempDir dir;
    const std::string file = dir / "exit.txt";
    // Empties the output buffers so that the child does not start with a copy of unwritten text.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        execl(VELMORA_LOG_EXIT_PROBE, VELMORA_LOG_EXIT_PROBE, file.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and static destructors
        // copied from the test process, and 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A probe killed by a signal during its exit fails here; WEXITSTATUS has a meaning only after
    // a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(readFile(file)))
        lines.push_back(maskTime(line));
    // Statics are destroyed in reverse order of construction. The probe's `late` object goes first
    // and its line is written; `early` outlives the log's state, so its line must be absent.
    const std::vector<std::string> expected{
        "[Info: TIME: probe(1)] in main",
        "[Info: TIME: probe(2)] destroyed while the log lives",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
