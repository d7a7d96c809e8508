// LauncherProcessFixture: velmora-launcher as a user starts it, for the
// tests of the programs as processes. nginx on 127.0.0.1 serves releases made
// by the publisher; the user has its own data, home and temporary folders
// below a fresh folder; the bootstrap and the updater are the test variants
// that take the test server's manifest URL (launcher_probe.cpp,
// updater_probe.cpp), installed side by side under the names the bootstrap
// expects in "install/".
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "support/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace launchertest {

namespace fs = std::filesystem;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// A bound on one start of the bootstrap; a run that hands over to the
// updater without end is stopped by it (status 124).
inline constexpr char kRunLimitSeconds[] = "120";

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline Json::Value readJson(const std::string& file) {
    Json::Value value;
    std::istringstream in(readFile(file));
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << file << ": " << errors;
    return value;
}

class LauncherProcessFixture : public ::testing::Test {
  protected:
    LauncherProcessFixture() {
        for (const char* dir : {"install", "data", "home", "tmp"})
            fs::create_directories(root / dir);
        install(VELMORA_LAUNCHER_PROBE, "velmora-launcher");
        install(VELMORA_UPDATER_PROBE, "velmora-updater");
        velmora::testing::useBackendAsUser(env, root.path(), backend);
    }

    void install(const std::string& built, const std::string& name) {
        fs::copy_file(built, root / "install" + "/" + name);
        fs::permissions(root / "install" + "/" + name, fs::perms(0755));
    }

    // Publishes the bootstrap and the sample core `core` (a variant's file).
    void publish(const std::string& core = VELMORA_SAMPLE_CORE) {
        ASSERT_TRUE(backend.running()) << backend.error();
        backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the published bootstrap"}});
        backend.publish("launcher-core-v2", "5", {{"liblauncher.so", readFile(core)}});
    }

    // Starts the bootstrap with `options` after the program path, the way
    // `prefix` (e.g. a user switch) runs it.
    ProcessOutcome start(const std::vector<std::string>& options,
                         const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"timeout", kRunLimitSeconds, launcher()});
        argv.insert(argv.end(), options.begin(), options.end());
        return runProcess(argv);
    }
    // The same from the start directory `dir`.
    ProcessOutcome startIn(const std::string& dir, const std::vector<std::string>& options) {
        return start(options, {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir});
    }

    std::string launcher() const { return root / "install/velmora-launcher"; }
    std::string workDir() const { return root / "data/velmora"; }
    std::string launcherDir() const { return workDir() + "/launcher"; }
    std::string logFile() const { return workDir() + "/launcher_log.txt"; }

    // How often the product manifest was asked for so far: once by each
    // start of the bootstrap and once by each updater.
    long manifestRequests() const {
        const std::string log = readFile(backend.accessLogPath());
        const std::string asked =
            std::string("GET /") + velmora::testing::PublishedBackend::kProductManifest;
        long count = 0;
        for (const std::string& line : lines(log))
            count += line.find(asked) != std::string::npos ? 1 : 0;
        return count;
    }
    long requests() const {
        return static_cast<long>(lines(readFile(backend.accessLogPath())).size());
    }

    // The file the `n`-th start before the last one kept.
    std::string earlierLogFile(int n) const {
        return workDir() + "/launcher_log." + std::to_string(n) + ".txt";
    }

    // The messages of the lines of the log `file`, in order.
    std::vector<std::string> logMessages(const std::string& file) const {
        std::vector<std::string> out;
        for (const std::string& line : lines(readFile(file))) {
            const std::size_t end = line.find(")] ");
            out.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return out;
    }

    // Whether messages beginning with `wanted` appear in the log `file` in
    // this order (others between them).
    bool logHasInOrder(const std::vector<std::string>& wanted) const {
        return logHasInOrder(wanted, logFile());
    }
    bool logHasInOrder(const std::vector<std::string>& wanted, const std::string& file) const {
        const std::vector<std::string> messages = logMessages(file);
        auto at = messages.begin();
        for (const std::string& prefix : wanted) {
            at = std::find_if(at, messages.end(),
                              [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
            if (at == messages.end())
                return false;
            ++at;
        }
        return true;
    }

    // Replaces the updater by a script that records its working directory
    // and arguments in `record`/callN (N counting from 0), then runs `rest`;
    // the real updater stays beside it as "velmora-updater.real".
    void standInUpdater(const std::string& record, const std::string& rest) {
        fs::create_directories(record);
        fs::rename(root / "install/velmora-updater", root / "install/velmora-updater.real");
        writeFile(root / "install/velmora-updater",
                  "#!/bin/sh\n"
                  "n=$(ls '" +
                      record +
                      "' | wc -l)\n"
                      "printf '%s\\n' \"$PWD\" \"$@\" > '" +
                      record + "'/call$n\n" + rest);
        fs::permissions(root / "install/velmora-updater", fs::perms(0755));
    }

    // A first start that installs everything and runs the core.
    void installEverything() {
        publish();
        const ProcessOutcome first = start({});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(readFile(launcherDir() + "/.version"), "5");
    }

    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    velmora::testing::PublishedBackend backend;
};

}  // namespace launchertest
