// The updater's desktop dialog on a private X server: it opens while the
// update runs and is gone when the updater has exited, also after a failure.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "progress/xvfb_display.h"
#include "progress/zenity_dialog.h"
#include "support/http_test_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

// Drives one failing update and watches its dialogs from outside the process. A local HTTP server
// hands out the manifests but fails the contents, and the updater probe runs on a private X
// server. The test finds the dialogs as child processes through /proc and as windows by their
// title. Server, published files and environment have to be ready before the spawn. The process
// ids noted during the update are checked again once the updater has been reaped.
extern char** environ;

namespace {

using velmora::testing::processArguments;
using velmora::testing::processExists;
using velmora::testing::XvfbDisplay;

const std::string kTitle = "Updating Velmora launcher...";

// The children of `parent` whose command name is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    // A process can end between the listing and the read of its status file. The stream then
    // yields no lines, ppid stays -1 and the entry is left out instead of failing the search.
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Processes are the entries made of digits alone. Passing over "self" or "meminfo" also
        // keeps std::stoi below from throwing on such a name.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::string command;
        pid_t ppid = -1;
        // Both prefixes are six characters long with the tab, so "Name:\tzenity" gives "zenity"
        // and "PPid:\t42" gives 42.
        while (std::getline(status, line)) {
            if (line.rfind("Name:\t", 0) == 0)
                command = line.substr(6);
            else if (line.rfind("PPid:\t", 0) == 0)
                ppid = std::stoi(line.substr(6));
        }
        if (ppid == parent && command == name)
            found.push_back(std::stoi(pid));
    }
    return found;
}

TEST(UpdaterDialogTest, TheDialogShowsTheUpdateAndIsGoneAfterAFailure) {
    if (!ostrum::progress::ZenityDialog::findProgram())
        GTEST_SKIP() << "zenity is not installed";
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    velmora::testing::TempDir root;
    velmora::testing::TempDir served;

    // Manifests are served at once; every content download waits a moment
    // and fails, so the update runs long enough to be seen and then fails.
    velmora::testing::HttpTestServer server;
    const std::string folder = served.path();
    // The handler looks files up per request, so it can be registered before publishTree fills the
    // folder.
    server.routes().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        if (request.path.rfind("/v1/objects/", 0) == 0) {
            server.pause(std::chrono::milliseconds(700));
            response.status = 404;
            return;
        }
        const std::string file = folder + request.path;
        if (request.path.find("..") != std::string::npos || !std::filesystem::exists(file)) {
            response.status = 404;
            return;
        }
        response.set_content(velmora::testing::readFile(file), "application/json");
    });
    ASSERT_TRUE(server.start());
    velmora::testing::publishTree(served.path(), server.url("/"), "launcher-bootstrap", "2",
                                  {{"velmora-launcher", "launcher-bootstrap 2"}});
    velmora::testing::publishTree(served.path(), server.url("/"), "launcher-core-v2", "5",
                                  {{"liblauncher.so", "launcher-core-v2 5"}});

    std::filesystem::create_directories(root / "app");
    std::filesystem::create_directories(root / "tmp");
    velmora::testing::ScopedEnvironment env;
    velmora::testing::useTestUser(
        env, root.path(),
        server.url(std::string("/") + velmora::testing::kPublishedProductManifest));
    // The child inherits this through environ, so its windows open on the private display.
    env.set("DISPLAY", x.display());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> texts = {VELMORA_UPDATER_PROBE, "--nativeStartupPath", root / "app",
                                      "--workDir",           root / "work",         "--tmpDir",
                                      root / "tmp"};
    // argv points into texts, which must stay unchanged until posix_spawn has returned. The null
    // pointer ends the list.
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t updater = -1;
    ASSERT_EQ(posix_spawn(&updater, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::vector<pid_t> dialogs;
    EXPECT_TRUE(XvfbDisplay::eventually([&] {
        // Each try starts afresh, so a process seen in an earlier one is not kept. "--progress"
        // tells this dialog from the message box, as both are zenity children of the updater.
        dialogs.clear();
        for (const pid_t child : childrenNamed(updater, "zenity")) {
            if (::testing::Value(processArguments(child), ::testing::Contains("--progress")))
                dialogs.push_back(child);
        }
        // The process exists before its window does, so both are awaited.
        return !dialogs.empty() && x.hasWindowNamed(kTitle);
    })) << x.windowTree();

    // The failure's message box waits for the user; they confirm it.
    pid_t messageBox = -1;
    EXPECT_TRUE(XvfbDisplay::eventually([&] {
        for (const pid_t child : childrenNamed(updater, "zenity")) {
            if (::testing::Value(processArguments(child), ::testing::Contains("--warning")))
                messageBox = child;
        }
        return messageBox > 0;
    }));
    // With messageBox still -1, kill would signal every process the test is allowed to signal.
    if (messageBox > 0) {
        // The text, then the log file's path on a line of its own.
        EXPECT_THAT(processArguments(messageBox),
                    ::testing::Contains(::testing::AllOf(
                        ::testing::StartsWith("--text=Unable to update the Velmora Native "
                                              "Launcher.\n/"),
                        ::testing::EndsWith("/launcher_log.txt"))));
        // Ending the box lets the updater go on; otherwise the waitpid below would block.
        kill(messageBox, SIGTERM);
    }

    int status = 0;
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_THAT(
        velmora::testing::readFile(root / "err.txt"),
        ::testing::HasSubstr("Velmora Launcher: Unable to update the Velmora Native Launcher.\n/"));
    // A dialog that outlives the updater gets another parent, where childrenNamed(updater, ...)
    // would miss it, hence the check by the noted ids.
    for (const pid_t dialog : dialogs)
        EXPECT_FALSE(processExists(dialog)) << "dialog " << dialog << " outlived the updater";
    EXPECT_TRUE(XvfbDisplay::eventually([&] { return !x.hasWindowNamed(kTitle); }))
        << x.windowTree();
}

}  // namespace
