// The manners every command of `quiver` shares, as real child processes:
// help, the version, "--option=value", and how much is said (-q, -v).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// Each test gets a fresh object, and so an empty dir_ of its own. The tests go through quiver(),
// which runs the built program to its end and hands back the exit status, standard output and
// standard error separately, so that a test can check which stream a text went to.
class QuiverCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        // A fatal failure in SetUp keeps the test body from running, so no test tries to start a
        // program with an empty path.
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
    }
    ProcessOutcome quiver(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    // The names the tool's help lists under "Commands:".
    std::vector<std::string> commandNames() const {
        // Reads the names from the tool's own help, so a command added there is covered by the
        // tests without a change here. The list runs from the "Commands:" line to the first empty
        // line.
        std::istringstream help(quiver({"--help"}).out);
        std::vector<std::string> names;
        bool inList = false;
        for (std::string line; std::getline(help, line);) {
            if (line == "Commands:") {
                inList = true;
            } else if (inList && line.empty()) {
                break;
            } else if (inList && line.starts_with("  ") && line[2] != ' ') {
                // For "  sync   text" the next blank is at index 6, so 6 - 2 = 4 characters are
                // taken from index 2: "sync". Lines indented deeper have a blank at index 2 and
                // are skipped as continuations of a description.
                names.push_back(line.substr(2, line.find(' ', 2) - 2));
            }
        }
        return names;
    }

    velmora::testing::TempDir dir_;
    std::string quiver_;
};

// The longest line of `text`, in UTF-8 characters.
std::size_t widestLine(const std::string& text) {
    std::size_t widest = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. A two-byte
        // character such as C3 A9 counts once: C3 & C0 is C0, while A9 & C0 is 80.
        widest = std::max<std::size_t>(widest, std::count_if(line.begin(), line.end(), [](char c) {
                                           return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                                       }));
    }
    return widest;
}

TEST_F(QuiverCommandLine, EveryCommandHasItsHelpOnStandardOutput) {
    const std::vector<std::string> names = commandNames();
    // Guards the parsing as well: if commandNames() came back empty, the loop over `names` below
    // would check nothing and still pass.
    for (const char* command : {"sha1", "inspect", "plan", "publish", "sync", "keygen", "unseal"})
        EXPECT_NE(std::find(names.begin(), names.end(), command), names.end()) << command;

    struct Case {
        std::vector<std::string> args;
        std::string usage;  // how the help starts
    };
    std::vector<Case> cases = {
        {{"--help"}, "usage: quiver COMMAND"},
        {{"-h"}, "usage: quiver COMMAND"},
        {{"help"}, "usage: quiver COMMAND"},
    };
    for (const std::string& name : names) {
        const std::string usage = "usage: quiver " + name;
        // Help wins over everything else on the line, even what is missing.
        cases.push_back({{"help", name}, usage});
        cases.push_back({{name, "--help"}, usage});
        // The unknown option would be a usage error by itself; with -h before it the help must
        // still come, with status 0.
        cases.push_back({{name, "-h", "--no-such-option"}, usage});
        cases.push_back({{"-q", name, "--help"}, usage});
    }
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        const ProcessOutcome outcome = quiver(c.args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.out.starts_with(c.usage)) << outcome.out;
        EXPECT_LE(widestLine(outcome.out), 80u) << outcome.out;
        // The exit statuses are in every help.
        EXPECT_NE(outcome.out.find("  3  network failure"), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find("  5  local failure"), std::string::npos) << outcome.out;
    }

    // Required options stand without brackets; the others within.
    const std::string publish = quiver({"publish", "--help"}).out;
    // Compares the start of the text literally, so the order of the required options, the line
    // break and the indentation of the second line are all fixed here.
    EXPECT_TRUE(publish.starts_with(
        "usage: quiver publish --base-url URL --component NAME --version NAME --out OUT\n"
        "                      [--product-manifest PATH]"))
        << publish;
    EXPECT_NE(publish.find("  --lzma LEVEL|off"), std::string::npos) << publish;
    EXPECT_NE(publish.find("  -q, --quiet"), std::string::npos) << publish;

    // Without a command, the help is a usage error.
    const ProcessOutcome bare = quiver({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_TRUE(bare.err.starts_with("usage: quiver COMMAND")) << bare.err;
    // An unknown command, two commands after "help", an unknown option, and an option without any
    // command. The general usage is expected for all four, even where a known command is named. No
    // list is empty, so args.back() below is valid.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"help", "frobnicate"}, {"help", "sha1", "inspect"}, {"--frobnicate"}, {"-q"}}) {
        SCOPED_TRACE(args.back());
        const ProcessOutcome wrong = quiver(args);
        EXPECT_EQ(wrong.status, 2);
        EXPECT_EQ(wrong.out, "");
        EXPECT_NE(wrong.err.find("usage: quiver COMMAND"), std::string::npos) << wrong.err;
    }
}

