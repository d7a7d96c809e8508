// The update plan between two releases.
#include "quiver/update_solution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver_test_support.h"
#include "support/temp_dir.h"

namespace quiver {
namespace {

using ostrum::filesystem::path;
using quiver::testing::digest;
using Type = update_operation::Type;

using quiver::testing::u;

// Never touched on disk: computeUpdateSolution is given two releases and this path but no
// filesystem, so the folder need not exist.
const path kStaging = path::fromUnixyPath("/staging");

// A valid release made in code: directories are given whole, "." added.
struct Builder {
    release r;
    Builder() {
        r.valid = true;
        // The empty path is the installation root. As each built release has it, no plan between
        // two of them makes or removes it.
        r.directories.insert(path());
    }
    Builder& dir(const std::string& p) {
        // Parents are not added. A test that wants a Mkdir or Rmdir for a parent has to name that
        // parent itself.
        r.directories.insert(u(p));
        return *this;
    }
    Builder& file(const std::string& p, const std::string& sha1, std::uint64_t size = 10,
                  permissions perms = permissions::none) {
        r.files[u(p)] = file_entry{sha1, perms, size};
        return *this;
    }
    Builder& link(const std::string& p, const std::string& target) {
        r.links[u(p)] = u(target);
        return *this;
    }
    // `content` is the digest of the finished file and the key under which its sources are kept,
    // while s.sha1 is that of the bytes to fetch. They are equal for Raw only; other compressions
    // get the digest of f's, so a test can see which of the two a plan used. The url ends in the
    // size and so tells sources apart.
    Builder& source(const std::string& content, CompressionType compression, std::uint64_t size,
                    std::int32_t kind = source_entry::kDownload) {
        source_entry s;
        s.kind = kind;
        s.compression = compression;
        s.sha1 = compression == CompressionType::Raw ? content : digest('f');
        s.url = "https://cdn.test/" + std::to_string(size);
        s.size = size;
        r.sources[content].insert(s);
        return *this;
    }
};

// One line per operation: type, then its fields that the type uses.
std::vector<std::string> describe(const update_solution& solution) {
    // Turns a plan into plain text, so that a test compares the whole sequence at once and a
    // missing, extra or misplaced operation shows up as a differing line.
    std::vector<std::string> out;
    for (const update_operation& op : solution.operations) {
        std::ostringstream line;
        switch (op.type) {
            case Type::DeleteFile:
                // The size is the one recorded for the file, such as 22 in "DeleteFile
                // keep/changed 22". Links have no recorded size and appear with 4096.
                line << "DeleteFile " << op.destination << " " << op.size;
                break;
            case Type::Rmdir:
                line << "Rmdir " << op.destination;
                break;
            case Type::Mkdir:
                line << "Mkdir " << op.destination;
                break;
            case Type::CopyFile:
            case Type::Decompress:
                line << (op.type == Type::CopyFile ? "CopyFile " : "Decompress ") << op.destination
                     << " from " << op.source << (op.perms == permissions::executable ? " x" : "");
                break;
            case Type::Mklink:
                // For a link, `source` is the place where it is made and `destination` is what it
                // points to. In the other operations `destination` is the path that gets changed.
                line << "Mklink " << op.source << " -> " << op.destination;
                break;
            case Type::SetPermissions:
                line << "SetPermissions " << op.destination
                     << (op.perms == permissions::executable ? " x" : " -");
                break;
        }
        out.push_back(line.str());
    }
    return out;
}

std::string staged(char digit) {
    // Staged files are named by the digest of the finished content, also when the bytes fetched
    // are compressed and have another digest.
    return "/staging/" + digest(digit);
}

TEST(UpdateSolution, IdenticalReleasesNeedNothing) {
    Builder b;
    b.dir("a")
        .file("a/f", digest('1'))
        .link("l", "a/f")
        .source(digest('1'), CompressionType::Raw, 10);
    // Passing one release as both sides covers a directory, a file and a link at once. The source
    // it offers must not lead to a download, since no file needs it.
    update_solution s = computeUpdateSolution(kStaging, b.r, b.r);
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.operations.empty());
    EXPECT_TRUE(s.downloads.empty());
}

TEST(UpdateSolution, InvalidReleasesGiveNoPlan) {
    Builder good;
    good.file("f", digest('1')).source(digest('1'), CompressionType::Raw, 10);
    release invalid = good.r;
    invalid.valid = false;
    // The invalid release differs from the good one only in its flag. Their contents being equal,
    // the lists would be empty in any case, so `ok` is what tells "no plan" from "nothing to do".
    for (const auto& [current, target] :
         {std::pair(&invalid, &good.r), std::pair(&good.r, &invalid),
          std::pair(&invalid, &invalid)}) {
        update_solution s = computeUpdateSolution(kStaging, *current, *target);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(s.operations.empty());
        EXPECT_TRUE(s.downloads.empty());
    }
}

// The installation root is a directory whatever a release says: a plan
// never deletes or replaces it.
TEST(UpdateSolution, ReleaseHoldingTheRootAsAFileOrLinkGivesNoPlan) {
    Builder good;
    good.file("f", digest('1')).source(digest('1'), CompressionType::Raw, 10);
    // Copies of the good release, so that the entry at the empty path, which is the root, is the
    // only reason to refuse.
    release rootLink = good.r;
    rootLink.links[path()] = u("/elsewhere");
    release rootFile = good.r;
    rootFile.files[path()] = file_entry{digest('2'), permissions::none, 1};
    for (const release* odd : {&rootLink, &rootFile}) {
        // The pair type is spelled out because `odd` points to const and &good.r does not: the two
        // deduced pairs would have different types, and a braced list needs one.
        for (const auto& [current, target] :
             {std::pair<const release*, const release*>(odd, &good.r),
              std::pair<const release*, const release*>(&good.r, odd)}) {
            update_solution s = computeUpdateSolution(kStaging, *current, *target);
            EXPECT_FALSE(s.ok);
            EXPECT_TRUE(s.operations.empty());
            EXPECT_TRUE(s.downloads.empty());
        }
    }
}

TEST(StagingFolder, MustNotOverlapTheInstallation) {
    velmora::testing::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "game").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "game/sub").c_str(), 0755), 0);
    // The target is relative, so the link leads to the folder "game" beside it. The cases through
    // "link" can only be answered by resolving it on disk, which is why this test uses real
    // folders.
    ASSERT_EQ(::symlink("game", (dir / "link").c_str()), 0);
    ostrum::filesystem::posix_filesystem fs;
    const std::string game = dir / "game";
    struct Case {
        std::string installRoot;
        std::string staging;
        bool separate;
    };
    // Paths are judged after resolving and by whole components. game/sub/../x comes down to game/x
    // and is inside, while "gamesomething" merely begins with the same letters. Overlap counts
    // both ways: a staging folder that contains the installation is refused as well.
    const Case cases[] = {
        {game, game + ".staging", true},
        {game, dir / "other/deeper", true},   // need not exist
        {game, dir / "gamesomething", true},  // a common prefix is no overlap
        {game, game, false},
        {game, game + "/", false},
        {game, game + "/.staging", false},
        {game, game + "/sub/../x", false},
        {game, dir.path(), false},  // contains the installation
        {game, "/", false},
        {game, dir / "link/.staging", false},  // inside, through a link
        {dir / "link", game + "/.staging", false},
        {dir / "link", dir / "elsewhere", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installRoot + " with " + c.staging);
        std::error_code ec;
        EXPECT_EQ(isSeparateStagingFolder(fs, u(c.installRoot), u(c.staging), ec), c.separate);
        // A staging folder that does not exist yet is an ordinary answer and must not set the
        // error.
        EXPECT_FALSE(ec);
    }
    // Relative paths are taken below the current directory.
    char* cwd = ::getcwd(nullptr, 0);
    // The current directory belongs to the whole process, so it is put back below before other
    // tests run. getcwd allocated the saved name, which is why it is released with free.
    ASSERT_EQ(::chdir(game.c_str()), 0);
    std::error_code ec;
    // With "game" as the current directory, "staging" becomes game/staging, which lies inside "."
    // but beside "sub".
    EXPECT_FALSE(isSeparateStagingFolder(fs, u("."), u("staging"), ec));
    EXPECT_TRUE(isSeparateStagingFolder(fs, u("sub"), u("staging"), ec));
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
}

