// file_lock against other real processes: the flock(1) program of
// util-linux, which takes the same kind of lock, and children of the holder.
#include "filesystem/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "filesystem/fs_fixtures.h"
#include "filesystem/posix_filesystem.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ostrum::filesystem {
namespace {

using fsfixture::CurrentDirectory;
using fsfixture::errnoOf;
using fsfixture::makeDir;
using fsfixture::makeFifo;
using fsfixture::makeLink;
using fsfixture::modeOf;
using fsfixture::P;
using velmora::testing::BackgroundProcess;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

class FileLockTest : public ::testing::Test {
  protected:
    // Tries the lock without waiting: held, or the code why not.
    std::error_code tryLock() {
        std::error_code ec;
        file_lock::lock_file(P(file), lock_wait::fail, {}, ec);
        return ec;
    }
    // Whether a process other than this one can take the lock now.
    bool freeForOthers() { return runProcess({"flock", "--nonblock", file, "true"}).status == 0; }
    // Waits (bounded) until another process holds the lock.
    bool heldElsewhereSoon() {
        for (int i = 0; i < 2000; ++i) {
            if (tryLock() == std::errc::operation_would_block)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    TempDir tmp;
    std::string file = tmp / "folder.lock";
};

TEST_F(FileLockTest, ExcludesOtherHoldersAndIsCreatedPrivate) {
    std::error_code ec;
    file_lock lock = file_lock::lock_file(P(file), lock_wait::fail, {}, ec);
    ASSERT_TRUE(lock.held()) << ec.message();
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_FALSE(freeForOthers());
    // Per open file: a second lock in this process is kept out too.
    EXPECT_EQ(tryLock(), std::errc::operation_would_block);
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(freeForOthers());
    // The file stays, empty: removing it would let a newcomer lock another
    // file of the same name.
    EXPECT_EQ(readFile(file), "");
}

// Another process holds the lock: waiting, `on_wait` runs once and the call
// returns when the holder is gone, whether it ends or is killed.
TEST_F(FileLockTest, WaitsForTheHolderHoweverItEnds) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ends");
        const std::string stop = tmp / "stop";
        std::filesystem::remove(stop);
        // Holds the lock until the file `stop` appears; the command it runs
        // meanwhile does not hold it (--close).
        BackgroundProcess holder({"flock", "--close", file, "sh", "-c",
                                  "while [ ! -e '" + stop + "' ]; do sleep 0.02; done"},
                                 tmp / "out", tmp / "err");
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(heldElsewhereSoon()) << readFile(tmp / "err");

        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (killed)
                holder.kill(SIGKILL);
            else
                writeFile(stop, "");
        });
        int waits = 0;
        std::error_code ec;
        const file_lock lock = file_lock::lock_file(
            P(file), lock_wait::block, [&] { ++waits; }, ec);
        release.join();
        EXPECT_TRUE(lock.held()) << ec.message();
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(holder.wait(), killed ? 128 + SIGKILL : 0);
        writeFile(stop, "");  // ends the orphaned command of the killed holder
    }
}

// A child of the holder, started or exec'd, never holds the lock: the lock
// is free as soon as the holder releases it, while the child still runs.
TEST_F(FileLockTest, IsNotInheritedByChildren) {
    std::error_code ec;
    file_lock lock = file_lock::lock_file(P(file), lock_wait::fail, {}, ec);
    ASSERT_TRUE(lock.held()) << ec.message();
    BackgroundProcess child({"sleep", "30"}, tmp / "out", tmp / "err");
    ASSERT_TRUE(child.started());
    lock.release();
    EXPECT_TRUE(freeForOthers());
    EXPECT_TRUE(child.running());
}

TEST_F(FileLockTest, RefusesWhatIsNoLockFileWithoutTouchingIt) {
    writeFile(tmp / "target", "not a lock file");
    makeLink(tmp / "target", tmp / "link.lock");
    makeFifo(tmp / "pipe.lock");
    makeDir(tmp / "dir.lock");
    const struct {
        const char* name;
        int error;
    } cases[] = {
        {"link.lock", ELOOP},   // never followed: the target is not created or locked
        {"pipe.lock", EINVAL},  // opened without blocking, then refused
        {"dir.lock", EISDIR},
        {"missing/x.lock", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        const file_lock lock = file_lock::lock_file(P(tmp / c.name), lock_wait::block, {}, ec);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(errnoOf(ec), c.error) << ec.message();
    }
    EXPECT_EQ(readFile(tmp / "target"), "not a lock file");
    EXPECT_EQ(modeOf(tmp / "target"), 0644);
}

TEST_F(FileLockTest, ADirectoryIsLockedItself) {
    makeDir(tmp / "out");
    std::error_code ec;
    const file_lock first = file_lock::lock_directory(P(tmp / "out"), lock_wait::fail, {}, ec);
    ASSERT_TRUE(first.held()) << ec.message();
    EXPECT_NE(runProcess({"flock", "--nonblock", tmp / "out", "true"}).status, 0);
    const file_lock second = file_lock::lock_directory(P(tmp / "out"), lock_wait::fail, {}, ec);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(ec, std::errc::operation_would_block);

    // A link to a directory is not followed.
    makeLink(tmp / "out", tmp / "link");
    writeFile(tmp / "file", "");
    for (const char* name : {"link", "file"}) {
        EXPECT_FALSE(file_lock::lock_directory(P(tmp / name), lock_wait::fail, {}, ec).held());
        EXPECT_EQ(errnoOf(ec), ENOTDIR) << name;
    }
}

// Every name of one folder gives the one lock file beside it.
TEST_F(FileLockTest, TheLockFileOfAFolderLiesBesideItWhateverItIsCalled) {
    const posix_filesystem fs;
    makeDir(tmp / "base");
    makeDir(tmp / "base/folder");
    makeDir(tmp / "elsewhere");
    makeLink(tmp / "base/folder", tmp / "elsewhere/link-to-folder");
    makeLink(tmp / "base", tmp / "link-to-base");
    std::error_code ec;
    const std::string real = fs.canonical(P(tmp / "base"), ec).toUnixyPath() + "/folder.lock";
    CurrentDirectory cwd;
    ASSERT_EQ(::chdir((tmp / "base").c_str()), 0);
    for (const std::string& name :
         {tmp / "base/folder", tmp / "base/folder/", std::string("folder"), std::string("./folder"),
          tmp / "elsewhere/../base/folder", tmp / "elsewhere/link-to-folder",
          tmp / "link-to-base/folder"}) {
        EXPECT_EQ(lock_file_beside(fs, P(name), ec).toUnixyPath(), real) << name;
        EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
    // A folder not made yet: beside where it will be.
    EXPECT_EQ(lock_file_beside(fs, P(tmp / "link-to-base/new"), ec).toUnixyPath(),
              fs.canonical(P(tmp / "base"), ec).toUnixyPath() + "/new.lock");
    EXPECT_EQ(lock_file_beside(fs, P("/"), ec), path());
    EXPECT_EQ(errnoOf(ec), EINVAL);
}

}  // namespace
}  // namespace ostrum::filesystem
