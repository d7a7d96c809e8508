// Whole contents of files on a real folder: read_whole_file (regular files
// to their end, pipes to their end, and clear errors for what holds no
// contents, all under a cap) and replace_contents.
#include "filesystem/file_contents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/fs_fixtures.h"
#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"

namespace ostrum::filesystem {
namespace {

using fsfixture::errnoOf;
using fsfixture::isClear;
using fsfixture::makeLink;
using fsfixture::modeOf;
using fsfixture::P;
using velmora::testing::entriesOf;
using velmora::testing::Fault;
using velmora::testing::FaultFilesystem;
using velmora::testing::FsOp;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

class ReadWholeFileTest : public ::testing::Test {
  protected:
    path at(const std::string& name) const { return path::fromUnixyPath(dir_ / name); }

    // Reads through a FaultFilesystem, which also proves the file is closed.
    std::optional<std::string> read(const path& file, read_options options = {}) {
        // A new wrapper for each read starts with no rules and no open files, so it passes
        // everything on and the count below concerns this read only.
        FaultFilesystem counting(fs_);
        std::optional<std::string> text = read_whole_file(counting, file, ec_, options);
        EXPECT_EQ(counting.openFiles(), 0u);
        return text;
    }

    TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    std::error_code ec_;
};

// Bytes that differ from one position to the next, zero bytes included.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    // Since 7919 is 31 * 251 + 138, the values run 0, 138, 25 and so on, repeating after 251
    // bytes. That length does not divide a power-of-two buffer size, so a block that is lost,
    // doubled or swapped changes the text.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7919) % 251);
    return s;
}

TEST_F(ReadWholeFileTest, RegularFilesAtTheirSize) {
    const std::string big = bytes(300000);
    writeFile(dir_ / "big", big);
    writeFile(dir_ / "empty", "");
    const std::pair<const char*, std::string> cases[] = {{"big", big}, {"empty", ""}};
    for (const auto& [name, content] : cases) {
        // Starts from an old error, so the check at the end of the round proves that a successful
        // read clears the code.
        ec_ = std::make_error_code(std::errc::io_error);
        std::optional<std::string> text = read(at(name));
        // An empty file must give a value that holds an empty string; no value at all means
        // failure.
        ASSERT_TRUE(text.has_value()) << name << ": " << ec_.message();
        EXPECT_EQ(*text, content) << name;
        EXPECT_FALSE(ec_) << name;
    }
}

TEST_F(ReadWholeFileTest, WhatHoldsNoContentsIsAClearError) {
    ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0755), 0);
    // One byte more than the cap of 1000 in the table, and exactly the cap of the last check, so
    // the two together pin the limit as inclusive.
    writeFile(dir_ / "big", bytes(1001));
    struct Case {
        const char* what;
        path file;
        read_options options;
        int error;
    };
    const Case cases[] = {
        {"directory", at("dir"), {}, EISDIR},
        {"character device", path::fromUnixyPath("/dev/null"), {}, EINVAL},
        {"missing", at("none"), {}, ENOENT},
        {"over the cap", at("big"), {.max = 1000}, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(read(c.file, c.options).has_value());
        // Comparing whole codes checks the category as well as the number: the same errno in
        // another category would not be equal.
        EXPECT_EQ(ec_, std::error_code(c.error, std::generic_category())) << ec_.message();
    }
    // Exactly at the cap is still fine.
    EXPECT_EQ(read(at("big"), {.max = 1001}), bytes(1001));
}

// Each step's failure is the result, and the file is closed all the same.
TEST_F(ReadWholeFileTest, FilesystemFailuresAreReportedAndCloseTheFile) {
    writeFile(dir_ / "f", "content");
    for (FsOp op : {FsOp::open_file, FsOp::identify_open_file, FsOp::read_file}) {
        SCOPED_TRACE(static_cast<int>(op));
        // The fixture's `read` builds its own wrapper without rules, so this test makes one for
        // each operation and calls the function directly.
        FaultFilesystem faulty(fs_);
        faulty.inject(Fault::on(op).error(EIO));
        EXPECT_FALSE(read_whole_file(faulty, at("f"), ec_).has_value());
        EXPECT_EQ(ec_, std::errc::io_error);
        EXPECT_EQ(faulty.openFiles(), 0u);
    }
}