TEST(UpdateSolution, SmallestDownloadAndDecompressForLzma) {
    Builder current;
    Builder target;
    target.file("f", digest('1'), 1200)
        .source(digest('1'), CompressionType::Raw, 1200)
        .source(digest('1'), CompressionType::Lzma, 400);
    update_solution s = computeUpdateSolution(kStaging, current.r, target.r);
    ASSERT_EQ(s.downloads.size(), 1u);
    const download_operation& d = s.downloads[0];
    EXPECT_EQ(d.compression, CompressionType::Lzma);
    // The plan carries both digests: contentSha1 for the file once decompressed, downloadSha1 for
    // the bytes as fetched. Mixing them up would make a check of either one fail.
    EXPECT_EQ(d.contentSha1, digest('1'));
    EXPECT_EQ(d.downloadSha1, digest('f'));
    EXPECT_EQ(d.url, "https://cdn.test/400");
    // The download counts the 400 compressed bytes, while the Decompress operation below carries
    // 1200, the size of the finished file.
    EXPECT_EQ(d.size, 400u);
    EXPECT_EQ(d.stagingFile, u(staged('1')));
    ASSERT_EQ(s.operations.size(), 1u);
    EXPECT_EQ(s.operations[0], update_operation::Decompress(u(staged('1')), u("f"),
                                                            permissions::none, digest('1'), 1200));
}

