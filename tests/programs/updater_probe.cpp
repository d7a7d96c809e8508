// The updater's entry as velmora-updater runs it, with the things a test
// cannot compile in: the product manifest URL, taken from
// VELMORA_TEST_MANIFEST_URL (the build's URL names a fixed port, which test
// runs side by side would share), and the trusted manifest keys, from
// VELMORA_TEST_TRUSTED_KEYS when it is set.
#include <cstdlib>

#include "app/updater_entry.h"

int main(int argc, char** argv) {
    UpdaterOptions options;
    if (const char* url = std::getenv("VELMORA_TEST_MANIFEST_URL"))
        options.steps.manifestUrl = url;
    if (const char* keys = std::getenv("VELMORA_TEST_TRUSTED_KEYS"))
        options.steps.trustedKeys = keys;
    return runUpdater(argc, argv, options);
}
