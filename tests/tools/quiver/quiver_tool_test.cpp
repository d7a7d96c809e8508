// `quiver inspect` and `quiver plan`, and what every command shares (options,
// the log, escaping), as real child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quiver/quiver_test_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using quiver::testing::digest;
using quiver::testing::manifestText;
using quiver::testing::rawFile;
using velmora::testing::ProcessOutcome;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// Gives each test an empty installation folder, root_, inside a temporary folder, dir_. Manifests,
// caches, logs and staging folders go into dir_ beside root_, because whatever lies in root_ is
// listed by inspect and may be deleted by a plan. Tests build their files first, run the real
// program through quiver() and compare its exit status and both output streams.
class QuiverTool : public ::testing::Test {
  protected:
    // If the program is not found, the fatal check ends SetUp and GoogleTest does not run the test
    // body.
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        root_ = dir_ / "root";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    }
    // Runs the program with the given arguments and collects its status and output.
    ProcessOutcome quiver(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    // Path of something inside the installation; use dir_ for things that must stay outside it.
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    velmora::testing::TempDir dir_;
    std::string quiver_;
    std::string root_;
};

// Records come out in order of path, not grouped by kind: the link "start" stands between two
// files. The root itself is listed first as ".".
TEST_F(QuiverTool, InspectPrintsTheReleaseModel) {
    ASSERT_EQ(::mkdir(at("bin").c_str(), 0755), 0);
    writeFile(at("bin/run"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(at("bin/run").c_str(), 0755), 0);
    writeFile(at("data file"), "abc");
    // A tab in a name would split the record into too many fields, so it is printed as a backslash
    // and a t.
    writeFile(at("tab\there"), "");
    ASSERT_EQ(::symlink("bin/run", at("start").c_str()), 0);

    ProcessOutcome outcome = quiver({"inspect", root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");  // info log lines are not shown
    // A file record holds the path, the SHA-1, "executable" or "-", and the size. bin/run has 10
    // bytes: nine visible characters and the newline.
    EXPECT_EQ(outcome.out,
              "directory\t.\n"
              "directory\tbin\n"
              "file\tbin/run\t" +
                  sha1("#!/bin/sh\n") +
                  "\texecutable\t10\n"
                  "file\tdata file\t" +
                  sha1("abc") +
                  "\t-\t3\n"
                  "link\tstart\tbin/run\n"
                  "file\ttab\\there\t" +
                  sha1("") + "\t-\t0\n");

    // With a cache file, the same output, and the cache is written.
    ProcessOutcome cached = quiver({"inspect", "--cache", dir_ / "cache", root_});
    EXPECT_EQ(cached.status, 0) << cached.err;
    EXPECT_EQ(cached.out, outcome.out);
    // A cache line joins the path relative to the root and the hash with the separator " /#// ".
    EXPECT_NE(
        velmora::testing::readFile(dir_ / "cache").find("bin/run /#// " + sha1("#!/bin/sh\n")),
        std::string::npos);

    // --log writes the engine's lines to a file instead.
    ProcessOutcome logged = quiver({"inspect", "--log", dir_ / "log.txt", root_});
    EXPECT_EQ(logged.status, 0);
    // The same kind of engine line that stays hidden without `--log` is found in the file.
    EXPECT_NE(velmora::testing::readFile(dir_ / "log.txt").find("SHA1 cacher get " + at("bin/run")),
              std::string::npos);
}

TEST_F(QuiverTool, PlanReadsTheManifestFromAPipe) {
    writeFile(dir_ / "good.json", manifestText({rawFile("a", digest('1'), 1)}));
    ProcessOutcome fromFile = quiver({"plan", dir_ / "good.json", root_});
    // The plan made from the regular file is the yardstick for the one read from the pipe.
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    // Standard input is the pipe from cat: no size to ask, read to its end.
    ProcessOutcome fromPipe =
        runProcess({"/bin/sh", "-c", "cat \"$1\" | \"$2\" plan /dev/stdin \"$3\"", "sh",
                    dir_ / "good.json", quiver_, root_});
    // A pipeline ends with the status of its last command, so this is quiver's status, not that of
    // cat. The paths are passed as the shell's $1 to $3 and quoted there, so special characters in
    // them do no harm.
    EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
    EXPECT_EQ(fromPipe.out, fromFile.out);
}

// A cache that is no regular file is an error, and the save that would put a
// regular file in its place never happens.
TEST_F(QuiverTool, InspectRefusesACacheThatIsNoRegularFile) {
    writeFile(at("a"), "a");
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    // `kind` is the file type the cache path has before the run and must still have after it.
    struct Case {
        std::string cache;
        mode_t kind;
        const char* inError;
    };
    // A vector and not an array, because the device case is added only if mknod succeeds, which
    // normally needs privileges.
    std::vector<Case> cases = {
        {dir_ / "folder", S_IFDIR, "Is a directory"},
        {dir_ / "fifo", S_IFIFO, "Invalid argument"},
    };
    // A device of our own, the same as /dev/null, where creating one is allowed.
    if (::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        cases.push_back({dir_ / "null", S_IFCHR, "Invalid argument"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache);
        ProcessOutcome outcome = quiver({"inspect", "--cache", c.cache, root_});
        EXPECT_EQ(outcome.status, 5);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("Cannot use " + c.cache + " as the SHA-1 cache: " + c.inError),
                  std::string::npos)
            << outcome.err;
        // Were the cache saved by replacing the path, it would now be a regular file. lstat looks
        // at the entry itself, and the mask leaves only its type bits.
        struct stat st {};
        ASSERT_EQ(::lstat(c.cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    // The refused folder must not have received a file either, not even a temporary one.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
}

TEST_F(QuiverTool, InspectFailsForAMissingFolderAndListsAPipe) {
    ProcessOutcome missing = quiver({"inspect", dir_ / "absent"});
    // A folder that cannot be listed gives 5. Two messages are expected: the engine's log line and
    // the tool's own, which starts with "quiver: ".
    EXPECT_EQ(missing.status, 5);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("Failed to iterate over the " + dir_ / "absent"), std::string::npos);
    EXPECT_NE(missing.err.find("quiver: " + dir_ / "absent" + " cannot be inspected"),
              std::string::npos);

    // A named pipe is listed as a file of unknown content, with a warning.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
    ProcessOutcome pipe = quiver({"inspect", root_});
    // Inspect succeeds here, with "-" for the hash and 0 for the size, whereas `quiver publish`
    // fails for a named pipe.
    EXPECT_EQ(pipe.status, 0);
    EXPECT_NE(pipe.out.find("file\tpipe\t-\t-\t0\n"), std::string::npos) << pipe.out;
    EXPECT_NE(pipe.err.find(at("pipe") + " is a named pipe, not a file"), std::string::npos)
        << pipe.err;
}

// Compares a whole plan, so the order of the steps is part of the check: downloads first, then
// deletions, folders, files, links and at last permissions.
TEST_F(QuiverTool, PlanPrintsDownloadsThenOperations) {
    // Installed: an old file, a file to keep, a link where a directory goes.
    writeFile(at("old"), "old!");
    writeFile(at("same"), "same");
    ASSERT_EQ(::mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
    // "lib" is a link to a folder outside the root, and the manifest wants files below lib/. The
    // link must be deleted and a real folder made; following it would write the new files into
    // "elsewhere".
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), at("lib").c_str()), 0);
    const std::string content = sha1("new content");
    // Three kinds of work are mixed here. "same" has its content already and only needs to become
    // executable, "lib/new" and "lib/copy" share one content, and "current" is a link.
    const std::string manifest = manifestText({
        rawFile("same", sha1("same"), 4, true),
        R"("lib/new": {"downloads": {
            "raw": {"sha1": ")" +
            content + R"(", "size": 11, "url": "https://cdn.test/raw"},
            "lzma": {"sha1": ")" +
            digest('e') + R"(", "size": 5, "url": "https://cdn.test/lz"}}})",
        rawFile("lib/copy", content, 11),
        R"("current": {"type": "link", "target": "lib/new"})",
    });
    // Written beside the installation; inside it the plan would list the manifest as a file to
    // delete.
    writeFile(dir_ / "manifest.json", manifest);

    ProcessOutcome outcome = quiver({"plan", "--staging", "/stage", dir_ / "manifest.json", root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // One download serves both files, since they have the same content hash. The LZMA form with 5
    // bytes is taken instead of the raw one with 11, so lib/copy is decompressed as well, although
    // its own entry offers only a raw download. The first hash is that of the content, the second
    // that of the bytes to be fetched.
    EXPECT_EQ(outcome.out, "download\tLzma\t" + content + "\t" + digest('e') +
                               "\t5\thttps://cdn.test/lz\t/stage/QuiverStaging/" + content +
                               "\n"
                               "DeleteFile\told\t4\n"
                               "DeleteFile\tlib\t4096\n"
                               "Mkdir\tlib\n"
                               "Decompress\tlib/copy\t/stage/QuiverStaging/" +
                               content + "\t" + content +
                               "\t-\t11\n"
                               "Decompress\tlib/new\t/stage/QuiverStaging/" +
                               content + "\t" + content +
                               "\t-\t11\n"
                               "Mklink\tcurrent\tlib/new\n"
                               "SetPermissions\tsame\texecutable\n");

    // Without --staging, contents are staged beside DIR.
    ProcessOutcome defaulted = quiver({"plan", dir_ / "manifest.json", root_});
    EXPECT_EQ(defaulted.status, 0);
    // The default folder is the root's path with ".staging" added, and contents lie directly in
    // it. With `--staging` there is a folder "QuiverStaging" in between.
    EXPECT_NE(defaulted.out.find("\t" + dir_ / "root.staging/" + content + "\n"), std::string::npos)
        << defaulted.out;
}

TEST_F(QuiverTool, PlanFailsForBadManifestsAndFolders) {
    // A correct manifest, so that in the case using it the missing folder is the only thing wrong.
    writeFile(dir_ / "good.json", manifestText({rawFile("a", digest('1'), 1)}));
    writeFile(dir_ / "broken.json", R"({"files": {"a": {"colour": 1}}})");
    writeFile(dir_ / "unsafe.json", manifestText({rawFile("../escape", digest('1'), 1)}));
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    // `args` leaves out the word "plan", which the loop puts in front.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;  // 4: the manifest is wrong; 5: this machine is in the way
        std::string inError;
    };
    // Files that can be opened but hold no usable manifest give 4, those that cannot be read at
    // all give 5. The FIFO belongs to the first group: with no writer it reads as empty, and empty
    // text is no manifest.
    const Case cases[] = {
        {"unreadable manifest",
         {dir_ / "broken.json", root_},
         4,
         "Error parsing manifest: ProductManifest.json.files[a].colour: Unknown key"},
        {"manifest naming a place outside the root",
         {dir_ / "unsafe.json", root_},
         4,
         "path '../escape' does not name a place below the installation root"},
        {"missing manifest", {dir_ / "none.json", root_}, 5, "No such file or directory"},
        {"missing folder", {dir_ / "good.json", dir_ / "absent"}, 5, "cannot be inspected"},
        {"folder as manifest", {dir_ / "folder", root_}, 5, "Is a directory"},
        {"device as manifest", {"/dev/null", root_}, 5, "Invalid argument"},
        // Nothing to read, and no waiting for a writer that never comes.
        {"FIFO without a writer", {dir_ / "fifo", root_}, 4, "is not a valid release manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessOutcome outcome = quiver(args);
        EXPECT_EQ(outcome.status, c.status);
        // A plan that fails prints nothing at all, so a script cannot act on half of one.
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.inError), std::string::npos) << outcome.err;
    }
}