// Sources this client cannot fetch or decode are passed over, however
// small; with nothing else, the smallest of them stands, for the update to
// report as unusable.
TEST(UpdateSolution, TheSmallestSourceThisClientCanUseIsChosen) {
    struct Source {
        CompressionType compression;
        std::uint64_t size;
    };
    struct Case {
        const char* name;
        std::vector<Source> sources;
        std::uint64_t chosen;  // size of the download planned
    };
    const Case cases[] = {
        {"raw beside a smaller unknown",
         {{CompressionType::Raw, 300}, {CompressionType::Unknown, 10}},
         300},
        {"lzma, raw and a smaller unknown",
         {{CompressionType::Raw, 300},
          {CompressionType::Lzma, 100},
          {CompressionType::Unknown, 10}},
         100},
        {"only unknown ones", {{CompressionType::Unknown, 20}, {CompressionType::Unknown, 10}}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder target;
        target.file("f", digest('1'), 300);
        for (const Source& source : c.sources)
            target.source(digest('1'), source.compression, source.size);
        // The current release is empty, so the file has to be fetched. The sizes differ within
        // each case, so the size alone identifies the source: in the second case 100 beats the
        // larger 300, and the 10 does not count because its compression is unknown.
        const update_solution s = computeUpdateSolution(kStaging, Builder().r, target.r);
        ASSERT_EQ(s.downloads.size(), 1u);
        EXPECT_EQ(s.downloads[0].size, c.chosen);
    }
}

TEST(UpdateSolution, OneDownloadPerContent) {
    Builder current;
    Builder target;
    // Three files share one content and need a single download, yet each gets its own Decompress.
    // Permissions belong to the file and not to the download, so "a" is executable while "b" and
    // "d/c" are not.
    target.dir("d")
        .file("a", digest('1'), 7, permissions::executable)
        .file("b", digest('1'), 7)
        .file("d/c", digest('1'), 7)
        .file("raw", digest('2'), 3)
        .source(digest('1'), CompressionType::Lzma, 5)
        .source(digest('2'), CompressionType::Raw, 3);
    update_solution s = computeUpdateSolution(kStaging, current.r, target.r);
    ASSERT_EQ(s.downloads.size(), 2u);
    EXPECT_EQ(s.downloads[0].contentSha1, digest('1'));
    EXPECT_EQ(s.downloads[1].compression, CompressionType::Raw);
    EXPECT_EQ(s.downloads[1].downloadSha1, digest('2'));
    EXPECT_EQ(describe(s), (std::vector<std::string>{
                               "Mkdir d",
                               "Decompress a from " + staged('1') + " x",
                               "Decompress b from " + staged('1'),
                               "Decompress d/c from " + staged('1'),
                               "CopyFile raw from " + staged('2'),
                           }));
}

TEST(UpdateSolution, NoDownloadSourceGivesACopyWithoutDownload) {
    Builder current;
    Builder target;
    // Kind 1 is not kDownload, so this source is passed over although it is the only one. Its
    // compression is ignored along with it: the plan has a plain CopyFile for "a" and not a
    // Decompress, just as for "b", which has no source.
    target.file("a", digest('1')).source(digest('1'), CompressionType::Lzma, 5, /*kind=*/1);
    target.file("b", digest('2'));  // no sources at all
    update_solution s = computeUpdateSolution(kStaging, current.r, target.r);
    EXPECT_TRUE(s.downloads.empty());
    EXPECT_EQ(describe(s), (std::vector<std::string>{"CopyFile a from " + staged('1'),
                                                     "CopyFile b from " + staged('2')}));
}

TEST(UpdateSolution, OperationsComeInTheirFixedOrder) {
    Builder current;
    // Each entry stands for one outcome. keep/same is equal on both sides and gives no operation;
    // keep/mode differs in its permissions only, so it is neither fetched nor written again;
    // keep/moved points elsewhere and is deleted and made anew, as a link is not changed in place.
    current.dir("old")
        .dir("old/deeper")
        .dir("keep")
        .file("old/deeper/x", digest('1'), 11)
        .file("keep/changed", digest('2'), 22)
        .file("keep/same", digest('3'), 33)
        .file("keep/mode", digest('4'), 44)
        .link("keep/gone", "x")
        .link("keep/moved", "a");
    Builder target;
    target.dir("keep")
        .dir("new")
        .dir("new/sub")
        .file("keep/changed", digest('5'), 55)
        .file("keep/same", digest('3'), 33)
        .file("keep/mode", digest('4'), 44, permissions::executable)
        .file("new/sub/y", digest('6'), 66)
        .link("keep/moved", "b")
        .link("new/l", "sub/y")
        .source(digest('5'), CompressionType::Raw, 55)
        .source(digest('6'), CompressionType::Raw, 66);
    update_solution s = computeUpdateSolution(kStaging, current.r, target.r);
    EXPECT_TRUE(s.ok);
    // The groups come as deleted files, deleted links, removed directories, new directories,
    // contents, links, permissions. Directories can go only once they are empty, and files and
    // links need their directory to exist first.
    EXPECT_EQ(describe(s), (std::vector<std::string>{
                               "DeleteFile keep/changed 22",
                               "DeleteFile old/deeper/x 11",
                               "DeleteFile keep/gone 4096",
                               "DeleteFile keep/moved 4096",
                               "Rmdir old/deeper",
                               "Rmdir old",
                               "Mkdir new",
                               "Mkdir new/sub",
                               "CopyFile keep/changed from " + staged('5'),
                               "CopyFile new/sub/y from " + staged('6'),
                               "Mklink keep/moved -> b",
                               "Mklink new/l -> sub/y",
                               "SetPermissions keep/mode x",
                           }));
    EXPECT_EQ(s.downloads.size(), 2u);
    for (const update_operation& op : s.operations) {
        // describe() leaves out size and digest for these types, so they are checked here.
        if (op.type == Type::Mkdir || op.type == Type::Rmdir || op.type == Type::Mklink ||
            op.type == Type::SetPermissions) {
            EXPECT_EQ(op.size, update_operation::kDefaultSize);
            EXPECT_EQ(op.sha1, "");
        }
    }
}

TEST(UpdateSolution, DirectoriesDeepestFirstToRemoveParentsFirstToCreate) {
    Builder withTree;
    withTree.dir("a").dir("a/b").dir("a/b/c").dir("z");
    Builder bare;
    // Depth decides first and the name second: a and z have depth 1 and both come before a/b. A
    // parent thus exists before anything is made in it.
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, bare.r, withTree.r)),
              (std::vector<std::string>{"Mkdir a", "Mkdir z", "Mkdir a/b", "Mkdir a/b/c"}));
    // Here depth falls: a/b/c, then a/b, then the two of depth 1. Those two still come in rising
    // order, a before z, so the list is not simply the reverse of the one above.
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, withTree.r, bare.r)),
              (std::vector<std::string>{"Rmdir a/b/c", "Rmdir a/b", "Rmdir a", "Rmdir z"}));
}

