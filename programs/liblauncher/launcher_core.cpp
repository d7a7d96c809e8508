// The sample launcher core. It records every call the bootstrap makes, writes
// each record as a line "liblauncher: ..." to standard output and, once it
// has the bootstrap's log handle, into that log, and returns from RunLauncher
// with the code of a "--coreExitCode=N" argument (0 without one). A
// "--coreCrash" argument makes RunLauncher crash instead, as a game may.
//
// The broken variants (see CMakeLists.txt) crash or throw while the
// bootstrap loads them: SAMPLE_CORE_CRASH_ON_LOAD, SAMPLE_CORE_DATA_ENTRIES,
// SAMPLE_CORE_THROWING_ABI.
//
// "SampleCoreReport" (not part of the interface) returns the records so far,
// one per line, for tests that load the library into their own process.
//
// Built with SAMPLE_CORE_STANDALONE, it needs nothing of this tree but the
// installed interface header (and jsoncpp), as an outside core would: it then
// records the log handle it is given but writes no line through it, since
// that takes the bootstrap's own logging library.

#include <json/json.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "launch/plugin_interface.h"
#ifndef SAMPLE_CORE_STANDALONE
#include "logging/log.h"
#endif

#ifndef SAMPLE_CORE_ABI_VERSION
#define SAMPLE_CORE_ABI_VERSION 1
#endif

#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string& report() {
    static std::string text;
    return text;
}

[[maybe_unused]] bool& haveLog() {
    static bool have = false;
    return have;
}

void record(const std::string& line) {
    report() += line + "\n";
    std::string out = "liblauncher: " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
#ifndef SAMPLE_CORE_STANDALONE
    if (haveLog())
        LOGGING_INFO << "liblauncher: " << line;
#endif
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The number of entries in the credits document's "libraries" array, or -1
// when the text is not such a document.
[[maybe_unused]] long creditedLibraries(const char* json) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(orEmpty(json));
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject() ||
        !root["libraries"].isArray()) {
        return -1;
    }
    return static_cast<long>(root["libraries"].size());
}

}  // namespace

#ifdef SAMPLE_CORE_CRASH_ON_LOAD
namespace {
// Runs while the loader opens the library, before any entry point.
__attribute__((constructor)) void crashWhileLoading() {
    std::raise(SIGSEGV);
}
}  // namespace
#endif

SAMPLE_EXPORT const char* SampleCoreReport() {
    return report().c_str();
}

#ifdef SAMPLE_CORE_DATA_ENTRIES
// Exported under the entry points' names, but read-only data: calling one
// jumps into memory that holds no code.
SAMPLE_EXPORT const unsigned char GetABIVersion[64] = {};
SAMPLE_EXPORT const unsigned char RunLauncher[64] = {};
SAMPLE_EXPORT const unsigned char SetBootstrapVersionInfo[64] = {};
#define SAMPLE_CORE_NO_VERSION_INFO 1
#else

SAMPLE_EXPORT int GetABIVersion() {
#ifdef SAMPLE_CORE_THROWING_ABI
    throw std::runtime_error("GetABIVersion of a broken core");
#endif
    return SAMPLE_CORE_ABI_VERSION;
}

SAMPLE_EXPORT int RunLauncher(const char* gameDataDirectory, const char* second,
                              const char* lockDirectory, int argc, char** argv) {
    record(std::string("game data directory: ") + orEmpty(gameDataDirectory));
    record(std::string("second text: ") + orEmpty(second));
    record(std::string("lock directory: ") + orEmpty(lockDirectory));
    record("argument count: " + std::to_string(argc));
    int code = 0;
    constexpr std::string_view kExitOption = "--coreExitCode=";
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        std::string argument = orEmpty(argv[i]);
        record("argument " + std::to_string(i) + ": " + argument);
        if (argument.rfind(kExitOption, 0) == 0)
            code = std::atoi(argument.c_str() + kExitOption.size());
        if (argument == "--coreCrash")
            std::raise(SIGSEGV);
    }
#ifndef SAMPLE_CORE_STANDALONE
    if (haveLog()) {
        // The shared log takes lines from the core's own threads too.
        std::thread([] { LOGGING_INFO << "liblauncher: a line from a core thread"; }).join();
    }
#endif
    record("returning " + std::to_string(code));
    return code;
}
#endif

#ifndef SAMPLE_CORE_NO_VERSION_INFO
SAMPLE_EXPORT void SetBootstrapVersionInfo(const char* version, const char* buildId,
                                           const char* buildTime) {
    record(std::string("version: ") + orEmpty(version));
    record(std::string("build id: ") + orEmpty(buildId));
    record(std::string("build time: ") + orEmpty(buildTime));
}
#endif

#ifndef SAMPLE_CORE_MINIMAL
SAMPLE_EXPORT void SetBootstrapLicenseInfo(const char* licenseJson) {
    record("credited libraries: " + std::to_string(creditedLibraries(licenseJson)));
}

SAMPLE_EXPORT void SetLogger(VelmoraLogHandle* handle) {
#ifdef SAMPLE_CORE_STANDALONE
    record(handle == nullptr ? "logger: none" : "logger: handed the bootstrap's log, not used");
#else
    if (handle == nullptr || !*handle) {
        record("logger: none");
        return;
    }
    logging::open(*handle);
    haveLog() = true;
    record("logger: writing into the bootstrap's log");
#endif
}

SAMPLE_EXPORT int SetLauncherType(const char* launcherType) {
    record(std::string("launcher type: ") + orEmpty(launcherType));
    return 0;
}

SAMPLE_EXPORT void SetUpdateManifestURL(const char* url) {
    record(std::string("manifest URL: ") + orEmpty(url));
}
#endif
