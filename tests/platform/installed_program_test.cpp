// The checks on a program that an update installed, made on real files, and
// the identity of the running program.
#include "platform/installed_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrum::filesystem::path;
using ostrum::platform::InstalledProgram;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// Each case creates one file system entry under a fresh name, opens it as an installed program and
// compares both the returned optional and the problem text. Most entries start as a copy of one
// good script and change a single property, so a refusal can be traced to that property.
TEST(InstalledProgramTest, OnlyARegularExecutableOfOursThatNobodyElseMayWriteIsAccepted) {
    TempDir dir;
    const std::string good = dir / "good";
    writeFile(good, "#!/bin/sh\n");
    // Set explicitly, so the mode does not depend on the umask. The copies below take it over,
    // which is why the first case needs no call of its own.
    fs::permissions(good, fs::perms(0755));
    const struct {
        const char* label;
        // Receives a path where nothing exists yet; the last but one case leaves it that way.
        std::function<void(const std::string&)> make;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"ours, mode 0755", [&](const std::string& f) { fs::copy_file(good, f); }, ""},
        {"ours, mode 0700",
         [&](const std::string& f) {
             fs::copy_file(good, f);
             fs::permissions(f, fs::perms(0700));
         },
         ""},
        {"group-writable",
         [&](const std::string& f) {
             fs::copy_file(good, f);
             fs::permissions(f, fs::perms(0775));
         },
         "writable by group or others"},
        {"writable by others",
         [&](const std::string& f) {
             fs::copy_file(good, f);
             // 0757 gives write permission to others but not to the group, the reverse of 0775
             // above, so each bit is tested alone.
             fs::permissions(f, fs::perms(0757));
         },
         "writable by group or others"},
        {"not executable",
         [&](const std::string& f) {
             fs::copy_file(good, f);
             // 0644 lets only the owner write, so the missing execute bits are the one reason left
             // to refuse it.
             fs::permissions(f, fs::perms(0644));
         },
         "not executable"},
        // Whatever it points to: the name itself is judged.
        {"a link to a good one", [&](const std::string& f) { fs::create_symlink(good, f); },
         "a link"},
        {"a dangling link", [&](const std::string& f) { fs::create_symlink(dir / "none", f); },
         "a link"},
        {"a folder", [](const std::string& f) { fs::create_directory(f); }, "not a regular file"},
        // Opened without reading: no writer needed, nothing blocks.
        {"a pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0755), 0); },
         "not a regular file"},
        {"missing", [](const std::string&) {}, "No such file or directory"},
        {"another user's",
         [&](const std::string& f) {
             fs::copy_file(good, f);
             // Giving a file to another user needs privilege, so this case has to run as root. The
             // mode stays 0755, leaving the owner as the only difference.
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         "owned by another user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir / ("case" + std::to_string(n++));
        c.make(file);
        // A marker that matches no expected text: it shows that open() sets the problem each time,
        // clearing it on success.
        std::string problem = "unchanged";
        const std::optional<InstalledProgram> program =
            InstalledProgram::open(path::fromUnixyPath(file), problem);
        EXPECT_EQ(program.has_value(), std::string(c.problem).empty());
        EXPECT_EQ(problem, c.problem);
        if (program) {
            EXPECT_GE(program->descriptor(), 0);
            EXPECT_EQ(program->file(), path::fromUnixyPath(file));
            EXPECT_FALSE(program->isRunningProgram());
        }
    }
}

TEST(InstalledProgramTest, KnowsTheProgramThisProcessRuns) {
    TempDir dir;
    // The link is resolved first because open() refuses links, and /proc/self/exe is one.
    const fs::path running = fs::read_symlink("/proc/self/exe");
    std::string problem;
    const std::optional<InstalledProgram> self =
        InstalledProgram::open(path::fromUnixyPath(running.string()), problem);
    ASSERT_TRUE(self) << problem;
    EXPECT_TRUE(self->isRunningProgram());
    // A copy of it is another file.
    fs::copy_file(running, dir / "copy");
    std::optional<InstalledProgram> copy =
        InstalledProgram::open(path::fromUnixyPath(dir / "copy"), problem);
    ASSERT_TRUE(copy) << problem;
    // The contents are the same, so the answer cannot rest on comparing them.
    EXPECT_FALSE(copy->isRunningProgram());
    // The descriptor closes with its owner, and moves with it.
    InstalledProgram moved = std::move(*copy);
    // After the move, copy still holds a value, but a moved-from one; the descriptor is to be used
    // through moved.
    EXPECT_GE(moved.descriptor(), 0);
}

}  // namespace
