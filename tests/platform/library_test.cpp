// Plug-in libraries and process replacement of the Linux backend, for real.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/installed_program.h"
#include "platform/linux_backend.h"
#include "support/temp_dir.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// A real shared library with C entry points: the sample launcher core.
const std::string kLibrary = VELMORA_SAMPLE_CORE;

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not exit normally).
template <class Body>
int inChild(Body body) {
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(LibraryTest, OpensALibraryAndFindsItsExportedFunctions) {
    platform::LinuxBackend backend;
    std::string error;
    auto library = backend.openLibrary(path::fromUnixyPath(kLibrary), error);
    ASSERT_NE(library, nullptr) << error;
    auto abi = reinterpret_cast<int (*)()>(library->symbol("GetABIVersion"));
    ASSERT_NE(abi, nullptr);
    EXPECT_EQ(abi(), 1);
    EXPECT_EQ(library->symbol("NoSuchEntryPoint"), nullptr);
    // A name is looked up whole, not up to an embedded NUL.
    EXPECT_EQ(library->symbol(std::string("GetABIVersion\0x", 15)), nullptr);
}

TEST(LibraryTest, ReportsWhyALibraryCannotBeOpened) {
    TempDir dir;
    writeFile(dir / "liblauncher.so", "not a library\n");
    const struct {
        const char* label;
        std::string file;
    } cases[] = {
        {"missing", dir / "missing.so"},
        {"not an ELF file", dir / "liblauncher.so"},
        {"a directory", dir.path()},
    };
    platform::LinuxBackend backend;
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(backend.openLibrary(path::fromUnixyPath(c.file), error), nullptr) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
    }
}

TEST(LibraryTest, ABareNameIsOpenedFromTheCurrentDirectoryNeverSearched) {
    TempDir elsewhere;
    TempDir here;
    std::filesystem::copy_file(kLibrary, here / "libsample.so");
    const std::string name = "libsample.so";
    // On the library path but not in the current directory: not found.
    EXPECT_EQ(inChild([&] {
                  setenv("LD_LIBRARY_PATH", here.path().c_str(), 1);
                  if (chdir(elsewhere.path().c_str()) != 0)
                      return 2;
                  std::string error;
                  platform::LinuxBackend backend;
                  return backend.openLibrary(path::fromUnixyPath(name), error) == nullptr ? 0 : 1;
              }),
              0);
    // In the current directory: found.
    EXPECT_EQ(inChild([&] {
                  if (chdir(here.path().c_str()) != 0)
                      return 2;
                  std::string error;
                  platform::LinuxBackend backend;
                  return backend.openLibrary(path::fromUnixyPath(name), error) != nullptr ? 0 : 1;
              }),
              0);
}

TEST(ReplaceProcessTest, TheNewProgramTakesOverWithTheGivenArgumentVector) {
    TempDir dir;
    const std::string out = dir / "out";
    const int status = inChild([&] {
        platform::LinuxBackend backend;
        // argv[0] is passed as given; the script writes its $0 and arguments.
        backend.replaceProcess(path::fromUnixyPath("/bin/sh"),
                               {"custom-zero", "-c", "printf '%s|' \"$0\" \"$@\" > \"$1\"; exit 7",
                                "zero", out, "a b", ""});
        return 99;  // reached only when the replacement failed
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(readFile(out), "zero|" + out + "|a b||");
}

TEST(ReplaceProcessTest, AFailedReplacementReturnsWithTheReasonAndChangesNothing) {
    TempDir dir;
    platform::LinuxBackend backend;
    EXPECT_EQ(backend.replaceProcess(path::fromUnixyPath(dir / "missing"), {"missing"}),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(backend.replaceProcess(path::fromUnixyPath("/bin/sh"), {}),
              std::errc::invalid_argument);
    writeFile(dir / "plain", "#!/bin/sh\n");  // not executable
    EXPECT_EQ(backend.replaceProcess(path::fromUnixyPath(dir / "plain"), {"plain"}),
              std::errc::permission_denied);
}

// The checked file runs, not whatever has the name by then, and the new
// program does not inherit the descriptor it was started through.
TEST(ReplaceProcessTest, ACheckedProgramRunsThroughItsDescriptorWithTheGivenArgumentVector) {
    TempDir dir;
    const std::string program = dir / "program";
    std::filesystem::copy_file(VELMORA_PLATFORM_PROBE, program);
    std::string problem;
    std::optional<platform::InstalledProgram> checked =
        platform::InstalledProgram::open(path::fromUnixyPath(program), problem);
    ASSERT_TRUE(checked) << problem;
    std::filesystem::rename(program, dir / "moved");
    writeFile(program, "#!/bin/sh\nexit 42\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));

    const auto run = [&](const std::string& command, const std::string& out) {
        return inChild([&] {
            platform::LinuxBackend backend;
            backend.replaceProcessWith(*checked, {"custom-zero", command, out});
            return 99;  // reached only when the replacement failed
        });
    };
    EXPECT_EQ(run("locate", dir / "located"), 0);
    // The probe's executable, then its application directory and bundle.
    EXPECT_EQ(readFile(dir / "located"),
              dir / "moved" + "\n" + dir.path() + "\n" + dir.path() + "\n");
    // The test process may have passed on descriptors of its own; the
    // program's is not among them.
    EXPECT_EQ(run("fds", dir / "fds"), 0);
    const std::string fds = "\n" + readFile(dir / "fds");
    EXPECT_EQ(fds.find("\n" + std::to_string(checked->descriptor()) + "\n"), std::string::npos)
        << fds;
}

TEST(ReplaceProcessTest, AScriptCannotRunThroughItsDescriptor) {
    // Its interpreter would need the descriptor, which the exec closes: the
    // replacement fails and the caller goes on.
    TempDir dir;
    writeFile(dir / "script", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir / "script", std::filesystem::perms(0755));
    std::string problem;
    const std::optional<platform::InstalledProgram> script =
        platform::InstalledProgram::open(path::fromUnixyPath(dir / "script"), problem);
    ASSERT_TRUE(script) << problem;
    EXPECT_EQ(inChild([&] {
                  platform::LinuxBackend backend;
                  const std::error_code ec = backend.replaceProcessWith(*script, {"script"});
                  return ec == std::errc::no_such_file_or_directory ? 5 : 6;
              }),
              5);
}

}  // namespace