TEST(UpdateSolution, KindChangesRemoveBeforeCreating) {
    // A directory becomes a file.
    Builder dirBin;
    dirBin.dir("bin");
    Builder fileBin;
    fileBin.file("bin", digest('1')).source(digest('1'), CompressionType::Raw, 10);
    // One path cannot be a directory and a file at once, so the Rmdir has to come before the copy.
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, dirBin.r, fileBin.r)),
              (std::vector<std::string>{"Rmdir bin", "CopyFile bin from " + staged('1')}));
    // A file becomes a directory, and a link a file.
    Builder before;
    // "y" points to "x", which turns into a directory. The link is deleted as a link, with size
    // 4096, and nothing is done through it.
    before.file("x", digest('1'), 5).link("y", "x");
    Builder after;
    after.dir("x").file("y", digest('2')).source(digest('2'), CompressionType::Raw, 10);
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, before.r, after.r)),
              (std::vector<std::string>{"DeleteFile x 5", "DeleteFile y 4096", "Mkdir x",
                                        "CopyFile y from " + staged('2')}));
}

// An installed link in the place of a directory of the target is deleted
// before the directory is made, so nothing is written through it.
TEST(UpdateSolution, InstalledLinkIsDeletedBeforeItsPathBecomesADirectory) {
    velmora::testing::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "root/lib").c_str()), 0);
    ostrum::filesystem::posix_filesystem fs;
    std::error_code ec;
    release current = release::fromInspectedFolder(fs, u(dir / "root"), ec);
    ASSERT_TRUE(current.valid);
    // The inspection must report "lib" as a link. Taken for the directory it points to, it would
    // match the target's directory, the plan would be the copy alone, and that copy would end up
    // in "elsewhere".
    ASSERT_EQ(current.links.count(u("lib")), 1u);

    Builder target;
    target.dir("lib").file("lib/passwd", digest('1')).source(digest('1'), CompressionType::Raw, 10);
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, current, target.r)),
              (std::vector<std::string>{"DeleteFile lib 4096", "Mkdir lib",
                                        "CopyFile lib/passwd from " + staged('1')}));
}

