// The SHA-1 cache: reuse by modification time, the cache file and its loading.
#include "quiver/sha1_cacher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver_test_support.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace quiver {
namespace {

using ostrum::filesystem::file_time;
using ostrum::filesystem::path;
using velmora::testing::entriesOf;
using velmora::testing::LogCapture;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// Sets the modification time of `file` to `micros` microseconds after the epoch.
void setTime(const std::string& file, long long micros) {
    // utimensat wants tv_nsec between 0 and 999999999, but C++ division truncates toward zero and
    // leaves a negative remainder for times before 1970. For micros = -5 this gives 0 and -5; the
    // correction below makes it -1 and 999995, which is the same instant with a nanosecond part of
    // 999995000.
    long long seconds = micros / 1000000;
    long long rest = micros % 1000000;
    if (rest < 0) {  // floor, so that the nanoseconds stay in range
        --seconds;
        rest += 1000000;
    }
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(rest * 1000);
    // An ASSERT in a void helper returns from the helper only, so the calling test carries on
    // after a failure here. The flag sets the time of a link itself, not of its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Works on a real folder with the real filesystem, because the cache depends on modification times
// as the system stores and returns them.
class Sha1CacherTest : public ::testing::Test {
  protected:
    // Gives the place on disk. The cacher takes the key as a separate argument, so the tests can
    // store one file under a key that differs from its location.
    path full(const std::string& name) const { return path::fromUnixyPath(dir_ / name); }

    // The cachers are locals of the test bodies and so are destroyed before this member. A
    // persistent one saves in its destructor and still needs the folder then.
    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
};

TEST_F(Sha1CacherTest, ReusesAHashUntilTheTimeChanges) {
    LogCapture log;
    Sha1Cacher cacher(fs_);
    writeFile(dir_ / "f", "first");
    // The last digit matters: the later step from ...001 to ...002 is a single microsecond, which
    // would be lost if times were kept in milliseconds or seconds.
    setTime(dir_ / "f", 1'600'000'000'000'001);
    const path key = path::fromUnixyPath("sub/f");
    EXPECT_EQ(cacher.getHash(full("f"), key), sha1("first"));

    // New content with the same time: the file is not read again.
    writeFile(dir_ / "f", "second");
    // Writing the file has moved its time to the present. Without putting the old time back, the
    // next call would see a change and return the digest of "second".
    setTime(dir_ / "f", 1'600'000'000'000'001);
    EXPECT_EQ(cacher.getHash(full("f"), key), sha1("first"));

    // Touching it (one microsecond later) makes the next call read it.
    setTime(dir_ / "f", 1'600'000'000'000'002);
    EXPECT_EQ(cacher.getHash(full("f"), key), sha1("second"));
    // Still a single entry after the second read: the new digest and time replaced the old ones
    // under the same key. An entry is a pair of digest first and time second.
    const Sha1Cacher::Entries entries = cacher.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at(key).second.time_since_epoch().count(), 1'600'000'000'000'002);

    // The line is logged on every call, whether the digest came from the cache or from the file,
    // so three calls give three equal lines. The / of the temporary folder binds tighter than +,
    // so the path is joined before the text is put together.
    const std::string line = "SHA1 cacher get " + dir_ / "f" + ", internal: sub/f";
    EXPECT_EQ(log.messages("Info"), (std::vector<std::string>{line, line, line}));
}

TEST_F(Sha1CacherTest, UnreadableFilesGiveAnEmptyHashAndAreNotCached) {
    LogCapture log;
    Sha1Cacher cacher(fs_);
    EXPECT_EQ(cacher.getHash(full("missing"), path::fromUnixyPath("missing")), "");
    // The error is printed as its category and its number; 2 is ENOENT. The failure is at the
    // modification time already, since there is no file to ask.
    EXPECT_EQ(log.messages("Error"),
              std::vector<std::string>{"Error while caching hash for " + dir_ / "missing" +
                                       ", error: generic:2"});
    EXPECT_TRUE(cacher.entries().empty());

    // A modification time that reads but content that does not (a directory).
    ASSERT_EQ(::mkdir((dir_ / "d").c_str(), 0755), 0);
    // Here the failure comes one step later, when the content is read. This path must log its own
    // error, hence 2 in all, and must not leave an entry with an empty digest behind.
    EXPECT_EQ(cacher.getHash(full("d"), path::fromUnixyPath("d")), "");
    EXPECT_EQ(log.messages("Error").size(), 2u);
    EXPECT_TRUE(cacher.entries().empty());

    // Read-protected content, as an unprivileged user: not cached as empty.
    writeFile(dir_ / "secret", "s");
    // The other user has to get through the folder to reach the file. Reading a file's time needs
    // no permission on the file itself, so with mode 0 the time can be had and only the content is
    // refused.
    velmora::testing::openToEveryone(dir_.path());
    ASSERT_EQ(::chmod((dir_ / "secret").c_str(), 0), 0);
    // Mode 0 does not stop root, so the check must run without privileges to mean anything. The
    // lambda answers with a number: 0 when all is well, 10 for a digest that is not empty, 11 for
    // an entry that was cached.
    int status = velmora::testing::runUnprivileged([&] {
        Sha1Cacher unprivileged(fs_);
        if (unprivileged.getHash(full("secret"), path::fromUnixyPath("secret")) != "")
            return 10;
        return unprivileged.entries().empty() ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Sha1CacherTest, PutHashRecordsWithTheFilesTime) {
    LogCapture log;
    Sha1Cacher cacher(fs_);
    writeFile(dir_ / "f", "x");
    setTime(dir_ / "f", 42);
    // Forty times b is not the SHA-1 of "x". Getting it back from getHash therefore shows that the
    // answer came from the recorded entry and that putHash stored the file's own time with it.
    cacher.putHash(full("f"), path::fromUnixyPath("f"), std::string(40, 'b'));
    EXPECT_EQ(cacher.getHash(full("f"), path::fromUnixyPath("f")), std::string(40, 'b'));
    // No file means no time to record, so this call adds no entry and logs the single error
    // counted below.
    cacher.putHash(full("gone"), path::fromUnixyPath("gone"), std::string(40, 'c'));
    EXPECT_EQ(cacher.entries().size(), 1u);
    EXPECT_EQ(log.messages("Info").front(),
              "SHA1 cacher put " + dir_ / "f" + ", internal: f, hash: " + std::string(40, 'b'));
    EXPECT_EQ(log.messages("Error").size(), 1u);
}

TEST_F(Sha1CacherTest, SavedFileHasOneLinePerEntryAndLoadsBack) {
    const path cacheFile = full("cache.txt");
    writeFile(dir_ / "a", "a");
    writeFile(dir_ / "b", "b");
    setTime(dir_ / "a", 1'500'000'000'123'456);
    setTime(dir_ / "b", -5);  // before 1970: a negative number
    {
        Sha1Cacher cacher(fs_, cacheFile);
        EXPECT_TRUE(cacher.persistent());
        // Asked for in the order b, a, while the file checked below lists a first: the lines
        // follow the keys and not the calls.
        cacher.getHash(full("b"), path::fromUnixyPath("x/b"));
        cacher.getHash(full("a"), path::fromUnixyPath("a"));
        cacher.saveNow();
        // Read while the cacher is still alive, so this is the work of saveNow and not of the
        // destructor. A line holds the key, the separator, the digest and the time as a signed
        // count of microseconds.
        EXPECT_EQ(readFile(dir_ / "cache.txt"),
                  "a /#// " + sha1("a") + " 1500000000123456\nx/b /#// " + sha1("b") + " -5\n");
        // Added after saveNow, so only the save at destruction can write it. In the file it lands
        // between the other two: y/a and x/b both have two components, and a comes before b in the
        // last one.
        cacher.getHash(full("a"), path::fromUnixyPath("y/a"));
    }  // saved again on destruction
    // Key order is the cache's path order: fewer components first, then the
    // last component first.
    EXPECT_EQ(readFile(dir_ / "cache.txt"), "a /#// " + sha1("a") + " 1500000000123456\ny/a /#// " +
                                                sha1("a") + " 1500000000123456\nx/b /#// " +
                                                sha1("b") + " -5\n");
    EXPECT_FALSE(std::ifstream(dir_ / "cache.txt_tmp").good());

    Sha1Cacher reloaded(fs_, cacheFile);
    const Sha1Cacher::Entries entries = reloaded.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.at(path::fromUnixyPath("x/b")),
              Sha1Cacher::Entry(sha1("b"), file_time(std::chrono::microseconds(-5))));
    // A loaded entry is used: new content under the old time is not read.
    writeFile(dir_ / "b", "changed");
    setTime(dir_ / "b", -5);
    EXPECT_EQ(reloaded.getHash(full("b"), path::fromUnixyPath("x/b")), sha1("b"));
}

TEST_F(Sha1CacherTest, TransientCacherWritesNoFile) {
    writeFile(dir_ / "a", "a");
    {
        Sha1Cacher cacher(fs_);
        EXPECT_FALSE(cacher.persistent());
        cacher.getHash(full("a"), path::fromUnixyPath("a"));
        cacher.saveNow();
    }
    // Looked at after the destructor has run, so neither saveNow nor destruction wrote a file for
    // a cacher that was given no cache path.
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"a"});
}

TEST_F(Sha1CacherTest, MalformedCacheFileIsDiscardedWhole) {
    const std::string a40(40, 'a');
    const std::string b40(40, 'b');
    const std::string good = "a /#// " + a40 + " 1\n";
    const std::string longJunk(100000, 'z');
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;    // loaded entries
        std::string digestOfA;  // the digest loaded for "a", when not discarded
        bool bad;               // discarded and reported
        // Given as it is logged, with control bytes escaped: the single byte 1b becomes the four
        // characters \x1b and a carriage return becomes \r. A damaged file thus cannot send raw
        // control bytes to a terminal through this message.
        std::string badLine;    // the reported line
    };
    // Most bad cases carry a good line before or after the bad one, so 0 entries shows that one
    // bad line costs the whole file. In the first case two lines share the key "a", which gives 1
    // entry with the digest of the later line.
    const Case cases[] = {
        {"good lines, a later one wins", good + "a /#// " + b40 + " 2\n", 1, b40, false, ""},
        {"last line without a line feed", good + "b /#// " + b40 + " 3", 2, a40, false, ""},
        {"empty file", "", 0, "", false, ""},
        {"space after the time", good + "b /#// " + b40 + " 3 \n", 0, "", true,
         "b /#// " + b40 + " 3 "},
        {"carriage return", good + "b /#// " + b40 + " 3\r\n" + good, 0, "", true,
         "b /#// " + b40 + " 3\\r"},
        {"no separator", good + "b x 3\n", 0, "", true, "b x 3"},
        {"empty line", good + "\n" + good, 0, "", true, ""},
        {"time is no number", good + "b /#// " + b40 + " y\n", 0, "", true, "b /#// " + b40 + " y"},
        {"no time", "b /#// " + b40 + "\n" + good, 0, "", true, "b /#// " + b40},
        {"time beyond 64 bits", "b /#// " + b40 + " 99999999999999999999\n", 0, "", true,
         "b /#// " + b40 + " 99999999999999999999"},
        // Only a digest of 40 lower-case hexadecimal digits is a digest.
        {"digest with terminal escapes", good + "b /#// NOT-A-HASH\x1b[2J 3\n", 0, "", true,
         "b /#// NOT-A-HASH\\x1b[2J 3"},
        {"upper-case digest", good + "b /#// " + std::string(40, 'A') + " 3\n", 0, "", true,
         "b /#// " + std::string(40, 'A') + " 3"},
        {"digest one digit short", good + "b /#// " + std::string(39, 'a') + " 3\n", 0, "", true,
         "b /#// " + std::string(39, 'a') + " 3"},
        // A huge corrupt line is quoted only in part.
        {"huge line", good + longJunk + "\n", 0, "", true,
         longJunk.substr(0, Sha1Cacher::kQuotedLineBytes) + "... (100000 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, so whatever the previous round's cacher saved at its
        // destruction does not count.
        writeFile(dir_ / "cache", c.text);
        // Must exist before the cacher, because the file is loaded, and its errors logged, in the
        // constructor.
        LogCapture log;
        Sha1Cacher cacher(fs_, full("cache"));
        EXPECT_EQ(cacher.entries().size(), c.entries);
        // An empty digest marks the cases that load nothing; at() would throw on their empty map.
        if (!c.digestOfA.empty()) {
            EXPECT_EQ(cacher.entries().at(path::fromUnixyPath("a")).first, c.digestOfA);
        }
        const std::vector<std::string> errors = log.messages("Error");
        if (c.bad) {
            // An ASSERT, because the two lines below index the vector. The offending line is
            // reported first, then the failure of the load.
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(errors[0], "Error reading cached SHA-1: " + c.badLine);
            EXPECT_EQ(errors[1], "Failed to read sha1 line");
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// A key holding a line feed or a carriage return cannot be written as one
// line: it stays in memory, and the file written without it loads cleanly.
TEST_F(Sha1CacherTest, KeysThatCannotBeOneLineStayInMemory) {
    // POSIX file names may hold any byte except the slash and 00, so such files can really exist
    // and be hashed.
    const std::vector<std::string> names = {"line\nfeed", "carriage\rreturn", "plain"};
    {
        Sha1Cacher cacher(fs_, full("cache"));
        for (const std::string& name : names) {
            writeFile(dir_ / name, name);
            EXPECT_EQ(cacher.getHash(full(name), path::fromUnixyPath(name)), sha1(name));
        }
        EXPECT_EQ(cacher.entries().size(), 3u);
    }
    const std::string saved = readFile(dir_ / "cache");
    EXPECT_EQ(saved.rfind("plain /#// " + sha1("plain") + " ", 0), 0u) << saved;
    // One line feed in the whole file: the two other keys left no fragment. A fragment would be a
    // malformed line and would make the next load discard "plain" as well.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1);
    LogCapture log;
    Sha1Cacher again(fs_, full("cache"));
    EXPECT_TRUE(log.messages("Error").empty());
    ASSERT_EQ(again.entries().size(), 1u);
    EXPECT_EQ(again.entries().begin()->first, path::fromUnixyPath("plain"));
}

TEST_F(Sha1CacherTest, MissingCacheFileStartsEmptyAndFailedSaveKeepsTheOld) {
    {
        LogCapture log;
        Sha1Cacher cacher(fs_, full("none"));
        EXPECT_TRUE(cacher.entries().empty());
        // A missing file is the normal first start, so not a single line is logged, unlike for a
        // malformed one.
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(readFile(dir_ / "none"), "");  // written at destruction, empty

    const std::string old = "a /#// " + std::string(40, 'a') + " 1\n";
    writeFile(dir_ / "cache", old);
    writeFile(dir_ / "b", "b");
    using velmora::testing::Fault;
    using velmora::testing::FsOp;
    // Each step of a save fails in turn: making the temporary file, writing it, closing it and
    // renaming it over the cache. The old content has to survive all of them.
    for (FsOp op : {FsOp::create_temp_file, FsOp::write_file, FsOp::close_file, FsOp::rename}) {
        SCOPED_TRACE(static_cast<int>(op));
        // Declared before the cacher, so that it is still there when the cacher's destructor saves
        // through it.
        velmora::testing::FaultFilesystem faulty(fs_);
        Sha1Cacher cacher(faulty, full("cache"));
        // Makes the cache differ from the file. Otherwise the file would look unchanged even if
        // the save had gone through.
        cacher.getHash(full("b"), path::fromUnixyPath("b"));
        faulty.inject(Fault::on(op).error(ENOSPC));
        cacher.saveNow();
        faulty.clearFaults();
        EXPECT_EQ(readFile(dir_ / "cache"), old);
        EXPECT_EQ(entriesOf(dir_.path()), (std::vector<std::string>{"b", "cache", "none"}))
            << "no temporary left";
        EXPECT_EQ(faulty.openFiles(), 0u);
        // Without the fault the destructor's save succeeds; undo it.
        faulty.inject(Fault::on(FsOp::create_temp_file).error(EROFS));
    }
}

TEST_F(Sha1CacherTest, ACacheThatIsNoRegularFileIsAnErrorAndNeverReplaced) {
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    writeFile(dir_ / "regular", "");
    writeFile(dir_ / "f", "f");
    // The number is the expected load error, 0 for none; a missing file is no error. A blocking
    // open of a FIFO for reading waits for a writer, and there is none here, so the test finishes
    // only if the constructor does not wait for one.
    const std::pair<const char*, int> cases[] = {
        {"folder", EISDIR}, {"fifo", EINVAL}, {"regular", 0}, {"missing", 0}};
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        {
            Sha1Cacher cacher(fs_, full(name));
            EXPECT_EQ(cacher.loadError().value(), error);
            if (error != 0) {
                // Compared only when an error is expected, since a default error_code carries the
                // system category and not the generic one.
                EXPECT_EQ(cacher.loadError().category(), std::generic_category());
            }
            // Gives the destructor something to save. The block ends right after, so the file
            // types below are those left by that save, and "missing" has become a regular file by
            // then.
            cacher.getHash(full("f"), path::fromUnixyPath("f"));
        }
        struct stat st {};
        ASSERT_EQ(::lstat((dir_ / name).c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), error == 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
}

// Links planted beside the cache, at names a save could write through, and
// the cache itself as a link: the save writes none of their targets and leaves
// a regular cache file.
TEST_F(Sha1CacherTest, SaveWritesThroughNoPlantedLink) {
    writeFile(dir_ / "victim", "victim");
    writeFile(dir_ / "f", "f");
    // The first two are names a temporary file could have; the third is used as the cache path
    // itself, which the save must replace and not follow.
    for (const char* name : {"cache_tmp", "cache.tmp", "linked-cache"}) {
        ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / name).c_str()), 0);
    }
    for (const char* cache : {"cache", "linked-cache"}) {
        SCOPED_TRACE(cache);
        {
            Sha1Cacher cacher(fs_, full(cache));
            cacher.getHash(full("f"), path::fromUnixyPath("f"));
        }
        struct stat st {};
        // stat would follow a link and report the victim, which is a regular file, so the check
        // below would pass even with the link still in place.
        ASSERT_EQ(::lstat((dir_ / cache).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_THAT(readFile(dir_ / cache), ::testing::StartsWith("f /#// " + sha1("f")));
    }
    EXPECT_EQ(readFile(dir_ / "victim"), "victim");
    // The two links at temporary names are still there untouched, and the saves left no further
    // file.
    EXPECT_EQ(entriesOf(dir_.path()), (std::vector<std::string>{"cache", "cache.tmp", "cache_tmp",
                                                                "f", "linked-cache", "victim"}));
}

}  // namespace
}  // namespace quiver
