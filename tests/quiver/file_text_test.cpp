// Reading a whole file: regular files at their size, pipes to their end, and
// clear errors for what holds no contents, all under a cap.
#include "quiver/file_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"

namespace quiver {
namespace {

using ostrum::filesystem::path;
using velmora::testing::FaultFilesystem;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

class ReadWholeFileTest : public ::testing::Test {
  protected:
    path at(const std::string& name) const { return path::fromUnixyPath(dir_ / name); }

    // Reads through a FaultFilesystem, which also proves the file is closed.
    std::optional<std::string> read(const path& file, std::size_t max = kMaxWholeFile) {
        FaultFilesystem counting(fs_);
        std::optional<std::string> text = readWholeFile(counting, file, ec_, "rb", max);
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
        ec_ = std::make_error_code(std::errc::io_error);
        std::optional<std::string> text = read(at(name));
        ASSERT_TRUE(text.has_value()) << name << ": " << ec_.message();
        EXPECT_EQ(*text, content) << name;
        EXPECT_FALSE(ec_) << name;
    }
}

TEST_F(ReadWholeFileTest, WhatHoldsNoContentsIsAClearError) {
    ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0755), 0);
    writeFile(dir_ / "big", bytes(1001));
    struct Case {
        const char* what;
        path file;
        std::size_t max;
        int error;
    };
    const Case cases[] = {
        {"directory", at("dir"), kMaxWholeFile, EISDIR},
        {"character device", path::fromUnixyPath("/dev/null"), kMaxWholeFile, EINVAL},
        {"missing", at("none"), kMaxWholeFile, ENOENT},
        {"over the cap", at("big"), 1000, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(read(c.file, c.max).has_value());
        EXPECT_EQ(ec_, std::error_code(c.error, std::generic_category())) << ec_.message();
    }
    // Exactly at the cap is still fine.
    EXPECT_EQ(read(at("big"), 1001), bytes(1001));
}

// Each step's failure is the result, and the file is closed all the same.
TEST_F(ReadWholeFileTest, FilesystemFailuresAreReportedAndCloseTheFile) {
    writeFile(dir_ / "f", "content");
    using velmora::testing::Fault;
    using velmora::testing::FsOp;
    for (FsOp op : {FsOp::open_file, FsOp::handle_status, FsOp::handle_size, FsOp::read_file}) {
        SCOPED_TRACE(static_cast<int>(op));
        FaultFilesystem faulty(fs_);
        faulty.inject(Fault::on(op).error(EIO));
        EXPECT_FALSE(readWholeFile(faulty, at("f"), ec_).has_value());
        EXPECT_EQ(ec_, std::errc::io_error);
        EXPECT_EQ(faulty.openFiles(), 0u);
    }
}

TEST_F(ReadWholeFileTest, PipesToTheirEndUnderTheCap) {
    const std::string content = bytes(200000);  // several pipe buffers
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        const char* at = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            const ssize_t n = ::write(ends[1], at, left);
            if (n <= 0)
                break;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    std::optional<std::string> text =
        read(path::fromUnixyPath("/proc/self/fd/" + std::to_string(ends[0])));
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(text.has_value()) << ec_.message();
    EXPECT_EQ(*text, content);

    // More than the cap: refused without taking it all in.
    ASSERT_EQ(::pipe(ends), 0);
    std::thread flood([&] {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 64; ++i) {
            if (::write(ends[1], chunk.data(), chunk.size()) < 0)
                break;
        }
        ::close(ends[1]);
    });
    EXPECT_FALSE(read(path::fromUnixyPath("/proc/self/fd/" + std::to_string(ends[0])), 100000));
    EXPECT_EQ(ec_, std::errc::file_too_large);
    // Drain the rest, so that the writer ends without a broken pipe.
    char sink[65536];
    while (::read(ends[0], sink, sizeof sink) > 0) {
    }
    flood.join();
    ::close(ends[0]);
}

TEST_F(ReadWholeFileTest, AFifoWithoutAWriterDoesNotHang) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    // Without the fix the open waits forever: the alarm ends the test.
    ::alarm(20);
    std::optional<std::string> text = read(at("fifo"));
    ::alarm(0);
    ASSERT_TRUE(text.has_value()) << ec_.message();
    EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace quiver
