/*
 * Checks the callbacks that pass progress and status on to a window, and the writer that stores a
 * component's version in a file. The window tests compare the complete, ordered list of recorded
 * calls. The writer tests work in a temporary directory and inspect it after the call, with
 * failures injected through a wrapper around the real filesystem.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/recording_window.h"
#include "app/update_tasks.h"
#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using testing::ElementsAre;
using velmora::testing::entriesOf;
using velmora::testing::Fault;
using velmora::testing::FaultFilesystem;
using velmora::testing::FsOp;
using velmora::testing::LogCapture;
using velmora::testing::readFile;
using velmora::testing::RecordingWindow;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

TEST(WindowCallbacks, ProgressZeroIsARealValue) {
    RecordingWindow window;
    const QuiverProgressFunction progress = windowProgressCallback(window);
    progress(0.0);
    progress(-1.0);
    progress(-0.0001);
    progress(42.5);
    progress(100.0);
    // Only negative values switch to indeterminate; -0.0 is not negative.
    progress(-0.0);
    // A value that is not negative gives two calls, mode first and then value: 42.5 records
    // "indeterminate 0" and "progress 42.5". A negative one gives a single call and no value.
    EXPECT_THAT(window.calls(),
                ElementsAre("indeterminate 0", "progress 0", "indeterminate 1", "indeterminate 1",
                            "indeterminate 0", "progress 42.5", "indeterminate 0", "progress 100",
                            "indeterminate 0", "progress -0"));
}

TEST(WindowCallbacks, StatusIsForwarded) {
    RecordingWindow window;
    const QuiverStatusFunction status = windowStatusCallback(window);
    status("Downloading 3 files");
    status("");
    EXPECT_THAT(window.calls(), ElementsAre("status Downloading 3 files", "status "));
}

class VersionFileWriter : public testing::Test {
  protected:
    path file() const { return path::fromUnixyPath(file_); }

    TempDir dir_;
    // Must stay below dir_: members are initialized in declaration order, and this initializer
    // reads dir_.
    std::string file_ = dir_ / ".version";
    ostrum::filesystem::posix_filesystem real_;
};

TEST_F(VersionFileWriter, WritesExactlyTheVersion) {
    // Longer than "1.2.3", so that old bytes left behind the new text would show up in the
    // comparison.
    writeFile(file_, "a much longer previous version\n");
    ASSERT_TRUE(writeComponentVersionFile(real_, file(), "1.2.3"));
    EXPECT_EQ(readFile(file_), "1.2.3");
    EXPECT_THAT(entriesOf(dir_.path()), ElementsAre(".version"));

    ASSERT_TRUE(writeComponentVersionFile(real_, file(), ""));
    EXPECT_EQ(readFile(file_), "");
}

TEST_F(VersionFileWriter, FailureLeavesTheOldFileWhole) {
    struct Case {
        FsOp op;
        int errnum;
        const char* line;
    };
    // One case for each step of a write: create the temporary file, fill it, close it, rename it
    // over the target. The target changes only with the rename, so a failure in any of the four
    // leaves "old" in place.
    const Case cases[] = {
        {FsOp::create_temp_file, EACCES, "Error opening: %, Error message: Permission denied"},
        {FsOp::write_file, ENOSPC,
         "Error writing component version to: %, Error message: No space left on device"},
        {FsOp::close_file, EIO, "Error closing: %, Error message: Input/output error"},
        {FsOp::rename, EXDEV, "Error replacing: %, Error message: Invalid cross-device link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        writeFile(file_, "old");
        FaultFilesystem fs(real_);
        fs.inject(Fault::on(c.op).error(c.errnum));
        LogCapture log;
        EXPECT_FALSE(writeComponentVersionFile(fs, file(), "new-version"));
        std::string line = c.line;
        // The path is known only at run time, so it takes the place of the % in the expected line.
        line.replace(line.find('%'), 1, file_);
        EXPECT_TRUE(log.hasAt("Error", line));
        EXPECT_EQ(readFile(file_), "old");
        // No temporary file is left behind, and nothing stays open.
        EXPECT_THAT(entriesOf(dir_.path()), ElementsAre(".version"));
        EXPECT_EQ(fs.openFiles(), 0u);
    }
}

TEST_F(VersionFileWriter, MissingFolderFails) {
    LogCapture log;
    // The writer does not create the parent folder, and its message names the target, not the
    // temporary file.
    EXPECT_FALSE(
        writeComponentVersionFile(real_, path::fromUnixyPath(dir_ / "absent/.version"), "1"));
    EXPECT_TRUE(log.hasAt("Error", "Error opening: " + (dir_ / "absent/.version") +
                                       ", Error message: No such file or directory"));
}

}  // namespace
