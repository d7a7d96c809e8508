// The update tasks against published releases served by nginx.
#include "app/update_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/published_backend.h"
#include "app/recording_window.h"
#include "filesystem/file_lock.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using testing::ElementsAre;
using velmora::testing::LogCapture;
using velmora::testing::PublishedBackend;
using velmora::testing::readFile;
using velmora::testing::RecordingWindow;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

path u(const std::string& unixy) {
    return path::fromUnixyPath(unixy);
}

// A window that, at every call, notes what the watched version file holds,
// so a test sees whether it changed while the update ran.
class WatchingWindow : public RecordingWindow {
  public:
    // The window keeps the path and not an open handle, so each look finds whatever stands at that
    // name at that moment: the old file, a replaced one or none.
    explicit WatchingWindow(std::string file) : file_(std::move(file)) {}
    // The file is looked at before the call is passed on, so a content is noted even when the
    // recorded call is the first one the task makes.
    void setProgress(double value) override {
        watch();
        RecordingWindow::setProgress(value);
    }
    void setStatus(const std::string& status) override {
        watch();
        RecordingWindow::setStatus(status);
    }
    // Every content seen, without repeats.
    std::vector<std::string> seen() const {
        // The list is copied under the mutex, so a caller can go through the result without
        // holding the lock, even if the task still calls the window from another thread.
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    // Sampling happens only when the task reports something. A content that appears and vanishes
    // between two window calls goes unnoticed, so the tests can rule out only what a call could
    // have met.
    void watch() {
        const std::string content =
            ::access(file_.c_str(), F_OK) == 0 ? readFile(file_) : std::string("<absent>");
        // The file is read before the lock is taken, so the mutex guards the list alone and is not
        // held during disk access.
        std::lock_guard lock(mutex_);
        // Only neighbouring repeats are dropped. Reads of core-1, core-1, <absent>, core-1 would
        // be kept as three entries, so a return to an earlier content still shows.
        if (seen_.empty() || seen_.back() != content)
            seen_.push_back(content);
    }
    std::string file_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Each test gets its own temporary folder, server and queue, so releases, access logs and version
// files never carry over from one test to the next.
class UpdateTasks : public testing::Test {
  protected:
    // This runs once before the first fixture object is built, so the network library is ready
    // when the queue_ member is constructed.
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }
    void SetUp() override {
        ASSERT_TRUE(backend_.running()) << backend_.error();
        // Only the target folder is made here. The staging folder is left to the task, which lets
        // a test check that none remains afterwards.
        ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    }

    // Runs the task with standard output captured (the task prints "OK").
    bool run(const std::vector<UpdateEntry>& entries, Window& window,
             const std::string& name = "Velmora launcher") {
        // GoogleTest allows one capture of standard output at a time, so every CaptureStdout must
        // be matched by GetCapturedStdout before the next one starts.
        testing::internal::CaptureStdout();
        const bool ok =
            UpdateQuiverComponent(queue_, entries, name, u(target_), u(staging_), window);
        stdout_ = testing::internal::GetCapturedStdout();
        return ok;
    }

    // A published entry names no version file by itself; this adds one and leaves the manifest's
    // address and digest as published.
    UpdateEntry entry(const quiver::PublishedRelease& published, const std::string& versionFile) {
        UpdateEntry e = published.updateEntry();
        e.versionFile = u(versionFile);
        return e;
    }

    // The order of these members matters: target_ and staging_ are built from root_, so it must
    // come first. Destruction runs backwards, so the queue goes before the server it talks to, and
    // the temporary folder goes last.
    TempDir root_;
    PublishedBackend backend_;
    std::string target_ = root_ / "launcher";
    std::string staging_ = root_ / "QuiverStaging";
    ostrum::net::NetQueue queue_{"policy-task-test"};
    std::string stdout_;
};

TEST_F(UpdateTasks, VersionFileWrittenOnlyAfterSuccess) {
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2",
                         {{"liblauncher.so", std::string(5000, 'x')}, {"lib/data.bin", "data"}});
    const std::string versionFile = target_ + "/.version";
    // The old version is put inside the folder being updated, as on an installed launcher, so the
    // run has something to replace.
    writeFile(versionFile, "core-1");
    WatchingWindow window(versionFile);
    LogCapture log;
    ASSERT_TRUE(run({entry(core, versionFile)}, window));

