// The log file under adverse conditions, with real files and child
// processes: a full disk, child processes started while it is open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "logging/log_test_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::maskTime;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::splitLines;
using velmora::testing::TempDir;

// Runs `script` (with $0 = `dir`, $1, $2 ... = `args`) in a mount namespace of
// its own, where it may mount a small tmpfs on `dir`.
ProcessOutcome inMountNamespace(const std::string& script, const std::string& dir,
                                const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, dir};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

std::vector<std::string> phase(const std::string& name, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i)
        lines.push_back("[Info: TIME: probe(1)] " + name + " " + std::to_string(i) + " " +
                        std::string(100, 'x'));
    return lines;
}

// Lines are lost while the disk is full; none is cut or repeated, and once
// there is room again later lines are written, each whole.
TEST(LogFile, FullDiskLosesOnlyTheLinesWrittenWhileFull) {
    TempDir dir;
    const std::string mount = dir / "small";
    ASSERT_EQ(runProcess({"mkdir", mount}).status, 0);
    const ProcessOutcome allowed =
        inMountNamespace("mount -t tmpfs -o size=64k velmora-test \"$0\"", mount);
    if (allowed.status != 0)
        GTEST_SKIP() << "needs a private mount namespace with tmpfs (unshare -m, as root): "
                     << allowed.err;

    const ProcessOutcome run = inMountNamespace(
        "mount -t tmpfs -o size=64k velmora-test \"$0\" && \"$1\" \"$0\"; status=$?;"
        " cp \"$0/log.txt\" \"$2\" && exit $status",
        mount, {VELMORA_LOG_FULL_DISK_PROBE, dir / "log.txt"});
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::string> lines;
    for (const std::string& line : splitLines(readFile(dir / "log.txt")))
        lines.push_back(maskTime(line));
    ASSERT_EQ(readFile(dir / "log.txt").back(), '\n') << "the file ends in a cut line";

    // Some of the lines written while full fit into the last block the file
    // already had; which ones depends on the block size, not on this code.
    std::vector<std::string> expected = phase("before", 0, 5);
    std::size_t fitted = 0;
    const std::vector<std::string> full = phase("full", 0, 200);
    while (fitted < full.size() && expected.size() < lines.size() &&
           lines[expected.size()] == full[fitted])
        expected.push_back(full[fitted++]);
    EXPECT_LT(fitted, full.size()) << "the disk never got full";
    for (const std::string& line : phase("after", 0, 5))
        expected.push_back(line);
    EXPECT_EQ(lines, expected);
}

// A child process started while the log is open does not inherit its file.
TEST(LogFile, ChildProcessesDoNotInheritTheLogFile) {
    TempDir dir;
    ostrum::filesystem::posix_filesystem fs;
    const std::string file = dir / "log.txt";
    logging::open(fs, ostrum::filesystem::path::fromUnixyPath(file), false);
    LOGGING_INFO << "open";
    const ProcessOutcome child =
        runProcess({"sh", "-c", "for fd in /proc/$$/fd/*; do readlink \"$fd\" || :; done"});
    logging::setLogHandler({});
    ASSERT_EQ(child.status, 0) << child.err;
    // Its standard input is there, so the listing itself worked.
    EXPECT_NE(child.out.find("/dev/null\n"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find(file), std::string::npos) << child.out;
}

}  // namespace
