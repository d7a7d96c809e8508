// The updater's entry as velmora-updater runs it, with the one thing a test
// cannot compile in: the product manifest URL, taken from
// VELMORA_TEST_MANIFEST_URL (the build's URL names a fixed port, which test
// runs side by side would share).
#include <cstdlib>

#include "app/updater_entry.h"

int main(int argc, char** argv) {
    UpdaterOptions options;
    if (const char* url = std::getenv("VELMORA_TEST_MANIFEST_URL"))
        options.steps.manifestUrl = url;
    return runUpdater(argc, argv, options);
}
