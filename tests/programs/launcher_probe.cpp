// The bootstrap's entry as velmora-launcher runs it, with the things a test
// cannot compile in: the product manifest URL of the update decision, taken
// from VELMORA_TEST_MANIFEST_URL (the build's URL names a fixed port, which
// test runs side by side would share), and the trusted manifest keys, from
// VELMORA_TEST_TRUSTED_KEYS when it is set (a test's own keys, or none).
// Only this test program reads the variables; velmora-launcher never does.
#include <cstdlib>

#include "app/bootstrap_entry.h"

int main(int argc, char** argv) {
    BootstrapOptions options;
    if (const char* url = std::getenv("VELMORA_TEST_MANIFEST_URL"))
        options.manifestUrl = url;
    if (const char* keys = std::getenv("VELMORA_TEST_TRUSTED_KEYS"))
        options.trustedKeys = keys;
    return runBootstrap(argc, argv, options);
}
