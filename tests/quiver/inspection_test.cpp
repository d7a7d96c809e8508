// Folder inspection on real trees in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver/release.h"
#include "quiver/sha1_cacher.h"
#include "quiver/update_solution.h"
#include "quiver_test_support.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace quiver {
namespace {

using ostrum::filesystem::path;
using quiver::testing::ProblemCapture;
using velmora::testing::Fault;
using velmora::testing::FsOp;
using velmora::testing::LogCapture;
using velmora::testing::writeFile;

using quiver::testing::texts;
using quiver::testing::u;

// Gives each test a tree of its own. The inspected folder is "root" inside the temporary folder,
// so links to it, a cache file or a staging path can lie beside it without being part of what is
// inspected. Tests shape the tree with plain system calls and then read it back through inspect()
// or the release factories.
class InspectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);
        root_ = u(dir_ / "root");
    }
    std::string at(const std::string& name) const { return dir_ / ("root/" + name); }
    // Makes one level only, so parents come first, as in "lib" before "lib/deep". The assertion
    // ends this helper, not the calling test, which goes on with the failure recorded.
    void mkdir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0); }

    // Inspects whatever root_ names at the time of the call. The release is handed back even when
    // it is not valid, so tests can look at what a failed inspection left in it.
    release inspect(const ostrum::filesystem::base_filesystem& fs, std::string* err = nullptr,
                    std::error_code* ecOut = nullptr) {
        ProblemCapture problems;
        std::error_code ec;
        release r = release::fromInspectedFolder(fs, root_, ec);
        if (err)
            *err = problems.take();
        if (ecOut)
            *ecOut = ec;
        return r;
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    path root_;
};

