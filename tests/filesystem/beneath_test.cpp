// Operations beneath a root, on real folders, in both ways the POSIX
// filesystem resolves a path below a root (openat2, and the walk of
// descriptors it falls back to): links placed in the path are refused, a
// link in the last place is replaced or refused and never followed, and a
// folder swapped for a link while a removal runs leads it nowhere.
#include "filesystem/beneath.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/fs_fixtures.h"
#include "filesystem/posix_filesystem.h"
#include "support/path_swapper.h"
#include "support/temp_dir.h"

namespace ostrum::filesystem {
namespace {

using fsfixture::errnoOf;
using fsfixture::isClear;
using fsfixture::makeDir;
using fsfixture::makeLink;
using fsfixture::modeOf;
using fsfixture::P;
using fsfixture::present;
using velmora::testing::contentsOf;
using velmora::testing::PathSwapper;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;
using Resolution = posix_filesystem::beneath_resolution;

// A relative path of exactly these components, unparsed.
path rel(std::vector<std::string> components) {
    return path(components.begin(), components.end(), "");
}

// A root holding:
//   dir/sub/            a real folder
//   dir/link-out     -> the folder outside
//   dir/file-link    -> a file outside
//   link-in          -> dir (a link that stays inside)
//   file
// and, outside it, "outside/victim" and "outside/folder/kept".
class BeneathTest : public ::testing::TestWithParam<Resolution> {
  protected:
    BeneathTest() : fs(GetParam()), root(P(tmp / "root")) { build(); }

    void build() {
        std::filesystem::remove_all(tmp / "root");
        std::filesystem::remove_all(tmp / "outside");
        makeDir(tmp / "outside");
        makeDir(tmp / "outside/folder");
        writeFile(tmp / "outside/victim", "outside");
        writeFile(tmp / "outside/folder/kept", "outside");
        makeDir(text(""));
        makeDir(text("dir"));
        makeDir(text("dir/sub"));
        writeFile(text("file"), "inside");
        makeLink(tmp / "outside", text("dir/link-out"));
        makeLink(tmp / "outside/victim", text("dir/file-link"));
        makeLink("dir", text("link-in"));
        outside = contentsOf(tmp / "outside");
    }

    std::string text(const std::string& name) const {
        return name.empty() ? tmp / "root" : tmp / ("root/" + name);
    }