TEST_F(QuiverTool, BadCommandLinesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string inError;
    };
    // Cases with an empty `inError` only check the status and the usage line, because searching
    // for an empty string succeeds at position 0.
    const Case cases[] = {
        {{"plan", root_}, ""},
        {{"inspect"}, ""},
        {{"inspect", root_, root_}, ""},
        {{"inspect", "--frobnicate", root_}, "unknown option '--frobnicate'"},
        {{"inspect", "-x", root_}, "unknown option '-x'"},
        {{"inspect", root_, "--log"}, "option '--log' needs a value"},
        {{"plan", "--staging"}, "option '--staging' needs a value"},
        // After "--" an option is an operand: one too many here.
        {{"inspect", root_, "--", "--log"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProcessOutcome usage = quiver(c.args);
        EXPECT_EQ(usage.status, 2);
        EXPECT_EQ(usage.out, "");
        // The usage shown is that of the command given, for instance "usage: quiver plan" in the
        // first case.
        EXPECT_NE(usage.err.find("usage: quiver " + c.args[0]), std::string::npos) << usage.err;
        EXPECT_NE(usage.err.find(c.inError), std::string::npos) << usage.err;
    }

    // "--" lets an operand start with a dash.
    ASSERT_EQ(::mkdir((dir_ / "-dash").c_str(), 0755), 0);
    writeFile(dir_ / "-dash/f", "");
    ProcessOutcome dashed = quiver({"inspect", "--", dir_ / "-dash"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_NE(dashed.out.find("file\tf\t"), std::string::npos) << dashed.out;
}

TEST_F(QuiverTool, ResultsThatCannotBeWrittenAreAnError) {
    // Gives both commands something to print; with no output there would be no write to fail.
    writeFile(at("f"), "x");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"inspect", root_}, {"sha1", at("f")}}) {
        SCOPED_TRACE(args[0]);
        // The shell is there for the redirection. $0 is the program and "$@" its arguments, and
        // `exec` replaces the shell, so the status is quiver's own. Every write to /dev/full fails
        // as if the disk were full, which buffered output may notice only when it is flushed.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full", quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOutcome outcome = runProcess(argv);
        EXPECT_EQ(outcome.status, 1);
        // The whole text is compared, so the failure is reported once and without other messages.
        EXPECT_EQ(outcome.err, "quiver: cannot write the results\n");
    }
}

