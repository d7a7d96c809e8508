// LauncherPlugin and PluginLibrary against the real sample launcher core and,
// where the order of calls matters, a library made of test functions.
#include "launch/launcher_plugin.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "launch/plugin_interface.h"
#include "launch/sample_core.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace {

using launchtest::CoreProbe;
using launchtest::installCore;
using ostrum::filesystem::path;
using testing::HasSubstr;
using testing::Not;
using velmora::testing::FakePlatform;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// Tests the plugin loader on two levels: against sample core libraries copied into a temporary
// directory and opened by the real loader, and against an in-process library object whose lookups
// and calls are written to an event list. In the first kind, a CoreProbe holds the same file open
// and reads back what the core recorded. In the second, the LoadOrderTest fixture puts a fake
// backend in place, so that opening a library yields a TestLibrary. The C entry points take no
// object argument and reach the event list through a global pointer, which the fixture must set
// before a load.
path P(const std::string& text) {
    return path::fromUnixyPath(text);
}

TEST(LoadStatusTest, PrintsItsNamesAndINVALIDOutsideTheTable) {
    // The named values run from 0 to 4, so 5 is the first value past the table and -1 the first
    // below it.
    const std::pair<int, const char*> names[] = {
        {0, "NotLoaded"},
        {1, "LoadErrorNotPresent"},
        {2, "LoadErrorABIMismatch"},
        {3, "LoadErrorBadType"},
        {4, "Loaded"},
        {5, "INVALID"},
        {-1, "INVALID"},
    };
    // The cast turns 5 and -1 into LoadStatus values without an enumerator. The number is streamed
    // because the two INVALID rows could not be told apart by their name.
    for (const auto& [value, name] : names)
        EXPECT_EQ(reflection::toString(static_cast<LoadStatus>(value)), name) << value;
}

TEST(LauncherPluginTest, EachLibraryGetsItsLoadStatus) {
    TempDir dir;
    // This file exists and can be read, so its case fails on the content, unlike the missing file,
    // yet both end in the same status.
    writeFile(dir / "text.so", "not a library\n");
    const struct {
        const char* label;
        std::string file;
        LoadStatus expected;
    } cases[] = {
        {"every entry point", installCore(launchtest::kFullCore, dir / "full/liblauncher.so"),
         LoadStatus::Loaded},
        // No "SetLauncherType" (nor any other optional one): still loads.
        {"only the required ones",
         installCore(launchtest::kMinimalCore, dir / "min/liblauncher.so"), LoadStatus::Loaded},
        // "GetABIVersion" returning 1 and "RunLauncher" are not enough.
        {"no version info", installCore(launchtest::kNoVersionInfoCore, dir / "nov/liblauncher.so"),
         LoadStatus::LoadErrorABIMismatch},
        {"interface version 2", installCore(launchtest::kABI2Core, dir / "abi2/liblauncher.so"),
         LoadStatus::LoadErrorABIMismatch},
        // An exception out of a C entry point is refused, not let through.
        {"GetABIVersion throws",
         installCore(launchtest::kThrowingABICore, dir / "throws/liblauncher.so"),
         LoadStatus::LoadErrorABIMismatch},
        {"missing file", dir / "missing.so", LoadStatus::LoadErrorNotPresent},
        {"not a library", dir / "text.so", LoadStatus::LoadErrorNotPresent},
        {"a directory", dir.path(), LoadStatus::LoadErrorNotPresent},
    };
    // Each case has a path of its own. The loader hands out the library it already has for a known
    // path, so a shared path could test the variant of an earlier case.
    for (const auto& c : cases) {
        LauncherPlugin plugin(P(c.file), LauncherType::Velmora);
        EXPECT_EQ(plugin.status(), c.expected) << c.label;
        // The type given to the constructor is kept even when the load fails.
        EXPECT_EQ(plugin.GetLauncherType(), LauncherType::Velmora) << c.label;
        if (c.expected != LoadStatus::Loaded) {
            // Back at the defaults: nothing of the library is reached.
            EXPECT_EQ(plugin.GetABIVersion(), -1) << c.label;
            // A plugin without a library answers 1, so a failed load cannot be mistaken for a core
            // that ended with 0.
            EXPECT_EQ(plugin.RunLauncher("", "", "", 0, nullptr), 1) << c.label;
            plugin.SetBootstrapVersionInfo("1", "2", "3");
            plugin.SetBootstrapLicenseInfo("{}");
            plugin.SetUpdateManifestURL("http://127.0.0.1/");
            plugin.SetLogger(nullptr);
        }
    }
}

// The loader opens a library with a plain open(): a pipe under the core's
// name would block the start for ever, with nobody to write to it.
TEST(LauncherPluginTest, APipeNamedLikeTheCoreIsNotPresentAndDoesNotBlock) {
    TempDir dir;
    const std::string fifo = dir / "liblauncher.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The load runs on a thread of its own so that the test thread can time it. The status is read
    // from the temporary plugin before that plugin is destroyed.
    auto loaded = std::async(std::launch::async, [&] {
        return LauncherPlugin(P(fifo), LauncherType::Velmora).status();
    });
    // If the load still waits after 20 seconds, the test opens the writing end itself. That lets
    // the blocked open return, so the get() below can finish instead of hanging the test run. With
    // O_NONBLOCK this open fails at once, rather than blocking in turn, when no reader is there.
    if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "loading blocked";
        // A writer that closes at once frees the blocked open.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(loaded.get(), LoadStatus::LoadErrorNotPresent);
}