    EXPECT_EQ(stdout_, "OK\n");
    EXPECT_EQ(readFile(target_ + "/liblauncher.so"), std::string(5000, 'x'));
    EXPECT_EQ(readFile(target_ + "/lib/data.bin"), "data");
    // Exactly the version name: no line end.
    EXPECT_EQ(readFile(versionFile), "core-2");
    // While the engine ran the file held the old version, or was gone (the
    // folder is synchronised to the release, which does not list it), never
    // the new one.
    for (const std::string& seen : window.seen())
        EXPECT_TRUE(seen == "core-1" || seen == "<absent>") << seen;

    const std::vector<std::string> calls = window.calls();
    // The size must be asserted first, because forming begin() + 4 on a shorter list would be
    // undefined behaviour.
    ASSERT_GE(calls.size(), 4u);
    // Only the opening four calls are compared. What follows depends on how the download proceeds
    // and differs between runs.
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 4),
                ElementsAre("show", "progress 0", "title Updating Velmora launcher...", "status "));
    EXPECT_TRUE(log.hasAt("Info", "Quiver update in folder " + target_ + " will now run. (" +
                                      core.release.manifest.url + " to version core-2)"));
    EXPECT_TRUE(log.hasAt(
        "Info", "Quiver update succeeded, writing version file to: " + versionFile + " !"));
    // No staging folder is left after a success.
    EXPECT_NE(::access(staging_.c_str(), F_OK), 0);
}

TEST_F(UpdateTasks, FailedUpdateKeepsVersionFile) {
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"a", "a"}});
    const std::string versionFile = target_ + "/.version";
    writeFile(versionFile, "core-1");
    struct Case {
        const char* name;
        UpdateEntry entry;
    };
    // Both faulty entries start as copies of the good one, so a single field is the cause of each
    // failure.
    UpdateEntry wrongDigest = entry(core, versionFile);
    // A hexadecimal SHA-1 has 40 digits, so this digest has the right length and the case is about
    // a value that differs, not about a malformed one.
    wrongDigest.manifestSha1 = std::string(40, '0');
    UpdateEntry missing = entry(core, versionFile);
    // The address is on the same running server, so the connection works and only the manifest is
    // absent.
    missing.manifestUrl = backend_.url("/v1/manifests/absent.json");
    const Case cases[] = {{"manifest digest differs", wrongDigest},
                          {"manifest not served", missing}};
    // The cases share one folder and one version file, written once before the loop. The second
    // case therefore also relies on the first having left core-1 in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWindow window;
        LogCapture log;
        EXPECT_FALSE(run({c.entry}, window));
        EXPECT_EQ(stdout_, "");
        EXPECT_EQ(readFile(versionFile), "core-1");
        EXPECT_FALSE(
            log.has("Quiver update succeeded, writing version file to: " + versionFile + " !"));
    }
}

// The Linux update: bootstrap and launcher core synchronised together, then
// the bootstrap's file and the launcher's, in the entries' order.
TEST_F(UpdateTasks, CombinedUpdateWritesEachVersionFileInOrder) {
    const quiver::PublishedRelease bootstrap =
        backend_.publish("launcher-bootstrap", "934", {{"velmora-launcher", "new bootstrap"}});
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"liblauncher.so", "core"}});
    const std::string bootstrapFile = target_ + "/bootstrap.version";
    const std::string launcherFile = target_ + "/.version";
    // The bootstrap's file is the one to watch because it is written first: if either file were
    // written while the engine still reported progress, this one would show it.
    WatchingWindow window(bootstrapFile);
    LogCapture log;
    ASSERT_TRUE(run({entry(bootstrap, bootstrapFile), entry(core, launcherFile)}, window));
    EXPECT_EQ(readFile(bootstrapFile), "934");
    EXPECT_EQ(readFile(launcherFile), "core-2");
    EXPECT_EQ(readFile(target_ + "/velmora-launcher"), "new bootstrap");
    EXPECT_EQ(readFile(target_ + "/liblauncher.so"), "core");
    // The file did not exist at the start, so a single <absent> means that no window call came
    // after it had been written.
    EXPECT_THAT(window.seen(), ElementsAre("<absent>"));

    // Both files exist at the end whichever was written first, so the order is taken from the log
    // messages.
    std::vector<std::string> writes;
    for (const std::string& message : log.messages("Info")) {
        // A search from position 0 backwards can match only at the start, which makes this rfind a
        // prefix test.
        if (message.rfind("Quiver update succeeded, writing version file to: ", 0) == 0)
            writes.push_back(message);
    }
    EXPECT_THAT(
        writes,
        ElementsAre("Quiver update succeeded, writing version file to: " + bootstrapFile + " !",
                    "Quiver update succeeded, writing version file to: " + launcherFile + " !"));
}

