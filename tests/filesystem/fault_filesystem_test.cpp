/*
 * Checks a filesystem wrapper that counts calls by kind of operation, makes chosen calls fail with
 * a chosen errno and hands the others to a real filesystem working in a temporary folder. A test
 * adds rules, calls through the wrapper, then compares error codes, counters and what is on disk.
 * Rules and counters live in the wrapper and build up during a test, so the expected numbers
 * depend on the order of the calls, and refused calls count as well. Steps taken through `real`
 * bypass both.
 */
#include "support/fault_filesystem.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "filesystem/beneath.h"
#include "filesystem/fs_fixtures.h"
#include "filesystem/posix_filesystem.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

using fsfixture::errnoOf;
using fsfixture::isClear;
using fsfixture::P;
using ostrum::filesystem::file_handle;
using ostrum::filesystem::file_type;
using ostrum::filesystem::posix_filesystem;

class FaultFilesystemTest : public ::testing::Test {
  protected:
    posix_filesystem real;
    // Has to be declared after `real`: members are initialised in order, and this one is built
    // from it.
    FaultFilesystem fs{real};
    TempDir tmp;
    std::error_code ec;
};

TEST_F(FaultFilesystemTest, FailsOnlyTheChosenCall) {
    // Calls are numbered from 1 and `onCall` picks a single one, so five writes record 0, 0,
    // ENOSPC, 0, 0.
    fs.inject(Fault::on(FsOp::write_file).onCall(3).error(ENOSPC));
    file_handle f = fs.open_file(P(tmp / "f"), "wb", ec);
    ASSERT_NE(f.stream, nullptr);
    std::vector<int> errors;
    for (int i = 0; i < 5; ++i) {
        fs.write_file(f, "ab", 2, ec);
        errors.push_back(ec.value());
        // Emptied in each round, so that a code recorded later can only come from its own write.
        ostrum::filesystem::clearError(ec);
    }
    EXPECT_EQ(errors, (std::vector<int>{0, 0, ENOSPC, 0, 0}));
    EXPECT_TRUE(fs.close_file(f, ec));
    // Four of the five two-byte writes got through, which makes eight bytes; the refused one left
    // nothing behind. The file is read after the close because a stream may hold data back until
    // then.
    EXPECT_EQ(readFile(tmp / "f"), "abababab");
    EXPECT_EQ(fs.calls(FsOp::write_file), 5u);
    EXPECT_EQ(fs.failures(FsOp::write_file), 1u);
    EXPECT_EQ(fs.calls(FsOp::open_file), 1u);
}

TEST_F(FaultFilesystemTest, PathRulesMatchEitherSideAndCountOnlyTheirCalls) {
    writeFile(tmp / "a", "");
    writeFile(tmp / "b", "");
    ASSERT_TRUE(real.mkdir(P(tmp / "staging"), ec));
    fs.inject(Fault::on(FsOp::rename).below(tmp / "staging").error(EXDEV));
    EXPECT_TRUE(fs.rename(P(tmp / "a"), P(tmp / "a2"), ec));
    // The destination alone lies in `staging` here; in the next refused move it is the source
    // alone.
    EXPECT_FALSE(fs.rename(P(tmp / "a2"), P(tmp / "staging/a"), ec));
    EXPECT_EQ(errnoOf(ec), EXDEV);
    // Lexical match after normalisation; a sibling with a longer name is outside.
    EXPECT_FALSE(fs.rename(P(tmp / "x/../staging/b"), P(tmp / "b2"), ec));
    EXPECT_TRUE(fs.rename(P(tmp / "b"), P(tmp / "staging2"), ec));
    EXPECT_EQ(fs.failures(FsOp::rename), 2u);

    // Call numbers count the calls the rule's path lets through.
    fs.inject(Fault::on(FsOp::exists).below(tmp / "staging").onCall(2).error(EACCES));
    // `a2` is outside the rule's path and gets no number. `staging` itself is call 1 and passes,
    // `staging/x` is call 2 and fails. If the rule numbered every call, the one on `staging` would
    // fail instead.
    fs.exists(P(tmp / "a2"), ec);
    fs.exists(P(tmp / "staging"), ec);
    EXPECT_TRUE(isClear(ec));
    fs.exists(P(tmp / "staging/x"), ec);
    EXPECT_EQ(errnoOf(ec), EACCES);
}