TEST_F(QuiverTool, LogFileThatCannotBeOpenedIsAnError) {
    // A regular file as the parent makes opening the log fail with "Not a directory". Unlike a
    // permission error, this happens for root too.
    writeFile(dir_ / "blocker", "a file where a folder should be");
    writeFile(dir_ / "manifest.json", manifestText({rawFile("a", digest('1'), 1)}));
    const std::string log = dir_ / "blocker/log.txt";
    // Apart from the log path both command lines are valid, so that path is the only reason to
    // fail.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"inspect", "--log", log, root_},
             {"plan", "--log", log, dir_ / "manifest.json", root_}}) {
        SCOPED_TRACE(args[0]);
        ProcessOutcome outcome = quiver(args);
        EXPECT_EQ(outcome.status, 5);
        // The log is opened before any result is printed; a failure must not follow a list that
        // looks complete.
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "quiver: cannot open the log file " + log + ": Not a directory\n");
    }
}

// Names, link targets and URLs come from outside: none of their bytes may
// reach the terminal as a control byte, on standard output or in messages.
TEST_F(QuiverTool, ControlBytesAreEscapedEverywhere) {
    // The backslash is doubled in the output. Otherwise a name containing the characters \x1b
    // could not be told from one containing the escape byte.
    writeFile(at("back\\slash"), "");
    writeFile(at("red\x1b[31m"), "");
    // The literal is split because a hex escape takes in all hex digits after it: "\x07del" would
    // be read as \x07de followed by an l.
    writeFile(at("bell\x07"
                 "del\x7f"),
              "");
    // The link's target carries the control bytes here, while its name is plain, so the target
    // field is tested on its own.
    ASSERT_EQ(::symlink("\x1b]0;title\x07", at("link").c_str()), 0);
    ProcessOutcome inspected = quiver({"inspect", root_});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(inspected.out,
              "directory\t.\n"
              "file\tback\\\\slash\t" +
                  sha1("") +
                  "\t-\t0\n"
                  "file\tbell\\x07del\\x7f\t" +
                  sha1("") +
                  "\t-\t0\n"
                  "link\tlink\t\\x1b]0;title\\x07\n"
                  "file\tred\\x1b[31m\t" +
                  sha1("") + "\t-\t0\n");

    const std::string content = sha1("new");
    // The JSON parser decodes the two escapes, so the URL really contains a zero byte and an e
    // with an acute accent.
    writeFile(dir_ / "manifest.json",
              manifestText({R"("new": {"downloads": {"raw": {"sha1": ")" + content +
                            R"(", "size": 3, "url": "https://cdn.test/\u0000\u00e9"}}})"}));
    ProcessOutcome planned = quiver({"plan", "--staging", "/stage", dir_ / "manifest.json", root_});
    EXPECT_EQ(planned.status, 0) << planned.err;
    // The zero byte is printed as \x00 and does not cut the URL short. The accented letter stays
    // as its two UTF-8 bytes, c3 a9, since only control bytes are escaped.
    EXPECT_NE(planned.out.find("\thttps://cdn.test/\\x00\xc3\xa9\t"), std::string::npos)
        << planned.out;
    // The installed files that go away.
    EXPECT_NE(planned.out.find("DeleteFile\tred\\x1b[31m\t0\n"), std::string::npos) << planned.out;
    EXPECT_NE(planned.out.find("DeleteFile\tbell\\x07del\\x7f\t0\n"), std::string::npos)
        << planned.out;

    // Messages: the tool's own and the engine's log lines.
    const std::string missing = dir_ / "gone\x1b[31m";
    // The bad bytes come in by three ways: a path that does not exist, given to three commands, an
    // unknown option and an unknown command.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"inspect", missing},
                                               {"plan", dir_ / "manifest.json", missing},
                                               {"sha1", missing},
                                               {"inspect", "--bad\x1b"},
                                               {"frob\x1b"}}) {
        SCOPED_TRACE(args[0]);
        ProcessOutcome failed = quiver(args);
        EXPECT_NE(failed.status, 0);
        // Needed because the check below is also true for empty text.
        EXPECT_NE(failed.err, "");
        // Allows newlines and everything from 0x20 up except 0x7f, so even a tab would fail.
        // Without the cast, bytes such as 0xc3 would be negative where char is signed and would be
        // taken for control bytes.
        EXPECT_TRUE(std::all_of(failed.err.begin(), failed.err.end(), [](char c) {
            return c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        })) << failed.err;
    }
}