TEST_F(UpdateTasks, FirstVersionFileFailureStopsTheRest) {
    const quiver::PublishedRelease bootstrap =
        backend_.publish("launcher-bootstrap", "934", {{"b", "b"}});
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"c", "c"}});
    // The first file's folder does not exist.
    const std::string unwritable = root_ / "absent/bootstrap.version";
    const std::string launcherFile = target_ + "/.version";
    RecordingWindow window;
    LogCapture log;
    // The entry that cannot be written comes first on purpose: the valid second entry shows
    // whether the task went on after the failure.
    EXPECT_FALSE(run({entry(bootstrap, unwritable), entry(core, launcherFile)}, window));
    EXPECT_TRUE(log.hasAt(
        "Error", "Error opening: " + unwritable + ", Error message: No such file or directory"));
    EXPECT_NE(::access(launcherFile.c_str(), F_OK), 0);
}

TEST_F(UpdateTasks, EntryWithoutVersionFileWritesNone) {
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"only", "file"}});
    RecordingWindow window;
    // The entry is passed as published, without the helper that would add a version file; success
    // must not depend on having one.
    ASSERT_TRUE(run({core.updateEntry()}, window));
    EXPECT_EQ(readFile(target_ + "/only"), "file");
    EXPECT_NE(::access((target_ + "/.version").c_str(), F_OK), 0);
}

TEST_F(UpdateTasks, FolderWithoutNameIsRefused) {
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"only", "file"}});
    // The expected message is built from the converted path and not from the literal, because that
    // is the form in which the task quotes the folder.
    for (const char* folder : {"/", ""}) {
        SCOPED_TRACE(folder);
        RecordingWindow window;
        LogCapture log;
        // The run helper is bypassed because it passes target_ as the folder, so the capture has
        // to be handled here.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(UpdateQuiverComponent(queue_, {core.updateEntry()}, "Velmora launcher",
                                           u(folder), u(staging_), window));
        // The text is dropped, but the call is needed: it ends the capture, and the next turn of
        // the loop could not start one otherwise.
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.hasAt("Error", "Refusing to update Velmora launcher in \"" +
                                           u(folder).toUnixyPath() +
                                           "\": it names no installation folder."));
    }
}

// Another update of the folder holds its lock (the test, as the lock's users
// take it): the task says so in the window's status and the log, waits, and
// then finds what that update installed.
TEST_F(UpdateTasks, AnotherUpdateOfTheFolderIsWaitedFor) {
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"liblauncher.so", "the core"}});
    const ostrum::filesystem::posix_filesystem fs;
    std::error_code ec;
    // With lock_wait::fail the test gets the lock at once or an error, so it cannot hang here
    // itself.
    ostrum::filesystem::file_lock other = ostrum::filesystem::file_lock::lock_file(
        ostrum::filesystem::lock_file_beside(fs, u(target_), ec),
        ostrum::filesystem::lock_wait::fail, {}, ec);
    // If the lock were not held, the task would have nothing to wait for and the checks below
    // would fail for the wrong reason.
    ASSERT_TRUE(other.held()) << ec.message();
    const std::string versionFile = target_ + "/.version";
    const std::string waiting = "Waiting for another update of " + target_ + " to finish\u2026";
    RecordingWindow window;
    LogCapture log;
    // done is read while the task's thread may be writing it, so it is atomic. The plain ok is
    // read only after join, which orders the two threads.
    std::atomic<bool> done{false};
    bool ok = false;
    // The capture starts before the thread and ends after join, so the task's whole output falls
    // inside it.
    testing::internal::CaptureStdout();
    std::thread task([&] {
        ok = UpdateQuiverComponent(queue_, {entry(core, versionFile)}, "Velmora launcher",
                                   u(target_), u(staging_), window);
        done = true;
    });
    const auto told = [&] {
        const std::vector<std::string> statuses = window.statuses();
        return std::count(statuses.begin(), statuses.end(), waiting);
    };
    // The wait ends as soon as the status appears, and at the latest after 2000 pauses of 5 ms,
    // about ten seconds.
    for (int i = 0; i < 2000 && told() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // These checks are EXPECT and not ASSERT: returning here would destroy a thread that is still
    // joinable, which ends the whole program.
    EXPECT_EQ(told(), 1);
    EXPECT_FALSE(done);

    // The other update installs the release and ends.
    writeFile(target_ + "/liblauncher.so", "the core");
    // The file must be in place before the lock is released, since the task inspects the folder
    // once it gets the lock. The release must come before join, or each side would wait for the
    // other.
    other.release();
    task.join();
    stdout_ = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(readFile(versionFile), "core-2");
    EXPECT_EQ(told(), 1);
    EXPECT_TRUE(log.hasAt("Info", waiting));
    // Requests for the manifest are allowed, but none for objects: the content on disk already
    // matched, so nothing had to be downloaded.
    EXPECT_EQ(readFile(backend_.accessLogPath()).find("GET /v1/objects/"), std::string::npos);
}