TEST_F(ReadWholeFileTest, PipesToTheirEndUnderTheCap) {
    const std::string content = bytes(200000);  // several pipe buffers
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The content is larger than a pipe usually holds, so writing it from this thread before
    // reading would block for good. The thread closes the writing end when done, which is what
    // lets the reader see the end.
    std::thread writer([&] {
        const char* at = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            // A write to a pipe may take only part of the data, so the loop goes on from where the
            // last one stopped.
            const ssize_t n = ::write(ends[1], at, left);
            if (n <= 0)
                break;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    // Opening the /proc name gives a further reader of the same pipe. `ends[0]` stays open next to
    // it and needs its own close.
    std::optional<std::string> text =
        read(path::fromUnixyPath("/proc/self/fd/" + std::to_string(ends[0])));
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(text.has_value()) << ec_.message();
    EXPECT_EQ(*text, content);

    // More than the cap: refused without taking it all in.
    ASSERT_EQ(::pipe(ends), 0);
    // Offers 64 * 65536 = 4194304 bytes against a cap of 100000, so the writer is still busy or
    // blocked when the read gives up.
    std::thread flood([&] {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 64; ++i) {
            if (::write(ends[1], chunk.data(), chunk.size()) < 0)
                break;
        }
        ::close(ends[1]);
    });
    EXPECT_FALSE(
        read(path::fromUnixyPath("/proc/self/fd/" + std::to_string(ends[0])), {.max = 100000}));
    EXPECT_EQ(ec_, std::errc::file_too_large);
    // Drain the rest, so that the writer ends without a broken pipe.
    char sink[65536];
    // Ends when the writer has closed its end and the pipe is empty. `ends[0]` has to stay open
    // until then, or the writer would be left without a reader.
    while (::read(ends[0], sink, sizeof sink) > 0) {
    }
    // Joined only after the draining: a writer blocked on a full pipe would never finish, and
    // neither would this join.
    flood.join();
    ::close(ends[0]);
}

TEST_F(ReadWholeFileTest, AFifoWithoutAWriterDoesNotHang) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    // Without the fix the open waits forever: the alarm ends the test.
    ::alarm(20);
    std::optional<std::string> text = read(at("fifo"));
    ::alarm(0);
    // A pipe that nobody writes to is at its end at once, so the result is an empty text and not
    // an error.
    ASSERT_TRUE(text.has_value()) << ec_.message();
    EXPECT_EQ(*text, "");
}

