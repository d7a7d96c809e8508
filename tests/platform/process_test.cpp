// Child processes of the Linux backend, run for real.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// The word "sh" after the script becomes $0 of the shell, so the elements of `extra` start at $1.
// Without it the first of them would be taken as $0 and be missing from "$@".
platform::ProcessOptions shell(const std::string& script, std::vector<std::string> extra = {}) {
    platform::ProcessOptions options;
    options.program = path::fromUnixyPath("/bin/sh");
    options.arguments = {"-c", script, "sh"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    return options;
}

TEST(ProcessTest, ReportsTheExitStatus) {
    // A child ended by a signal reports 128 plus the signal's number, as a shell does: SIGTERM is
    // 15, which gives 143. The shell sends it to itself through $$.
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},  // ended by a signal
    };
    for (const auto& [script, status] : cases) {
        platform::ProcessResult result = platform::startProcess(shell(script));
        EXPECT_TRUE(result.started()) << script << ": " << result.error.message();
        EXPECT_EQ(result.exitStatus, status) << script;
    }
}

// The child writes back what it received, and that is compared byte for byte. The arguments are
// ones that a shell on the way would split, drop or expand; either `touch` would then leave the
// file `pwned` behind.
TEST(ProcessTest, PassesEachArgumentUnchangedWithoutAShell) {
    TempDir dir;
    std::string out = dir / "arguments";
    std::string pwned = dir / "pwned";
    const std::vector<std::string> args = {
        "two words",   "",        "$(touch " + pwned + ")", "`touch " + pwned + "`", "'\"\\",
        "line\nbreak", "--option"};
    std::vector<std::string> extra = {out};
    extra.insert(extra.end(), args.begin(), args.end());
    // The script takes the output path from $1 and shifts it away, then ends each remaining
    // argument with a NUL. No argument can contain that byte, so the empty one and the one with a
    // line break keep their bounds.
    platform::ProcessResult result =
        platform::startProcess(shell("out=$1; shift; printf '%s\\0' \"$@\" > \"$out\"", extra));
    ASSERT_EQ(result.exitStatus, 0) << result.error.message();

    std::string expected;
    // The NUL is added as a character. As the string literal "\0" it would count as empty and add
    // nothing.
    for (const std::string& arg : args)
        expected += arg + '\0';
    EXPECT_EQ(readFile(out), expected);
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST(ProcessTest, RunsInTheWorkingDirectoryWithTheProgramRelativeToTheCaller) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tools");
    std::filesystem::create_directories(dir / "work");
    std::string tool = dir / "tools/where.sh";
    // Both output names are relative, so the files appear in whatever directory the child really
    // runs in.
    writeFile(tool, "#!/bin/sh\npwd > where\necho \"$1\" > argument\n");
    chmod(tool.c_str(), 0755);

    // The caller stands in `dir` and names the program relative to it; the
    // child runs in "work".
    std::string previous = std::filesystem::current_path().string();
    // The current directory belongs to the whole process. It is put back right after the start and
    // before the first ASSERT, which could leave the test early.
    std::filesystem::current_path(dir.path());
    platform::ProcessOptions options;
    // There is no "tools" folder under "work": the start fails if the path is resolved only after
    // the change to the working directory.
    options.program = path::fromUnixyPath("tools/where.sh");
    options.arguments = {"hello"};
    options.workingDirectory = path::fromUnixyPath(dir / "work");
    platform::ProcessResult result = platform::startProcess(options);
    std::filesystem::current_path(previous);

    ASSERT_TRUE(result.started()) << result.error.message();
    EXPECT_EQ(result.exitStatus, 0);
    // The temporary folder may be reached through a link, so the path is resolved before it is
    // compared with the output of pwd.
    std::string work = std::filesystem::canonical(dir / "work").string();
    EXPECT_EQ(readFile(dir / "work/where"), work + "\n");
    EXPECT_EQ(readFile(dir / "work/argument"), "hello\n");
}

