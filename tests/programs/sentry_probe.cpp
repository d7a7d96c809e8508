// The updater's entry as velmora-updater runs it, with what a test cannot
// compile in: the product manifest URL (VELMORA_TEST_MANIFEST_URL), and the
// Sentry store endpoint (VELMORA_TEST_SENTRY_HOST, "127.0.0.1:<port>") with
// the certificate authority that signed its certificate
// (VELMORA_TEST_CA_BUNDLE). The build's values name fixed hosts and the
// system's trust store. The error reporter is created here first, so the
// entry's own creation finds it and keeps it; everything else is the entry's.
#include <cstdlib>

#include "app/bootstrap_config.h"
#include "app/updater_entry.h"
#include "sentry/sentry_client.h"

int main(int argc, char** argv) {
    const char* host = std::getenv("VELMORA_TEST_SENTRY_HOST");
    const char* caBundle = std::getenv("VELMORA_TEST_CA_BUNDLE");
    if (host != nullptr && caBundle != nullptr) {
        ostrum::net::NetQueueSettings reporting;
        reporting.caBundle = caBundle;
        sentry::SentryClient::createInstance("launcher-bootstrap@" + bootstrapBuildConfig().version,
                                             host, "42", "0123456789abcdef0123456789abcdef",
                                             reporting);
    }
    UpdaterOptions options;
    if (const char* url = std::getenv("VELMORA_TEST_MANIFEST_URL"))
        options.steps.manifestUrl = url;
    return runUpdater(argc, argv, options);
}
