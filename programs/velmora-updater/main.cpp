// velmora-updater: brings the installed components up to date with a progress
// display, then exits with commonMain's result (0 success, 1 failure).
//
// "--version" or "--help" as the only argument prints the build's version
// or the usage and exits with 0, before anything else is done. The
// bootstrap never starts the updater so: it always passes its own options
// first, and every other argument goes to the update as it stands.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/bootstrap_config.h"
#include "app/updater_entry.h"

namespace {

constexpr const char kUsage[] =
    "usage: velmora-updater --nativePath DIR --nativeStartupPath DIR\n"
    "                       --nativeExecutable FILE [BOOTSTRAP OPTION]...\n"
    "       velmora-updater --version | --help\n"
    "\n"
    "Brings the Velmora bootstrap and launcher core up to date; velmora-launcher\n"
    "starts it when an update is due. Exit status: 0 success, 1 failure.\n"
    "See velmora-updater(1).\n";

// Writes `text` to standard output: status 0, or 1 when it cannot be written.
int print(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        const BootstrapConfig& config = bootstrapBuildConfig();
        return print("velmora-updater " + config.version + " (build " + config.buildId + ")\n");
    }
    if (argc == 2 && std::string_view(argv[1]) == "--help")
        return print(kUsage);
    // A named object, not the default argument's temporary: GCC 12 takes the
    // temporary's strings for uninitialised once it inlines their destructors.
    const UpdaterOptions options;
    return runUpdater(argc, argv, options);
}