// Downloads staged inside the installation would be deleted by the plan
// itself; a staging folder that holds the installation would be worse.
TEST_F(QuiverTool, PlanRefusesAStagingFolderThatOverlapsTheInstallation) {
    writeFile(dir_ / "good.json", manifestText({rawFile("a", digest('1'), 1)}));
    // With this link, dir_/via/sub means root_/sub. Comparing the paths as text would not show the
    // overlap, and "sub" does not exist, so the part that does exist has to be resolved.
    ASSERT_EQ(::symlink("root", (dir_ / "via").c_str()), 0);
    // A folder inside the installation, the installation itself, and one inside it by way of the
    // link.
    for (const std::string& staging : {root_ + "/.staging", root_, dir_ / "via/sub"}) {
        SCOPED_TRACE(staging);
        ProcessOutcome outcome = quiver({"plan", "--staging", staging, dir_ / "good.json", root_});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("staging folder"), std::string::npos) << outcome.err;
    }
    // The given folder only holds the staging folder, so one that holds the
    // installation is fine: only its "QuiverStaging" is ever removed.
    for (const std::string& staging : {dir_ / "beside", dir_.path()}) {
        SCOPED_TRACE(staging);
        ProcessOutcome beside = quiver({"plan", "--staging", staging, dir_ / "good.json", root_});
        EXPECT_EQ(beside.status, 0) << beside.err;
    }
}

