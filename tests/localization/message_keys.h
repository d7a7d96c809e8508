// The English message keys every catalog holds, in catalog order.
#pragma once

#include <string>
#include <vector>

namespace localization::testing {

// Holds the English texts that serve both as lookup keys and as fallback texts. The tests loop
// over the whole list and also pick entries by position, so order matters: kMessageKeys[7] must
// stay the "Unable to start the <game> Runtime Environment" text. Adjacent literals join into one
// key, so a lost comma silently merges two entries.
inline const std::vector<std::string> kMessageKeys = {
    "Unable to download <game>. Please try again later.",
    "Unable to download the <game> Native Launcher.",
    "Unable to update the <game> Game Launcher.",
    "Unable to download the <game> Runtime Environment.",
    "Unable to update the <game> Runtime Environment.",
    "Unable to update the <game> Native Launcher.",
    "Unable to relaunch the Velmora bootstrap.",
    "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. "
    "Please try to reinstall <game>.",
    "Unable to start <game>, if you are running from a dmg, please drag to Applications and try "
    "again.",
    "Unable to initialize the network library.",
    "You are about to uninstall the Velmora Marrowfen Launcher. Would you like to uninstall the "
    "game too? Your saved game data will not be removed.",
    "<game> Launcher Uninstaller",
    "<game> Launcher",
};

}  // namespace localization::testing
