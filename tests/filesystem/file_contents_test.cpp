// Whole contents of files on a real folder: replace_contents.
#include "filesystem/file_contents.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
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
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), std::string("a\0b", 3), ec));
    EXPECT_EQ(readFile(dir_ / "f"), std::string("a\0b", 3));
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), "", ec));
    EXPECT_EQ(readFile(dir_ / "f"), "");
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"f"});
    // A new file of our own, not one another user could write.
    EXPECT_EQ(modeOf(dir_ / "f") & 022, 0);
}

TEST_F(ReplaceContentsTest, ALinkAtTheNameIsReplacedNotFollowed) {
    writeFile(dir_ / "victim", "kept");
    makeLink(dir_ / "victim", dir_ / "f");
    std::error_code ec;
    ASSERT_TRUE(replace_contents(real_, P(dir_ / "f"), "new", ec)) << ec.message();
    EXPECT_EQ(readFile(dir_ / "victim"), "kept");
    EXPECT_EQ(readFile(dir_ / "f"), "new");
    EXPECT_EQ(real_.symlink_status(P(dir_ / "f"), ec).type, file_type::regular);
}

TEST_F(ReplaceContentsTest, AFailingStepLeavesTheFileAsItWasAndNoTemporary) {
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
        FaultFilesystem fs(real_);
        fs.inject(Fault::on(c.op).error(c.errnum));
        std::error_code ec;
        replace_step failed{};
        EXPECT_FALSE(replace_contents(fs, P(dir_ / "f"), "new", ec, &failed));
        EXPECT_EQ(errnoOf(ec), c.errnum);
        EXPECT_EQ(failed, c.step);
        EXPECT_EQ(readFile(dir_ / "f"), "old");
        EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"f"});
        EXPECT_EQ(fs.openFiles(), 0u);
    }
}

TEST_F(ReplaceContentsTest, AMissingFolderFailsAtTheTemporary) {
    std::error_code ec;
    replace_step failed{};
    EXPECT_FALSE(replace_contents(real_, P(dir_ / "absent/f"), "x", ec, &failed));
    EXPECT_EQ(errnoOf(ec), ENOENT);
    EXPECT_EQ(failed, replace_step::create);
}

}  // namespace
}  // namespace ostrum::filesystem
