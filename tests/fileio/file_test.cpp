/*
 * Runs File against real files, folders and links in a temporary directory: path handling,
 * queries, creating and removing, stream access, copying and moving. Results are checked through
 * separate helpers such as readFile and present, so File is not used to confirm its own work on
 * contents. Much of the attention goes to failures: a failed copy or move must leave source and
 * target as they were. The move between devices needs a second file system and is skipped without
 * one.
 */
#include "fileio/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "filesystem/fs_fixtures.h"
#include "report/recording_sink.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using fsfixture::makeDir;
using fsfixture::makeLink;
using fsfixture::P;
using fsfixture::present;
using ostrum::filesystem::File;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

TEST(File, NamesPathsAndCopiesOnlyThePath) {
    const File folder(P("/opt/velmora"));
    // A relative name is joined to the folder, while an absolute one replaces it.
    EXPECT_EQ(File(folder, P("bin/java")).getPath(), P("/opt/velmora/bin/java"));
    EXPECT_EQ(File(folder, P("/abs")).getPath(), P("/abs"));

    TempDir dir;
    File open(P(dir / "f"));
    ASSERT_TRUE(open.openFile(std::ios::out));
    ASSERT_TRUE(open.getStream().is_open());
    // A file stream cannot be copied, so the copy takes the path and starts with a closed stream
    // of its own.
    File copy(open);
    EXPECT_EQ(copy.getPath(), open.getPath());
    EXPECT_FALSE(copy.getStream().is_open());
}

TEST(File, QueriesDoNotFollowLinksExceptExist) {
    TempDir dir;
    makeDir(dir / "d");
    writeFile(dir / "f", "x");
    makeLink(dir / "d", dir / "link-to-dir");
    makeLink(dir / "f", dir / "link-to-file");
    makeLink(dir / "missing", dir / "dangling");

    EXPECT_TRUE(File(P(dir / "d")).isDirectory());
    EXPECT_FALSE(File(P(dir / "d")).isFile());
    EXPECT_TRUE(File(P(dir / "f")).isFile());
    EXPECT_FALSE(File(P(dir / "link-to-dir")).isDirectory());
    EXPECT_FALSE(File(P(dir / "link-to-file")).isFile());
    // exist looks through a link and the two type queries do not. A link to a file therefore
    // exists without being a file, and a dangling link does not exist although its name is in the
    // folder.
    EXPECT_TRUE(File(P(dir / "link-to-file")).exist());
    EXPECT_FALSE(File(P(dir / "dangling")).exist());
    EXPECT_FALSE(File(P(dir / "nothing")).exist());
}

TEST(File, MakesDirectories) {
    TempDir dir;
    makeDir(dir / "existing");
    writeFile(dir / "existing/kept", "content");
    writeFile(dir / "plain", "x");

    // A folder that is already there counts as success for both calls, and its content is left
    // alone.
    EXPECT_TRUE(File(P(dir / "existing")).mkDirs());
    EXPECT_TRUE(File(P(dir / "existing")).mkDir());
    EXPECT_EQ(readFile(dir / "existing/kept"), "content");

    EXPECT_TRUE(File(P(dir / "one")).mkDir());
    EXPECT_TRUE(File(P(dir / "one")).isDirectory());
    // mkDir makes the last level only and fails when the parent is missing; mkDirs below makes all
    // three levels of a/b/c.
    EXPECT_FALSE(File(P(dir / "no/parent")).mkDir());
    EXPECT_TRUE(File(P(dir / "a/b/c")).mkDirs());
    EXPECT_TRUE(File(P(dir / "a/b/c")).isDirectory());
    EXPECT_FALSE(File(P(dir / "plain/below")).mkDirs());
    EXPECT_FALSE(File(P(dir / "plain")).mkDir());
}

