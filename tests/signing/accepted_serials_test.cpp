// The record of accepted serials: its layout, what counts as broken, atomic
// raises, and launchers that record at the same time.
#include "signing/accepted_serials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "support/child_process.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using signing::AcceptedSerials;
using ::testing::HasSubstr;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// Each test gets its own temporary folder. Both helpers work on the one record in it through the
// real POSIX filesystem, and they keep no copy of it, so each read shows what is on disk at that
// moment.
class AcceptedSerialsTest : public ::testing::Test {
  protected:
    // No value means the record could not be read, with the reason in `error`. A missing or
    // zero-length file is not such a failure: it gives a value that holds an empty map, so callers
    // must keep the two apart.
    std::optional<AcceptedSerials> read(std::string& error) const {
        return signing::readAcceptedSerials(fs_, file(), error);
    }
    bool record(const std::string& manifestPath, std::uint64_t serial, std::string& error) const {
        return signing::recordAcceptedSerial(fs_, file(), manifestPath, serial, error);
    }
    path file() const { return path::fromUnixyPath(name()); }
    std::string name() const { return dir_ / signing::kAcceptedSerialsFileName; }
    // The names in the folder, the record's lock file aside.
    std::vector<std::string> folder() const {
        // Directory iteration has no defined order, so the result can be compared directly only
        // while at most one name is expected. Sort it before comparing longer lists.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            if (entry.path().filename() != signing::kAcceptedSerialsLockName)
                names.push_back(entry.path().filename());
        }
        return names;
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
};

TEST_F(AcceptedSerialsTest, SerialsOnlyRise) {
    std::string error;
    // Nothing accepted yet; an empty file (a crash before the first write
    // reached the disk) says the same.
    ASSERT_TRUE(read(error)) << error;
    EXPECT_TRUE(read(error)->empty());
    writeFile(name(), "");
    ASSERT_TRUE(read(error)) << error;
    EXPECT_TRUE(read(error)->empty());

    // Serial 3 after 5 still returns true: a lower serial is no error, it just leaves the record
    // alone. "/a.json" thus goes 5, 5, 7, while "/b.json" stays at 2 throughout.
    ASSERT_TRUE(record("/a.json", 5, error)) << error;
    ASSERT_TRUE(record("/b.json", 2, error)) << error;
    ASSERT_TRUE(record("/a.json", 3, error)) << error;
    ASSERT_TRUE(record("/a.json", 7, error)) << error;
    EXPECT_EQ(*read(error), (AcceptedSerials{{"/a.json", 7}, {"/b.json", 2}}));
    // The exact bytes are compared, spacing and key order included, so a change of JSON writer
    // settings fails here even if the file would still parse to the same serials.
    EXPECT_EQ(readFile(name()),
              "{\n  \"format\" : 1,\n  \"serials\" : \n  {\n    \"/a.json\" : 7,\n"
              "    \"/b.json\" : 2\n  }\n}\n");
    // Only the record is left in the folder: no temporary file.
    EXPECT_EQ(folder(), std::vector<std::string>{signing::kAcceptedSerialsFileName});
}

TEST_F(AcceptedSerialsTest, ABrokenRecordIsNotTakenForAnEmptyOne) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* error;
    } cases[] = {
        {"blank", [](const std::string& f) { writeFile(f, " "); }, "not JSON"},
        {"cut short",
         [](const std::string& f) { writeFile(f, "{\"format\":1,\"serials\":{\"/a\":"); },
         "not JSON"},
        {"another layout", [](const std::string& f) { writeFile(f, "{\"/a\":3}"); },
         "not a record of format 1"},
        {"a negative serial",
         [](const std::string& f) { writeFile(f, "{\"format\":1,\"serials\":{\"/a\":-3}}"); },
         "not an integer"},
        {"larger than the cap",
         [](const std::string& f) {
             // The file starts as a valid record, then truncate() lengthens it with zero bytes to
             // one byte past the cap. The expected error is about the size, not about the JSON.
             writeFile(f, "{\"format\":1,\"serials\":{}}");
             ASSERT_EQ(::truncate(f.c_str(), signing::kMaxAcceptedSerialsBytes + 1), 0);
         },
         "File too large"},
        {"a folder", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); },
         "Is a directory"},
        // Never followed: a link could make the launcher read any file.
        {"a link to a good record",
         [this](const std::string& f) {
             // The target is a valid record, so the link itself is the only reason left for the
             // refusal.
             writeFile(dir_ / "elsewhere", "{\"format\":1,\"serials\":{}}");
             ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), f.c_str()), 0);
         },
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        // The case before may have left a file, a folder or a link under this name. remove_all
        // takes away any of them, does not follow the link, and accepts that nothing is there in
        // the first round.
        std::filesystem::remove_all(name());
        c.make(name());
        std::string error;
        EXPECT_FALSE(read(error)) << c.name;
        EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
        // Nor is it replaced by a record of one serial.
        EXPECT_FALSE(record("/a", 9, error)) << c.name;
    }
}