TEST(UpdateSolution, ChangedContentIsDeletedAndWrittenAfresh) {
    Builder current;
    // The old file is executable and the new one is not, yet the plan has no SetPermissions: a
    // file written afresh gets its permissions from the copy itself.
    current.file("f", digest('1'), 3, permissions::executable);
    Builder target;
    target.file("f", digest('2'), 4).source(digest('2'), CompressionType::Raw, 4);
    update_solution s = computeUpdateSolution(kStaging, current.r, target.r);
    EXPECT_EQ(describe(s),
              (std::vector<std::string>{"DeleteFile f 3", "CopyFile f from " + staged('2')}));
    // An unknown (empty) current digest counts as changed content.
    current.r.files[u("f")].sha1.clear();
    target.r.files[u("f")].sha1 = digest('2');
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, current.r, target.r)).size(), 2u);
}

}  // namespace
}  // namespace quiver

namespace quiver {
namespace {

// Paths are emitted in path::compare order, also for components that are
// prefixes of one another or hold bytes 00 and FF.
TEST(UpdateSolution, ContentOperationsFollowPathOrder) {
    // Given as lists of components, since names holding byte 00 or empty components could not be
    // told apart in one joined text. The lengths in std::string("a\0", 2) are needed because a
    // plain literal would end at the first 00.
    const std::vector<std::vector<std::string>> paths = {{"a"},
                                                         {"a", "b"},
                                                         {std::string("a\0", 2)},
                                                         {std::string("a\0b", 3)},
                                                         {"a\x01"},
                                                         {"ab"},
                                                         {"a\xff"},
                                                         {"b"},
                                                         {"a", std::string("\0", 1)},
                                                         {"a", ""},
                                                         {"\xff", "a"},
                                                         {"A"}};
    Builder target;
    std::vector<path> expected;
    for (const auto& components : paths) {
        path p(components.begin(), components.end(), "");
        // No directories and no sources are declared, so the plan consists of one CopyFile per
        // path and its destinations can be compared directly with the sorted list.
        target.r.files[p] = file_entry{digest('1'), permissions::none, 1};
        expected.push_back(p);
    }
    // Sorted by the paths' own comparison, independently of the order in which the release's map
    // holds them.
    std::sort(expected.begin(), expected.end());
    Builder current;
    update_solution s = computeUpdateSolution(kStaging, current.r, target.r);
    std::vector<path> emitted;
    for (const update_operation& op : s.operations)
        emitted.push_back(op.destination);
    EXPECT_EQ(emitted, expected);
}

}  // namespace
}  // namespace quiver