TEST_F(QuiverCommandLine, VersionNamesTheBuild) {
    const ProcessOutcome version = quiver({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // "quiver 933 (build <40 hexadecimal digits>)".
    const std::string& out = version.out;
    // 7 is the length of "quiver ". In "quiver 933 (build ..." the first character that is not a
    // digit is at 10, and digits > 7 demands at least one digit.
    const std::size_t digits = out.find_first_not_of("0123456789", 7);
    // Fatal, because the substr calls below would throw if `digits` were npos.
    ASSERT_TRUE(out.starts_with("quiver ") && digits > 7 && digits != std::string::npos) << out;
    EXPECT_EQ(out.substr(digits, 8), " (build ") << out;
    // " (build " takes 8 characters, so the hexadecimal digits start at digits + 8 and 40 of them
    // end at digits + 48. With digits = 10 that is from 18 up to 58, where the closing parenthesis
    // must stand.
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef", digits + 8), digits + 48) << out;
    EXPECT_EQ(out.substr(digits + 48), ")\n") << out;
    EXPECT_EQ(quiver({"--version", "sha1"}).status, 2);
}

// "--option=value" reads as "--option value"; a flag takes no value.
TEST_F(QuiverCommandLine, AValueMayFollowTheOptionAfterAnEqualsSign) {
    const std::string root = dir_ / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    writeFile(root + "/f", "f");
    // The two runs use separate cache files, so the second cannot draw on what the first one
    // stored and its equal output is its own work.
    const ProcessOutcome spaced = quiver({"inspect", "--cache", dir_ / "spaced.cache", root});
    // The / of TempDir binds tighter than +, so the path is complete before the option's name is
    // put in front of it.
    const ProcessOutcome joined =
        quiver({"inspect", "--cache=" + dir_ / "joined.cache", "--log=" + dir_ / "log", root});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out, spaced.out);
    EXPECT_NE(readFile(dir_ / "joined.cache"), "");
    EXPECT_NE(readFile(dir_ / "log").find("SHA1 cacher"), std::string::npos);
    // Everything after the first "=", another "=" or nothing included.
    const ProcessOutcome empty = quiver({"inspect", "--log=", root});
    // Status 5 is a local failure, not the 2 of a usage error: the empty text was accepted as the
    // option's value and failed only when it was used.
    EXPECT_EQ(empty.status, 5) << empty.err;

    struct Case {
        std::vector<std::string> args;
        std::string inError;
    };
    // The first four cases break the rules for \"=\" or name an unknown option; the last two show
    // that conflicting and missing options are reported in the same form.
    const Case cases[] = {
        {{"sync", "--no-wait=yes", "http://h/m", std::string(40, '0'), root},
         "option '--no-wait' takes no value"},
        {{"inspect", "--help=1", root}, "option '--help' takes no value"},
        {{"inspect", "--verbose=", root}, "option '--verbose' takes no value"},
        {{"inspect", "--frob=1", root}, "unknown option '--frob'"},
        {{"inspect", "-q", "-v", root}, "--quiet and --verbose cannot be given together"},
        {{"publish", "--out", dir_ / "out", root}, "option '--base-url' is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inError);
        const ProcessOutcome outcome = quiver(c.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        // The line break after the message makes sure that nothing follows it, so "unknown option
        // '--frob'" must not go on with the "=1" that was given.
        EXPECT_NE(outcome.err.find("quiver: " + c.inError + "\n"), std::string::npos)
            << outcome.err;
        // Once the command is known, the usage shown must be that command's own. args[0] is
        // therefore the command in every case of the table.
        EXPECT_NE(outcome.err.find("usage: quiver " + c.args[0]), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("Try 'quiver " + c.args[0] + " --help'"), std::string::npos)
            << outcome.err;
    }
}

// A URL that cannot be fetched as it is written is a usage error wherever
// it is given, the same for a manifest to sync, plan or verify as for the
// base URL that publish and sign write into manifests; nothing is fetched
// or written then.
TEST_F(QuiverCommandLine, AMalformedUrlIsAUsageErrorWhereverItIsGiven) {
    const std::string root = dir_ / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    writeFile(root + "/f", "f");
    const std::string sha1(40, '0');
    const std::string key(64, '0');
    const std::string out = dir_ / "out";
    const std::string secretKey = dir_ / "sign.key";
    // sign gets a key file that really exists, so a missing key cannot be the reason why it fails.
    ASSERT_EQ(quiver({"keygen", "--sign", secretKey}).status, 0);
    // In order: no scheme, a scheme that is not HTTP, three without a host, a blank in the host, a
    // port that is not a number, an unclosed IPv6 bracket, and a control character and a blank in
    // the path. The dot after \x01 ends the escape; a hexadecimal digit there would be read as
    // part of it.
    for (const std::string url :
         {"notaurl", "ftp://h/m.json", "http://", "https://", "http:///m.json",
          "http://h st/m.json", "http://h:port/m.json", "http://[::1/m.json", "http://h/m\x01.json",
          "http://h/m .json"}) {
        SCOPED_TRACE(url);
        std::vector<std::vector<std::string>> commands = {
            {"sync", url, sha1, dir_ / "installed"},
            {"verify", "--trusted-key", key, url},
            {"publish", "--base-url", url, "--component", "c", "--version", "1", "--out", out,
             root},
            {"sign", "--sign-key", secretKey, "--base-url", url, "--out", out},
        };
        // plan reads any other MANIFEST as a file.
        if (url.starts_with("http"))
            commands.push_back({"plan", url, root});
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(args[0]);
            const ProcessOutcome outcome = quiver(args);
            EXPECT_EQ(outcome.status, 2) << outcome.err;
            EXPECT_EQ(outcome.out, "");
            // The status alone would not do, since other mistakes on the command line also give 2;
            // the message shows that the URL was what the command objected to.
            EXPECT_NE(outcome.err.find("is not an http:// or https:// URL"), std::string::npos)
                << outcome.err;
        }
        // Neither path is created by the test itself, so its existence would mean that a command
        // began its work before it checked the URL.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "installed"));
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Without --log the engine's lines go to standard error: warnings and errors
// by default, errors only with -q, info too with -v. Results stay.
TEST_F(QuiverCommandLine, QuietAndVerboseSetWhatTheLogShows) {
    const std::string root = dir_ / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    writeFile(root + "/f", "f");
    // The pipe gives the engine something to warn about without making inspect fail, while the
    // regular file gives it an info line. One run can thus show both levels, with status 0.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
    const std::string warning = root + "/pipe is a named pipe, not a file";
    const std::string info = "SHA1 cacher get " + root + "/f";
    struct Case {
        std::vector<std::string> options;
        bool warns;
        bool informs;
    };
    const Case cases[] = {
        {{}, true, false},    {{"-q"}, false, false},      {{"--quiet"}, false, false},
        {{"-v"}, true, true}, {{"--verbose"}, true, true},
    };
    std::string results;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        std::vector<std::string> args = {"inspect"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(root);
        const ProcessOutcome outcome = quiver(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // The first case, without options, supplies the reference; the other cases and the runs
        // with the options in front must print the same results.
        if (results.empty())
            results = outcome.out;
        EXPECT_EQ(outcome.out, results);
        EXPECT_EQ(outcome.err.find(warning) != std::string::npos, c.warns) << outcome.err;
        EXPECT_EQ(outcome.err.find(info) != std::string::npos, c.informs) << outcome.err;
        // Before the command's name too.
        args.erase(args.begin());
        // Moves the command behind its options: {"inspect", "-q", root} loses its first element
        // and gets it back at index 1, giving {"-q", "inspect", root}. Without options the index
        // is 0 and the line stays as it was.
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(c.options.size()), "inspect");
        const ProcessOutcome before = quiver(args);
        EXPECT_EQ(before.out, results);
        EXPECT_EQ(before.err.find(warning) != std::string::npos, c.warns) << before.err;
        EXPECT_EQ(before.err.find(info) != std::string::npos, c.informs) << before.err;
    }
    // An error stays an error under -q.
    const ProcessOutcome missing = quiver({"inspect", "-q", dir_ / "absent"});
    // Unlike the pipe, a missing folder leaves nothing to inspect, so the run ends as a local
    // failure and its message must get past -q.
    EXPECT_EQ(missing.status, 5);
    EXPECT_NE(missing.err.find("quiver: " + dir_ / "absent" + " cannot be inspected"),
              std::string::npos)
        << missing.err;
}

}  // namespace