// A failed start has to reach the caller as an error code with no exit status, so that it cannot
// be mistaken for a program that ran and ended with a failure.
TEST(ProcessTest, ReportsWhyAChildCouldNotStart) {
    TempDir dir;
    std::string plain = dir / "not-executable";
    writeFile(plain, "#!/bin/sh\nexit 0\n");
    // The content is a valid script, so only the mode stands in the way. With no execute bit set
    // at all the kernel refuses root as well, and the case holds for any user.
    chmod(plain.c_str(), 0644);

    struct Case {
        const char* what;
        platform::ProcessOptions options;
        std::errc error;
    };
    platform::ProcessOptions missing;
    missing.program = path::fromUnixyPath(dir / "no-such-program");
    platform::ProcessOptions not_executable;
    not_executable.program = path::fromUnixyPath(plain);
    // The program itself is fine here, so the error can only come from the directory.
    platform::ProcessOptions missing_directory = shell("exit 0");
    missing_directory.workingDirectory = path::fromUnixyPath(dir / "no-such-directory");
    platform::ProcessOptions nothing;

    const Case cases[] = {
        {"missing program", missing, std::errc::no_such_file_or_directory},
        {"not executable", not_executable, std::errc::permission_denied},
        {"missing working directory", missing_directory, std::errc::no_such_file_or_directory},
        {"no program", nothing, std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ProcessResult result = platform::startProcess(c.options);
        EXPECT_FALSE(result.started());
        // Comparing two error codes compares their categories too: the same number in the system
        // category would not equal this one, which is in the generic category.
        EXPECT_EQ(result.error, std::make_error_code(c.error)) << result.error.message();
        EXPECT_EQ(result.exitStatus, std::nullopt);
    }
}

// The descriptors of this process above standard error.
std::vector<int> openAboveStandardError() {
    // The list includes the descriptor the iteration itself holds on /proc/self/fd, which is
    // closed again by the time the function returns. A caller can therefore check that certain
    // descriptors are in it, but not that it holds nothing else.
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd > 2)
            fds.push_back(fd);
    }
    return fds;
}

// Descriptors left inheritable on purpose (a plain open, a pipe) stand for
// ones a library or another thread might leave so: the child sees none of
// them, waited for or not.
TEST(ProcessTest, TheChildGetsOnlyStandardInputOutputAndError) {
    TempDir dir;
    const int file = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0644);
    // Descriptors 0 to 2 are allowed in the child, so a file that landed on one of them would
    // prove nothing. A failed open gives -1 and stops here too.
    ASSERT_GE(file, 3);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Makes sure the descriptors to be withheld really are open here before the child is started.
    ASSERT_THAT(openAboveStandardError(), ::testing::IsSupersetOf({file, pipe_ends[0]}));

    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "waited for" : "not waited for");
        // Not waited for, the probe writes into a FIFO: reading it to its end
        // waits for the probe to finish.
        const std::string out = dir / (wait ? "fds-file" : "fds-fifo");
        if (!wait) {
            // The FIFO has to exist before the start, or the probe would create a regular file of
            // that name and the read below might come too early.
            ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
        }
        platform::ProcessOptions options;
        options.program = path::fromUnixyPath(VELMORA_PLATFORM_PROBE);
        options.arguments = {"fds", out};
        options.wait = wait;
        platform::ProcessResult result = platform::startProcess(options);
        ASSERT_TRUE(result.started()) << result.error.message();
        if (wait) {
            EXPECT_EQ(result.exitStatus, 0);
        }
        std::vector<int> inherited;
        // For the FIFO this read also releases the probe, whose open for writing blocks until
        // there is a reader. The end of the input comes once the probe has closed its side.
        std::istringstream lines(readFile(out));
        for (std::string line; std::getline(lines, line);)
            inherited.push_back(std::stoi(line));
        // Without this check a probe that wrote nothing would pass, as the loop below would have
        // nothing to look at.
        EXPECT_FALSE(inherited.empty()) << "the probe wrote nothing";
        for (int fd : inherited)
            EXPECT_LE(fd, 2) << "descriptor " << fd << " was inherited";
    }
    ::close(file);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(ProcessTest, ReturnsAtOnceWhenNotWaiting) {
    // The child opens a FIFO that only this process opens after the start
    // has returned: a start that waited would never return.
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The shell opens the redirection before it runs echo, so it blocks there until the FIFO has a
    // reader.
    platform::ProcessOptions options = shell("echo running > \"$1\"", {fifo});
    options.wait = false;
    platform::ProcessResult result = platform::startProcess(options);
    ASSERT_TRUE(result.started()) << result.error.message();
    // The child is still running at this point, so there is no status to report, and the field
    // stays empty rather than 0.
    EXPECT_EQ(result.exitStatus, std::nullopt);
    EXPECT_EQ(readFile(fifo), "running\n");
}

}  // namespace