// A lock file that cannot be made fails the task before anything is fetched.
TEST_F(UpdateTasks, ALockThatCannotBeTakenFailsTheTaskBeforeAnyRequest) {
    const quiver::PublishedRelease core =
        backend_.publish("launcher-core-v2", "core-2", {{"only", "file"}});
    // A directory under the lock file's name cannot be opened as a lock file, which gives the
    // error text expected below without changing any permissions.
    ASSERT_EQ(::mkdir((target_ + ".lock").c_str(), 0755), 0);
    RecordingWindow window;
    LogCapture log;
    EXPECT_FALSE(run({entry(core, target_ + "/.version")}, window));
    EXPECT_TRUE(log.hasAt("Error", "Cannot update: cannot lock " + target_ +
                                       " for its update (lock file " + target_ +
                                       ".lock): Is a directory"));
    // An empty access log rules out even the manifest's request, so the lock is taken before the
    // network is used.
    EXPECT_EQ(readFile(backend_.accessLogPath()), "");
    EXPECT_NE(::access((target_ + "/only").c_str(), F_OK), 0);
}

TEST_F(UpdateTasks, ProgressReachesTheWindow) {
    const quiver::PublishedRelease core =
        backend_.publish("jre-x64", "jre-8", {{"bin/java", std::string(200000, 'j')}});
    RecordingWindow window;
    ASSERT_TRUE(run({core.updateEntry()}, window, "Java runtime"));
    EXPECT_THAT(window.titles(), ElementsAre("Updating Java runtime..."));
    const std::vector<double> values = window.progressValues();
    // front, back and begin() + 1 below all need at least one value, hence the fatal check.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0.0);
    for (double value : values) {
        EXPECT_GE(value, 0.0);  // negative values go to setIndeterminate, never here
        EXPECT_LE(value, 100.0);
    }
    // After the task's start, the values only go forward.
    EXPECT_TRUE(std::is_sorted(values.begin() + 1, values.end()));
    // The last value must be exactly 100, so a run that stops reporting slightly short of the end
    // fails.
    EXPECT_EQ(values.back(), 100.0);
    // The figures of the download, then the summary as the last status.
    const std::vector<std::string> figures = window.figures();
    // One matching text is enough, since the number of figures shown and the amounts in them vary
    // with the speed of the download.
    EXPECT_TRUE(std::any_of(figures.begin(), figures.end(), [](const std::string& text) {
        return text.find(" of ") != std::string::npos && text.ends_with("1 of 1 files");
    })) << testing::PrintToString(figures);
    ASSERT_FALSE(window.statuses().empty());
    // The pattern has to match the whole text. Size and time vary, so they are left open, and the
    // optional k accepts both B and kB. The count here is 2 while the figures count 1 file, so the
    // two texts do not count the same things.
    EXPECT_THAT(window.statuses().back(),
                testing::MatchesRegex("Updated 2 files \\([0-9.]+ k?B downloaded\\) in [0-9.]+ s"));
}

}  // namespace