// A file that cannot be read is no file with changed content: both commands
// fail, naming it, instead of printing "-" or planning its replacement.
TEST_F(QuiverTool, InspectAndPlanFailForAFileThatCannotBeRead) {
    writeFile(at("plain"), "p");
    writeFile(at("secret"), "s");
    // The manifest does not mention "secret". Without the read error the plan would simply delete
    // that file, so the failure is not tied to files the manifest names.
    writeFile(dir_ / "good.json", manifestText({rawFile("plain", digest('1'), 1)}));
    // The commands run below without privileges and must still be able to reach the files in the
    // temporary folder.
    velmora::testing::openToEveryone(dir_.path());
    // Comes after openToEveryone, so whatever access that call grants cannot undo it. Mode 0 alone
    // is not enough, because root may read the file all the same.
    ASSERT_EQ(::chmod(at("secret").c_str(), 0), 0);
    // The checks inside report by return value rather than by EXPECT, and the number comes back as
    // `status`.
    const int status = velmora::testing::runUnprivileged([&] {
        int code = 0;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"inspect", root_},
              std::vector<std::string>{"plan", "--staging", dir_ / "staging", dir_ / "good.json",
                                       root_}}) {
            // 1 stands for inspect and 2 for plan, so the value tells which command went wrong.
            ++code;
            ProcessOutcome outcome = quiver(args);
            if (outcome.status != 5 || !outcome.out.empty() ||
                outcome.err.find(at("secret")) == std::string::npos ||
                outcome.err.find("Permission denied") == std::string::npos)
                return code;
        }
        return 0;
    });
    // 0 means that both commands failed as they should: status 5, no output, and a message with
    // the file's path and the reason.
    EXPECT_EQ(status, 0);
}

}  // namespace
