// The `quiver sha1` command as a real child process, against `sha1sum`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using Outcome = velmora::testing::ProcessOutcome;

// Checks `quiver sha1` by running it and the system's `sha1sum` as child processes on the same
// files and comparing status and output, so no digest has to be written down here. The fixture
// finds the built program and gives each test its own temporary folder. One test compares digests,
// name escaping and standard input, one compares what happens with files that cannot be read, and
// the last, which needs no reference program, covers usage errors. A run gets /dev/null as
// standard input unless a path is given, so a command that reads it meets the end at once.
Outcome run(const std::vector<std::string>& argv, const std::string& inputPath = "/dev/null") {
    return velmora::testing::runProcess(argv, inputPath);
}

std::string quiverPath() {
    return velmora::testing::builtProgram("quiver");
}

// The seed is fixed, so every run hashes the same bytes. Each 64-bit word gives eight bytes,
// lowest first, and the `i + j < size` bound cuts the last word short: for 20 MiB + 3 bytes it
// supplies only three.
std::string randomBytes(std::size_t size) {
    std::mt19937_64 generator(20);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
            bytes[i + j] = static_cast<char>(word >> (8 * j));
        }
    }
    return bytes;
}

class QuiverSha1 : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = quiverPath();
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        ASSERT_EQ(::access(quiver_.c_str(), X_OK), 0) << quiver_ << " is not built";
    }

    std::string quiver_;
    velmora::testing::TempDir dir_;
};

TEST_F(QuiverSha1, PrintsWhatSha1sumPrints) {
    std::vector<std::string> files;
    auto add = [&](const std::string& name, const std::string& content) {
        velmora::testing::writeFile(dir_ / name, content);
        files.push_back(dir_ / name);
    };
    add("empty", "");
    // SHA-1 pads with one marker byte and an eight-byte length: 55 + 9 = 64 fills one block
    // exactly, while 56 + 9 = 65 spills into a second.
    add("55", std::string(55, 'x'));  // padding fits in the last block
    add("56", std::string(56, 'x'));  // padding needs another block
    // A full block of data leaves the padding a block of its own.
    add("64", std::string(64, 'x'));
    add("65", std::string(65, 'x'));
    add("large", randomBytes(20 * 1024 * 1024 + 3));
    // Names that sha1sum escapes, and one it does not.
    add("back\\slash", "b");
    add("new\nline", "n");
    add("carriage\rreturn", "r");
    add("with space", "s");

    std::vector<std::string> quiverArgs = {quiver_, "sha1"};
    std::vector<std::string> sha1sumArgs = {"sha1sum"};
    quiverArgs.insert(quiverArgs.end(), files.begin(), files.end());
    sha1sumArgs.insert(sha1sumArgs.end(), files.begin(), files.end());
    Outcome ours = run(quiverArgs);
    Outcome theirs = run(sha1sumArgs);
    // The reference has to succeed first, or two failures with equal output could pass as
    // agreement.
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.err, "");
    EXPECT_EQ(ours.out, theirs.out);

    // "-" is standard input and "--" ends the options, as for sha1sum.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-"}, {"--", "-"}, {"--", dir_ / "64"}, {dir_ / "64", "--", dir_ / "65"}}) {
        std::vector<std::string> oursArgs = {quiver_, "sha1"};
        std::vector<std::string> theirsArgs = {"sha1sum"};
        oursArgs.insert(oursArgs.end(), args.begin(), args.end());
        theirsArgs.insert(theirsArgs.end(), args.begin(), args.end());
        // Standard input is the 65-byte file in all four cases, including those that name files
        // and should leave it unread.
        Outcome oursStdin = run(oursArgs, dir_ / "65");
        Outcome theirsStdin = run(theirsArgs, dir_ / "65");
        SCOPED_TRACE(args.back());
        ASSERT_EQ(theirsStdin.status, 0) << theirsStdin.err;
        EXPECT_EQ(oursStdin.status, 0) << oursStdin.err;
        EXPECT_EQ(oursStdin.err, "");
        EXPECT_EQ(oursStdin.out, theirsStdin.out);
    }
}

TEST_F(QuiverSha1, UnreadableFilesAreErrorsNotDigests) {
    velmora::testing::writeFile(dir_ / "good", "abc");
    velmora::testing::writeFile(dir_ / "secret", "hidden");
    ::mkdir((dir_ / "folder").c_str(), 0755);
    // Run a copy that the unprivileged user can surely execute.
    std::filesystem::copy_file(quiver_, dir_ / "quiver");
    velmora::testing::openToEveryone(dir_.path());
    ::chmod((dir_ / "secret").c_str(), 0);

    // The readable file stands at both ends, so a command that stops at the first error prints one
    // digest instead of two.
    const std::vector<std::string> files = {dir_ / "good", dir_ / "missing", dir_ / "folder",
                                            dir_ / "secret", dir_ / "good"};
    const std::string quiver = dir_ / "quiver";
    // Assertions in the unprivileged child are not seen here; it reports
    // the first check that failed as its exit status.
    int status = velmora::testing::runUnprivileged([&] {
        std::vector<std::string> args = {quiver, "sha1"};
        args.insert(args.end(), files.begin(), files.end());
        Outcome ours = run(args);
        std::vector<std::string> reference = {"sha1sum"};
        reference.insert(reference.end(), files.begin(), files.end());
        Outcome theirs = run(reference);
        if (theirs.status != 1)
            return 10;  // the reference itself misbehaves
        if (ours.status != 1)
            return 11;
        if (ours.out != theirs.out)
            return 12;  // the good file twice, nothing else
        // Only quiver's messages are spelled out, in argument order; those of sha1sum start with
        // its own name and cannot be compared.
        const std::string expectedErrors = "quiver: " + files[1] + ": No such file or directory\n" +
                                           "quiver: " + files[2] + ": Is a directory\n" +
                                           "quiver: " + files[3] + ": Permission denied\n";
        if (ours.err != expectedErrors)
            return 13;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(QuiverSha1, BadCommandLinesPrintUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* expectedInError;
    };
    // Naming no file is a usage error here, unlike in sha1sum, which then reads standard input.
    const Case cases[] = {
        {{}, "usage: quiver COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"sha1"}, "usage: quiver sha1 FILE..."},
        {{"sha1", "--"}, "usage: quiver sha1 FILE..."},
        {{"sha1", "--check", "x"}, "unknown option '--check'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {quiver_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome outcome = run(args);
        SCOPED_TRACE(c.expectedInError);
        // Status 2 keeps a bad command line apart from status 1, which an unreadable file gives.
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.expectedInError), std::string::npos) << outcome.err;
    }
}

}  // namespace