TEST_F(FaultFilesystemTest, RangesLimitsAndClearing) {
    // Starts at call 2 and is used up after two failures, so calls 2 and 3 fail while 1 and 4
    // reach the real folder.
    fs.inject(Fault::on(FsOp::status).fromCall(2).times(2));
    std::vector<file_type> types;
    for (int i = 0; i < 4; ++i)
        types.push_back(fs.status(P(tmp.path()), ec).type);
    EXPECT_EQ(types, (std::vector<file_type>{file_type::directory, file_type::unknown,
                                             file_type::unknown, file_type::directory}));
    fs.inject(Fault::on(FsOp::mkdir));
    EXPECT_FALSE(fs.mkdir(P(tmp / "d"), ec));
    EXPECT_EQ(errnoOf(ec), EIO);  // the default errno
    // Drops the rules but keeps the counters: the two `mkdir` calls counted below are the refused
    // one and this later success.
    fs.clearFaults();
    EXPECT_TRUE(fs.mkdir(P(tmp / "d"), ec));
    EXPECT_EQ(fs.calls(FsOp::mkdir), 2u);
    fs.resetCounters();
    EXPECT_EQ(fs.calls(FsOp::mkdir), 0u);
    EXPECT_EQ(fs.failures(FsOp::status), 0u);
}

TEST_F(FaultFilesystemTest, OpenFilesKeepThePathTheyWereOpenedWith) {
    // Writes and closes take a handle, not a path, so these rules can only match through the path
    // remembered from the open. `below` also covers the named path itself, here a file.
    fs.inject(Fault::on(FsOp::write_file).below(tmp / "full").error(ENOSPC));
    fs.inject(Fault::on(FsOp::close_file).below(tmp / "full").error(EIO));
    file_handle full = fs.open_file(P(tmp / "full"), "wb", ec);
    file_handle fine = fs.open_file(P(tmp / "fine"), "wb", ec);
    EXPECT_EQ(fs.openFiles(), 2u);
    EXPECT_FALSE(fs.write_file(full, "x", 1, ec));
    EXPECT_EQ(errnoOf(ec), ENOSPC);
    EXPECT_TRUE(fs.write_file(fine, "x", 1, ec));
    // A failed close still releases the file.
    EXPECT_FALSE(fs.close_file(full, ec));
    EXPECT_EQ(errnoOf(ec), EIO);
    // The handle is emptied even when the close fails, so it no longer refers to a stream that was
    // released.
    EXPECT_EQ(full.stream, nullptr);
    EXPECT_TRUE(fs.close_file(fine, ec));
    EXPECT_EQ(fs.openFiles(), 0u);
}

// A temporary file counts as opened with the path it got, inside the
// target's folder, so that rules on that folder reach its writes and closes.
TEST_F(FaultFilesystemTest, TemporaryFilesAreTrackedAndCanFail) {
    // `locked` is never made, so a real attempt would give ENOENT. The EACCES below therefore
    // comes from the rule.
    fs.inject(Fault::on(FsOp::create_temp_file).below(tmp / "locked").error(EACCES));
    // The name of a temporary file is not known beforehand, so the rule covers the whole folder.
    fs.inject(Fault::on(FsOp::write_file).below(tmp.path()).onCall(2).error(ENOSPC));
    EXPECT_EQ(fs.create_temp_file(P(tmp / "locked/target"), ec).handle.stream, nullptr);
    EXPECT_EQ(errnoOf(ec), EACCES);

    ostrum::filesystem::temp_file created = fs.create_temp_file(P(tmp / "target"), ec);
    ASSERT_NE(created.handle.stream, nullptr) << ec.message();
    EXPECT_EQ(fs.openFiles(), 1u);
    EXPECT_TRUE(fs.write_file(created.handle, "x", 1, ec));
    EXPECT_FALSE(fs.write_file(created.handle, "y", 1, ec));
    EXPECT_EQ(errnoOf(ec), ENOSPC);
    // Asking for the status by handle has a counter of its own, `handle_status`, apart from
    // `status`.
    EXPECT_EQ(fs.status(created.handle, ec).type, file_type::regular);
    EXPECT_EQ(fs.calls(FsOp::handle_status), 1u);
    EXPECT_TRUE(fs.close_file(created.handle, ec));
    EXPECT_EQ(fs.openFiles(), 0u);
    EXPECT_EQ(fs.calls(FsOp::create_temp_file), 2u);
    EXPECT_EQ(fs.failures(FsOp::create_temp_file), 1u);
}

