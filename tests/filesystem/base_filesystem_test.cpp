/*
 * Tests the operations that base_filesystem builds from a few primitives, such as canonical,
 * copy_file, recursive_remove and the recursive walk. The bare base class shows how each call
 * fails without primitives; posix_filesystem then supplies real ones in a temporary directory.
 * FaultFilesystem wraps that one to make a chosen call fail and to count calls, and small
 * subclasses hide what a real system would report. Errors come back through an error_code, which
 * is often filled with a stale error first to show whether a call clears it.
 */
#include "filesystem/base_filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "filesystem/beneath.h"
#include "filesystem/fs_fixtures.h"
#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"

namespace ostrum::filesystem {
namespace {

using fsfixture::CurrentDirectory;
using fsfixture::entriesOf;
using fsfixture::errnoOf;
using fsfixture::isClear;
using fsfixture::makeDir;
using fsfixture::makeFifo;
using fsfixture::makeLink;
using fsfixture::modeOf;
using fsfixture::P;
using fsfixture::present;
using fsfixture::setMode;
using velmora::testing::Fault;
using velmora::testing::FaultFilesystem;
using velmora::testing::FsOp;
using velmora::testing::openToEveryone;
using velmora::testing::readFile;
using velmora::testing::runUnprivileged;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

class CompositeTest : public ::testing::Test {
  protected:
    // The temporary directory may be reached through a link, so its canonical path is the base for
    // expected results. Members are initialised in declaration order, so fs, tmp and ec are ready
    // when root is computed.
    CompositeTest() : root(fs.canonical(P(tmp.path()), ec)) {}

    // The canonical path of a name inside the temporary directory.
    path at(const std::string& name) const { return root / name; }
    std::string text(const std::string& name) const { return at(name).toUnixyPath(); }