TEST(File, RemovesTreesFilesAndMissingPaths) {
    TempDir dir;
    makeDir(dir / "tree");
    makeDir(dir / "tree/sub");
    writeFile(dir / "tree/sub/f", "x");
    writeFile(dir / "single", "x");

    EXPECT_TRUE(File(P(dir / "tree")).remove());
    EXPECT_FALSE(present(dir / "tree"));
    EXPECT_TRUE(File(P(dir / "single")).remove());
    EXPECT_FALSE(present(dir / "single"));
    // Removing a path that is not there succeeds, so callers need not check for it first.
    EXPECT_TRUE(File(P(dir / "never-there")).remove());
}

TEST(File, WritesThroughItsStream) {
    TempDir dir;
    File file(P(dir / "out.bin"));
    ASSERT_TRUE(file.openFile(std::ios::out | std::ios::binary));
    // The length is given because the text contains a zero byte; without it the string would end
    // after the first letter.
    const std::string bytes("a\0b\nc", 5);
    file.write(bytes.data(), bytes.size());
    // The flush brings the bytes to the file while it is still open, so readFile can see them
    // before close.
    file.flush();
    EXPECT_EQ(readFile(dir / "out.bin"), bytes);
    file.close();
    EXPECT_FALSE(file.getStream().fail());
    EXPECT_FALSE(file.getStream().is_open());

    // Closing a closed stream fails.
    file.close();
    EXPECT_TRUE(file.getStream().fail());
}

TEST(File, OpeningShowsFailureOnlyInTheStream) {
    TempDir dir;
    makeDir(dir / "d");
    File folder(P(dir / "d"));
    // The result alone does not tell whether the file is open. A directory gives false, but the
    // missing folder below gives true with a failed stream, so a caller has to check the stream as
    // well.
    EXPECT_FALSE(folder.openFile(std::ios::out));
    EXPECT_FALSE(folder.getStream().is_open());
    folder.write("x", 1);  // nothing happens
    folder.flush();
    EXPECT_FALSE(folder.getStream().bad());

    File missingFolder(P(dir / "missing/file"));
    EXPECT_TRUE(missingFolder.openFile(std::ios::out));
    EXPECT_TRUE(missingFolder.getStream().fail());
}

TEST(File, CopiesWholeContents) {
    TempDir dir;
    std::string big;
    // Since 31 is odd, the low byte runs through all 256 values, zero and line ends included,
    // before it repeats.
    for (int i = 0; i < 200000; ++i)
        big.push_back(static_cast<char>(i * 31));
    writeFile(dir / "big", big);
    writeFile(dir / "empty", "");
    writeFile(dir / "old-target", "previous content that is longer");

    EXPECT_TRUE(File(P(dir / "big")).copy(P(dir / "big-copy")));
    EXPECT_EQ(readFile(dir / "big-copy"), big);
    EXPECT_TRUE(File(P(dir / "empty")).copy(P(dir / "empty-copy")));
    EXPECT_TRUE(present(dir / "empty-copy"));
    EXPECT_EQ(readFile(dir / "empty-copy"), "");
    // An empty source onto a longer target shows that no old bytes remain behind the new content.
    EXPECT_TRUE(File(P(dir / "empty")).copy(P(dir / "old-target")));
    EXPECT_EQ(readFile(dir / "old-target"), "");
}

TEST(File, CopyFailuresLoseNothing) {
    TempDir dir;
    writeFile(dir / "source", "precious");
    writeFile(dir / "target", "kept");
    makeLink(dir / "source", dir / "alias");

    // A missing source does not empty the target.
    EXPECT_FALSE(File(P(dir / "missing")).copy(P(dir / "target")));
    EXPECT_EQ(readFile(dir / "target"), "kept");
    EXPECT_FALSE(File(P(dir / "missing")).copy(P(dir / "new")));
    EXPECT_FALSE(present(dir / "new"));
    // Onto itself, directly or through a link: the content survives.
    EXPECT_FALSE(File(P(dir / "source")).copy(P(dir / "source")));
    // Source and target are the same file under two names, so comparing the paths would not reveal
    // it, and opening the target for writing would empty the source.
    EXPECT_FALSE(File(P(dir / "alias")).copy(P(dir / "source")));
    EXPECT_EQ(readFile(dir / "source"), "precious");
    // A target that cannot be created.
    EXPECT_FALSE(File(P(dir / "source")).copy(P(dir / "no/such/dir/target")));
    // A directory opens but cannot be read: the target stays as it was and
    // no new file appears.
    makeDir(dir / "folder");
    EXPECT_FALSE(File(P(dir / "folder")).copy(P(dir / "target")));
    EXPECT_EQ(readFile(dir / "target"), "kept");
    EXPECT_FALSE(File(P(dir / "folder")).copy(P(dir / "from-folder")));
    EXPECT_FALSE(present(dir / "from-folder"));
}