TEST_F(AcceptedSerialsTest, AFailedWriteKeepsTheRecordAsItWas) {
    std::string error;
    ASSERT_TRUE(record("/a.json", 5, error)) << error;
    const std::string before = readFile(name());
    for (const velmora::testing::FsOp op :
         {velmora::testing::FsOp::write_file, velmora::testing::FsOp::rename}) {
        // Serial 6 is above the recorded 5, so the call has to write. The faults hit two stages:
        // writing the new content, and moving it into place. Each round wraps the filesystem anew,
        // so one fault cannot carry over into the next.
        velmora::testing::FaultFilesystem faulty(fs_);
        faulty.inject(velmora::testing::Fault::on(op).error(ENOSPC));
        EXPECT_FALSE(signing::recordAcceptedSerial(faulty, file(), "/a.json", 6, error));
        EXPECT_THAT(error, HasSubstr("No space left on device"));
        EXPECT_EQ(readFile(name()), before);
        // The failed attempt must also clear away its temporary file.
        EXPECT_EQ(folder(), std::vector<std::string>{signing::kAcceptedSerialsFileName});
    }
}

// Launchers that accept manifests of different paths at the same moment:
// each one's serial survives the others' writes.
TEST_F(AcceptedSerialsTest, ConcurrentRecordersLoseNothing) {
    constexpr int kRounds = 20;
    constexpr int kProcesses = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove(name());
        // Sized before the threads start, so each thread writes its own element without a lock and
        // nothing is reallocated. The -1 differs from the 0 expected of a successful probe.
        std::vector<int> status(kProcesses, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kProcesses; ++i) {
            // `i` is captured by value because the loop goes on changing it. The rest is captured
            // by reference, which holds because every thread is joined before the round ends.
            threads.emplace_back([&, i] {
                status[i] = velmora::testing::runProcess({VELMORA_SERIALS_PROBE, name(),
                                                          "/p" + std::to_string(i) + ".json",
                                                          std::to_string(round * 10 + i + 1)})
                                .status;
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        std::string error;
        const std::optional<AcceptedSerials> serials = read(error);
        ASSERT_TRUE(serials) << error;
        for (int i = 0; i < kProcesses; ++i) {
            EXPECT_EQ(status[i], 0) << round;
            const auto found = serials->find("/p" + std::to_string(i) + ".json");
            ASSERT_NE(found, serials->end()) << "round " << round << ", process " << i;
            // The serial depends on round and process: round 3, process 2 records 33. A value left
            // from an earlier round would therefore not match.
            EXPECT_EQ(found->second, static_cast<std::uint64_t>(round * 10 + i + 1));
        }
    }
}

TEST_F(AcceptedSerialsTest, TheLockWaitIsBounded) {
    std::string error;
    // Kept in an optional so that the test can release the lock midway with reset().
    std::optional<signing::AcceptedSerialsLock> held =
        signing::AcceptedSerialsLock::acquire(file(), error);
    ASSERT_TRUE(held) << error;
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / signing::kAcceptedSerialsLockName).c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the lock file must
    // be readable and writable by its owner and carry nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Another process, since the lock belongs to an open file of this one.
    const velmora::testing::ProcessOutcome other =
        velmora::testing::runProcess({VELMORA_SERIALS_PROBE, name(), "/a.json", "1", "200"});
    // The last argument, 200, is the longest wait in milliseconds, as the expected message shows.
    // The probe must give up with status 1 rather than hang while this process holds the lock.
    EXPECT_EQ(other.status, 1);
    EXPECT_THAT(other.err, HasSubstr("held by another process for longer than 200 ms"));
    // The same record succeeds once the lock is released, which shows that the held lock was what
    // stopped the first probe.
    held.reset();
    EXPECT_EQ(velmora::testing::runProcess({VELMORA_SERIALS_PROBE, name(), "/a.json", "1"}).status,
              0);
}

}  // namespace