TEST(LauncherPluginTest, AnnouncesTheLauncherTypeWhileLoadingAndForwardsEachCall) {
    TempDir dir;
    const std::string file = installCore(launchtest::kFullCore, dir / "liblauncher.so");
    // The probe opens the file before the plugin does. Both then share one instance, and its
    // records can still be read whatever the plugin releases.
    CoreProbe probe(file);
    LauncherPlugin plugin(P(file), LauncherType::Velmora);
    ASSERT_EQ(plugin.status(), LoadStatus::Loaded);
    // Construction alone has produced this line: the type is announced during loading, before any
    // call on the plugin.
    EXPECT_EQ(probe.report(), "launcher type: velmora\n");

    EXPECT_EQ(plugin.GetABIVersion(), 1);
    plugin.SetBootstrapVersionInfo("9.8.7", "abc123", "2026-12-19T07:00:00Z");
    plugin.SetBootstrapLicenseInfo(R"({"libraries": [{"name": "a"}, {"name": "b"}]})");
    plugin.SetUpdateManifestURL("http://127.0.0.1:1/products/launcher/linux.json");
    // The argument array needs writable characters, so it points into two std::string objects that
    // must live until RunLauncher returns. The closing nullptr is not part of the count of 2.
    std::string zero = "velmora-launcher";
    std::string one = "--coreExitCode=3";
    char* argv[] = {zero.data(), one.data(), nullptr};
    // The core takes its exit code from "--coreExitCode=3", so a result of 3 shows both that the
    // arguments arrived and that the return value came back unchanged.
    EXPECT_EQ(plugin.RunLauncher("/games/velmora", "", "/run/lock", 2, argv), 3);
    EXPECT_EQ(probe.report(),
              "launcher type: velmora\n"
              "version: 9.8.7\n"
              "build id: abc123\n"
              "build time: 2026-12-19T07:00:00Z\n"
              "credited libraries: 2\n"
              "manifest URL: http://127.0.0.1:1/products/launcher/linux.json\n"
              "game data directory: /games/velmora\n"
              "second text: \n"
              "lock directory: /run/lock\n"
              "argument count: 2\n"
              "argument 0: velmora-launcher\n"
              "argument 1: --coreExitCode=3\n"
              "returning 3\n");
}

TEST(LauncherPluginTest, OptionalEntryPointsMayBeAbsent) {
    TempDir dir;
    // This variant lacks the optional entry points, so the three setters called first below have
    // nothing to forward to and must simply return.
    const std::string file = installCore(launchtest::kMinimalCore, dir / "liblauncher.so");
    CoreProbe probe(file);
    LauncherPlugin plugin(P(file), LauncherType::Velmora);
    ASSERT_EQ(plugin.status(), LoadStatus::Loaded);
    plugin.SetBootstrapLicenseInfo("{}");
    plugin.SetUpdateManifestURL("http://127.0.0.1/");
    plugin.SetLogger(nullptr);
    plugin.SetBootstrapVersionInfo("1.0", "id", "time");
    // The result 0 comes from the core itself; a plugin that had not loaded would answer 1.
    EXPECT_EQ(plugin.RunLauncher("/g", "", "", 0, nullptr), 0);
    // The load announces the type only if the library has an entry point for it, so no such line
    // may appear, while the required version call still gets through.
    EXPECT_THAT(probe.report(), Not(HasSubstr("launcher type")));
    EXPECT_THAT(probe.report(), HasSubstr("version: 1.0\n"));
}

// A library made of this file's functions: it records which entry point was
// looked up and called, and when it was released.
std::vector<std::string>* g_events = nullptr;
// The interface version the test library reports. Version 1 is accepted; a test sets 2 to have the
// load refused.
int g_abi = 1;

extern "C" int testGetABIVersion() {
    g_events->push_back("call GetABIVersion");
    return g_abi;
}
extern "C" int testRun(const char*, const char*, const char*, int, char**) {
    g_events->push_back("call RunLauncher");
    return 0;
}
extern "C" void testVersionInfo(const char*, const char*, const char*) {
    g_events->push_back("call SetBootstrapVersionInfo");
}
// The text is put into the event, so the tests see which type was announced and not merely that a
// call was made.
extern "C" int testSetLauncherType(const char* type) {
    g_events->push_back(std::string("call SetLauncherType ") + type);
    return 0;
}

// Stands in for an opened library. It resolves names from a map and logs lookups and its own
// destruction, which makes the moment of release visible in the same sequence as the calls.
class TestLibrary : public ostrum::platform::SharedLibrary {
  public:
    explicit TestLibrary(std::map<std::string, void*> symbols) : symbols_(std::move(symbols)) {}
    ~TestLibrary() override { g_events->push_back("released"); }
    // The lookup is logged before the search, so names that are absent show up in the event list
    // too. Absence is reported as a null pointer.
    void* symbol(const std::string& name) override {
        g_events->push_back("look up " + name);
        auto it = symbols_.find(name);
        return it == symbols_.end() ? nullptr : it->second;
    }

