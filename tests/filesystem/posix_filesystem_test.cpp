/*
 * Runs posix_filesystem on real files, links, pipes, sockets and devices, and compares its
 * results, its error codes and what is left on disk. The tests work through a shared fixture whose
 * error code is overwritten by one call after another, so a code must be checked before the next
 * call that takes it. Some tests change the working directory, the environment or the alarm of the
 * process, and one lowers a limit in a forked child to keep it there. The suite relies on Linux
 * paths such as /proc, /dev/full and /dev/shm, and on enough privilege to give files to another
 * user.
 */
#include "filesystem/posix_filesystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <vector>

#include "filesystem/fs_fixtures.h"
#include "filesystem/private_errors.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace ostrum::filesystem {
namespace {

using fsfixture::CurrentDirectory;
using fsfixture::errnoOf;
using fsfixture::isClear;
using fsfixture::makeDir;
using fsfixture::makeFifo;
using fsfixture::makeLink;
using fsfixture::modeOf;
using fsfixture::P;
using fsfixture::present;
using fsfixture::setMode;
using velmora::testing::openToEveryone;
using velmora::testing::readFile;
using velmora::testing::runUnprivileged;
using velmora::testing::ScopedEnvironment;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// GoogleTest builds a new fixture for each test, so the tests start with their own directory and
// an error code that is already clear. Locals of a test body are destroyed before these members.
class PosixFilesystemTest : public ::testing::Test {
  protected:
    posix_filesystem fs;
    TempDir tmp;
    std::error_code ec;
};

// Binding a Unix socket creates its file, and the file stays after the descriptor is closed. A
// failed ASSERT here returns from this helper only, not from the calling test.
void makeSocket(const std::string& file) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero, which the value-initialised address
    // already holds because copy does not add one.
    ASSERT_LT(file.size(), sizeof(address.sun_path));
    file.copy(address.sun_path, file.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

TEST_F(PosixFilesystemTest, StatusOfEveryKindOfFile) {
    writeFile(tmp / "plain", "x");
    writeFile(tmp / "tool", "x");
    setMode(tmp / "tool", 0744);
    makeDir(tmp / "dir");
    makeLink("plain", tmp / "link");
    makeLink("dir", tmp / "dirlink");
    makeLink("missing", tmp / "dangling");
    makeFifo(tmp / "pipe");
    makeSocket(tmp / "sock");

    // status_type is what status reports after following links, and link_type what symlink_status
    // reports for the name itself. perms is 1 for a file that can be executed and 0 otherwise.
    struct Case {
        std::string file;
        file_type status_type;
        std::uint32_t perms;
        file_type link_type;
        bool exists;
    };
    // The tool has mode 0744, so the owner's execute bit alone is enough for perms 1. The socket
    // gets execute bits from its creation mode.
    const Case cases[] = {
        {tmp / "plain", file_type::regular, 0, file_type::regular, true},
        {tmp / "tool", file_type::regular, 1, file_type::regular, true},
        {tmp / "dir", file_type::directory, 1, file_type::directory, true},
        {tmp / "link", file_type::regular, 0, file_type::symlink, true},
        {tmp / "dirlink", file_type::directory, 1, file_type::symlink, true},
        // A dangling link does not exist, but the link itself is there.
        {tmp / "dangling", file_type::not_found, unknown_perms, file_type::symlink, false},
        {tmp / "pipe", file_type::fifo, 0, file_type::fifo, true},
        {tmp / "sock", file_type::socket, 1, file_type::socket, true},
        {"/dev/null", file_type::character, 0, file_type::character, true},
        {tmp / "missing", file_type::not_found, unknown_perms, file_type::not_found, false},
        // A path below a regular file (ENOTDIR) is simply not found.
        {tmp / "plain/below", file_type::not_found, unknown_perms, file_type::not_found, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        file_status st = fs.status(P(c.file), ec);
        // A file that is not there is an answer and not an error, so the code is clear for the
        // missing cases as well.
        EXPECT_TRUE(isClear(ec));
        EXPECT_EQ(st.type, c.status_type);
        EXPECT_EQ(st.perms, c.perms);
        file_status lst = fs.symlink_status(P(c.file), ec);
        EXPECT_TRUE(isClear(ec));
        EXPECT_EQ(lst.type, c.link_type);
        // exists follows links as status does: the dangling link gives false although
        // symlink_status has just found it.
        EXPECT_EQ(fs.exists(P(c.file), ec), c.exists);
        EXPECT_TRUE(isClear(ec));
    }
}

// Opening for reading content never follows a final link and never blocks;
// the reader's identity is that of what was opened.
TEST_F(PosixFilesystemTest, SyncFilesystemTakesADirectoryOnly) {
    makeDir(tmp / "dir");
    writeFile(tmp / "file", "x");
    makeLink("dir", tmp / "link");
    struct Case {
        const char* name;
        path p;
        int expected;  // errno, 0 for success
    };
    // A link to a directory is followed here, unlike in open_for_reading. The string with the
    // explicit length 5 keeps its zero byte; cut at that byte it would name the existing dir and
    // succeed.
    const Case cases[] = {
        {"a directory", P(tmp / "dir"), 0},
        {"a link to one", P(tmp / "link"), 0},
        {"a regular file", P(tmp / "file"), ENOTDIR},
        {"a missing path", P(tmp / "none"), ENOENT},
        {"a path with a NUL", P(tmp / std::string("dir\0x", 5)), EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a foreign error, so that success has to clear the code and failure has to
        // replace it.
        ec = std::make_error_code(std::errc::interrupted);
        EXPECT_EQ(fs.sync_filesystem(c.p, ec), c.expected == 0);
        if (c.expected == 0)
            EXPECT_TRUE(isClear(ec)) << ec.message();
        else
            EXPECT_EQ(errnoOf(ec), c.expected) << ec.message();
    }
}

TEST_F(PosixFilesystemTest, OpenForReadingAndIdentify) {
    writeFile(tmp / "plain", "content");
    setMode(tmp / "plain", 0744);
    makeLink("plain", tmp / "link");
    // Following this link would reach a device whose content never ends.
    makeLink("/dev/zero", tmp / "zero");
    makeFifo(tmp / "pipe");
    makeDir(tmp / "dir");

    // Kept as the reference for the reader's identity further down. The size is the 7 bytes of
    // "content", and perms is 1 because of mode 0744.
    const file_identity plain = fs.identify(P(tmp / "plain"), ec);
    ASSERT_TRUE(isClear(ec));
    EXPECT_EQ(plain.type, file_type::regular);
    EXPECT_EQ(plain.perms, 1u);
    EXPECT_EQ(plain.size, 7u);
    EXPECT_EQ(plain.modified(), fs.last_write_time(P(tmp / "plain"), ec));
    // identify describes the link itself, not the file it points to.
    EXPECT_EQ(fs.identify(P(tmp / "link"), ec).type, file_type::symlink);
    fs.identify(P(tmp / "missing"), ec);
    EXPECT_EQ(errnoOf(ec), ENOENT);

    struct Case {
        std::string file;
        int error;         // of the open, 0 for none
        file_type opened;  // what the reader's identify reports
    };
    // The final link is refused with ELOOP whether it leads to a regular file or to a device. A
    // pipe and a directory do open, so a caller has to look at the reader's identity before taking
    // the content for a regular file's.
    const Case cases[] = {
        {tmp / "plain", 0, file_type::regular},
        {tmp / "link", ELOOP, file_type::unknown},
        {tmp / "zero", ELOOP, file_type::unknown},
        {tmp / "pipe", 0, file_type::fifo},  // would block a plain open
        {tmp / "dir", 0, file_type::directory},
        {tmp / "missing", ENOENT, file_type::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<base_content_reader> reader = fs.open_for_reading(P(c.file), ec);
        if (c.error != 0)
            EXPECT_EQ(errnoOf(ec), c.error);
        else
            EXPECT_TRUE(isClear(ec));
        // A null reader and an error go together: neither occurs without the other.
        EXPECT_EQ(reader == nullptr, c.error != 0);
        if (!reader)
            continue;
        const file_identity id = reader->identify(ec);
        EXPECT_TRUE(isClear(ec));
        EXPECT_EQ(id.type, c.opened);
        if (c.opened == file_type::regular) {
            // Ties the opened reader to the file identified by name earlier, so both ways of
            // asking describe the same state.
            EXPECT_TRUE(id.same_state(plain));
            char buffer[16];
            // The buffer holds 16 bytes and the file 7, so the first read returns 7. The next
            // returns 0 with a clear code, which marks the end and not a failure.
            EXPECT_EQ(reader->read(buffer, sizeof buffer, ec), 7u);
            EXPECT_EQ(std::string(buffer, 7), "content");
            EXPECT_EQ(reader->read(buffer, sizeof buffer, ec), 0u);
            EXPECT_TRUE(isClear(ec));
        }
    }
}

TEST_F(PosixFilesystemTest, FileSizeOfFilesAndOtherKinds) {
    writeFile(tmp / "five", "12345");
    makeDir(tmp / "dir");
    makeFifo(tmp / "pipe");
    EXPECT_EQ(fs.file_size(P(tmp / "five"), ec), 5u);
    EXPECT_TRUE(isClear(ec));
    // For a directory or a pipe unknown_size comes with a clear code, while for a missing file it
    // comes with ENOENT. The size alone does not tell a caller whether the call failed.
    for (const char* name : {"dir", "pipe"}) {
        EXPECT_EQ(fs.file_size(P(tmp / name), ec), unknown_size) << name;
        EXPECT_TRUE(isClear(ec)) << name;
    }
    EXPECT_EQ(fs.file_size(P(tmp / "missing"), ec), unknown_size);
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(PosixFilesystemTest, ReadSymlinkReturnsTheTargetAsWritten) {
    // Targets longer than the first buffer and holding unusual bytes.
    const std::string long_target = std::string(3000, 'x') + "/y";
    // Holds a space, a byte that is not valid UTF-8, a control character and a backslash, which is
    // part of a name in the Unixy form.
    const std::string odd_target = "../we ird/\xff\x01\\name";
    makeLink("plain", tmp / "short");
    makeLink(long_target, tmp / "long");
    makeLink(odd_target, tmp / "odd");
    makeLink("/abs/olute", tmp / "abs");
    EXPECT_EQ(fs.read_symlink(P(tmp / "short"), ec), P("plain"));
    EXPECT_EQ(fs.read_symlink(P(tmp / "long"), ec), P(long_target));
    EXPECT_EQ(fs.read_symlink(P(tmp / "odd"), ec), P(odd_target));
    EXPECT_EQ(fs.read_symlink(P(tmp / "abs"), ec), P("/abs/olute"));
    EXPECT_TRUE(isClear(ec));
    // Links of /proc report size 0; the reader must not trust that size.
    path cwd = fs.getcwd(ec);
    // The link leads to the working directory of this process, so getcwd supplies the expected
    // value.
    EXPECT_EQ(fs.read_symlink(P("/proc/self/cwd"), ec), cwd);
    EXPECT_TRUE(isClear(ec));

    writeFile(tmp / "file", "x");
    // Something that exists but is no link gives EINVAL and an empty path; only a name that is not
    // there gives ENOENT.
    EXPECT_EQ(fs.read_symlink(P(tmp / "file"), ec), path());
    EXPECT_EQ(errnoOf(ec), EINVAL);
    EXPECT_EQ(fs.read_symlink(P(tmp / "missing"), ec), path());
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(PosixFilesystemTest, DirectoryReaderListsBareNamesWithUnusualBytes) {
    // "..." and ".hidden" are ordinary names and must be listed; "." and ".." must not.
    const std::vector<std::string> names = {"plain",    "with space",  "new\nline", "back\\slash",
                                            "\xff\xfe", "colon:star*", ".hidden",   "..."};
    makeDir(tmp / "d");
    for (const auto& name : names)
        writeFile(tmp / "d/" + name, "");
    auto dir = fs.open_directory(P(tmp / "d"), ec);
    ASSERT_TRUE(isClear(ec));
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> seen;
    std::string name;
    // advance returns false at the end. The checks after the loop tell that end from an error: the
    // code is clear, the reader is finished and the name has been emptied.
    while (dir->advance(ec, name))
        seen.push_back(name);
    EXPECT_TRUE(isClear(ec));
    EXPECT_TRUE(dir->finished());
    EXPECT_EQ(name, "");
    // The system promises no order for directory entries, so only the set of names is compared.
    EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(names));

    for (const auto& [file, error] :
         {std::pair{tmp / "missing", ENOENT}, std::pair{tmp / "d/plain", ENOTDIR}}) {
        auto failed = fs.open_directory(P(file), ec);
        // A failed open still gives a reader, one that is already finished, so a caller may loop
        // over it without a null check.
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(errnoOf(ec), error) << file;
        EXPECT_TRUE(failed->finished());
        EXPECT_FALSE(failed->advance(ec, name));
        // Advancing the failed reader replaces the reason for the failure by EINVAL, so the code
        // of open_directory has to be read first.
        EXPECT_EQ(errnoOf(ec), EINVAL);
    }
}

TEST_F(PosixFilesystemTest, SpaceOfAMissingPathIsThatOfItsNearestExistingAncestor) {
    space_info here = fs.space(P(tmp.path()), ec);
    ASSERT_TRUE(isClear(ec));
    EXPECT_TRUE(here.valid);
    EXPECT_GT(here.capacity, 0u);
    // Available can be less than free, because file systems may keep blocks back for privileged
    // users.
    EXPECT_LE(here.available, here.free);
    EXPECT_LE(here.free, here.capacity);
    space_info missing = fs.space(P(tmp / "not/yet/there"), ec);
    EXPECT_TRUE(isClear(ec));
    EXPECT_TRUE(missing.valid);
    // Only the capacity is compared: free space may change between the two calls as other
    // processes write.
    EXPECT_EQ(missing.capacity, here.capacity);
}

TEST_F(PosixFilesystemTest, ResizeReplacesTheContentWithZeros) {
    writeFile(tmp / "f", "previous content");
    // The old text has 16 bytes. Cutting it to 10 would leave "previous c"; zeros show that
    // nothing of it is kept.
    EXPECT_TRUE(fs.resize(P(tmp / "f"), 10, ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(readFile(tmp / "f"), std::string(10, '\0'));
    // Size 0 leaves an empty file.
    EXPECT_TRUE(fs.resize(P(tmp / "f"), 0, ec));
    EXPECT_EQ(readFile(tmp / "f"), "");

    // The file itself may be created, but not the folder it belongs in.
    EXPECT_FALSE(fs.resize(P(tmp / "missing/f"), 10, ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
    // The byte is written out only when the file is closed: a full disk shows
    // there and must not pass for success.
    EXPECT_FALSE(fs.resize(P("/dev/full"), 10, ec));
    EXPECT_EQ(errnoOf(ec), ENOSPC);
}

TEST_F(PosixFilesystemTest, TempDirectoryPathFollowsTheEnvironmentInOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> set;
        const char* expected;
    };
    // The order is TMPDIR, TMP, TEMP, TEMPDIR, and the first one with a value wins: with TEMP and
    // TMP both set, the answer is the value of TMP. A trailing slash disappears because the value
    // is parsed into a path.
    const Case cases[] = {
        {{}, "/tmp"},
        {{{"TEMP", "/temp"}, {"TMP", "/tmp2"}}, "/tmp2"},
        {{{"TEMPDIR", "/d"}, {"TEMP", "/c"}, {"TMP", "/b"}, {"TMPDIR", "/a"}}, "/a"},
        {{{"TEMPDIR", "/only/tempdir/"}}, "/only/tempdir"},
        // Whether the folder exists is not checked.
        {{{"TMPDIR", "/does/not/exist"}}, "/does/not/exist"},
        // An empty value counts as unset.
        {{{"TMPDIR", ""}, {"TEMP", "/c"}}, "/c"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        // All four are removed first, so that a variable from the environment of the test run
        // cannot win over those of the case.
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
            env.unset(name);
        for (const auto& [name, value] : c.set)
            env.set(name, value);
        // A stale error that the call has to clear.
        ec = makeError(EIO);
        EXPECT_EQ(fs.temp_directory_path(ec), P(c.expected)) << c.expected;
        EXPECT_TRUE(isClear(ec));
    }
}

TEST_F(PosixFilesystemTest, ChdirAndGetcwd) {
    // Being a local, it takes the process out of the temporary directory before the fixture's tmp
    // is destroyed.
    CurrentDirectory restore;
    // getcwd returns the path with links resolved, so the expected value has to be resolved in the
    // same way.
    path real = fs.absolute_path(P(tmp.path()), ec);
    ASSERT_TRUE(isClear(ec));
    EXPECT_TRUE(fs.chdir(P(tmp.path()), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(fs.getcwd(ec), real);
    EXPECT_TRUE(isClear(ec));
    EXPECT_FALSE(fs.chdir(P(tmp / "missing"), ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(PosixFilesystemTest, GetcwdLongerThanThePathLimit) {
    CurrentDirectory restore;
    // Each level adds 201 bytes with its slash, so 25 levels come to 5025 and pass the 4096 of
    // Linux's PATH_MAX.
    const std::string name(200, 'd');
    const int depth = 25;  // 5000 bytes, beyond PATH_MAX
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    // Goes down one relative step at a time, because a system call would refuse the whole path as
    // too long.
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(name.c_str()), 0);
    }
    path cwd = fs.getcwd(ec);
    EXPECT_TRUE(isClear(ec));
    // The depth is checked by counting components: those of the temporary directory plus the 25
    // made here.
    EXPECT_EQ(cwd.components.size(), P(tmp.path()).components.size() + depth);
    EXPECT_EQ(cwd.filename(), name);
    // Too deep for the fixture's own clean-up: remove it step by step.
    for (int i = 0; i < depth; ++i) {
        // The process stands in the deepest folder, so each round first steps up and then removes
        // the folder it has just left, which is empty by then. The last round ends in the
        // temporary directory.
        ASSERT_EQ(::chdir(".."), 0);
        ASSERT_EQ(::rmdir(name.c_str()), 0);
    }
}

TEST_F(PosixFilesystemTest, AbsolutePathResolvesLinksAndNeedsAnExistingFile) {
    makeDir(tmp / "real");
    makeLink("real", tmp / "link");
    path real = fs.absolute_path(P(tmp / "real"), ec);
    ASSERT_TRUE(isClear(ec));
    EXPECT_TRUE(real.has_root());
    // The link leads to real, ".." from there is the temporary directory, and the second link
    // leads to real again.
    EXPECT_EQ(fs.absolute_path(P(tmp / "link/../link"), ec), real);
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(fs.absolute_path(P(tmp / "missing"), ec), path());
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(PosixFilesystemTest, MkdirAndRmdir) {
    writeFile(tmp / "file", "");
    makeDir(tmp / "existing");
    makeLink("existing", tmp / "dirlink");
    struct Case {
        std::string dir;
        bool ok;
        int error;  // 0: clear
    };
    // A directory that is already there counts as success. Only the last component is created, so
    // a missing parent gives ENOENT and a file used as a parent gives ENOTDIR.
    const Case cases[] = {
        {tmp / "new", true, 0},
        {tmp / "existing", true, 0},
        // A link to a directory is not a directory.
        {tmp / "dirlink", false, EEXIST},
        {tmp / "file", false, EEXIST},
        {tmp / "missing/child", false, ENOENT},
        {tmp / "file/child", false, ENOTDIR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs.mkdir(P(c.dir), ec), c.ok) << c.dir;
        if (c.error == 0) {
            EXPECT_TRUE(isClear(ec)) << c.dir;
        } else {
            EXPECT_EQ(errnoOf(ec), c.error) << c.dir;
        }
    }
    // Checks an upper bound and not an exact mode, since the umask may take more bits away: 0755
    // passes, while 0777 fails by its write bit for others.
    EXPECT_EQ(modeOf(tmp / "new") & ~0775, 0);

    EXPECT_TRUE(fs.rmdir(P(tmp / "new"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_FALSE(present(tmp / "new"));
    // One entry inside is enough for rmdir to refuse the directory.
    writeFile(tmp / "existing/x", "");
    EXPECT_FALSE(fs.rmdir(P(tmp / "existing"), ec));
    EXPECT_EQ(errnoOf(ec), ENOTEMPTY);
    EXPECT_FALSE(fs.rmdir(P(tmp / "missing"), ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

// Another process makes something at the path between mkdir's look and its
// own creation: a directory is there as asked; anything else is in the way.
TEST_F(PosixFilesystemTest, MkdirOfWhatAnotherProcessMakesMeanwhile) {
    // Stands in for the other process. mkdir asks symlink_status through the virtual call, and
    // this override creates the object after looking but before answering, which places it exactly
    // between the look and the creation.
    class MadeMeanwhile : public posix_filesystem {
      public:
        explicit MadeMeanwhile(bool directory) : directory_(directory) {}
        file_status symlink_status(const path& p, std::error_code& ec) const override {
            const file_status st = posix_filesystem::symlink_status(p, ec);
            // Acts only once, so a second look by mkdir sees what is really there. The flag is
            // mutable because the overridden method is const.
            if (!made_ && st.type == file_type::not_found) {
                made_ = true;
                const std::string text = p.toUnixyPath();
                if (directory_)
                    makeDir(text);
                else
                    writeFile(text, "");
            }
            // The answer was taken before the object was made, so the caller is still told that
            // the path is free.
            return st;
        }

      private:
        bool directory_;
        mutable bool made_ = false;
    };
    // A new object is used for each case, so that made_ starts as false both times.
    EXPECT_TRUE(MadeMeanwhile(true).mkdir(P(tmp / "dir"), ec));
    EXPECT_TRUE(isClear(ec)) << ec.message();
    EXPECT_FALSE(MadeMeanwhile(false).mkdir(P(tmp / "file"), ec));
    EXPECT_EQ(errnoOf(ec), EEXIST);
}

TEST_F(PosixFilesystemTest, RenameAndRemoveImpl) {
    writeFile(tmp / "a", "content");
    EXPECT_TRUE(fs.rename(P(tmp / "a"), P(tmp / "b"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(readFile(tmp / "b"), "content");
    // The first rename has moved the source away, so repeating it has nothing to move.
    EXPECT_FALSE(fs.rename(P(tmp / "a"), P(tmp / "c"), ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);

    makeDir(tmp / "full");
    writeFile(tmp / "full/x", "");
    makeDir(tmp / "empty");
    makeLink("full", tmp / "link");
    EXPECT_TRUE(fs.remove_impl(P(tmp / "link"), ec));  // the link, not its target
    EXPECT_TRUE(present(tmp / "full/x"));
    EXPECT_TRUE(fs.remove_impl(P(tmp / "empty"), ec));
    EXPECT_TRUE(fs.remove_impl(P(tmp / "b"), ec));
    EXPECT_TRUE(isClear(ec));
    EXPECT_FALSE(present(tmp / "empty") || present(tmp / "b") || present(tmp / "link"));
    // remove_impl takes files, links and empty directories but does not descend: a directory with
    // an entry is refused and stays.
    EXPECT_FALSE(fs.remove_impl(P(tmp / "full"), ec));
    EXPECT_EQ(errnoOf(ec), ENOTEMPTY);
    EXPECT_FALSE(fs.remove_impl(P(tmp / "b"), ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

// The filesystem reports through its error codes only: it writes nothing to
// standard error (the update engine logs the links it makes).
TEST_F(PosixFilesystemTest, SymlinkMakesTheLinkAsWrittenAndSaysNothing) {
    ::testing::internal::CaptureStderr();
    // The link comes first and the target second, the reverse of the system call's order. The
    // target does not exist and holds a space; neither matters for making the link.
    bool made = fs.symlink(P(tmp / "link"), P("target dir/x"), ec);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(made);
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(said, "");
    // readlink adds no terminating zero. The zeroed array and the size reduced by one make sure
    // there is one for the string comparison.
    char target[64] = {};
    ASSERT_GT(::readlink((tmp / "link").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "target dir/x");

    // A link that is already there is not replaced.
    EXPECT_FALSE(fs.symlink(P(tmp / "link"), P("other"), ec));
    EXPECT_EQ(errnoOf(ec), EEXIST);
}

TEST_F(PosixFilesystemTest, SetExecutableChangesOnlyTheExecuteBitsOfRegularFiles) {
    writeFile(tmp / "f", "");
    setMode(tmp / "f", 0640);
    EXPECT_TRUE(fs.set_executable(P(tmp / "f"), true, ec));
    EXPECT_TRUE(isClear(ec));
    // All three execute bits are added to 0640, which gives 0751; the read and write bits stay as
    // they were. Switching off removes the same three, and 0640 is back.
    EXPECT_EQ(modeOf(tmp / "f"), 0751);
    EXPECT_TRUE(fs.set_executable(P(tmp / "f"), false, ec));
    EXPECT_EQ(modeOf(tmp / "f"), 0640);

    makeDir(tmp / "dir");
    makeLink("f", tmp / "link");
    // A directory and a link are refused with EINVAL, although both exist.
    for (const char* name : {"dir", "link"}) {
        EXPECT_FALSE(fs.set_executable(P(tmp / name), true, ec)) << name;
        EXPECT_EQ(errnoOf(ec), EINVAL) << name;
    }
    EXPECT_EQ(modeOf(tmp / "f"), 0640);  // not through the link either
    EXPECT_FALSE(fs.set_executable(P(tmp / "missing"), true, ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(PosixFilesystemTest, LastWriteTimeOfTheFileItselfInMicroseconds) {
    writeFile(tmp / "f", "");
    makeLink("f", tmp / "link");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time in seconds and nanoseconds.
    const timespec file_times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    const timespec link_times[2] = {{0, UTIME_OMIT}, {1600000000, 5000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), file_times, 0), 0);
    // Without the flag this call would set the time of f through the link, and the two files could
    // not be told apart below.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
    clearError(ec);
    // Nanoseconds are cut to whole microseconds, not rounded: 123456789 becomes 123456. For the
    // link 5000 nanoseconds become 5. The differing seconds show that the link's own time is read.
    EXPECT_EQ(fs.last_write_time(P(tmp / "f"), ec).time_since_epoch().count(), 1700000000123456);
    EXPECT_EQ(fs.last_write_time(P(tmp / "link"), ec).time_since_epoch().count(), 1600000000000005);
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(fs.last_write_time(P(tmp / "missing"), ec), file_time{});
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

TEST_F(PosixFilesystemTest, OpenFileReadWriteSeekAndSize) {
    file_handle out = fs.open_file(P(tmp / "f"), "wb", ec);
    ASSERT_TRUE(isClear(ec));
    ASSERT_NE(out.stream, nullptr);
    EXPECT_TRUE(fs.write_file(out, "hello", 5, ec));
    // The explicit length carries the zero byte along. The temporary string lives until the end of
    // the full expression, so its data stays valid for the call.
    EXPECT_TRUE(fs.write_file(out, std::string("\0world", 6).data(), 6, ec));
    EXPECT_TRUE(fs.close_file(out, ec));
    EXPECT_TRUE(isClear(ec));
    // Closing resets the stream in the caller's handle, so a later use meets a null stream and not
    // a freed one.
    EXPECT_EQ(out.stream, nullptr);
    EXPECT_EQ(readFile(tmp / "f"), std::string("hello\0world", 11));

    file_handle in = fs.open_file(P(tmp / "f"), "rb", ec);
    ASSERT_NE(in.stream, nullptr);
    std::string buffer;
    // Skips the five letters of hello and the zero byte, so reading begins at "world".
    EXPECT_TRUE(fs.set_file_pointer(in, 6, ec));
    // The size does not move the file position.
    EXPECT_EQ(fs.file_size(in, ec), 11u);
    // More asked than is left: only the rest, and success.
    EXPECT_TRUE(fs.read_file(in, buffer, 100, ec));
    EXPECT_EQ(buffer, "world");
    // At the end of the file a read still succeeds and empties the buffer, so callers recognise
    // the end by the empty buffer.
    EXPECT_TRUE(fs.read_file(in, buffer, 100, ec));
    EXPECT_EQ(buffer, "");
    EXPECT_TRUE(fs.set_file_pointer(in, 0, ec));
    EXPECT_TRUE(fs.read_file(in, buffer, 3, ec));
    EXPECT_EQ(buffer, "hel");
    EXPECT_TRUE(isClear(ec));
    // A write to a read-only stream fails with the system's error.
    EXPECT_FALSE(fs.write_file(in, "x", 1, ec));
    EXPECT_EQ(errnoOf(ec), EBADF);
    EXPECT_TRUE(fs.close_file(in, ec));
    EXPECT_TRUE(fs.close_file(in, ec));  // already closed: nothing to do

    // A read from a write-only stream is a read error.
    file_handle write_only = fs.open_file(P(tmp / "f"), "ab", ec);
    EXPECT_FALSE(fs.read_file(write_only, buffer, 10, ec));
    // This failure is reported as EIO, while a write to a read-only stream above keeps the
    // system's EBADF.
    EXPECT_EQ(errnoOf(ec), EIO);
    fs.close_file(write_only, ec);
}

TEST_F(PosixFilesystemTest, OpenFileFailuresAndClosedHandles) {
    makeDir(tmp / "dir");
    struct Case {
        std::string file;
        const char* mode;
        int error;
    };
    // Opening for writing creates a file but no folder, and it refuses a directory.
    const Case cases[] = {
        {tmp / "missing", "rb", ENOENT},
        {tmp / "missing/f", "wb", ENOENT},
        {tmp / "dir", "wb", EISDIR},
    };
    for (const auto& c : cases) {
        file_handle f = fs.open_file(P(c.file), c.mode, ec);
        EXPECT_EQ(f.stream, nullptr) << c.file;
        EXPECT_EQ(errnoOf(ec), c.error) << c.file;
    }

    // A default handle has no stream. Writing nothing to it and closing it succeed; operations
    // that need the file fail with EINVAL.
    file_handle closed;
    std::string buffer = "old";
    clearError(ec);
    EXPECT_TRUE(fs.write_file(closed, "", 0, ec));  // nothing to write
    EXPECT_TRUE(isClear(ec));
    EXPECT_TRUE(fs.close_file(closed, ec));
    // Clears the code after each check, so that the next one cannot pass on the EINVAL left by the
    // one before.
    auto expectInvalid = [&](bool ok) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errnoOf(ec), EINVAL);
        clearError(ec);
    };
    expectInvalid(fs.read_file(closed, buffer, 10, ec));
    expectInvalid(fs.write_file(closed, "x", 1, ec));
    expectInvalid(fs.set_file_pointer(closed, 0, ec));
    EXPECT_EQ(fs.file_size(closed, ec), unknown_size);
    EXPECT_EQ(errnoOf(ec), EINVAL);
}

TEST_F(PosixFilesystemTest, ClosingReportsTheFullDisk) {
    file_handle f = fs.open_file(P("/dev/full"), "wb", ec);
    ASSERT_NE(f.stream, nullptr);
    // Eight bytes fit into the stream's buffer, so the device is not reached yet and the write
    // succeeds. The error appears when closing flushes the buffer.
    EXPECT_TRUE(fs.write_file(f, "buffered", 8, ec));
    EXPECT_FALSE(fs.close_file(f, ec));
    EXPECT_EQ(errnoOf(ec), ENOSPC);
    EXPECT_EQ(f.stream, nullptr);  // released all the same
}

// Codes returned by the unprivileged bodies: 0 when every check held, else the
// number of the first check that failed.
int firstFailure(std::initializer_list<bool> checks) {
    // Counting starts at 1 because 0 means that all held: for true, false, true the result is 2.
    int n = 1;
    for (bool ok : checks) {
        if (!ok)
            return n;
        ++n;
    }
    return 0;
}

TEST_F(PosixFilesystemTest, PermissionFailuresAsAnUnprivilegedUser) {
    writeFile(tmp / "rw", "");
    writeFile(tmp / "ro", "");
    writeFile(tmp / "wo", "");
    makeDir(tmp / "locked");
    writeFile(tmp / "locked/f", "");
    makeDir(tmp / "unreadable");
    // The temporary directory has to be reachable for the other user; otherwise every check would
    // fail at the directory and not at the file it is about.
    openToEveryone(tmp.path());
    // The modes are set explicitly because the umask would take bits away at creation.
    setMode(tmp / "rw", 0666);
    setMode(tmp / "ro", 0444);
    setMode(tmp / "wo", 0222);
    setMode(tmp / "locked", 0700);      // no search permission for others
    setMode(tmp / "unreadable", 0711);  // searchable, not listable

    int result = runUnprivileged([&] {
        posix_filesystem ufs;
        std::error_code code;
        // Each result is joined with its code in one expression, since the next call overwrites
        // the code. The order matters too: && runs the call first and looks at the code
        // afterwards.
        bool rw = ufs.is_writable(P(tmp / "rw"), code) && isClear(code);
        bool ro = !ufs.is_writable(P(tmp / "ro"), code) && isClear(code);
        // Writable but not readable is not writable in this sense.
        bool wo = !ufs.is_writable(P(tmp / "wo"), code) && isClear(code);
        bool missing = !ufs.is_writable(P(tmp / "none"), code) && errnoOf(code) == ENOENT;
        // The folder forbids the search, so whether the file exists cannot be known: the type is
        // unknown, not not_found, and the error is reported.
        file_status st = ufs.status(P(tmp / "locked/f"), code);
        bool stat =
            st.type == file_type::unknown && st.perms == unknown_perms && errnoOf(code) == EACCES;
        bool exists = !ufs.exists(P(tmp / "locked/f"), code) && errnoOf(code) == EACCES;
        bool size =
            ufs.file_size(P(tmp / "locked/f"), code) == unknown_size && errnoOf(code) == EACCES;
        // Only a missing path falls back to its ancestor; one that may not be reached is an error.
        bool space = !ufs.space(P(tmp / "locked/f"), code).valid && errnoOf(code) == EACCES;
        auto dir = ufs.open_directory(P(tmp / "unreadable"), code);
        // As with other failed opens, a reader is returned and is finished from the start.
        bool listing = errnoOf(code) == EACCES && dir->finished();
        bool mkdir = !ufs.mkdir(P(tmp / "new"), code) && errnoOf(code) == EACCES;
        bool open =
            ufs.open_file(P(tmp / "ro"), "wb", code).stream == nullptr && errnoOf(code) == EACCES;
        // Changing a mode takes ownership, not write permission, so mode 0666 does not help and
        // the error is EPERM.
        bool chmod = !ufs.set_executable(P(tmp / "rw"), true, code) && errnoOf(code) == EPERM;
        // Removing a name needs write permission on the folder and not on the file, so this fails
        // although anyone may write to the file.
        bool remove = !ufs.remove_impl(P(tmp / "rw"), code) && errnoOf(code) == EACCES;
        // The position in this list is the number reported on failure: 5, for example, stands for
        // stat. New checks belong at the end if the numbers are to stay.
        return firstFailure(
            {rw, ro, wo, missing, stat, exists, size, space, listing, mkdir, open, chmod, remove});
    });
    EXPECT_EQ(result, 0);
}

// A NUL byte would cut the path short at the C interface, so that the call
// acted on another file (here always one that exists): every operation
// refuses such a path and leaves that file alone.
TEST_F(PosixFilesystemTest, APathHoldingANulByteIsRefusedByEveryOperation) {
    writeFile(tmp / "real", "content");
    setMode(tmp / "real", 0644);
    makeDir(tmp / "dir");
    // The lengths count the zero byte: 4 letters, the zero and 6 letters make 11. Built without a
    // length, the string would end at the zero and be the plain name.
    const path cut = P(tmp / std::string("real\0suffix", 11));
    const path cutDir = P(tmp / std::string("dir\0x", 5));
    // Cut short, this names "new", which does not exist. An operation that creates something there
    // would leave an entry for the listing at the end to find.
    const path fresh = P(tmp / std::string("new\0x", 5));
    const path real = P(tmp / "real");
    std::string buffer;
    // The calls are stored as functions and run later, so that each starts with a clear code and
    // its own trace name. Where an operation takes two paths, each position has its own entry.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"exists", [&] { EXPECT_FALSE(fs.exists(cut, ec)); }},
        {"status", [&] { EXPECT_EQ(fs.status(cut, ec).type, file_type::unknown); }},
        {"symlink_status", [&] { EXPECT_EQ(fs.symlink_status(cut, ec).type, file_type::unknown); }},
        {"file_size", [&] { EXPECT_EQ(fs.file_size(cut, ec), unknown_size); }},
        {"read_symlink", [&] { EXPECT_TRUE(fs.read_symlink(cut, ec).empty()); }},
        {"is_writable", [&] { EXPECT_FALSE(fs.is_writable(cut, ec)); }},
        {"open_directory", [&] { EXPECT_TRUE(fs.open_directory(cutDir, ec)->finished()); }},
        {"space", [&] { EXPECT_FALSE(fs.space(cut, ec).valid); }},
        {"resize", [&] { EXPECT_FALSE(fs.resize(cut, 3, ec)); }},
        {"chdir", [&] { EXPECT_FALSE(fs.chdir(cutDir, ec)); }},
        {"absolute_path", [&] { EXPECT_TRUE(fs.absolute_path(cut, ec).empty()); }},
        {"mkdir", [&] { EXPECT_FALSE(fs.mkdir(fresh, ec)); }},
        {"rmdir", [&] { EXPECT_FALSE(fs.rmdir(cutDir, ec)); }},
        {"rename from", [&] { EXPECT_FALSE(fs.rename(cut, P(tmp / "moved"), ec)); }},
        {"rename to", [&] { EXPECT_FALSE(fs.rename(P(tmp / "real"), fresh, ec)); }},
        {"symlink link", [&] { EXPECT_FALSE(fs.symlink(fresh, real, ec)); }},
        {"symlink target", [&] { EXPECT_FALSE(fs.symlink(P(tmp / "link"), cut, ec)); }},
        {"set_executable", [&] { EXPECT_FALSE(fs.set_executable(cut, true, ec)); }},
        {"last_write_time", [&] { EXPECT_EQ(fs.last_write_time(cut, ec), file_time{}); }},
        {"open_file", [&] { EXPECT_EQ(fs.open_file(cut, "r+b", ec).stream, nullptr); }},
        {"remove_impl", [&] { EXPECT_FALSE(fs.remove_impl(cut, ec)); }},
        {"copy_file from", [&] { EXPECT_FALSE(fs.copy_file(cut, P(tmp / "copy"), false, ec)); }},
        {"copy_file to", [&] { EXPECT_FALSE(fs.copy_file(real, fresh, false, ec)); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        clearError(ec);
        call();
        EXPECT_EQ(errnoOf(ec), EINVAL);
    }
    // Content, mode and listing together show that no call reached the shortened name: resize
    // would change the content, set_executable the mode, and rename, link, copy or mkdir the list
    // of names.
    EXPECT_EQ(readFile(tmp / "real"), "content");
    EXPECT_EQ(modeOf(tmp / "real"), 0644);
    EXPECT_TRUE(present(tmp / "dir"));
    EXPECT_EQ(fsfixture::entriesOf(tmp.path()), (std::vector<std::string>{"dir", "real"}));
}

// The descriptors of this process that are open on `file`.
std::vector<int> descriptorsOn(const std::string& file) {
    // Finds them through the links in /proc/self/fd, whose targets are resolved absolute paths, so
    // `file` has to be given in that form.
    std::vector<int> found;
    for (const std::string& name : fsfixture::entriesOf("/proc/self/fd")) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        // A descriptor may be gone by now, such as one used for the listing itself; readlink then
        // fails and the entry is skipped. The length is passed on because readlink adds no
        // terminator.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == file)
            found.push_back(std::stoi(name));
    }
    return found;
}

mode_t currentUmask() {
    // The mask can only be read by setting it, so it is 0 for a moment and then put back. No other
    // thread may create files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor that is not open gives negative flags and counts as false.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST_F(PosixFilesystemTest, EveryDescriptorItOpensIsCloseOnExec) {
    const std::string file = tmp / "f";
    writeFile(file, "x");
    makeDir(tmp / "dir");
    // Covers reading, writing and appending, with and without "b" and "+", because the flag has to
    // be set whichever mode is asked for.
    for (const char* mode : {"r", "rb", "r+", "w", "wb", "w+b", "a", "ab", "a+"}) {
        SCOPED_TRACE(mode);
        file_handle f = fs.open_file(P(file), mode, ec);
        ASSERT_NE(f.stream, nullptr);
        EXPECT_TRUE(closeOnExec(::fileno(f.stream)));
        fs.close_file(f, ec);
    }
    {
        std::unique_ptr<base_directory> dir = fs.open_directory(P(tmp / "dir"), ec);
        ASSERT_TRUE(isClear(ec));
        // The directory reader does not show its descriptor, so it is looked up by path. Exactly
        // one must be found, or the check below could concern the wrong one.
        const std::vector<int> fds = descriptorsOn(tmp / "dir");
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_TRUE(closeOnExec(fds[0]));
    }
    temp_file created = fs.create_temp_file(P(tmp / "target"), ec);
    ASSERT_NE(created.handle.stream, nullptr);
    EXPECT_TRUE(closeOnExec(::fileno(created.handle.stream)));
    fs.close_file(created.handle, ec);
    file_handle exclusive = fs.create_exclusive(P(tmp / "exclusive"), ec);
    ASSERT_NE(exclusive.stream, nullptr);
    EXPECT_TRUE(closeOnExec(::fileno(exclusive.stream)));
    fs.close_file(exclusive, ec);
}

TEST_F(PosixFilesystemTest, OpenFileNeverBlocksOnAFifoAndRefusesUnknownModes) {
    makeFifo(tmp / "fifo");
    // Without a writer the open would wait forever; the alarm ends the test
    // instead of hanging the suite.
    ::alarm(20);
    file_handle in = fs.open_file(P(tmp / "fifo"), "rb", ec);
    ::alarm(0);
    ASSERT_NE(in.stream, nullptr) << ec.message();
    EXPECT_EQ(fs.status(in, ec).type, file_type::fifo);
    std::string buffer = "old";
    // A pipe without a writer is at its end, so this is the normal end of file: success and an
    // empty buffer.
    EXPECT_TRUE(fs.read_file(in, buffer, 10, ec));  // no writer: the end at once
    EXPECT_EQ(buffer, "");
    fs.close_file(in, ec);
    // Without a reader, writing cannot start: a failure, not a hang.
    EXPECT_EQ(fs.open_file(P(tmp / "fifo"), "wb", ec).stream, nullptr);
    EXPECT_EQ(errnoOf(ec), ENXIO);

    writeFile(tmp / "f", "kept");
    // The last two begin like valid modes. They must be refused before the file is opened, since
    // "wz" taken as "w" would empty it; the content check below shows that.
    for (const char* mode : {"", "q", "rw", "r+q", "wz"}) {
        EXPECT_EQ(fs.open_file(P(tmp / "f"), mode, ec).stream, nullptr) << mode;
        EXPECT_EQ(errnoOf(ec), EINVAL) << mode;
    }
    EXPECT_EQ(readFile(tmp / "f"), "kept");
    // "x" creates only a new file.
    EXPECT_EQ(fs.open_file(P(tmp / "f"), "wbx", ec).stream, nullptr);
    EXPECT_EQ(errnoOf(ec), EEXIST);
    EXPECT_EQ(readFile(tmp / "f"), "kept");
}

TEST_F(PosixFilesystemTest, StatusOfAnOpenFile) {
    writeFile(tmp / "exe", "");
    setMode(tmp / "exe", 0755);
    makeDir(tmp / "dir");
    // The second value is perms: 1 for the executable file and the directory, 0 for the device. A
    // directory can be opened with "rb" for this purpose.
    const std::pair<std::string, file_status> cases[] = {
        {tmp / "exe", {file_type::regular, 1}},
        {tmp / "dir", {file_type::directory, 1}},
        {"/dev/null", {file_type::character, 0}},
    };
    for (const auto& [file, expected] : cases) {
        file_handle f = fs.open_file(P(file), "rb", ec);
        ASSERT_NE(f.stream, nullptr) << file;
        const file_status st = fs.status(f, ec);
        EXPECT_TRUE(isClear(ec)) << file;
        EXPECT_EQ(st.type, expected.type) << file;
        EXPECT_EQ(st.perms, expected.perms) << file;
        fs.close_file(f, ec);
    }
    file_handle closed;
    EXPECT_EQ(fs.status(closed, ec).type, file_type::unknown);
    EXPECT_EQ(errnoOf(ec), EINVAL);
}

TEST_F(PosixFilesystemTest, CreateTempFileMakesANewHiddenFileBesideTheTarget) {
    writeFile(tmp / "target", "old");
    const path target = P(tmp / "target");
    temp_file a = fs.create_temp_file(target, ec);
    ASSERT_TRUE(isClear(ec)) << ec.message();
    temp_file b = fs.create_temp_file(target, ec);
    ASSERT_TRUE(isClear(ec));
    // Two files for the same target must not share a name, even while both are open.
    EXPECT_NE(a.path, b.path);
    for (temp_file* t : {&a, &b}) {
        // The same folder means the same file system, which the rename further down needs in order
        // to replace the target in one step.
        EXPECT_EQ(t->path.parent_path(), target.parent_path());
        EXPECT_THAT(t->path.filename(), ::testing::MatchesRegex("\\.target\\.[0-9a-f]{16}\\.tmp"));
        EXPECT_EQ(readFile(t->path.toUnixyPath()), "");
    }
    // Open for writing and reading back.
    EXPECT_TRUE(fs.write_file(a.handle, "staged", 6, ec));
    EXPECT_TRUE(fs.set_file_pointer(a.handle, 0, ec));
    std::string buffer;
    EXPECT_TRUE(fs.read_file(a.handle, buffer, 100, ec));
    EXPECT_EQ(buffer, "staged");
    EXPECT_TRUE(fs.close_file(a.handle, ec));
    EXPECT_TRUE(fs.close_file(b.handle, ec));
    EXPECT_EQ(readFile(tmp / "target"), "old");
    // The mode is that of an ordinary new file and not a private one: with a umask of 022 it is
    // 0644.
    EXPECT_EQ(modeOf(a.path.toUnixyPath()), 0666 & ~static_cast<int>(currentUmask()));
    // Until this rename the target still holds "old"; the rename puts the staged content in its
    // place.
    EXPECT_TRUE(fs.rename(a.path, target, ec));
    EXPECT_EQ(readFile(tmp / "target"), "staged");

    // A target name at the length limit still leaves room for the rest.
    const path longTarget = P(tmp / std::string(255, 'n'));
    temp_file c = fs.create_temp_file(longTarget, ec);
    ASSERT_NE(c.handle.stream, nullptr) << ec.message();
    // The dots, the 16 digits and the ending take 22 bytes, so at most 233 of the 255 letters can
    // be kept in a name of this pattern.
    EXPECT_LE(c.path.filename().size(), 255u);
    fs.close_file(c.handle, ec);
}

TEST_F(PosixFilesystemTest, CreateTempFileFailures) {
    // In the second case the text before the zero byte is "dir"; the empty listing at the end
    // shows that nothing was made under that name either.
    const std::pair<path, int> cases[] = {
        {P(tmp / "missing/target"), ENOENT},
        {P(tmp / std::string("dir\0x/target", 12)), EINVAL},
        {path{}, EINVAL},  // no folder to put it in
    };
    for (const auto& [target, error] : cases) {
        temp_file t = fs.create_temp_file(target, ec);
        EXPECT_EQ(t.handle.stream, nullptr) << target;
        // A failure leaves no path, so a caller cannot go on to rename or remove a file that was
        // never made.
        EXPECT_TRUE(t.path.empty()) << target;
        EXPECT_EQ(errnoOf(ec), error) << target;
    }
    EXPECT_TRUE(fsfixture::entriesOf(tmp.path()).empty());
}

std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    // A byte differs from the one 4096 places later by 248 modulo 251, so a block that is dropped,
    // repeated or swapped with its neighbour changes the content.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7919 + i / 4096) % 251);
    return s;
}

// The kernel copies a file on the same file system; from another one (tmpfs,
// procfs) it refuses, and the copy goes through a buffer instead. Either way
// the target gets every byte, the execute bits asked for and nothing beside.
// What another user may have made of a name is judged through the folder
// that was opened: a link, a file, a folder of another user or one others
// may write to are refused, each with its reason.
TEST_F(PosixFilesystemTest, MakePrivateDirectoryCreatesOrChecksTheOpenedFolder) {
    makeDir(tmp / "ours", 0700);
    makeLink(tmp / "ours", tmp / "link");
    writeFile(tmp / "file", "");
    makeDir(tmp / "shared");
    // Set after creation, because the umask would remove the write bits. The sticky bit does not
    // make a folder private: others may still create entries in it.
    setMode(tmp / "shared", 01777);
    makeDir(tmp / "group");
    setMode(tmp / "group", 0770);
    makeDir(tmp / "theirs", 0700);
    // Giving a folder to another user needs privilege; without it the test stops here.
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    struct Case {
        std::string dir;
        std::error_code expected;  // empty: usable
    };
    // fresh appears twice on purpose: the first call creates it, the second has to accept what it
    // finds. Only the last component is created, so a missing parent gives ENOENT.
    const Case cases[] = {
        {tmp / "fresh", {}},
        {tmp / "fresh", {}},  // again: still ours
        {tmp / "ours", {}},
        {tmp / "missing/below", makeError(ENOENT)},
        {tmp / "link", private_errc::is_link},
        {tmp / "file", private_errc::not_a_directory},
        {tmp / "shared", private_errc::others_may_write},
        {tmp / "group", private_errc::others_may_write},
        {tmp / "theirs", private_errc::other_owner},
        {tmp / std::string("b\0c", 3), makeError(EINVAL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const bool usable = fs.make_private_directory(P(c.dir), ec);
        // An error_code converts to false when its value is 0, so an empty expectation means that
        // the folder is usable.
        EXPECT_EQ(usable, !c.expected);
        if (c.expected)
            EXPECT_EQ(ec, c.expected) << ec.message();
        else
            EXPECT_TRUE(isClear(ec)) << ec.message();
        // A name taken by something else is an existing file to those who
        // only ask that.
        if (c.expected.category() == private_category()) {
            // The private codes have their own category but compare equal to the general condition
            // file_exists, so callers may test for either.
            EXPECT_EQ(ec, std::errc::file_exists);
        }
    }
    // The new folder is open to its owner only. The shared one keeps its mode: an unsuitable
    // folder is refused, not repaired.
    EXPECT_EQ(modeOf(tmp / "fresh"), 0700);
    EXPECT_EQ(modeOf(tmp / "shared"), 01777);
}

// An exclusive file is new or not at all: nothing in the way is opened,
// truncated or followed.
TEST_F(PosixFilesystemTest, CreateExclusiveMakesOnlyANewFile) {
    writeFile(tmp / "existing", "keep");
    writeFile(tmp / "target", "keep too");
    makeLink("target", tmp / "link");
    makeLink("nowhere", tmp / "dangling");

    file_handle f = fs.create_exclusive(P(tmp / "new"), ec);
    ASSERT_NE(f.stream, nullptr);
    ASSERT_TRUE(fs.write_file(f, "abc", 3, ec));
    // Taken from the open handle, then compared with what the name leads to after closing, which
    // shows that both are the same file.
    const file_identity opened = fs.identify_open_file(f, ec);
    ASSERT_TRUE(isClear(ec));
    ASSERT_TRUE(fs.close_file(f, ec));
    EXPECT_EQ(readFile(tmp / "new"), "abc");
    EXPECT_TRUE(opened.same_file(fs.identify(P(tmp / "new"), ec)));
    EXPECT_TRUE(opened.owned);
    EXPECT_EQ(opened.links, 1u);
    // An empty code means no objection: a regular file, owned by this user, with a single name.
    EXPECT_EQ(private_file_problem(opened), std::error_code());

    // The links are refused as names that are taken, wherever they lead. For the dangling one,
    // following it would have created "nowhere".
    for (const char* name : {"existing", "link", "dangling"}) {
        SCOPED_TRACE(name);
        file_handle none = fs.create_exclusive(P(tmp / name), ec);
        EXPECT_EQ(none.stream, nullptr);
        EXPECT_EQ(errnoOf(ec), EEXIST);
    }
    EXPECT_EQ(readFile(tmp / "existing"), "keep");
    EXPECT_EQ(readFile(tmp / "target"), "keep too");
    EXPECT_FALSE(present(tmp / "nowhere"));
}

TEST_F(PosixFilesystemTest, PrivateFileProblemOfWhatADescriptorShows) {
    writeFile(tmp / "own", "x");
    writeFile(tmp / "linked", "x");
    // The second name raises the link count to 2, which means that the content can also be reached
    // from elsewhere.
    ASSERT_EQ(::link((tmp / "linked").c_str(), (tmp / "second name").c_str()), 0);
    writeFile(tmp / "theirs", "x");
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    makeFifo(tmp / "pipe");
    struct Case {
        std::string file;
        std::error_code expected;
    };
    const Case cases[] = {
        {tmp / "own", {}},
        {tmp / "linked", private_errc::several_links},
        {tmp / "theirs", private_errc::other_owner},
        {tmp / "pipe", private_errc::not_regular_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Opening the pipe does not wait for a writer, so its type can be judged from the reader
        // like that of the others.
        std::unique_ptr<base_content_reader> reader = fs.open_for_reading(P(c.file), ec);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(private_file_problem(reader->identify(ec)), c.expected);
    }
}

// What is copied is the file that was opened, even when its name has come
// to name another one.
TEST_F(PosixFilesystemTest, CopyOpenFileBeneathCopiesTheOpenedFile) {
    const std::string content = std::string(100000, 'o') + "end";
    writeFile(tmp / "source", content);
    makeDir(tmp / "to");
    scoped_file source(fs, fs.open_file(P(tmp / "source"), "rb", ec));
    ASSERT_TRUE(source.is_open());
    // The file is moved after it was opened and another is put under its old name. A copy that
    // opened the name again would contain "planted".
    ASSERT_EQ(::rename((tmp / "source").c_str(), (tmp / "moved").c_str()), 0);
    writeFile(tmp / "source", "planted");

    // The target is given relative to the folder in the second argument. The true asks for the
    // execute bits.
    ASSERT_TRUE(fs.copy_open_file_beneath(source, P(tmp.path()), P("to/copy"), true, ec))
        << ec.message();
    // The call closes the source it was given, so the caller must not read from it afterwards.
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(readFile(tmp / "to/copy"), content);
    EXPECT_EQ(modeOf(tmp / "to/copy") & 0111, 0111);
    // The copy is the only entry, so no temporary has stayed beside it.
    EXPECT_EQ(fsfixture::entriesOf(tmp / "to"), (std::vector<std::string>{"copy"}));
}

TEST_F(PosixFilesystemTest, CopyFileCopiesInTheKernelOrThroughABuffer) {
    TempDir shm("/dev/shm");
    // Read to the end with stdio, because the size reported for this file says nothing about its
    // content.
    std::string procText;
    {
        std::FILE* f = std::fopen("/proc/version", "rb");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        procText.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    // 3 MiB and 17 bytes, 3145745 in all. The odd rest makes sure that a last, partly filled step
    // is copied too.
    const std::string big = patterned((std::size_t{3} << 20) + 17);  // several kernel steps
    writeFile(tmp / "same-fs", big);
    writeFile(tmp / "empty", "");
    writeFile(shm / "other-fs", big);
    // The source can be executed while its case asks for a copy that cannot, so the bits must come
    // from the argument and not from the source.
    setMode(shm / "other-fs", 0755);
    makeDir(tmp / "out");
    struct Case {
        std::string from;
        std::string content;
        bool executable;
    };
    const Case cases[] = {
        {tmp / "same-fs", big, true},
        {tmp / "empty", "", false},
        {shm / "other-fs", big, false},
        // Reports size 0 but has content: only reading to the end finds it.
        {"/proc/version", procText, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        writeFile(tmp / "out/target", "previous content, longer than some sources");
        EXPECT_TRUE(fs.copy_file(P(c.from), P(tmp / "out/target"), c.executable, ec));
        EXPECT_TRUE(isClear(ec)) << ec.message();
        // Compared inside EXPECT_TRUE so that a failure does not print several megabytes.
        EXPECT_TRUE(readFile(tmp / "out/target") == c.content);
        EXPECT_EQ(modeOf(tmp / "out/target") & 0111, c.executable ? 0111 : 0);
        EXPECT_EQ(fsfixture::entriesOf(tmp / "out"), std::vector<std::string>{"target"});
    }
}

TEST_F(PosixFilesystemTest, CopyFileFailuresLeaveTheTargetAndNoTemporary) {
    writeFile(tmp / "src", "content");
    makeDir(tmp / "dir");
    makeDir(tmp / "out");
    const std::pair<std::string, int> cases[] = {
        {tmp / "missing", ENOENT},
        {tmp / "dir", EISDIR},
    };
    for (const auto& [from, error] : cases) {
        SCOPED_TRACE(from);
        // Written again in each round, so that a target damaged by one case cannot hide in the
        // next.
        writeFile(tmp / "out/target", "previous");
        EXPECT_FALSE(fs.copy_file(P(from), P(tmp / "out/target"), false, ec));
        EXPECT_EQ(errnoOf(ec), error);
        EXPECT_EQ(readFile(tmp / "out/target"), "previous");
        EXPECT_EQ(fsfixture::entriesOf(tmp / "out"), std::vector<std::string>{"target"});
    }
    // The source is fine here; the folder for the target is missing, and the copy does not create
    // it.
    EXPECT_FALSE(fs.copy_file(P(tmp / "src"), P(tmp / "no-folder/target"), false, ec));
    EXPECT_EQ(errnoOf(ec), ENOENT);
}

// A write that fails part-way (here the file size limit of the process, in a
// child so that the limit stays there) fails the copy in both ways of
// copying, and removes the partial temporary.
TEST_F(PosixFilesystemTest, CopyFileThatFailsPartWayRemovesItsTemporary) {
    TempDir shm("/dev/shm");
    const std::string big = patterned(std::size_t{1} << 20);
    writeFile(tmp / "same-fs", big);
    writeFile(shm / "other-fs", big);
    makeDir(tmp / "out");
    // The first source can be copied by the kernel, the second has to go through the buffer, so
    // both ways run into the limit.
    for (const std::string& from : {tmp / "same-fs", shm / "other-fs"}) {
        SCOPED_TRACE(from);
        writeFile(tmp / "out/target", "previous");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // 64 KiB against a source of 1 MiB, so some of the content is written before the
            // failure. With SIGXFSZ ignored, the write returns EFBIG; otherwise the signal would
            // end the child.
            const rlimit limit{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::error_code childEc;
            // The child reports through _exit, which runs no destructors, so it cannot remove the
            // temporary directories that the parent still uses.
            const bool copied = fs.copy_file(P(from), P(tmp / "out/target"), false, childEc);
            ::_exit(copied ? 1 : errnoOf(childEc) == EFBIG ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Tells a normal exit from death by a signal; the exit status has a meaning only in the
        // first case.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: copied, 2: another error";
        EXPECT_EQ(readFile(tmp / "out/target"), "previous");
        EXPECT_EQ(fsfixture::entriesOf(tmp / "out"), std::vector<std::string>{"target"});
    }
}

TEST_F(PosixFilesystemTest, ScopedFileClosesWhatItOwns) {
    const std::string file = tmp / "f";
    writeFile(file, "x");
    // Kept outside the block only for the failure message, since the owner is gone by then.
    int fd = -1;
    {
        scoped_file owner(fs, fs.open_file(P(file), "rb", ec));
        ASSERT_TRUE(owner.is_open());
        fd = ::fileno(owner.get().stream);
        // The handle passes from one owner to the next and the old one is left empty. The count of
        // one below shows that moving neither duplicates nor closes the descriptor.
        scoped_file moved(std::move(owner));
        EXPECT_FALSE(owner.is_open());
        EXPECT_TRUE(moved.is_open());
        scoped_file assigned;
        assigned = std::move(moved);
        EXPECT_EQ(descriptorsOn(file).size(), 1u);
    }
    EXPECT_TRUE(descriptorsOn(file).empty()) << "fd " << fd;

    // Assigning over an owner closes what it held.
    scoped_file first(fs, fs.open_file(P(file), "rb", ec));
    // The right side opens the file a second time before the assignment, so two descriptors exist
    // for a moment; one is left once the old handle is closed.
    first = scoped_file(fs, fs.open_file(P(file), "rb", ec));
    EXPECT_EQ(descriptorsOn(file).size(), 1u);
    // release gives the handle up unclosed.
    file_handle released = first.release();
    EXPECT_FALSE(first.is_open());
    // With nothing left to close this succeeds, and the count that follows shows that the released
    // handle is still open.
    EXPECT_TRUE(first.close(ec));
    EXPECT_EQ(descriptorsOn(file).size(), 1u);
    fs.close_file(released, ec);

    // close reports what the destructor would have to ignore.
    scoped_file full(fs, fs.open_file(P("/dev/full"), "wb", ec));
    EXPECT_TRUE(fs.write_file(full.get(), "buffered", 8, ec));
    // The buffered bytes reach the full device only now. The owner is empty even after this
    // failure, so the destructor does not close the stream again.
    EXPECT_FALSE(full.close(ec));
    EXPECT_EQ(errnoOf(ec), ENOSPC);
    EXPECT_FALSE(full.is_open());
    // The second close finds nothing to do; it succeeds and clears the ENOSPC left by the first.
    EXPECT_TRUE(full.close(ec));
    EXPECT_TRUE(isClear(ec));
}

}  // namespace
}  // namespace ostrum::filesystem