    posix_filesystem fs;
    TempDir tmp;
    std::error_code ec;
    path root;
};

TEST(BaseFilesystemTest, EveryPrimitiveIsUnsupported) {
    const base_filesystem fs;
    const path p = P("/");
    file_handle f;
    std::string buffer;
    std::error_code ec;
    auto neutralStatus = [](file_status st) {
        return st.type == file_type::unknown && st.perms == unknown_perms;
    };
    auto zeroSpace = [](space_info s) {
        return !s.valid && !s.capacity && !s.free && !s.available;
    };
    // Each call must return its neutral value and report ENOTSUP.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"exists", [&] { return !fs.exists(p, ec); }},
        {"status", [&] { return neutralStatus(fs.status(p, ec)); }},
        {"symlink_status", [&] { return neutralStatus(fs.symlink_status(p, ec)); }},
        {"file_size", [&] { return fs.file_size(p, ec) == unknown_size; }},
        {"read_symlink", [&] { return fs.read_symlink(p, ec).empty(); }},
        {"is_writable", [&] { return !fs.is_writable(p, ec); }},
        {"open_directory", [&] { return fs.open_directory(p, ec) == nullptr; }},
        {"space", [&] { return zeroSpace(fs.space(p, ec)); }},
        {"resize", [&] { return !fs.resize(p, 1, ec); }},
        {"temp_directory_path", [&] { return fs.temp_directory_path(ec).empty(); }},
        {"getcwd", [&] { return fs.getcwd(ec).empty(); }},
        {"chdir", [&] { return !fs.chdir(p, ec); }},
        {"absolute_path", [&] { return fs.absolute_path(p, ec).empty(); }},
        {"mkdir", [&] { return !fs.mkdir(p, ec); }},
        {"rmdir", [&] { return !fs.rmdir(p, ec); }},
        {"rename", [&] { return !fs.rename(p, p, ec); }},
        {"symlink", [&] { return !fs.symlink(p, p, ec); }},
        {"set_executable", [&] { return !fs.set_executable(p, true, ec); }},
        {"last_write_time", [&] { return fs.last_write_time(p, ec) == file_time{}; }},
        {"open_file", [&] { return fs.open_file(p, "rb", ec).stream == nullptr; }},
        {"file_size of a handle", [&] { return fs.file_size(f, ec) == unknown_size; }},
        {"close_file", [&] { return !fs.close_file(f, ec); }},
        {"read_file", [&] { return !fs.read_file(f, buffer, 1, ec); }},
        {"write_file", [&] { return !fs.write_file(f, "x", 1, ec); }},
        {"set_file_pointer", [&] { return !fs.set_file_pointer(f, 0, ec); }},
        {"remove_impl", [&] { return !fs.remove_impl(p, ec); }},
        {"status of a handle", [&] { return neutralStatus(fs.status(f, ec)); }},
        {"create_temp_file",
         [&] {
             temp_file t = fs.create_temp_file(p, ec);
             return t.handle.stream == nullptr && t.path.empty();
         }},
        {"open_beneath", [&] { return fs.open_beneath(p, path(), ec) == nullptr; }},
        // Composites fail with the first primitive's error.
        {"copy_file", [&] { return !fs.copy_file(p, p, false, ec); }},
        {"recursive_remove", [&] { return !fs.recursive_remove(p, ec); }},
        {"remove_beneath", [&] { return !fs.remove_beneath(p, P("a"), ec); }},
        {"recursive_mkdir", [&] { return !fs.recursive_mkdir(p, ec); }},
        {"canonical", [&] { return fs.canonical(p, ec).empty(); }},
        {"walk", [&] { return recursive_directory_iterator(fs, p, ec).at_end(); }},
    };
    for (const auto& [name, call] : calls) {
        // The code is cleared before each call, or the ENOTSUP of the previous one would let a
        // call pass that reports nothing.
        clearError(ec);
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(errnoOf(ec), ENOTSUP) << name;
    }
}

TEST_F(CompositeTest, CanonicalResolvesLinksDotsAndRelativePaths) {
    makeDir(text("a"));
    makeDir(text("a/b"));
    writeFile(text("a/b/f"), "");
    makeLink("a/b", text("rel"));           // relative target: against the link's folder
    makeLink(text("a/b"), text("abs"));     // absolute target
    makeLink("../rel/f", text("a/chain"));  // a link to a path through a link
    makeLink("b/..", text("a/up"));
    struct Case {
        path input;
        path expected;
    };
    // To follow one case: a/chain points to ../rel/f, taken from the folder a, which is rel/f; rel
    // points to a/b, so the result is a/b/f. In the last case, going above the root stays at the
    // root.
    const Case cases[] = {
        {at("rel"), at("a/b")},
        {at("rel/f"), at("a/b/f")},
        {at("abs/f"), at("a/b/f")},
        {at("a/chain"), at("a/b/f")},
        {at("a/up"), at("a")},
        // ".." after a link leaves the link's target, not the link's folder.
        {at("rel/.."), at("a")},
        {at("a/./b/../b/f"), at("a/b/f")},
        {P("/../.." + text("a")), at("a")},
    };
    for (const auto& c : cases) {
        // The stale error shows that a success clears the code and does not just leave it
        // untouched.
        ec = makeError(EIO);
        EXPECT_EQ(fs.canonical(c.input, ec), c.expected) << c.input;
        EXPECT_TRUE(isClear(ec)) << c.input;
    }

    CurrentDirectory restore;
    ASSERT_EQ(::chdir(text("a").c_str()), 0);
    EXPECT_EQ(fs.canonical(P("chain"), ec), at("a/b/f"));
    // The empty path stands for the current directory.
    EXPECT_EQ(fs.canonical(path(), ec), at("a"));
}

TEST_F(CompositeTest, CanonicalFailures) {
    writeFile(text("file"), "");
    makeLink("missing", text("dangling"));
    makeLink("loop2", text("loop1"));
    makeLink("loop1", text("loop2"));
    struct Case {
        path input;
        int error;
    };
    // A path below a plain file gives ENOENT here, whereas recursive_mkdir reports ENOTDIR for
    // such a path.
    const Case cases[] = {
        {at("missing"), ENOENT}, {at("dangling"), ENOENT}, {at("file/below"), ENOENT},
        {at("loop1"), ELOOP},    {at("loop1/x"), ELOOP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs.canonical(c.input, ec), path()) << c.input;
        EXPECT_EQ(errnoOf(ec), c.error) << c.input;
    }
}

// A filesystem whose status claims that everything below `root` is a
// directory, as one whose status does not detect link cycles would: only
// canonical's own bound on followed links can stop the walk then.
class BlindToCycles : public posix_filesystem {
  public:
    explicit BlindToCycles(path root) : root_(std::move(root)) {}
    file_status status(const path& p, std::error_code& ec) const override {
        // Only the number of components is compared, which is enough because the tests pass paths
        // under root. The root itself and the folders above it still get their real status.
        if (p.components.size() > root_.components.size()) {
            clearError(ec);
            return {file_type::directory, 1};
        }
        return posix_filesystem::status(p, ec);
    }

