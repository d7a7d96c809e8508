// The user agent of the bootstrap's own requests.
//
// Thread: like ostrum::platform::getUserAgent, call it from the main thread.
#pragma once

#include <string>

namespace utils {

// ostrum::platform::getUserAgent with the product "VelmoraLauncherBootstrap"
// and the version this build was configured with, for instance
// "VelmoraLauncherBootstrap/933(Linux Debian GNU/Linux 12 (bookworm); 6.1.0; x86_64)".
std::string getUserAgent();

}  // namespace utils
