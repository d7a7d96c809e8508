// Folder inspection on real trees in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver/release.h"
#include "quiver/sha1_cacher.h"
#include "quiver_test_support.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace quiver {
namespace {

using ostrum::filesystem::path;
using velmora::testing::LogCapture;
using quiver::testing::StderrCapture;
using velmora::testing::Fault;
using velmora::testing::FsOp;
using velmora::testing::writeFile;

using quiver::testing::texts;
using quiver::testing::u;

class InspectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);
        root_ = u(dir_ / "root");
    }
    std::string at(const std::string& name) const { return dir_ / ("root/" + name); }
    void mkdir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0); }

    release inspect(const ostrum::filesystem::base_filesystem& fs, std::string* err = nullptr,
                    std::error_code* ecOut = nullptr) {
        StderrCapture capture;
        std::error_code ec;
        release r = release::fromInspectedFolder(fs, root_, ec);
        const std::string written = capture.take();
        if (err)
            *err = written;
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
    std::string err;
    std::error_code ec;
    release r = inspect(fs_, &err, &ec);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(ec);
    EXPECT_TRUE(r.sources.empty());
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
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(log.messages("Info").size(), 3u);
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

TEST_F(InspectionTest, NamedPipeIsNotValid) {
    mkdir("a");
    writeFile(at("a/file"), "x");
    ASSERT_EQ(::mkfifo(at("a/pipe").c_str(), 0644), 0);
    std::string err;
    release r = inspect(fs_, &err);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(err, at("a/pipe") + " is something we can't handle yet\n");
}

TEST_F(InspectionTest, UnreadableEntriesAsAnUnprivilegedUser) {
    mkdir("open");
    mkdir("closed");
    writeFile(at("open/secret"), "s");
    writeFile(at("open/plain"), "p");
    writeFile(at("closed/inside"), "i");
    velmora::testing::openToEveryone(dir_.path());
    ASSERT_EQ(::chmod(at("open/secret").c_str(), 0), 0);

    // A file whose content cannot be read keeps an empty SHA-1: the release
    // stays valid and a plan treats the file as changed.
    int status = velmora::testing::runUnprivileged([&] {
        LogCapture log;
        std::error_code ec;
        release r = release::fromInspectedFolder(fs_, root_, ec);
        if (!r.valid)
            return 10;
        if (r.files.at(u("open/secret")).sha1 != "" ||
            r.files.at(u("open/plain")).sha1 != sha1("p"))
            return 11;
        if (log.messages("Error") !=
            std::vector<std::string>{"Error while caching hash for " + at("open/secret") +
                                     ", error: generic:13"})
            return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);

    // A directory that cannot be read stops the walk.
    ASSERT_EQ(::chmod(at("closed").c_str(), 0), 0);
    status = velmora::testing::runUnprivileged([&] {
        std::error_code ec;
        ::testing::internal::CaptureStderr();
        release r = release::fromInspectedFolder(fs_, root_, ec);
        const std::string err = ::testing::internal::GetCapturedStderr();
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

TEST_F(InspectionTest, FilesystemFailuresAreReported) {
    mkdir("d");
    writeFile(at("d/a"), "a");
    writeFile(at("d/b"), "b");
    struct Case {
        const char* name;
        Fault fault;
        bool valid;
        std::string err;  // expected on standard error (a part of it)
    };
    const Case cases[] = {
        {"size of a file", Fault::on(FsOp::file_size).onCall(1).error(EIO), false,
         "file_size failed with path "},
        {"status of an entry", Fault::on(FsOp::symlink_status).onCall(3).error(EIO), false,
         "symlink_status failed with path "},
        // A failed read ends the walk at once.
        {"reading a directory", Fault::on(FsOp::read_directory).onCall(2).error(EIO), false,
         "Failed to iterate over the " + dir_ / "root" + " directory: Input/output error\n"},
        {"opening a directory", Fault::on(FsOp::open_directory).onCall(2).error(EACCES), false,
         "Error while iterating:Permission denied\nFailed to iterate over the "},
        {"reading a link", Fault::on(FsOp::read_symlink).error(EIO), false, ""},
        // An unreadable time only loses that file's hash.
        {"time of a file", Fault::on(FsOp::last_write_time).onCall(1).error(EIO), true, ""},
    };
    ASSERT_EQ(::symlink("a", at("d/link").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::FaultFilesystem faulty(fs_);
        faulty.inject(c.fault);
        LogCapture log;
        std::string err;
        std::error_code ec;
        release r = inspect(faulty, &err, &ec);
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        if (c.valid) {
            EXPECT_EQ(err, "");
            std::size_t unknown = 0;
            for (const auto& file : r.files)
                unknown += file.second.sha1.empty() ? 1 : 0;
            EXPECT_EQ(unknown, 1u);
            ASSERT_EQ(log.messages("Error").size(), 1u);
            EXPECT_NE(log.messages("Error")[0].find(", error: generic:5"), std::string::npos);
        } else {
            EXPECT_TRUE(ec) << "the error is carried out";
        }
    }
}

TEST_F(InspectionTest, PersistentCacheIsLoadedAndWrittenBack) {
    writeFile(at("f"), "one");
    const path cacheFile = u(dir_ / "cache");
    std::error_code ec;
    release first = release::fromInspectedFolderWithPersistentCache(fs_, root_, cacheFile, ec);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.files.at(u("f")).sha1, sha1("one"));
    const std::string saved = velmora::testing::readFile(dir_ / "cache");
    EXPECT_EQ(saved.rfind("f /#// " + sha1("one") + " ", 0), 0u) << saved;

    // The cache answers for a file whose time did not change.
    struct stat before {};
    ASSERT_EQ(::stat(at("f").c_str(), &before), 0);
    writeFile(at("f"), "two");
    timespec times[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
    release cached = release::fromInspectedFolderWithPersistentCache(fs_, root_, cacheFile, ec);
    EXPECT_EQ(cached.files.at(u("f")).sha1, sha1("one"));
    // Without the cache the content is read.
    release fresh = release::fromInspectedFolder(fs_, root_, ec);
    EXPECT_EQ(fresh.files.at(u("f")).sha1, sha1("two"));
}

}  // namespace
}  // namespace quiver