  private:
    path root_;
};

TEST_F(CompositeTest, CanonicalStopsALinkCycleWithEloop) {
    makeLink("b", text("a"));
    makeLink("a", text("b"));
    makeLink("self", text("self"));
    BlindToCycles blind(root);
    // self/x puts a component after the looping link, so the bound must also hold while the rest
    // of the path is still waiting.
    for (const char* name : {"a", "self/x"}) {
        EXPECT_EQ(blind.canonical(at(name), ec), path()) << name;
        EXPECT_EQ(errnoOf(ec), ELOOP) << name;
    }
    // A chain as long as the bound still resolves.
    writeFile(text("end"), "");
    std::string previous = "end";
    // Each new link points to the previous one: chain0 to end, chain1 to chain0 and so on.
    // Resolving the last therefore follows exactly max_followed_links links.
    for (int i = 0; i < base_filesystem::max_followed_links; ++i) {
        std::string name = "chain" + std::to_string(i);
        makeLink(previous, text(name));
        previous = name;
    }
    EXPECT_EQ(blind.canonical(at(previous), ec), at("end"));
    EXPECT_TRUE(isClear(ec));
    // This link adds one more step to the chain, which is the first length that must fail.
    makeLink(previous, text("one-too-many"));
    EXPECT_EQ(blind.canonical(at("one-too-many"), ec), path());
    EXPECT_EQ(errnoOf(ec), ELOOP);
}

TEST_F(CompositeTest, WeaklyCanonicalResolvesTheExistingPartOnly) {
    makeDir(text("a"));
    makeLink("a", text("link"));
    makeLink("loop", text("loop"));
    struct Case {
        path input;
        path expected;
    };
    // link/new/file becomes a/new/file: the existing link is resolved and the rest is appended.
    // Dots in the missing part are removed by text alone, so missing/./x/.. ends as missing.
    const Case cases[] = {
        {at("link"), at("a")},
        {at("link/new/file"), at("a/new/file")},
        {at("link/new/../other"), at("a/other")},
        {at("missing/./x/.."), at("missing")},
        // Nothing below the root exists: the path is only normalised.
        {P("/velmora-no-such-folder/a/../b"), P("/velmora-no-such-folder/b")},
        {P("rel/../x"), P("x")},
        {path(), path()},
        // A failure yields the empty path.
        {at("loop/x"), path()},
    };
    for (const auto& c : cases) {
        // The caller's code is never written.
        ec = makeError(EXDEV);
        EXPECT_EQ(fs.weakly_canonical(c.input, ec), c.expected) << c.input;
        // Failures are kept from the caller, as with the loop in the last case, so the empty
        // result is the only sign of one.
        EXPECT_EQ(errnoOf(ec), EXDEV);
    }
}

TEST_F(CompositeTest, IsInSubtree) {
    makeDir(text("tree"));
    makeDir(text("tree/sub"));
    makeDir(text("treehouse"));
    makeDir(text("outside"));
    makeLink("../outside", text("tree/escape"));
    makeLink("loop", text("loop"));
    struct Case {
        path ancestor;
        path p;
        bool inside;
    };
    // Both paths are resolved before they are compared. tree/sub/../../outside becomes outside,
    // and tree/escape/file ends below outside, so neither counts as inside even though their text
    // starts with tree.
    const Case cases[] = {
        {at("tree"), at("tree"), true},
        {at("tree"), at("tree/sub"), true},
        {at("tree"), at("tree/sub/not/yet/made"), true},
        {at("tree/sub"), at("tree"), false},
        // A common prefix of the text is not a common folder.
        {at("tree"), at("treehouse"), false},
        {at("tree"), at("tree/sub/../../outside"), false},
        // A link inside the tree that leads out of it.
        {at("tree"), at("tree/escape/file"), false},
        {P("/"), at("tree"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs.is_in_subtree(c.ancestor, c.p, ec), c.inside) << c.ancestor << " " << c.p;
        // A negative answer is a normal result and sets no error; only a path that cannot be
        // resolved does, as the last check shows.
        EXPECT_FALSE(ec);
    }
    // Paths that cannot be resolved are never inside one another.
    EXPECT_FALSE(fs.is_in_subtree(at("loop/a"), at("loop/a/b"), ec));
    EXPECT_EQ(errnoOf(ec), ELOOP);
}

TEST_F(CompositeTest, RelativePaths) {
    makeDir(text("a"));
    makeLink("a", text("link"));
    struct Case {
        path p;
        path base;
        path expected;
    };
    // From x/y to b/c in the same folder, two steps lead up to the shared part and b/c leads down,
    // giving ../../b/c. Equal paths give the empty path, not a dot.
    const Case cases[] = {
        {at("a"), at("a"), path()},
        {P("/velmora-no-such-folder/b/c"), P("/velmora-no-such-folder/x/y"), P("../../b/c")},
        {at("a/b"), at("a"), P("b")},
        {at("a"), at("a/b/c"), P("../..")},
        // Both made canonical first: the link is the folder it points to.
        {at("link/f"), at("a"), P("f")},
    };
    for (const auto& c : cases) {
        ec = makeError(EIO);
        EXPECT_EQ(fs.relative(c.p, c.base, ec), c.expected) << c.p << " " << c.base;
        EXPECT_TRUE(isClear(ec));
    }
    // A relative path that does not exist keeps no root: the roots differ.
    EXPECT_EQ(fs.relative(P("velmora-missing/x"), at("a"), ec), P("velmora-missing/x"));
    // The path is returned together with an error here, so a caller that looks only at the result
    // would miss the failure.
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(CompositeTest, AbsolutePathAgainstABase) {
    makeDir(text("base"));
    makeLink("base", text("link"));
    // An absolute path is returned as it is and the base is not looked at, so even a missing base
    // causes no error.
    EXPECT_EQ(fs.absolute_path(P("/x/y"), at("missing"), ec), P("/x/y"));
    // The base is resolved through its link, but the given path is only appended: x/../y keeps its
    // dots.
    EXPECT_EQ(fs.absolute_path(P("x/../y"), at("link"), ec), at("base") / P("x/../y"));
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(fs.absolute_path(P("x"), at("missing"), ec), path());
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(CompositeTest, RecursiveMkdir) {
    writeFile(text("file"), "");
    EXPECT_TRUE(fs.recursive_mkdir(at("a/b/c"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_TRUE(present(text("a/b/c")));
    ec = makeError(EIO);
    EXPECT_TRUE(fs.recursive_mkdir(at("a/b"), ec));  // already there
    EXPECT_TRUE(isClear(ec));
    // The path is normalised before anything is made.
    EXPECT_TRUE(fs.recursive_mkdir(at("n/skipped/../made"), ec));
    EXPECT_TRUE(present(text("n/made")));
    // Dots are removed first, so n/skipped/../made is n/made and the folder skipped is never
    // created on the way.
    EXPECT_FALSE(present(text("n/skipped")));

    // The plain file blocks the path as its last, middle or first part below the root, and each
    // depth must report the same error.
    for (const char* name : {"file", "file/below", "file/below/deeper"}) {
        EXPECT_FALSE(fs.recursive_mkdir(at(name), ec)) << name;
        EXPECT_EQ(errnoOf(ec), ENOTDIR) << name;
    }

    CurrentDirectory restore;
    ASSERT_EQ(::chdir(text("a").c_str()), 0);
    // A relative path is created under the current directory, which the guard above changes back
    // when the test ends.
    EXPECT_TRUE(fs.recursive_mkdir(P("rel/dir"), ec));
    EXPECT_TRUE(present(text("a/rel/dir")));
}

TEST_F(CompositeTest, RemoveOneEntry) {
    writeFile(text("file"), "");
    makeDir(text("dir"));
    writeFile(text("dir/kept"), "");
    makeLink("dir", text("dirlink"));
    ec = makeError(EIO);
    EXPECT_TRUE(fs.remove(at("missing"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_TRUE(fs.remove(at("file"), ec));
    // The link itself is removed; the folder it points to and the file inside stay.
    EXPECT_TRUE(fs.remove(at("dirlink"), ec));
    EXPECT_FALSE(present(text("file")) || present(text("dirlink")));
    EXPECT_TRUE(present(text("dir/kept")));
    // remove takes one entry only, so a folder with content is refused and recursive_remove is
    // needed for it.
    EXPECT_FALSE(fs.remove(at("dir"), ec));
    EXPECT_EQ(errnoOf(ec), ENOTEMPTY);
}

TEST_F(CompositeTest, RecursiveRemoveTakesEverythingButFollowsNoLink) {
    makeDir(text("outside"));
    writeFile(text("outside/precious"), "keep me");
    makeDir(text("t"));
    makeDir(text("t/sub"));
    makeDir(text("t/sub/empty"));
    // The name contains a space, a line end and a byte that is not valid UTF-8, so the walk has to
    // treat names as plain bytes.
    writeFile(text("t/sub/with space\n\xff"), "");
    writeFile(text("t/file"), "");
    makeFifo(text("t/pipe"));
    // If this link were followed, the file in outside would be deleted, which the check of its
    // content below would show.
    makeLink("../outside", text("t/sub/to-outside"));
    makeLink("nothing", text("t/dangling"));
    EXPECT_TRUE(fs.recursive_remove(at("t"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_FALSE(present(text("t")));
    EXPECT_EQ(readFile(text("outside/precious")), "keep me");

    // A single file, a link to a directory and a missing path.
    makeLink("outside", text("dirlink"));
    EXPECT_TRUE(fs.recursive_remove(at("dirlink"), ec));
    EXPECT_TRUE(present(text("outside/precious")));
    EXPECT_TRUE(fs.recursive_remove(at("outside/precious"), ec));
    EXPECT_FALSE(present(text("outside/precious")));
    EXPECT_TRUE(fs.recursive_remove(at("missing"), ec));
    EXPECT_TRUE(isClear(ec));
}

TEST_F(CompositeTest, RecursiveRemoveGoesOnPastAChildItCannotRemove) {
    // The first child met fails, whichever the directory lists first: every
    // other child must still go, and the first error is the one reported.
    makeDir(text("t"));
    for (const char* name : {"a", "b", "c", "d"})
        writeFile(text(std::string("t/") + name), "");
    makeDir(text("t/dir"));
    writeFile(text("t/dir/inner"), "");
    FaultFilesystem faulty(fs);
    // Failing the first call instead of a named file keeps the test independent of the order in
    // which the directory lists its entries.
    faulty.inject(Fault::on(FsOp::remove_impl).onCall(1).error(EPERM));
    EXPECT_FALSE(faulty.recursive_remove(at("t"), ec));
    EXPECT_EQ(errnoOf(ec), EPERM);
    auto dir = fs.open_directory(at("t"), ec);
    std::string name;
    std::vector<std::string> left;
    while (dir->advance(ec, name))
        left.push_back(name);
    // If a plain file fails, that file is left. If t/dir/inner fails, t/dir stays because it is
    // not empty. Either way t holds one entry.
    ASSERT_EQ(left.size(), 1u);
    // The five calls are the four files and t/dir/inner, so none was skipped after the failure.
    EXPECT_EQ(faulty.calls(FsOp::remove_impl), 5u);
    EXPECT_EQ(faulty.calls(FsOp::rmdir), 2u);  // t/dir, then t
}

TEST_F(CompositeTest, RecursiveRemoveWithoutPermissionOnOneChild) {
    makeDir(text("t"));
    writeFile(text("t/a"), "");
    makeDir(text("t/locked"));
    writeFile(text("t/locked/f"), "");
    writeFile(text("t/z"), "");
    openToEveryone(tmp.path());
    setMode(text("t"), 0777);  // "nobody" may remove the children of t, not of t/locked
    // The work runs as an ordinary user because root is not held back by permission bits. The
    // returned number tells the outcomes apart: 0 is the expected EACCES, 1 an unexpected success
    // and 2 a different error.
    int result = runUnprivileged([&] {
        posix_filesystem ufs;
        std::error_code code;
        bool ok = ufs.recursive_remove(at("t"), code);
        return ok ? 1 : (errnoOf(code) == EACCES ? 0 : 2);
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(present(text("t/a")) || present(text("t/z")));
    EXPECT_TRUE(present(text("t/locked/f")));
}

TEST_F(CompositeTest, RecursiveRemoveStopsWhenAListingFails) {
    makeDir(text("t"));
    writeFile(text("t/a"), "");
    writeFile(text("t/b"), "");
    FaultFilesystem faulty(fs);
    // The first read delivers a child, which is removed, and the second one fails. Unlike a child
    // that cannot be removed, a broken listing ends the work.
    faulty.inject(Fault::on(FsOp::read_directory).onCall(2).error(EIO));
    EXPECT_FALSE(faulty.recursive_remove(at("t"), ec));
    EXPECT_EQ(errnoOf(ec), EIO);
    EXPECT_EQ(faulty.calls(FsOp::remove_impl), 1u);
    // The folder itself is not tried, as the rest of its content is unknown.
    EXPECT_EQ(faulty.calls(FsOp::rmdir), 0u);
}

TEST_F(CompositeTest, RecursiveIsWritable) {
    makeDir(text("open"));
    makeDir(text("closed"));
    openToEveryone(tmp.path());
    setMode(text("open"), 0777);
    // None of the levels below open exists yet, so the answer has to come from the nearest folder
    // that does.
    EXPECT_TRUE(fs.recursive_is_writable(at("open/not/yet"), ec));
    int result = runUnprivileged([&] {
        posix_filesystem ufs;
        std::error_code code;
        if (!ufs.recursive_is_writable(at("open/not/yet"), code))
            return 1;
        // The extra test of the code makes sure that "not writable" comes back as a plain answer
        // and not as an error.
        if (ufs.recursive_is_writable(at("closed/not/yet"), code) || code)
            return 2;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// Gives a repeatable pattern that begins 0, 138, 25. It repeats every 251 bytes, which divides no
// power of two, so a block of such a size that is lost, doubled or swapped changes the content.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7919) % 251);
    return s;
}

TEST_F(CompositeTest, CopyFileCopiesThroughATemporaryAndSetsTheExecuteBits) {
    const std::string content = bytes(100000);  // several chunks, zero bytes included
    writeFile(text("src"), content);
    setMode(text("src"), 0755);
    writeFile(text("dst"), "old");
    EXPECT_TRUE(fs.copy_file(at("src"), at("dst"), false, ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(readFile(text("dst")), content);
    // The source is executable and the copy is not, so the flag decides about the execute bits and
    // the source's mode does not carry over.
    EXPECT_EQ(modeOf(text("dst")) & 0111, 0);
    // Listing the whole folder shows that the temporary file is gone, whatever it was called.
    EXPECT_EQ(entriesOf(root.toUnixyPath()), (std::vector<std::string>{"dst", "src"}));

    writeFile(text("plain"), "");
    setMode(text("plain"), 0644);
    EXPECT_TRUE(fs.copy_file(at("plain"), at("exe"), true, ec));
    EXPECT_EQ(modeOf(text("exe")) & 0111, 0111);
    EXPECT_EQ(readFile(text("exe")), "");
}

// Whatever lies beside the target under a name a copy could pick, another
// file of the same release or a link planted to redirect the write, is left
// exactly as it was.
TEST_F(CompositeTest, CopyFileWritesThroughNoFileBesideTheTarget) {
    writeFile(text("src"), "new content");
    writeFile(text("victim"), "victim");
    writeFile(text("tool.tmp"), "a file of the release");
    // Writing through either of these links would change victim, so its content tells whether a
    // copy opened one of them.
    makeLink(text("victim"), text("link.tmp"));
    makeLink(text("victim"), text("link_tmp"));
    for (const char* target : {"tool", "link"}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(fs.copy_file(at("src"), at(target), false, ec));
        EXPECT_TRUE(isClear(ec));
        EXPECT_EQ(readFile(text(target)), "new content");
    }
    EXPECT_EQ(readFile(text("tool.tmp")), "a file of the release");
    EXPECT_EQ(readFile(text("victim")), "victim");
    // symlink_status looks at the name itself, so this proves the link was neither replaced nor
    // removed.
    EXPECT_EQ(fs.symlink_status(at("link.tmp"), ec).type, file_type::symlink);
    EXPECT_EQ(entriesOf(root.toUnixyPath()),
              (std::vector<std::string>{"link", "link.tmp", "link_tmp", "src", "tool", "tool.tmp",
                                        "victim"}));
}

TEST_F(CompositeTest, CopyFileFailuresLeaveNoTemporaryAndNoPartialTarget) {
    const std::string content = bytes(100000);
    writeFile(text("src"), content);
    makeDir(text("dir"));
    struct Case {
        const char* what;
        std::optional<Fault> fault;
        path from;
        int error;
    };
    // The cases follow the steps of a copy: open the source, create the temporary, read and write,
    // close, set the mode, rename. The faults on a second read or write need content of more than
    // one chunk, which the 100000 bytes provide.
    const Case cases[] = {
        {"missing source", std::nullopt, at("missing"), ENOENT},
        {"directory as source", std::nullopt, at("dir"), EIO},
        {"temporary not created", Fault::on(FsOp::create_temp_file).error(EACCES), at("src"),
         EACCES},
        {"disk full mid-way", Fault::on(FsOp::write_file).onCall(2).error(ENOSPC), at("src"),
         ENOSPC},
        {"read error mid-way", Fault::on(FsOp::read_file).onCall(2).error(EIO), at("src"), EIO},
        // The source is closed first, then the copy.
        {"last bytes not flushed", Fault::on(FsOp::close_file).onCall(2).error(ENOSPC), at("src"),
         ENOSPC},
        {"mode not set", Fault::on(FsOp::set_executable).error(EPERM), at("src"), EPERM},
        {"rename refused", Fault::on(FsOp::rename).error(EXDEV), at("src"), EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The target is written anew for each case, so damage done by one cannot affect the check
        // of the next.
        writeFile(text("dst"), "previous");
        FaultFilesystem faulty(fs);
        if (c.fault)
            faulty.inject(*c.fault);
        // The execute flag is true so that the step which sets the mode is certain to matter to
        // the result.
        EXPECT_FALSE(faulty.copy_file(c.from, at("dst"), true, ec));
        EXPECT_EQ(errnoOf(ec), c.error);
        EXPECT_EQ(entriesOf(root.toUnixyPath()), (std::vector<std::string>{"dir", "dst", "src"}));
        EXPECT_EQ(readFile(text("dst")), "previous");
        // Each failure must also close both files; a forgotten handle would show up in this count.
        EXPECT_EQ(faulty.openFiles(), 0u);
    }
}

// --- recursive_directory_iterator ---

std::vector<std::string> walk(const base_filesystem& fs, const path& root, std::error_code& ec) {
    std::vector<std::string> seen;
    // The iterator goes on reporting to the error code given at construction, since ++ has no
    // parameter for one. The code must therefore outlive the iterator and be checked after each
    // step.
    for (recursive_directory_iterator it(fs, root, ec); !ec && !it.at_end(); ++it) {
        path relative = it->path();
        // The leading components are removed from a copy of the path, so the iterator's own entry
        // stays unchanged.
        relative.erase_first_n(root.components.size());
        seen.push_back(relative.toUnixyPath());
    }
    return seen;
}

// A name that is not found gives the size of the list, so it would sort after every entry that was
// found.
std::size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST_F(CompositeTest, WalkVisitsADirectoryBeforeItsContentAndNoLinkedDirectory) {
    makeDir(text("w"));
    makeDir(text("w/a"));
    writeFile(text("w/a/x"), "");
    makeDir(text("w/a/y"));
    writeFile(text("w/a/y/deep"), "");
    makeDir(text("w/empty"));
    writeFile(text("w/b b"), "");
    makeFifo(text("w/pipe"));
    makeLink("a", text("w/link"));
    makeLink("gone", text("w/dangling"));
    std::vector<std::string> seen = walk(fs, at("w"), ec);
    EXPECT_TRUE(isClear(ec));
    ASSERT_EQ(seen.size(), 9u);
    // The order within a directory is up to the file system, so only the set of names is compared
    // here. The entries link and dangling appear themselves, with nothing listed below them.
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre("a", "a/x", "a/y", "a/y/deep", "empty", "b b",
                                                      "pipe", "link", "dangling"));
    EXPECT_LT(indexOf(seen, "a"), indexOf(seen, "a/x"));
    EXPECT_LT(indexOf(seen, "a"), indexOf(seen, "a/y"));
    EXPECT_LT(indexOf(seen, "a/y"), indexOf(seen, "a/y/deep"));
    // Depth first: a directory's whole content comes right after it.
    std::size_t a = indexOf(seen, "a");
    // a has three entries below it, so the three places after it must hold just those. With a at
    // index 2, these are indexes 3 to 5.
    std::vector<std::string> after_a(seen.begin() + static_cast<std::ptrdiff_t>(a) + 1,
                                     seen.begin() + static_cast<std::ptrdiff_t>(a) + 4);
    EXPECT_THAT(after_a, ::testing::UnorderedElementsAre("a/x", "a/y", "a/y/deep"));
}

TEST_F(CompositeTest, WalkOfAnEmptyMissingOrNonDirectoryRoot) {
    makeDir(text("empty"));
    writeFile(text("file"), "");
    recursive_directory_iterator empty(fs, at("empty"), ec);
    EXPECT_TRUE(empty.at_end());
    EXPECT_TRUE(isClear(ec));
    // A default-made iterator serves as the end marker, and a walk without entries equals it at
    // once.
    EXPECT_TRUE(empty == recursive_directory_iterator());
    ++empty;  // no effect at the end
    EXPECT_TRUE(empty.at_end());

    for (const auto& [name, error] : {std::pair{"missing", ENOENT}, std::pair{"file", ENOTDIR}}) {
        recursive_directory_iterator it(fs, at(name), ec);
        EXPECT_TRUE(it.at_end()) << name;
        EXPECT_EQ(errnoOf(ec), error) << name;
    }
}

TEST_F(CompositeTest, WalkCopiesShareOnePosition) {
    makeDir(text("w"));
    for (const char* name : {"1", "2", "3"})
        writeFile(text(std::string("w/") + name), "");
    recursive_directory_iterator it(fs, at("w"), ec);
    ASSERT_FALSE(it.at_end());
    recursive_directory_iterator copy = it;
    // The path is copied because the position behind it moves with the next step.
    path first = it->path();
    // Advancing one copy moves the other as well, so a copy cannot serve as a bookmark to return
    // to.
    ++copy;
    EXPECT_NE(it->path(), first);
    EXPECT_EQ(it->path(), copy->path());
    EXPECT_TRUE(it == copy);
}

TEST_F(CompositeTest, WalkStopsOnTheEntryOfADirectoryThatCannotBeEntered) {
    makeDir(text("w"));
    makeDir(text("w/closed"));
    writeFile(text("w/closed/x"), "");
    FaultFilesystem faulty(fs);
    // The walk opens a folder only when it steps past its entry, so construction succeeds and the
    // fault strikes at the ++ below.
    faulty.inject(Fault::on(FsOp::open_directory).below(at("w/closed")).error(EACCES));
    recursive_directory_iterator it(faulty, at("w"), ec);
    ASSERT_TRUE(isClear(ec));
    ASSERT_EQ(it->path(), at("w/closed"));
    ++it;
    EXPECT_EQ(errnoOf(ec), EACCES);
    // The iterator stays on the folder that could not be opened, so a caller can still tell which
    // one it was. A failing read ends the walk instead, as the next test shows.
    ASSERT_FALSE(it.at_end());
    EXPECT_EQ(it->path(), at("w/closed"));
}

TEST_F(CompositeTest, AnErrorWhileLeavingFinishedDirectoriesEndsTheWalk) {
    // Reads of the walk: w (gives d), d (gives f), d (done), then w again,
    // which fails while the finished frame of d is being left.
    makeDir(text("w"));
    makeDir(text("w/d"));
    writeFile(text("w/d/f"), "");
    FaultFilesystem faulty(fs);
    faulty.inject(Fault::on(FsOp::read_directory).onCall(4).error(EIO));
    recursive_directory_iterator it(faulty, at("w"), ec);
    EXPECT_EQ(it->path(), at("w/d"));
    ++it;
    EXPECT_EQ(it->path(), at("w/d/f"));
    ++it;
    EXPECT_EQ(errnoOf(ec), EIO);
    EXPECT_TRUE(it.at_end());
    // Advancing a walk that ended in an error does nothing, just as at a normal end.
    ++it;
    EXPECT_TRUE(it.at_end());
}

// A filesystem whose directory readers do not tell the kinds of their
// entries, as some file systems do not: the walk then asks symlink_status.
class UntypedDirectories : public posix_filesystem {
  public:
    // The real reader is wrapped in one that passes on names and the end of the listing but not
    // the kind of an entry.
    std::unique_ptr<base_directory> open_directory(const path& p,
                                                   std::error_code& ec) const override {
        struct Untyped : base_directory {
            std::unique_ptr<base_directory> inner;
            bool advance(std::error_code& e, std::string& name) override {
                return inner->advance(e, name);
            }
            bool finished() const override { return inner->finished(); }
        };
        auto reader = std::make_unique<Untyped>();
        reader->inner = posix_filesystem::open_directory(p, ec);
        return reader;
    }
};

TEST_F(CompositeTest, WalkReportsTheKindOfEachEntry) {
    makeDir(text("w"));
    makeDir(text("w/d"));
    writeFile(text("w/d/f"), "");
    ASSERT_EQ(::symlink("d", text("w/l").c_str()), 0);
    ASSERT_EQ(::mkfifo(text("w/p").c_str(), 0644), 0);
    UntypedDirectories untyped;
    // The same tree is walked once with kinds from the directory and once without, and both ways
    // must give the same result.
    for (const base_filesystem* walked : {static_cast<const base_filesystem*>(&fs),
                                          static_cast<const base_filesystem*>(&untyped)}) {
        SCOPED_TRACE(walked == &fs ? "kinds from the directory" : "kinds from status");
        std::map<std::string, file_type> kinds;
        for (recursive_directory_iterator it(*walked, at("w"), ec); !ec && !it.at_end(); ++it)
            kinds[it->path().toUnixyPath()] = it->type();
        ASSERT_TRUE(isClear(ec));
        // The link is reported as a link although it points to a folder, and the map has no w/l/f,
        // so it was not entered.
        EXPECT_EQ(kinds, (std::map<std::string, file_type>{{text("w/d"), file_type::directory},
                                                           {text("w/d/f"), file_type::regular},
                                                           {text("w/l"), file_type::symlink},
                                                           {text("w/p"), file_type::fifo}}));
    }
}

TEST_F(CompositeTest, AnErrorReadingAnEntryStatusEndsTheWalk) {
    makeDir(text("w"));
    writeFile(text("w/f"), "");
    UntypedDirectories untyped;
    // The fault needs the untyped reader beneath it: only then does the walk ask symlink_status,
    // where the error is placed.
    FaultFilesystem faulty(untyped);
    faulty.inject(Fault::on(FsOp::symlink_status).below(at("w/f")).error(EIO));
    // Construction already moves to the first entry, so the error is there before any ++.
    recursive_directory_iterator it(faulty, at("w"), ec);
    EXPECT_EQ(errnoOf(ec), EIO);
    EXPECT_TRUE(it.at_end());
}

}  // namespace
}  // namespace ostrum::filesystem