  private:
    std::map<std::string, void*> symbols_;
};

class LoadOrderTest : public testing::Test {
  protected:
    void SetUp() override {
        g_events = &events_;
        g_abi = 1;
        fake_.os = ostrum::platform::OperatingSystem::Linux;
        // The map is copied when the library is opened, not when the fixture is set up. A test can
        // therefore erase or restore an entry point between two loads and the next load sees the
        // change.
        fake_.onOpenLibrary = [this](const path&, std::string&) {
            events_.push_back("open");
            return std::make_unique<TestLibrary>(symbols_);
        };
    }
    // The global points into this fixture, so it is cleared before the fixture and its vector go
    // away.
    void TearDown() override { g_events = nullptr; }

    // Loads a plugin once and returns the events so far. The inner block ends the plugin's life
    // before the list is copied, so "released" is part of the result. The status is noted while
    // the plugin still lives, which tells a release during loading from one at destruction.
    std::vector<std::string> load() {
        // The fake backend has to be in place before the constructor runs, because the constructor
        // opens the library.
        ostrum::platform::ScopedBackend scope(fake_);
        {
            LauncherPlugin plugin(P("/launcher/liblauncher.so"), LauncherType::Velmora);
            status_ = plugin.status();
            events_.push_back("loaded as " + std::string(reflection::toString(status_)));
        }
        return events_;
    }

    std::vector<std::string> events_;
    std::map<std::string, void*> symbols_ = {
        {"GetABIVersion", reinterpret_cast<void*>(&testGetABIVersion)},
        {"RunLauncher", reinterpret_cast<void*>(&testRun)},
        {"SetBootstrapVersionInfo", reinterpret_cast<void*>(&testVersionInfo)},
        {"SetLauncherType", reinterpret_cast<void*>(&testSetLauncherType)},
    };
    FakePlatform fake_;
    LoadStatus status_ = LoadStatus::NotLoaded;
};

// The map has no SetBootstrapLicenseInfo, SetLogger or SetUpdateManifestURL. They are looked up,
// found absent and passed over, and the load still succeeds. SetLauncherType is called as soon as
// it is found, before the last lookup.
TEST_F(LoadOrderTest, ResolvesTheEntryPointsInOrderAndCallsOnlyTheTwoLoadingOnes) {
    EXPECT_THAT(load(),
                testing::ElementsAre(
                    "open", "look up GetABIVersion", "call GetABIVersion", "look up RunLauncher",
                    "look up SetBootstrapVersionInfo", "look up SetBootstrapLicenseInfo",
                    "look up SetLogger", "look up SetLauncherType", "call SetLauncherType velmora",
                    "look up SetUpdateManifestURL", "loaded as Loaded", "released"));
}

// In the three failing loads "released" comes before "loaded as", the reverse of a successful
// load: the library is dropped inside the constructor and not kept until the plugin is destroyed.
TEST_F(LoadOrderTest, AFailedLoadReleasesTheLibraryAtOnce) {
    symbols_.erase("GetABIVersion");
    EXPECT_THAT(load(), testing::ElementsAre("open", "look up GetABIVersion", "released",
                                             "loaded as LoadErrorABIMismatch"));
    // The event list grows across loads within one test, so it is emptied before the next one.
    events_.clear();
    symbols_["GetABIVersion"] = reinterpret_cast<void*>(&testGetABIVersion);
    // A wrong version does not stop the load at once: RunLauncher is still looked up before the
    // library is refused, and the expected list fixes that order.
    g_abi = 2;
    EXPECT_THAT(load(), testing::ElementsAre("open", "look up GetABIVersion", "call GetABIVersion",
                                             "look up RunLauncher", "released",
                                             "loaded as LoadErrorABIMismatch"));
    events_.clear();
    g_abi = 1;
    // The version is right again here, so the missing version setter is the sole cause of the
    // refusal. The optional names are never looked up.
    symbols_.erase("SetBootstrapVersionInfo");
    EXPECT_THAT(load(),
                testing::ElementsAre("open", "look up GetABIVersion", "call GetABIVersion",
                                     "look up RunLauncher", "look up SetBootstrapVersionInfo",
                                     "released", "loaded as LoadErrorABIMismatch"));
}

TEST_F(LoadOrderTest, ALibraryThatCannotBeOpenedIsNotPresent) {
    // This replaces the fixture's function, which is why no "open" event appears. With a null
    // library there is nothing to look up or release.
    fake_.onOpenLibrary = [](const path&, std::string& error) {
        error = "refused";
        return std::unique_ptr<ostrum::platform::SharedLibrary>();
    };
    EXPECT_THAT(load(), testing::ElementsAre("loaded as LoadErrorNotPresent"));
    // The fake's own list shows that the open was attempted, once and with the given path.
    EXPECT_EQ(fake_.openedLibraries(), std::vector<path>{P("/launcher/liblauncher.so")});
}

}  // namespace