// The options that the stricter readers use: no link followed, no pipe
// waited on, or a cut in place of a refusal.
TEST_F(ReadWholeFileTest, StricterOptions) {
    // Ten bytes, with the limits in the table set around that: 4 cuts to "0123", 10 with `cut`
    // returns everything, and 9 without `cut` is refused with EFBIG.
    writeFile(dir_ / "f", "0123456789");
    fsfixture::makeLink(dir_ / "f", dir_ / "link");
    fsfixture::makeFifo(dir_ / "fifo");
    struct Case {
        const char* what;
        std::string file;
        read_options options;
        int error;  // 0: read
        std::string content;
        // Where the read is expected to fail: a refused link fails at `open`, a refused pipe only
        // at `kind`, and a file over the cap at `size`.
        read_step step;
    };
    const Case cases[] = {
        {"link followed", "link", {}, 0, "0123456789", read_step::none},
        {"link refused", "link", {.follow_link = false}, ELOOP, "", read_step::open},
        {"file without following", "f", {.follow_link = false}, 0, "0123456789", read_step::none},
        {"pipe refused", "fifo", {.pipes = false}, EINVAL, "", read_step::kind},
        {"pipe refused, no link followed",
         "fifo",
         {.follow_link = false, .pipes = false},
         EINVAL,
         "",
         read_step::kind},
        {"cut", "f", {.max = 4, .cut = true}, 0, "0123", read_step::none},
        {"cut without following",
         "f",
         {.max = 4, .follow_link = false, .cut = true},
         0,
         "0123",
         read_step::none},
        {"longer than the cut", "f", {.max = 10, .cut = true}, 0, "0123456789", read_step::none},
        {"over the cap", "f", {.max = 9}, EFBIG, "", read_step::size},
        {"over the cap without following",
         "f",
         {.max = 9, .follow_link = false},
         EFBIG,
         "",
         read_step::size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultFilesystem counting(fs_);
        read_report report;
        std::optional<std::string> text =
            read_whole_file(counting, at(c.file), ec_, c.options, &report);
        EXPECT_EQ(counting.openFiles(), 0u);
        EXPECT_EQ(report.failed, c.step);
        if (c.error == 0) {
            ASSERT_TRUE(text.has_value()) << ec_.message();
            EXPECT_EQ(*text, c.content);
            EXPECT_TRUE(fsfixture::isClear(ec_));
            // The size is that of the whole file, also after a cut: four bytes come back in the
            // "cut" case, yet the report says 10, which lets a caller notice that something was
            // left out.
            EXPECT_EQ(report.size, 10u);
        } else {
            EXPECT_FALSE(text.has_value());
            EXPECT_EQ(fsfixture::errnoOf(ec_), c.error) << ec_.message();
        }
    }
}

// A regular file over the cap is refused from its status, before any read;
// the report names the step and gives the size.
TEST_F(ReadWholeFileTest, TheReportTellsTheStepTheSizeAndTheClose) {
    writeFile(dir_ / "f", "content");
    {
        FaultFilesystem faulty(fs_);
        read_report report;
        // The file has 7 bytes and the cap is 3. The size is reported although the read is
        // refused.
        EXPECT_FALSE(read_whole_file(faulty, at("f"), ec_, {.max = 3}, &report));
        EXPECT_EQ(report.failed, read_step::size);
        EXPECT_EQ(report.size, 7u);
        EXPECT_EQ(faulty.calls(FsOp::read_file), 0u);
    }
    // Pairs the operation that is made to fail with the step the report must name;
    // `identify_open_file` stands behind the `status` step.
    const struct {
        FsOp op;
        read_step step;
    } steps[] = {{FsOp::open_file, read_step::open},
                 {FsOp::identify_open_file, read_step::status},
                 {FsOp::read_file, read_step::read}};
    for (const auto& s : steps) {
        FaultFilesystem faulty(fs_);
        faulty.inject(Fault::on(s.op).error(EACCES));
        read_report report;
        EXPECT_FALSE(read_whole_file(faulty, at("f"), ec_, {}, &report));
        EXPECT_EQ(report.failed, s.step);
        EXPECT_EQ(fsfixture::errnoOf(ec_), EACCES);
    }
    {
        FaultFilesystem faulty(fs_);
        // With `follow_link` off the file is opened through `open_for_reading`, so the fault goes
        // there. The report names the same `open` step as for the plain open.
        faulty.inject(Fault::on(FsOp::open_for_reading).error(EACCES));
        read_report report;
        EXPECT_FALSE(read_whole_file(faulty, at("f"), ec_, {.follow_link = false}, &report));
        EXPECT_EQ(report.failed, read_step::open);
    }
    // A failed close loses nothing that was read: the content comes back,
    // and the report holds the failure.
    FaultFilesystem faulty(fs_);
    faulty.inject(Fault::on(FsOp::close_file).error(EIO));
    read_report report;
    // Comparing the optional with a text also demands that it holds a value.
    EXPECT_EQ(read_whole_file(faulty, at("f"), ec_, {}, &report), "content");
    EXPECT_TRUE(fsfixture::isClear(ec_));
    EXPECT_EQ(report.failed, read_step::none);
    EXPECT_EQ(fsfixture::errnoOf(report.close_error), EIO);
}

class ReplaceContentsTest : public ::testing::Test {
  protected:
    TempDir dir_;
    posix_filesystem real_;
};

TEST_F(ReplaceContentsTest, CreatesOrReplacesTheFile) {
    std::error_code ec;
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), "first", ec)) << ec.message();
    EXPECT_TRUE(isClear(ec));
    EXPECT_EQ(readFile(dir_ / "f"), "first");
    // The length is given because a string made from the bare literal would end at its first zero
    // byte. Zero bytes must survive the replacement.
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), std::string("a\0b", 3), ec));
    EXPECT_EQ(readFile(dir_ / "f"), std::string("a\0b", 3));
    // Empty contents leave an empty file in place; they do not remove it.
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), "", ec));
    EXPECT_EQ(readFile(dir_ / "f"), "");
    // After three replacements the folder holds the target alone, so each temporary was moved or
    // removed.
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"f"});
    // A new file of our own, not one another user could write.
    EXPECT_EQ(modeOf(dir_ / "f") & 022, 0);
}