TEST_F(InspectionTest, RecordsDirectoriesFilesAndLinks) {
    mkdir("bin");
    mkdir("lib");
    mkdir("lib/deep");
    mkdir("empty");
    writeFile(at("bin/tool"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(at("bin/tool").c_str(), 0755), 0);
    writeFile(at("lib/deep/data"), std::string(100000, 'd'));
    writeFile(at("zero"), "");
    ASSERT_EQ(::symlink("lib", at("libs").c_str()), 0);  // to a directory: not descended
    ASSERT_EQ(::symlink("../../outside", at("bin/away").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);

    LogCapture log;
    std::error_code ec;
    release r = release::fromInspectedFolder(fs_, root_, ec);
    EXPECT_TRUE(r.valid);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(r.sources.empty());
    // The root counts as "." and the rest come by name, not in the order they were made ("empty"
    // was last). "libs" is absent although it leads to a directory.
    EXPECT_EQ(texts(r.directories),
              (std::vector<std::string>{".", "bin", "empty", "lib", "lib/deep"}));
    ASSERT_EQ(r.files.size(), 3u);
    EXPECT_EQ(r.files.at(u("bin/tool")),
              (file_entry{sha1("#!/bin/sh\n"), permissions::executable, 10}));
    EXPECT_EQ(r.files.at(u("lib/deep/data")),
              (file_entry{sha1(std::string(100000, 'd')), permissions::none, 100000}));
    EXPECT_EQ(r.files.at(u("zero")), (file_entry{sha1(""), permissions::none, 0}));
    ASSERT_EQ(r.links.size(), 3u);
    EXPECT_EQ(r.links.at(u("libs")), u("lib"));
    EXPECT_EQ(r.links.at(u("bin/away")), u("../../outside"));
    EXPECT_EQ(r.links.at(u("dangling")), u("nowhere"));

    // Hashing runs on the pool, not on the caller's thread, one line per file.
    std::set<std::thread::id> threads;
    std::size_t gets = 0;
    for (const LogCapture::Line& line : log.entries()) {
        if (line.message.rfind("SHA1 cacher get ", 0) == 0) {
            ++gets;
            threads.insert(line.thread);
        }
    }
    EXPECT_EQ(gets, 3u);
    // Means something only together with the count above: with no matching lines the set would be
    // empty and this would pass by itself.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(log.messages("Info").size(), 3u);
    EXPECT_TRUE(log.messages("Warning").empty());
    EXPECT_TRUE(log.messages("Error").empty());
}

TEST_F(InspectionTest, MissingFolderIsNotValid) {
    root_ = u(dir_ / "absent");
    std::string err;
    std::error_code ec;
    release r = inspect(fs_, &err, &ec);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    const std::string name = dir_ / "absent";
    EXPECT_EQ(err, "symlink_status failed with path " + name +
                       " error: No such file or directory\nFailed to iterate over the " + name +
                       " directory: No such file or directory\n");
}

// A named pipe or a socket in an installation is never opened (a pipe would
// block the inspection): it is a file of unknown content, which no release
// content matches, so an update replaces or removes it.
TEST_F(InspectionTest, PipesAndSocketsAreFilesOfUnknownContent) {
    mkdir("a");
    writeFile(at("a/file"), "x");
    ASSERT_EQ(::mkfifo(at("a/pipe").c_str(), 0755), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = at("socket");
    // sun_path is a small array inside the address. Strictly less leaves room for a terminating
    // zero, which copy() does not write but the zeroed address already holds.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    // bind() creates the socket's entry in the tree, and closing the descriptor leaves it there,
    // so the inspection meets a socket without a listener behind it.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listener);

    std::string err;
    std::error_code ec;
    release r = inspect(fs_, &err, &ec);
    EXPECT_TRUE(r.valid) << err;
    EXPECT_FALSE(ec);
    EXPECT_EQ(r.files.at(u("a/pipe")), (file_entry{"", permissions::none, 0}));
    EXPECT_EQ(r.files.at(u("socket")), (file_entry{"", permissions::none, 0}));
    EXPECT_EQ(r.files.at(u("a/file")).sha1, sha1("x"));
    // One line each, in the order of the walk.
    const std::string pipeLine =
        at("a/pipe") + " is a named pipe, not a file: an update replaces or removes it\n";
    const std::string socketLine =
        at("socket") + " is a socket, not a file: an update replaces or removes it\n";
    // A folder's entries come in no fixed order, so either line may be first. Comparing the full
    // text also shows that nothing else was reported.
    EXPECT_TRUE(err == pipeLine + socketLine || err == socketLine + pipeLine) << err;
}

TEST_F(InspectionTest, UnreadableEntriesAsAnUnprivilegedUser) {
    mkdir("open");
    mkdir("closed");
    writeFile(at("open/secret"), "s");
    writeFile(at("open/plain"), "p");
    writeFile(at("closed/inside"), "i");
    // The inspection below runs as another user, who must be able to reach the tree. The chmod to
    // 0 follows this call so that mode 0 is what the inspection finds.
    velmora::testing::openToEveryone(dir_.path());
    ASSERT_EQ(::chmod(at("open/secret").c_str(), 0), 0);

    // A file whose content cannot be read fails the inspection, naming the
    // file and the error: an unknown digest would make a plan delete and
    // download it again.
    int status = velmora::testing::runUnprivileged([&] {
        // Permission bits do not hold back root, so the checks run without privileges. They answer
        // with a number: 0 for success, another for the first check that failed, which the
        // EXPECT_EQ on the status then prints.
        LogCapture log;
        std::error_code ec;
        release r = release::fromInspectedFolder(fs_, root_, ec);
        if (r.valid)
            return 10;
        if (ec != std::errc::permission_denied)
            return 11;
        // One unreadable file gives two errors, the cacher's and then the inspection's, both
        // naming it; 13 is EACCES. The full list is compared, so the readable files must add none.
        if (log.messages("Error") !=
            std::vector<std::string>{
                "Error while caching hash for " + at("open/secret") + ", error: generic:13",
                "Failed to hash " + at("open/secret") + " error: Permission denied"})
            return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);

    // A directory that cannot be read stops the walk.
    ASSERT_EQ(::chmod(at("closed").c_str(), 0), 0);
    // "open/secret" is still unreadable here, so the text may hold lines about it too; the check
    // below therefore searches for the walk's line instead of comparing the whole. The status
    // numbers start at 20 to tell this run from the first.
    status = velmora::testing::runUnprivileged([&] {
        ProblemCapture problems;
        std::error_code ec;
        release r = release::fromInspectedFolder(fs_, root_, ec);
        const std::string err = problems.take();
        if (r.valid)
            return 20;
        if (ec != std::errc::permission_denied)
            return 21;
        if (err.find("Failed to iterate over the " + dir_ / "root" +
                     " directory: Permission denied\n") == std::string::npos)
            return 22;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// An installation moved elsewhere with a link left behind: the folder the
// root link leads to is inspected as the root.
TEST_F(InspectionTest, RootThatIsALinkIsInspectedThroughIt) {
    mkdir("d");
    writeFile(at("d/a"), "a");
    ASSERT_EQ(::symlink("a", at("d/l").c_str()), 0);
    ASSERT_EQ(::symlink("root", (dir_ / "via").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("root/d/a", (dir_ / "tofile").c_str()), 0);

    const release real = inspect(fs_);
    ASSERT_TRUE(real.valid);
    root_ = u(dir_ / "via");
    std::string err;
    const release linked = inspect(fs_, &err);
    EXPECT_TRUE(linked.valid) << err;
    EXPECT_EQ(texts(linked.directories), (std::vector<std::string>{".", "d"}));
    // Entries are keyed relative to the inspected root, so the way the root was reached leaves no
    // trace in them.
    EXPECT_EQ(linked.files, real.files);
    EXPECT_EQ(linked.links, real.links);
    // Nothing to do between the two views of one tree.
    const update_solution plan = computeUpdateSolution(u(dir_ / "staging"), linked, real);
    EXPECT_TRUE(plan.ok);
    EXPECT_TRUE(plan.operations.empty());

    // One link leads to nothing and the other to a file. The reasons differ, so only the presence
    // of an error is checked, and the text must name the link itself.
    for (const char* bad : {"dangling", "tofile"}) {
        SCOPED_TRACE(bad);
        root_ = u(dir_ / bad);
        std::error_code ec;
        const release r = inspect(fs_, &err, &ec);
        EXPECT_FALSE(r.valid);
        EXPECT_TRUE(r.links.empty());
        EXPECT_TRUE(ec);
        EXPECT_NE(err.find(dir_ / bad), std::string::npos) << err;
    }
}

// Runs `action` once, just before the file named `target` is first opened
// for hashing, to swap or change the file after the walk has seen it.
class SwappingFilesystem : public ostrum::filesystem::posix_filesystem {
  public:
    SwappingFilesystem(std::string target, std::function<void()> action)
        : target_(std::move(target)), action_(std::move(action)) {}

    std::unique_ptr<ostrum::filesystem::base_content_reader> open_for_reading(
        const path& p, std::error_code& ec) const override {
        fire(p);
        return posix_filesystem::open_for_reading(p, ec);
    }

  private:
    // Opens come from the hashing threads, hence the lock. It is held while the action runs, so a
    // second open waits until the swap is complete. The action must not open files through this
    // object, since the mutex is not recursive.
    void fire(const path& p) const {
        std::lock_guard lock(mutex_);
        if (!fired_ && p.toUnixyPath() == target_) {
            fired_ = true;
            action_();
        }
    }
    std::string target_;
    std::function<void()> action_;
    mutable std::mutex mutex_;
    mutable bool fired_ = false;
};

TEST_F(InspectionTest, FileSwappedOrChangedBeforeItIsHashed) {
    writeFile(at("other"), "another file");
    const std::string f = at("f");
    // symlink() and mkfifo() fail when the name exists, so the old file is removed first. Both
    // values are captured by copy because the returned function outlives this call.
    auto replaceBy = [f](const std::function<void()>& make) {
        return [f, make] {
            ASSERT_EQ(::unlink(f.c_str()), 0);
            make();
        };
    };
    struct Case {
        const char* name;
        std::function<void()> action;
        bool valid;
        std::string content;  // of "f" when valid
    };
    // What decides is the kind of entry met at the open: a regular file is hashed with its new
    // content, 17 bytes or 1 instead of 3, while a link or a pipe fails the inspection. Reading
    // /dev/zero would not end, and opening a pipe for reading would normally wait for a writer.
    const Case cases[] = {
        {"replaced by a link to another file",
         replaceBy([&] { ASSERT_EQ(::symlink(at("other").c_str(), f.c_str()), 0); }), false, ""},
        {"grown", [f] { writeFile(f, "old and then some"); }, true, "old and then some"},
        {"truncated", [f] { writeFile(f, "o"); }, true, "o"},
        {"replaced by a link to /dev/zero",
         replaceBy([f] { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); }), false, ""},
        {"replaced by a named pipe", replaceBy([f] { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }),
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(f.c_str());
        // The name is removed before this write because the previous case may have left a link or
        // a pipe there: writing through the link would change "other" or go to /dev/zero, and a
        // pipe would block.
        writeFile(f, "old");
        // A new object for each case, as one fires only once.
        SwappingFilesystem fs(f, c.action);
        std::string err;
        const release r = inspect(fs, &err);
        EXPECT_EQ(r.valid, c.valid) << err;
        if (c.valid) {
            // Digest and size always describe one and the same content.
            EXPECT_EQ(r.files.at(u("f")),
                      (file_entry{sha1(c.content), permissions::none, c.content.size()}));
        } else {
            EXPECT_NE(err.find(f), std::string::npos) << err;
        }
        // Holds in the failing cases too: a file that cannot be hashed does not take the others
        // out of the release.
        EXPECT_EQ(r.files.at(u("other")).sha1, sha1("another file"));
    }
}

TEST_F(InspectionTest, FilesystemFailuresAreReported) {
    mkdir("d");
    writeFile(at("d/a"), "a");
    writeFile(at("d/b"), "b");
    const std::string failedWalk = "Failed to iterate over the " + dir_ / "root" + " directory: ";
    struct Case {
        const char* name;
        Fault fault;
        std::string err;  // expected in the log (a part of it)
    };
    const Case cases[] = {
        {"status of a file", Fault::on(FsOp::identify).onCall(1).error(EIO),
         "symlink_status failed with path " + at("d/")},
        {"status of the root", Fault::on(FsOp::symlink_status).onCall(1).error(EIO),
         "symlink_status failed with path " + dir_ / "root" + " error: Input/output error\n"},
        // A failed read ends the walk at once.
        {"reading a directory", Fault::on(FsOp::read_directory).onCall(2).error(EIO),
         failedWalk + "Input/output error\n"},
        {"opening a directory", Fault::on(FsOp::open_directory).onCall(2).error(EACCES),
         "Error while iterating:Permission denied\n" + failedWalk + "Permission denied\n"},
        {"reading a link", Fault::on(FsOp::read_symlink).error(EIO),
         failedWalk + "Input/output error\n"},
        // No descriptor left: the file is not taken for one with changed content.
        {"opening a file for hashing", Fault::on(FsOp::open_for_reading).onCall(2).error(EMFILE),
         "Failed to hash " + at("d/") + "? error: Too many open files\n"},
    };
    // Without a link in the tree the read_symlink fault would have no call to hit.
    ASSERT_EQ(::symlink("a", at("d/link").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::FaultFilesystem faulty(fs_);
        faulty.inject(c.fault);
        std::string err;
        std::error_code ec;
        release r = inspect(faulty, &err, &ec);
        EXPECT_FALSE(r.valid);
        EXPECT_TRUE(ec) << "the error is carried out";
        // "?" stands for the one file name the case cannot know in advance.
        const std::size_t any = c.err.find('?');
        if (any == std::string::npos) {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        } else {
            // Splits the expected text at the "?" and skips exactly one character of the log
            // there, "a" or "b". With "d/? error" the "?" is at 2, so the 6 characters from
            // position 3 on must match.
            const std::size_t at = err.find(c.err.substr(0, any));
            ASSERT_NE(at, std::string::npos) << err;
            EXPECT_EQ(err.substr(at + any + 1, c.err.size() - any - 1), c.err.substr(any + 1))
                << err;
        }
    }
}

// A file written to while it is hashed is read again; one that never stops
// changing fails the inspection after a few reads instead of yielding a
// digest of no version of it.
TEST_F(InspectionTest, FileChangingWhileItIsHashed) {
    // Appends to the file after each read of it, for the first `changes` reads.
    class Appender : public ostrum::filesystem::posix_filesystem {
      public:
        Appender(std::string target, int changes) : target_(std::move(target)), left_(changes) {}
        std::unique_ptr<ostrum::filesystem::base_content_reader> open_for_reading(
            const path& p, std::error_code& ec) const override {
            auto inner = posix_filesystem::open_for_reading(p, ec);
            // Only a successful open of the target is counted and wrapped, so opens() tells how
            // often hashing that file was started.
            if (!inner || p.toUnixyPath() != target_)
                return inner;
            ++opens_;
            return std::make_unique<Reader>(std::move(inner), *this);
        }
        int opens() const { return opens_; }

      private:
        // As a member of Appender it may use the private counters. It keeps a reference to the
        // filesystem, which must therefore outlive each reader.
        class Reader : public ostrum::filesystem::base_content_reader {
          public:
            Reader(std::unique_ptr<base_content_reader> inner, const Appender& owner)
                : inner_(std::move(inner)), owner_(owner) {}
            ostrum::filesystem::file_identity identify(std::error_code& ec) override {
                return inner_->identify(ec);
            }
            std::size_t read(char* buffer, std::size_t max, std::error_code& ec) override {
                const std::size_t got = inner_->read(buffer, max, ec);
                if (got > 0 && owner_.left_ > 0) {
                    --owner_.left_;
                    // The append goes through a descriptor of its own, so the inner reader's
                    // position stays where it was and just the file grows.
                    const int fd = ::open(owner_.target_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    EXPECT_EQ(::write(fd, "+", 1), 1);
                    ::close(fd);
                }
                return got;
            }

          private:
            std::unique_ptr<base_content_reader> inner_;
            const Appender& owner_;
        };
        std::string target_;
        mutable int left_;
        mutable int opens_ = 0;
    };

    struct Case {
        const char* name;
        int changes;
        bool valid;
        int opens;
    };
    // With one change the first attempt starts on "content" and a "+" is appended under it; the
    // second open finds "content+" at rest and is accepted, hence 2 opens. The last case takes its
    // count from the cacher's own limit.
    const Case cases[] = {
        {"steady", 0, true, 1},
        {"changed during the first read", 1, true, 2},
        {"changed during every read", 1000, false, Sha1Cacher::kHashAttempts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(at("f"), "content");
        Appender fs(at("f"), c.changes);
        std::string err;
        const release r = inspect(fs, &err);
        EXPECT_EQ(r.valid, c.valid) << err;
        EXPECT_EQ(fs.opens(), c.opens);
        if (c.valid) {
            const std::string now = velmora::testing::readFile(at("f"));
            EXPECT_EQ(r.files.at(u("f")), (file_entry{sha1(now), permissions::none, now.size()}));
        } else {
            EXPECT_EQ(err, "Error while caching hash for " + at("f") + ", error: generic:16\n" +
                               at("f") + " kept changing while it was hashed\n");
        }
    }
}

TEST_F(InspectionTest, PersistentCacheIsLoadedAndWrittenBack) {
    writeFile(at("f"), "one");
    // Beside the root, so the cache is not itself inspected.
    const path cacheFile = u(dir_ / "cache");
    std::error_code ec;
    release first = release::fromInspectedFolderWithPersistentCache(fs_, root_, cacheFile, ec);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.files.at(u("f")).sha1, sha1("one"));
    const std::string saved = velmora::testing::readFile(dir_ / "cache");
    // Only the start of the text is checked: name, separator, digest and a space; what follows is
    // left open.
    EXPECT_EQ(saved.rfind("f /#// " + sha1("one") + " ", 0), 0u) << saved;

    // The cache answers for a file whose time did not change.
    struct stat before {};
    ASSERT_EQ(::stat(at("f").c_str(), &before), 0);
    // As long as "one", so the size gives nothing away either.
    writeFile(at("f"), "two");
    timespec times[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
    release cached = release::fromInspectedFolderWithPersistentCache(fs_, root_, cacheFile, ec);
    // The outdated digest is expected here: it shows that the answer came from the cache and not
    // from the file.
    EXPECT_EQ(cached.files.at(u("f")).sha1, sha1("one"));
    // Without the cache the content is read.
    release fresh = release::fromInspectedFolder(fs_, root_, ec);
    EXPECT_EQ(fresh.files.at(u("f")).sha1, sha1("two"));
}

}  // namespace
}  // namespace quiver
