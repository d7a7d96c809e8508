// Two launchers of one user, started close together against a slow server
// (the test variants of velmora-launcher and velmora-updater, as in
// launcher_test.cpp): one update of the user's folders runs at a time, the
// other waits for it, and both launchers then run the core of a complete
// installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/published_backend.h"
#include "support/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;

// The core's release holds a file that takes about a second to download, so
// that a launcher started a moment after another finds it downloading
// (nginx sends the first second's share of the rate at once).
constexpr char kSlowServer[] = "limit_rate 512k;";
constexpr std::size_t kLargeFileBytes = std::size_t{1} << 20;

// A bound on one start of a launcher: one that waits for ever is stopped.
constexpr char kRunLimitSeconds[] = "120";

std::string described(const std::string& content) {
    return std::to_string(content.size()) + " bytes, " + SHA1::from_string(content);
}

class UpdateRace : public ::testing::Test {
  protected:
    UpdateRace() : backend(kSlowServer) {
        fs::create_directories(root / "install");
        for (const auto& [built, name] : {std::pair{VELMORA_LAUNCHER_PROBE, "velmora-launcher"},
                                          std::pair{VELMORA_UPDATER_PROBE, "velmora-updater"}}) {
            fs::copy_file(built, root / "install" + "/" + name);
            fs::permissions(root / "install" + "/" + name, fs::perms(0755));
        }
        velmora::testing::useBackendAsUser(env, root.path(), backend);
        freshUser();
    }

    // The user's folders as before a first start: none of them.
    void freshUser() {
        for (const char* dir : {"data", "home", "tmp"}) {
            fs::remove_all(root / dir);
            fs::create_directories(root / dir);
        }
    }

    ProcessOutcome start() {
        return runProcess({"timeout", kRunLimitSeconds, root / "install/velmora-launcher"});
    }

    std::string launcherDir() const { return root / "data/velmora/launcher"; }
    // Contents fetched so far, by every process.
    std::size_t contentRequests() const {
        const std::string log = readFile(backend.accessLogPath());
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log.find("GET /v1/objects/", at)) != std::string::npos; ++at)
            ++count;
        return count;
    }

    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    velmora::testing::PublishedBackend backend;
};

// Everything below `dir` by relative path: a file's size and SHA-1 (a failed
// comparison then prints a line per file, not the bytes of the core), "<dir>"
// for a folder, "-> target" for a link.
std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink())
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name] = "<dir>";
        else
            tree[name] = described(readFile(entry.path().string()));
    }
    return tree;
}

TEST_F(UpdateRace, TwoLaunchersOfOneUserInstallOneReleaseAndBothRunTheCore) {
    ASSERT_TRUE(backend.running()) << backend.error();
    const std::string core = readFile(VELMORA_SAMPLE_CORE);
    const std::string large = velmora::testing::noise(kLargeFileBytes, 18);
    backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the published bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", core}, {"assets/large", large}});
    // The bootstrap's file, the core and the large file.
    constexpr std::size_t kContents = 3;
    const std::map<std::string, std::string> installed = {
        {"bootstrap.txt", described("the published bootstrap")},
        {"liblauncher.so", described(core)},
        {"assets", "<dir>"},
        {"assets/large", described(large)},
        {"bootstrap.version", described("2")},
        {".version", described("5")},
    };

    // The second launcher starts at the same moment as the first, while the
    // first one's updater fetches or downloads, and about when it applies.
    for (const int delayMs : {0, 200, 500, 800, 1100}) {
        SCOPED_TRACE("second launcher after " + std::to_string(delayMs) + " ms");
        freshUser();
        const std::size_t fetchedBefore = contentRequests();
        ProcessOutcome first;
        ProcessOutcome second;
        std::thread a([&] { first = start(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::thread b([&] { second = start(); });
        a.join();
        b.join();

        for (const ProcessOutcome* run : {&first, &second}) {
            EXPECT_EQ(run->status, 0) << run->out << run->err << "\nThe shared log:\n"
                                      << readFile(root / "data/velmora/launcher_log.txt");
            EXPECT_THAT(run->out, HasSubstr("liblauncher: returning 0\n")) << run->err;
        }
        ASSERT_TRUE(fs::is_directory(launcherDir()));
        EXPECT_EQ(treeOf(launcherDir()), installed);
        // Each content once: whichever update came second found the first
        // one's work done, after waiting for it or in the version files.
        EXPECT_EQ(contentRequests() - fetchedBefore, kContents);
    }
}

}  // namespace