TEST_F(ReplaceContentsTest, ALinkAtTheNameIsReplacedNotFollowed) {
    writeFile(dir_ / "victim", "kept");
    makeLink(dir_ / "victim", dir_ / "f");
    std::error_code ec;
    // The new contents arrive by renaming a temporary onto the name, and a rename replaces the
    // link itself. Writing through the name would have changed `victim`.
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), "new", ec)) << ec.message();
    EXPECT_EQ(readFile(dir_ / "victim"), "kept");
    EXPECT_EQ(readFile(dir_ / "f"), "new");
    // Looks at the name without following it, so a link that was still there would not show up as
    // a regular file.
    EXPECT_EQ(real_.symlink_status(P(dir_ / "f"), ec).type, file_type::regular);
}

TEST_F(ReplaceContentsTest, AFailingStepLeavesTheFileAsItWasAndNoTemporary) {
    // The rows follow the order of the work: create the temporary, write it, close it, rename it
    // over the target. Each has a different errno, which also serves to label the round.
    const struct {
        FsOp op;
        int errnum;
        replace_step step;
    } cases[] = {
        {FsOp::create_temp_file, EACCES, replace_step::create},
        {FsOp::write_file, ENOSPC, replace_step::write},
        {FsOp::close_file, EIO, replace_step::close},
        {FsOp::rename, EXDEV, replace_step::rename},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errnum);
        writeFile(dir_ / "f", "old");
        // Wrapped anew in each round, so the rule of one step does not carry over into the next.
        FaultFilesystem fs(real_);
        fs.inject(Fault::on(c.op).error(c.errnum));
        std::error_code ec;
        replace_step failed{};
        EXPECT_FALSE(replace_contents(fs, P(dir_ / "f"), "new", ec, &failed));
        EXPECT_EQ(errnoOf(ec), c.errnum);
        EXPECT_EQ(failed, c.step);
        // The target's name is touched only by the final rename, so a failure at any of the four
        // steps leaves the old text readable.
        EXPECT_EQ(readFile(dir_ / "f"), "old");
        // The temporary has to be removed on each failing path, including a failed rename, when it
        // is already complete and closed.
        EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"f"});
        EXPECT_EQ(fs.openFiles(), 0u);
    }
}

TEST_F(ReplaceContentsTest, AMissingFolderFailsAtTheTemporary) {
    std::error_code ec;
    replace_step failed{};
    // The temporary is made in the target's own folder, so a folder that does not exist shows up
    // at the first step, and the function does not create it.
    EXPECT_FALSE(replace_contents(real_, P(dir_ / "absent/f"), "x", ec, &failed));
    EXPECT_EQ(errnoOf(ec), ENOENT);
    EXPECT_EQ(failed, replace_step::create);
}

}  // namespace
}  // namespace ostrum::filesystem