TEST(File, MovesWithinADevice) {
    TempDir dir;
    writeFile(dir / "a", "content");
    EXPECT_TRUE(File(P(dir / "a")).move(P(dir / "b")));
    EXPECT_FALSE(present(dir / "a"));
    EXPECT_EQ(readFile(dir / "b"), "content");

    velmora::testing::LogCapture log;
    EXPECT_FALSE(File(P(dir / "missing")).move(P(dir / "c")));
    EXPECT_TRUE(log.lines().empty());  // other failures are silent
}

// A folder on another device than the temporary folder, or "" when the
// machine has none at hand.
std::string otherDeviceFolder(const std::string& near) {
    struct stat here {};
    struct stat there {};
    // Equal device numbers mean a rename between the folders could work, so such a machine gets no
    // folder, and neither does one where a folder cannot be examined.
    if (::stat(near.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev)
        return {};
    // mkdtemp writes the final name over the X characters, so it needs an array it can change. The
    // result points into this local array and is copied into a string before returning.
    char pattern[] = "/dev/shm/velmora-file-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made == nullptr ? std::string() : std::string(made);
}

TEST(File, NeverCopiesAcrossDevices) {
    TempDir dir;
    const std::string other = otherDeviceFolder(dir.path());
    if (other.empty())
        GTEST_SKIP() << "no second file system (/dev/shm) on this machine";
    writeFile(dir / "a b", "content");

    velmora::testing::RecordingSink sink;
    velmora::testing::LogCapture log;
    // Starting from true, the variable can become false only through the result of move.
    bool moved = true;
    {
        velmora::testing::ScopedReportSink scoped(&sink);
        moved = File(P(dir / "a b")).move(P(other + "/a"));
    }
    // The outcome is noted before the folder in /dev/shm is removed, and the checks come after the
    // removal, so a fatal one cannot leave the folder behind.
    const bool leftInPlace = readFile(dir / "a b") == "content" && !present(other + "/a");
    File(P(other)).remove();

    EXPECT_FALSE(moved);
    EXPECT_TRUE(leftInPlace);
    const std::string message = "Cannot move '" + dir.path() +
                                "/a b' because it is on a different device than " + other + "/a";
    EXPECT_TRUE(log.hasAt("Error", message));
    const auto crumbs = sink.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].level, "error");
    EXPECT_EQ(crumbs[0].category, "file");
    // The recorded message has a prefix ending in a bracket, which is not compared; only the text
    // after it must equal the log line.
    EXPECT_THAT(crumbs[0].message, testing::EndsWith("] " + message));
}

TEST(File, AbsolutePathResolvesLinksOfExistingPaths) {
    TempDir dir;
    makeDir(dir / "real");
    makeLink(dir / "real", dir / "link");
    // The temporary folder may itself lie behind a link, so the expected path is resolved too.
    // Given a null buffer, realpath allocates the result, which has to be freed.
    char* resolved = ::realpath((dir / "real").c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string real = resolved;
    ::free(resolved);
    EXPECT_EQ(File(P(dir / "link")).getAbsolutePath(), P(real));
    // When the path does not exist, it comes back as given instead of as an error or an empty
    // path.
    EXPECT_EQ(File(P(dir / "nothing/here")).getAbsolutePath(), P(dir / "nothing/here"));
}

}  // namespace
