// `quiver keygen` and `quiver unseal`, as real child processes, on a log
// written by this process's own log system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "logging/seal.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// Every line of `text`, without line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The text of `line` after its prefix.
std::string messageOf(const std::string& line) {
    const std::size_t end = line.find(")] ");
    return end == std::string::npos ? line : line.substr(end + 3);
}

class SealCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        secretKey_ = dir_ / "secret.key";
        ProcessOutcome made = quiver({"keygen", secretKey_});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(made.out.size(), 65u) << made.out;
        publicKey_ = made.out.substr(0, 64);
    }
    void TearDown() override { logging::setSealRecipient(logging::builtInSealRecipient()); }

    ProcessOutcome quiver(const std::vector<std::string>& args,
                          const std::string& input = "/dev/null") const {
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, input);
    }

    // Makes `file` this process's log, sealing for `publicKey`.
    static void logTo(const std::string& file, const std::string& publicKey) {
        logging::setSealRecipient(publicKey);
        ostrum::filesystem::posix_filesystem fs;
        ASSERT_FALSE(logging::open(fs, ostrum::filesystem::path::fromUnixyPath(file), false));
    }

    velmora::testing::TempDir dir_;
    std::string quiver_;
    std::string secretKey_;
    std::string publicKey_;
};

TEST_F(SealCommands, KeygenWritesAPrivateKeyFileOnce) {
    struct stat info {};
    ASSERT_EQ(::stat(secretKey_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string secret = readFile(secretKey_);
    ASSERT_EQ(secret.size(), 65u);
    EXPECT_EQ(secret.back(), '\n');
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), 64u);
    // The printed public key belongs to the secret key in the file.
    std::optional<logging::SealKeyPair> keys = logging::SealKeyPair::fromSecretKeyHex(secret);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->publicKeyHex(), publicKey_);

    // Never over an existing file, nor through a link.
    ProcessOutcome again = quiver({"keygen", secretKey_});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_NE(again.err.find("cannot create the secret key file"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(secretKey_), secret);
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "link.key").c_str()), 0);
    EXPECT_EQ(quiver({"keygen", dir_ / "link.key"}).status, 1);
    EXPECT_NE(::access((dir_ / "elsewhere").c_str(), F_OK), 0);

    // A second pair is another pair.
    ProcessOutcome other = quiver({"keygen", dir_ / "other.key"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.substr(0, 64), publicKey_);
    EXPECT_EQ(quiver({"keygen"}).status, 2);
}

TEST_F(SealCommands, UnsealOpensEverySealedLineOfALog) {
    const std::string log = dir_ / "launcher_log.txt";
    logTo(log, publicKey_);
    LOGGING_INFO << "in clear";
    LOGGING_WARNING.hide() << "token abc";
    LOGGING_WARNING.hide() << "token abc";
    LOGGING_ERROR.hide() << "";
    LOGGING_ERROR.hide() << "line\nbreak";
    LOGGING_INFO << "done";

    const std::vector<std::string> written = linesOf(readFile(log));
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(readFile(log).find("token"), std::string::npos);

    ProcessOutcome outcome = quiver({"unseal", "--secret-key", secretKey_, log});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> lines = linesOf(outcome.out);
    ASSERT_EQ(lines.size(), 6u) << outcome.out;
    const std::vector<std::string> expected = {"in clear", "token abc",    "token abc",
                                               "",         "line\\nbreak", "done"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(messageOf(lines[i]), expected[i]) << lines[i];
        // The prefix stands as it was written.
        EXPECT_EQ(lines[i].substr(0, lines[i].find(")] ")),
                  written[i].substr(0, written[i].find(")] ")));
    }
    EXPECT_EQ(lines[0], written[0]);

    // Two logs one after the other, standard input among them.
    ProcessOutcome twice = quiver({"unseal", "--secret-key", secretKey_, log, "-"}, log);
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.out, outcome.out + outcome.out);
}

