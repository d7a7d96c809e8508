// checkManifestSignature: whether a product manifest may be used, for a
// build with trusted manifest keys.
//
// Fetches the manifest's signature (its URL + ".sig", at most
// signing::kMaxSignatureFileBytes) through the net queue, and checks it with
// signing::verifyManifest against the trusted keys and the highest serial
// this installation accepted for the URL's path (the record
// "manifest_serials.json" in the work folder, signing/accepted_serials.h).
// An accepted manifest raises that serial; a record that cannot be read
// refuses the manifest, since taking it for an empty one would let any older
// manifest through, and stays until someone removes it. Failing to write the
// record only costs the protection against rollback of a later manifest, so
// it is a warning, and the manifest is used.
//
// A refusal writes one Sentry message (with its error log line),
// "Refused the product manifest " + URL + ": " + the reason (signing::Verdict
// ::reason, outside text escaped); the caller then treats the manifest as
// one that could not be fetched.
//
// Threads: the caller's thread, blocking on the signature's request, which
// the queue's worker performs.
#pragma once

#include <chrono>
#include <string>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace ostrum::net {
class NetQueue;
}

struct ManifestSignatureCheck {
    std::string manifestUrl;  // where the manifest came from
    // The trusted public keys, in the build setting's form; not empty.
    std::string trustedKeys;
    ostrum::filesystem::path workDir;  // holds the record of accepted serials
    // How long the signature's request may take in all.
    std::chrono::milliseconds timeLimit{0};
};

// True when `manifest` (the exact bytes served) may be used.
bool checkManifestSignature(ostrum::net::NetQueue& queue,
                            const ostrum::filesystem::base_filesystem& fs,
                            const ManifestSignatureCheck& check, const std::string& manifest);