namespace quiver {
namespace {

// Deletions, link creations and permission changes come in path order too.
// The releases keep their maps in another order (fewer components first), so
// "b" sorts before "a/z" there and after it here.
TEST(UpdateSolution, DeletionsLinksAndPermissionChangesFollowPathOrder) {
    // By number of components: a and b have one, a/z and ab/c two, c/d/e three. In path order the
    // first components are compared first, giving a, a, ab, b, c, so "b" moves behind ab/c.
    const std::vector<std::string> mapOrder = {"a", "b", "a/z", "ab/c", "c/d/e"};
    const std::vector<std::string> pathOrder = {"a", "a/z", "ab/c", "b", "c/d/e"};
    Builder current;
    Builder target;
    // The prefixes keep the four kinds of change apart: gone/ is only in the current release,
    // oldlink/ likewise, newlink/ only in the target, and mode/ in both with equal content but
    // other permissions. No directories are declared, so no Mkdir or Rmdir mixes in.
    for (const std::string& p : mapOrder) {
        current.file("gone/" + p, digest('1'), 1)
            .file("mode/" + p, digest('2'), 2)
            .link("oldlink/" + p, "x");
        target.file("mode/" + p, digest('2'), 2, permissions::executable).link("newlink/" + p, "y");
    }
    // Four groups of five lines. Path order holds within a group only, and the groups keep their
    // fixed sequence, so "DeleteFile gone/c/d/e" still comes before "DeleteFile oldlink/a".
    std::vector<std::string> expected;
    for (const std::string& p : pathOrder)
        expected.push_back("DeleteFile gone/" + p + " 1");
    for (const std::string& p : pathOrder)
        expected.push_back("DeleteFile oldlink/" + p + " 4096");
    for (const std::string& p : pathOrder)
        expected.push_back("Mklink newlink/" + p + " -> y");
    for (const std::string& p : pathOrder)
        expected.push_back("SetPermissions mode/" + p + " x");
    EXPECT_EQ(describe(computeUpdateSolution(kStaging, current.r, target.r)), expected);
}

}  // namespace
}  // namespace quiver