TEST_F(SealCommands, UnsealMarksWhatItCannotOpen) {
    const std::string log = dir_ / "log.txt";
    logTo(log, publicKey_);
    LOGGING_INFO << "clear";
    LOGGING_INFO.hide() << "first secret";
    LOGGING_INFO.hide() << "second secret";
    std::vector<std::string> written = linesOf(readFile(log));
    ASSERT_EQ(written.size(), 3u);

    // One hexadecimal digit changed in the second sealed line.
    const std::string tamperedLog = dir_ / "tampered.txt";
    std::string tampered = written[2];
    char& digit = tampered[tampered.size() - 10];
    digit = digit == 'a' ? 'b' : 'a';
    writeFile(tamperedLog, written[0] + "\n" + written[1] + "\n" + tampered + "\n");

    ProcessOutcome outcome = quiver({"unseal", "--secret-key", secretKey_, tamperedLog});
    EXPECT_EQ(outcome.status, 1);
    std::vector<std::string> lines = linesOf(outcome.out);
    ASSERT_EQ(lines.size(), 3u) << outcome.out;
    EXPECT_EQ(lines[0], written[0]);
    EXPECT_EQ(messageOf(lines[1]), "first secret");
    EXPECT_EQ(lines[2], "[NOT OPENED] " + tampered);
    EXPECT_NE(outcome.err.find("1 sealed line could not be opened"), std::string::npos)
        << outcome.err;

    // Another key opens nothing, and leaves the clear line alone.
    const std::string otherKey = dir_ / "other.key";
    ASSERT_EQ(quiver({"keygen", otherKey}).status, 0);
    ProcessOutcome wrong = quiver({"unseal", "--secret-key", otherKey, log});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out,
              written[0] + "\n[NOT OPENED] " + written[1] + "\n[NOT OPENED] " + written[2] + "\n");
    EXPECT_EQ(wrong.out.find("secret"), std::string::npos);
    EXPECT_NE(wrong.err.find("2 sealed lines could not be opened"), std::string::npos) << wrong.err;
}

TEST_F(SealCommands, UnsealRefusesWhatIsNotASecretKey) {
    const std::string log = dir_ / "log.txt";
    writeFile(log, "[Info: 2021-03-04 05:06:07.080910: a.cpp(1)] clear\n");
    writeFile(dir_ / "short.key", "abcd\n");
    writeFile(dir_ / "huge.key", std::string(1 << 20, 'a'));
    const std::string fifo = dir_ / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"no key option", {"unseal", log}, 2},
        {"no log", {"unseal", "--secret-key", secretKey_}, 2},
        {"missing key file", {"unseal", "--secret-key", dir_ / "absent.key", log}, 1},
        {"too short a key", {"unseal", "--secret-key", dir_ / "short.key", log}, 1},
        {"not a key, and large", {"unseal", "--secret-key", dir_ / "huge.key", log}, 1},
        {"a folder as key", {"unseal", "--secret-key", dir_.path(), log}, 1},
        // Read like every other whole file: never blocking, never a device.
        {"a named pipe without a writer as key", {"unseal", "--secret-key", fifo, log}, 1},
        {"a device as key", {"unseal", "--secret-key", "/dev/zero", log}, 1},
    };
    for (const auto& c : cases) {
        // Bounded, so that a read that blocks fails the case (status 124).
        std::vector<std::string> argv = {"timeout", "20", quiver_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOutcome outcome = runProcess(argv);
        EXPECT_EQ(outcome.status, c.status) << c.what << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "") << c.what;
        EXPECT_FALSE(outcome.err.empty()) << c.what;
    }

    // A log that cannot be read is reported; the others are still printed.
    ProcessOutcome outcome =
        quiver({"unseal", "--secret-key", secretKey_, dir_ / "absent.txt", log});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, readFile(log));
    EXPECT_NE(outcome.err.find("absent.txt"), std::string::npos) << outcome.err;
}

// The copy is byte for byte outside sealed lines: no line end added at the
// end, CR LF kept, and a sealed line with CR LF still opens.
TEST_F(SealCommands, UnsealKeepsTheLogsBytes) {
    const std::string log = dir_ / "log.txt";
    logTo(log, publicKey_);
    LOGGING_INFO.hide() << "opened";
    const std::string sealed = linesOf(readFile(log)).at(0);
    const std::string prefix = sealed.substr(0, sealed.find(")] ") + 3);
    const std::string copied = dir_ / "copied.txt";
    writeFile(copied, "clear\r\n" + sealed + "\r\n\n[DATA SAVE FAILED]\nlast");

    ProcessOutcome outcome = quiver({"unseal", "--secret-key", secretKey_, copied});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "clear\r\n" + prefix + "opened\r\n\n[DATA SAVE FAILED]\nlast");
}

}  // namespace

namespace {

// A line longer than unseal opens in memory (64 MiB) is passed through whole;
// one that starts like a sealed line is marked as not opened.
TEST_F(SealCommands, UnsealPassesOverlongLinesThrough) {
    const std::string log = dir_ / "long.txt";
    const std::string prefix = "[Info: 2021-03-04 05:06:07.080910: a.cpp(1)] ";
    const std::string sealed = prefix + "[DATA]" + std::string((std::size_t{65} << 20), 'a');
    writeFile(log, "before\n" + sealed + "\nafter\n");
    ProcessOutcome outcome = quiver({"unseal", "--secret-key", secretKey_, log});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.out == "before\n[NOT OPENED] " + sealed + "\nafter\n")
        << outcome.out.size();
}

}  // namespace