TEST_F(FaultFilesystemTest, DirectoryReadersAreWrapped) {
    writeFile(tmp / "a", "");
    writeFile(tmp / "b", "");
    // Each `advance` counts as one `read_directory` call. The folder has two entries, so the
    // second call fails by the rule and not because the entries ran out.
    fs.inject(Fault::on(FsOp::read_directory).onCall(2).error(EIO));
    auto dir = fs.open_directory(P(tmp.path()), ec);
    std::string name;
    EXPECT_TRUE(dir->advance(ec, name));
    EXPECT_FALSE(dir->advance(ec, name));
    EXPECT_EQ(errnoOf(ec), EIO);
    EXPECT_EQ(name, "");
    // A failure also finishes the reader, so a loop that runs until `finished` ends although one
    // entry was not delivered.
    EXPECT_TRUE(dir->finished());
}

// An operation beneath a root counts as its plain operation, with the
// entry's full path, so that rules written for paths reach it.
TEST_F(FaultFilesystemTest, OperationsBeneathARootCountAsTheirPlainOnes) {
    const ostrum::filesystem::path root = P(tmp / "root");
    ASSERT_TRUE(real.mkdir(root, ec));
    ASSERT_TRUE(real.mkdir(P(tmp / "staging"), ec));
    writeFile(tmp / "staging/s", "staged");
    fs.inject(Fault::on(FsOp::mkdir).below(tmp / "root/b").error(EEXIST));
    fs.inject(Fault::on(FsOp::rename).below(tmp / "staging").error(EXDEV));
    fs.inject(Fault::on(FsOp::write_file).below(tmp / "root/full").error(ENOSPC));

    EXPECT_TRUE(fs.mkdir_beneath(root, P("a"), ec));
    EXPECT_TRUE(fs.mkdir_beneath(root, P("full"), ec));
    EXPECT_FALSE(fs.mkdir_beneath(root, P("b"), ec));
    EXPECT_EQ(errnoOf(ec), EEXIST);
    // The move from the staging folder is refused; a copy is not.
    EXPECT_FALSE(fs.rename_beneath(P(tmp / "staging"), P("s"), root, P("a/s"), ec));
    EXPECT_EQ(errnoOf(ec), EXDEV);
    // The rename rule on `staging` does not stop the copy: it only reads there, and its own rename
    // happens inside `root/a`.
    EXPECT_TRUE(fs.copy_file_beneath(P(tmp / "staging"), P("s"), root, P("a/s"), false, ec));
    EXPECT_EQ(readFile(tmp / "root/a/s"), "staged");
    // The temporary of a copy counts as opened with its own path.
    EXPECT_FALSE(fs.copy_file_beneath(P(tmp / "staging"), P("s"), root, P("full/s"), false, ec));
    EXPECT_EQ(errnoOf(ec), ENOSPC);
    // The failed copy closed both its source and its temporary, and the empty folder below shows
    // that the temporary was removed too.
    EXPECT_EQ(fs.openFiles(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "root/full"));
    EXPECT_EQ(fs.calls(FsOp::mkdir), 3u);
    EXPECT_EQ(fs.calls(FsOp::open_file), 2u);
    EXPECT_EQ(fs.calls(FsOp::create_temp_file), 2u);
    EXPECT_EQ(fs.calls(FsOp::rename), 2u);  // the refused move and the copy's own
    EXPECT_EQ(fs.failures(FsOp::rename), 1u);

    // Counts from here on belong to the removal alone. `b` was refused above, so it is not among
    // the folders to remove.
    fs.resetCounters();
    EXPECT_TRUE(fs.recursive_remove(root, ec));
    EXPECT_EQ(fs.calls(FsOp::remove_impl), 1u);  // a/s
    EXPECT_EQ(fs.calls(FsOp::rmdir), 3u);        // a and full, then the root
    EXPECT_FALSE(std::filesystem::exists(tmp / "root"));
}

}  // namespace
}  // namespace velmora::testing