    TempDir tmp;
    posix_filesystem fs;
    path root;
    std::error_code ec;
    std::map<std::string, std::string> outside;
};

std::string resolutionName(const ::testing::TestParamInfo<Resolution>& info) {
    return info.param == Resolution::automatic ? "Openat2" : "DescriptorWalk";
}

INSTANTIATE_TEST_SUITE_P(BothResolutions, BeneathTest,
                         ::testing::Values(Resolution::automatic, Resolution::descriptor_walk),
                         resolutionName);

TEST_P(BeneathTest, FoldersOpenOnlyThroughRealDirectoriesBelowTheRoot) {
    struct Case {
        path rel;
        int error;  // 0: opens
    };
    path absolute = rel({"dir"});
    absolute.root = "/";
    const Case cases[] = {
        {rel({}), 0},
        {rel({"dir"}), 0},
        {rel({"dir", "sub"}), 0},
        {rel({"link-in"}), ELOOP},  // even a link that stays inside
        {rel({"link-in", "sub"}), ELOOP},
        {rel({"dir", "link-out"}), ELOOP},
        {rel({"dir", "link-out", "folder"}), ELOOP},
        {rel({"file"}), ENOTDIR},
        {rel({"file", "x"}), ENOTDIR},
        {rel({"missing"}), ENOENT},
        {rel({"dir", "..", "dir"}), EINVAL},
        {rel({".."}), EINVAL},
        {rel({"."}), EINVAL},
        {rel({""}), EINVAL},
        {rel({"dir/sub"}), EINVAL},  // one name holding a separator
        {rel({std::string("dir\0x", 5)}), EINVAL},
        {absolute, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel.toUnixyPath());
        ec = makeError(EIO);
        std::unique_ptr<base_directory_handle> folder = fs.open_beneath(root, c.rel, ec);
        EXPECT_EQ(folder != nullptr, c.error == 0);
        if (c.error == 0) {
            EXPECT_TRUE(isClear(ec));
            EXPECT_EQ(folder->where(), root / c.rel);
        } else {
            EXPECT_EQ(errnoOf(ec), c.error) << ec.message();
        }
    }
    // The root itself is taken as named, through a link too.
    makeLink(text(""), tmp / "root-link");
    auto through = fs.open_beneath(P(tmp / "root-link"), rel({"dir", "sub"}), ec);
    ASSERT_NE(through, nullptr) << ec.message();
    EXPECT_EQ(through->status("missing", ec).type, file_type::not_found);
    EXPECT_EQ(fs.open_beneath(P(tmp / "nowhere"), rel({"dir"}), ec), nullptr);
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

// Every operation on an entry that is a link acts on the link itself or is
// refused, and every operation through a link on the way is refused:
// nothing outside changes.
TEST_P(BeneathTest, ALinkIsReplacedOrRefusedNeverFollowed) {
    auto openFile = [&](const char* name, const char* mode) {
        std::unique_ptr<base_directory_handle> folder = fs.open_beneath(root, rel({"dir"}), ec);
        file_handle f = folder->open_file(name, mode, ec);
        std::error_code ignored;
        fs.close_file(f, ignored);
        return f.stream != nullptr;
    };
    struct Case {
        const char* name;
        std::function<bool()> call;
        int error;  // 0: succeeds
        // After a success: what the entry has become ("" when it is gone).
        const char* entry = "";
        const char* becomes = "";
    };
    const Case cases[] = {
        {"remove a link to a file", [&] { return fs.remove_beneath(root, P("dir/file-link"), ec); },
         0, "dir/file-link", ""},
        {"remove a link to a folder",
         [&] { return fs.remove_beneath(root, P("dir/link-out"), ec); }, 0, "dir/link-out", ""},
        {"recursive removal of a link",
         [&] { return fs.recursive_remove(P(text("dir/link-out")), ec); }, 0, "dir/link-out", ""},
        {"rmdir of a link", [&] { return fs.rmdir_beneath(root, P("dir/link-out"), ec); }, ENOTDIR},
        {"mkdir over a link", [&] { return fs.mkdir_beneath(root, P("dir/link-out"), ec); },
         EEXIST},
        {"symlink over a link",
         [&] { return fs.symlink_beneath(root, P("dir/file-link"), P("x"), ec); }, EEXIST},
        {"executable bits of a link",
         [&] { return fs.set_executable_beneath(root, P("dir/file-link"), true, ec); }, EINVAL},
        {"read through a link", [&] { return openFile("file-link", "rb"); }, ELOOP},
        {"write through a link", [&] { return openFile("file-link", "wb"); }, ELOOP},
        {"copy from a link",
         [&] { return fs.copy_file_beneath(root, P("dir/file-link"), root, P("copy"), false, ec); },
         ELOOP},
        {"rename over a link",
         [&] { return fs.rename_beneath(root, P("file"), root, P("dir/file-link"), ec); }, 0,
         "dir/file-link", "inside"},
        {"copy over a link",
         [&] { return fs.copy_file_beneath(root, P("file"), root, P("dir/link-out"), false, ec); },
         0, "dir/link-out", "inside"},
        // A link on the way.
        {"remove through a link",
         [&] { return fs.remove_beneath(root, P("dir/link-out/victim"), ec); }, ELOOP},
        {"rmdir through a link",
         [&] { return fs.rmdir_beneath(root, P("dir/link-out/folder"), ec); }, ELOOP},
        {"mkdir through a link", [&] { return fs.mkdir_beneath(root, P("dir/link-out/new"), ec); },
         ELOOP},
        {"symlink through a link",
         [&] { return fs.symlink_beneath(root, P("dir/link-out/new"), P("x"), ec); }, ELOOP},
        {"executable bits through a link",
         [&] { return fs.set_executable_beneath(root, P("dir/link-out/victim"), true, ec); },
         ELOOP},
        {"copy through a link",
         [&] {
             return fs.copy_file_beneath(root, P("file"), root, P("dir/link-out/victim"), false,
                                         ec);
         },
         ELOOP},
        {"rename through a link",
         [&] { return fs.rename_beneath(root, P("file"), root, P("dir/link-out/new"), ec); },
         ELOOP},
        {"rename from through a link",
         [&] { return fs.rename_beneath(root, P("dir/link-out/victim"), root, P("got"), ec); },
         ELOOP},
        {"through a link that stays inside",
         [&] { return fs.remove_beneath(root, P("link-in/sub"), ec); }, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        ec.clear();
        const bool ok = c.call();
        EXPECT_EQ(ok, c.error == 0) << ec.message();
        if (c.error != 0)
            EXPECT_EQ(errnoOf(ec), c.error) << ec.message();
        else if (*c.becomes == '\0')
            EXPECT_FALSE(present(text(c.entry)));
        else
            EXPECT_EQ(readFile(text(c.entry)), c.becomes);
        EXPECT_EQ(contentsOf(tmp / "outside"), outside);
        EXPECT_EQ(modeOf(tmp / "outside/victim") & 0111, 0);
        EXPECT_FALSE(present(text("got")) || present(text("copy")));
    }
}

TEST_P(BeneathTest, OperationsInRealFolders) {
    EXPECT_TRUE(fs.mkdir_beneath(root, P("dir/sub/new"), ec));
    EXPECT_TRUE(fs.mkdir_beneath(root, P("dir/sub/new"), ec)) << "already a directory";
    EXPECT_TRUE(isClear(ec));
    EXPECT_FALSE(fs.mkdir_beneath(root, P("missing/new"), ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
    EXPECT_FALSE(fs.mkdir_beneath(root, P("file"), ec));
    EXPECT_EQ(errnoOf(ec), EEXIST);

    // A copy from one root to another: a new file renamed into place, with
    // the execute bits asked for, and no temporary left.
    ASSERT_EQ(::chmod(text("file").c_str(), 0644), 0);
    const path other = P(tmp / "root/dir/sub");
    EXPECT_TRUE(fs.copy_file_beneath(root, P("file"), other, P("new/copy"), true, ec));
    EXPECT_EQ(readFile(text("dir/sub/new/copy")), "inside");
    EXPECT_EQ(modeOf(text("dir/sub/new/copy")) & 0111, 0111);
    EXPECT_EQ(fsfixture::entriesOf(text("dir/sub/new")), std::vector<std::string>{"copy"});
    EXPECT_TRUE(fs.set_executable_beneath(other, P("new/copy"), false, ec));
    EXPECT_EQ(modeOf(text("dir/sub/new/copy")) & 0111, 0);
    EXPECT_FALSE(fs.set_executable_beneath(root, P("dir"), true, ec));
    EXPECT_EQ(errnoOf(ec), EINVAL);
    EXPECT_TRUE(fs.rename_beneath(other, P("new/copy"), root, P("moved"), ec));
    EXPECT_EQ(readFile(text("moved")), "inside");

    EXPECT_TRUE(fs.symlink_beneath(root, P("dir/sub/new/link"), P("../../x y/z"), ec));
    EXPECT_EQ(std::filesystem::read_symlink(text("dir/sub/new/link")).string(), "../../x y/z");

    // Removal: a file, a link, an empty folder; a missing entry, or one below
    // a missing folder or a file, counts as removed.
    EXPECT_TRUE(fs.remove_beneath(root, P("moved"), ec));
    EXPECT_TRUE(fs.remove_beneath(root, P("dir/sub/new/link"), ec));
    EXPECT_FALSE(fs.rmdir_beneath(root, P("dir/sub"), ec));
    EXPECT_EQ(errnoOf(ec), ENOTEMPTY);
    EXPECT_TRUE(fs.rmdir_beneath(root, P("dir/sub/new"), ec));
    EXPECT_TRUE(fs.remove_beneath(root, P("dir/sub"), ec)) << "an empty folder";
    EXPECT_FALSE(present(text("moved")) || present(text("dir/sub")));
    for (const char* missing : {"missing", "missing/deeper", "file/below"}) {
        SCOPED_TRACE(missing);
        ec = makeError(EIO);
        EXPECT_TRUE(fs.remove_beneath(root, P(missing), ec));
        EXPECT_TRUE(isClear(ec));
    }
    EXPECT_TRUE(fs.rmdir_beneath(root, P("missing/deeper"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(contentsOf(tmp / "outside"), outside);
}

// A folder swapped for a link to a folder outside, again and again, while a
// recursive removal runs: the removal takes what it can of the folder it
// opened and removes nothing outside, whichever way the folder was when it
// looked. The folder holds the same names as the one outside, so that a
// removal by name through the link would find every one.
TEST_P(BeneathTest, ARecursiveRemovalNeverFollowsAFolderSwappedForALink) {
    constexpr int kFiles = 100;
    for (int i = 0; i < kFiles; ++i)
        writeFile(tmp / ("outside/f" + std::to_string(i)), "outside");
    outside = contentsOf(tmp / "outside");
    makeDir(tmp / "aside");
    std::uint64_t swaps = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(text("t"));
        std::filesystem::remove_all(tmp / "aside/sub");
        makeDir(text("t"));
        makeDir(text("t/sub"));
        for (int i = 0; i < kFiles; ++i)
            writeFile(text("t/sub/f" + std::to_string(i)), "inside");
        makeLink(tmp / "outside", tmp / "aside/sub");
        PathSwapper swapper(text("t/sub"), tmp / "aside/sub", std::chrono::microseconds(5));
        ASSERT_TRUE(swapper.started());
        fs.recursive_remove(P(text("t")), ec);
        swaps += swapper.stop();
        ASSERT_EQ(contentsOf(tmp / "outside"), outside);
    }
    EXPECT_GT(swaps, 0u);
}

// Runs `body` in a forked child in which openat2 answers ENOSYS, as on a
// kernel without it; the child's exit status (body's result), or 125 when
// the filter could not be installed.
int withoutOpenat2(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Where the kernel has no openat2, the automatic resolution takes the walk,
// with the same results.
TEST(BeneathWithoutOpenat2, TheWalkTakesOver) {
    TempDir tmp;
    makeDir(tmp / "dir");
    makeDir(tmp / "dir/sub");
    makeLink("dir", tmp / "link");
    writeFile(tmp / "file", "");
    const int result = withoutOpenat2([&] {
        if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS)
            return 1;
        const posix_filesystem fs;
        std::error_code code;
        const path root = P(tmp.path());
        if (fs.open_beneath(root, rel({"dir", "sub"}), code) == nullptr)
            return 2;
        if (fs.open_beneath(root, rel({"link", "sub"}), code) != nullptr || errnoOf(code) != ELOOP)
            return 3;
        if (fs.open_beneath(root, rel({"file"}), code) != nullptr || errnoOf(code) != ENOTDIR)
            return 4;
        return 0;
    });
    if (result == 125)
        GTEST_SKIP() << "no seccomp filter could be installed here";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace ostrum::filesystem
