// A child program for the platform tests: answers one platform question in a
// process of its own, so that the tests can run it from another place or in
// another network namespace.
//
//   platform_probe network            exit status 0 when the network is up, 1 when not
//   platform_probe locate OUT [ARG]…  writes the executable, the application
//                                     directory and the bundle, one per line, to OUT;
//                                     all of argv are the arguments asked about
//   platform_probe fds OUT            writes the numbers of the descriptors it was
//                                     started with, one per line, to OUT
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

int main(int argc, char** argv) {
    namespace platform = ostrum::platform;
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "network")
        return platform::hasNetworkAccess() ? 0 : 1;
    if (command == "locate" && argc > 2) {
        platform::Arguments args(argv, argv + argc);
        std::ofstream out(argv[2]);
        out << platform::getApplicationExecutableName(args).toUnixyPath() << "\n"
            << platform::getApplicationDir(args).toUnixyPath() << "\n"
            << platform::getMainBundlePath().toUnixyPath() << "\n";
        return out ? 0 : 2;
    }
    if (command == "fds" && argc > 2) {
        std::vector<std::string> open;
        DIR* listing = opendir("/proc/self/fd");
        if (listing == nullptr)
            return 2;
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            // The listing's own descriptor is no inherited one.
            if (name != "." && name != ".." && std::atoi(name.c_str()) != dirfd(listing))
                open.push_back(name);
        }
        closedir(listing);
        std::ofstream out(argv[2]);
        for (const std::string& fd : open)
            out << fd << "\n";
        return out ? 0 : 2;
    }
    return 2;
}
