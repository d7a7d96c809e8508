// `quiver inspect` and `quiver plan` as real child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quiver_test_support.h"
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

// Runs the built program on a folder named root inside a temporary folder. Manifests, caches and
// logs go beside root and not into it, so they do not turn up in the inspected tree.
class QuiverTool : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        root_ = dir_ / "root";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    }
    // Puts the program's path before the arguments, as argv[0], and returns the exit status with
    // both output streams.
    ProcessOutcome quiver(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    velmora::testing::TempDir dir_;
    std::string quiver_;
    std::string root_;
};

TEST_F(QuiverTool, InspectPrintsTheReleaseModel) {
    ASSERT_EQ(::mkdir(at("bin").c_str(), 0755), 0);
    writeFile(at("bin/run"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(at("bin/run").c_str(), 0755), 0);
    writeFile(at("data file"), "abc");
    // A tab in a name would break the tab-separated output, so the expected line shows it as a
    // backslash and a t.
    writeFile(at("tab\there"), "");
    ASSERT_EQ(::symlink("bin/run", at("start").c_str()), 0);

    ProcessOutcome outcome = quiver({"inspect", root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");  // info log lines are not shown
    // Entries of different kinds are mixed in the order of their paths, the root first as ".". A
    // file's line holds path, digest, "executable" or "-", and size; "#!/bin/sh" with its line
    // feed is 10 bytes.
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
    // The cache names files relative to the inspected folder, while the log line checked below
    // holds the full path.
    EXPECT_NE(
        velmora::testing::readFile(dir_ / "cache").find("bin/run /#// " + sha1("#!/bin/sh\n")),
        std::string::npos);

    // --log writes the engine's lines to a file instead.
    ProcessOutcome logged = quiver({"inspect", "--log", dir_ / "log.txt", root_});
    EXPECT_EQ(logged.status, 0);
    EXPECT_NE(velmora::testing::readFile(dir_ / "log.txt").find("SHA1 cacher get " + at("bin/run")),
              std::string::npos);
}

TEST_F(QuiverTool, PlanReadsTheManifestFromAPipe) {
    // The manifest's file is not in root and its digest is made up, which does no harm: planning
    // prints steps and downloads nothing.
    writeFile(dir_ / "good.json", manifestText({rawFile("a", digest('1'), 1)}));
    ProcessOutcome fromFile = quiver({"plan", dir_ / "good.json", root_});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    // Standard input is the pipe from cat: no size to ask, read to its end.
    ProcessOutcome fromPipe =
        runProcess({"/bin/sh", "-c", "cat \"$1\" | \"$2\" plan /dev/stdin \"$3\"", "sh",
                    dir_ / "good.json", quiver_, root_});
    EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
    // The plan read from the regular file is the measure, so this test holds whatever the format
    // of the output is.
    EXPECT_EQ(fromPipe.out, fromFile.out);
}

// A cache that is no regular file is an error, and the save that would put a
// regular file in its place never happens.
TEST_F(QuiverTool, InspectRefusesACacheThatIsNoRegularFile) {
    writeFile(at("a"), "a");
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    // Nobody opens the other end, so a plain blocking open for reading would hang the program here
    // instead of giving an error.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    // kind is the file type the path must still have after the run.
    struct Case {
        std::string cache;
        mode_t kind;
        const char* inError;
    };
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
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("Cannot use " + c.cache + " as the SHA-1 cache: " + c.inError),
                  std::string::npos)
            << outcome.err;
        // lstat looks at the entry itself, so a replacement by a link would be noticed as well.
        struct stat st {};
        ASSERT_EQ(::lstat(c.cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    // No temporary file for a new cache was left inside the folder either.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
}

TEST_F(QuiverTool, InspectFailsForFoldersItCannotHandle) {
    ProcessOutcome missing = quiver({"inspect", dir_ / "absent"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    // The "/" of the temporary folder binds tighter than "+", so the full path is built first and
    // then joined to the text.
    EXPECT_NE(missing.err.find("Failed to iterate over the " + dir_ / "absent"), std::string::npos);
    EXPECT_NE(missing.err.find("quiver: " + dir_ / "absent" + " cannot be inspected"),
              std::string::npos);

    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
    ProcessOutcome pipe = quiver({"inspect", root_});
    EXPECT_EQ(pipe.status, 1);
    // One entry of an unsupported kind fails the whole inspection, and no partial listing is
    // printed that could pass for a complete one.
    EXPECT_EQ(pipe.out, "");
    EXPECT_NE(pipe.err.find(at("pipe") + " is something we can't handle yet"), std::string::npos);
}

TEST_F(QuiverTool, PlanPrintsDownloadsThenOperations) {
    // Installed: an old file, a file to keep, a link where a directory goes.
    writeFile(at("old"), "old!");
    // The content already matches the manifest, which asks for an executable file, so a change of
    // permissions is the single step planned for it.
    writeFile(at("same"), "same");
    ASSERT_EQ(::mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
    // The manifest needs a real directory at lib. The link has to be removed and not followed, or
    // the new files would land in the folder outside root.
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), at("lib").c_str()), 0);
    const std::string content = sha1("new content");
    // lib/new and lib/copy share one content of 11 bytes. It is offered raw and, for lib/new, also
    // as an LZMA stream of 5 bytes.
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
    writeFile(dir_ / "manifest.json", manifest);

    ProcessOutcome outcome = quiver({"plan", "--staging", "/stage", dir_ / "manifest.json", root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // The shared content is downloaded once, as the 5-byte stream, and unpacked twice. The staged
    // file is named by the content's digest, not by that of the stream. Deletions come first
    // because the old lib link stands where the directory goes; then follow directories, files,
    // links and permissions.
    EXPECT_EQ(outcome.out, "download\tLzma\t" + content + "\t" + digest('e') +
                               "\t5\thttps://cdn.test/lz\t/stage/" + content +
                               "\n"
                               "DeleteFile\told\t4\n"
                               "DeleteFile\tlib\t4096\n"
                               "Mkdir\tlib\n"
                               "Decompress\tlib/copy\t/stage/" +
                               content + "\t" + content +
                               "\t-\t11\n"
                               "Decompress\tlib/new\t/stage/" +
                               content + "\t" + content +
                               "\t-\t11\n"
                               "Mklink\tcurrent\tlib/new\n"
                               "SetPermissions\tsame\texecutable\n");

    // Without --staging, contents are staged beside DIR.
    ProcessOutcome defaulted = quiver({"plan", dir_ / "manifest.json", root_});
    EXPECT_EQ(defaulted.status, 0);
    // The default staging folder is the inspected folder's path with ".staging" added, so it lies
    // outside the tree being changed.
    EXPECT_NE(defaulted.out.find("\t" + dir_ / "root.staging/" + content + "\n"), std::string::npos)
        << defaulted.out;
}

TEST_F(QuiverTool, PlanFailsForBadManifestsAndFolders) {
    writeFile(dir_ / "good.json", manifestText({rawFile("a", digest('1'), 1)}));
    // "colour" is a key the reader does not know. It refuses the manifest and names the place,
    // instead of skipping the key.
    writeFile(dir_ / "broken.json", R"({"files": {"a": {"colour": 1}}})");
    // Joined to the root, this path would lead out of the installation folder.
    writeFile(dir_ / "unsafe.json", manifestText({rawFile("../escape", digest('1'), 1)}));
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string inError;
    };
    const Case cases[] = {
        {"unreadable manifest",
         {dir_ / "broken.json", root_},
         "Error parsing manifest: ProductManifest.json.files[a].colour: Unknown key"},
        {"manifest naming a place outside the root",
         {dir_ / "unsafe.json", root_},
         "path '../escape' does not name a place below the installation root"},
        {"missing manifest", {dir_ / "none.json", root_}, "No such file or directory"},
        {"missing folder", {dir_ / "good.json", dir_ / "absent"}, "cannot be inspected"},
        {"folder as manifest", {dir_ / "folder", root_}, "Is a directory"},
        {"device as manifest", {"/dev/null", root_}, "Invalid argument"},
        // Nothing to read, and no waiting for a writer that never comes.
        {"FIFO without a writer", {dir_ / "fifo", root_}, "is not a valid release manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessOutcome outcome = quiver(args);
        // Status 1 stands for a failure during the work; a wrong command line gives 2, as checked
        // below. Nothing may reach standard output, so a caller cannot mistake part of a plan for
        // a whole one.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.inError), std::string::npos) << outcome.err;
    }

    // Three wrong numbers of arguments: plan without a folder, inspect without a folder, and
    // inspect with one too many. The usage text must be that of the command given.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"plan", root_}, {"inspect"}, {"inspect", root_, root_}}) {
        ProcessOutcome usage = quiver(args);
        EXPECT_EQ(usage.status, 2);
        EXPECT_NE(usage.err.find("usage: quiver " + args[0]), std::string::npos);
    }
}

}  // namespace
