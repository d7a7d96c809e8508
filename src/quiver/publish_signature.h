// Signing the product manifests the publisher writes (signing/
// manifest_signature.h gives the record): the step inside a publication,
// and a new signature of a product manifest as it stands.
//
// Both run under the output folder's exclusive lock, the one every
// publication holds while it replaces a product manifest, so that the
// signature beside a manifest is always that manifest's, and two signatures
// never get one serial.
//
// Threads: the caller's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "signing/keys.h"
#include "signing/manifest_signature.h"

namespace quiver {

// How long a signature is valid when the publisher is not told: a week. A
// client refuses a manifest past its expiry, so a product not published for
// a week must be signed again (signProductManifest) before then; a shorter
// time lets a server freeze its clients for less long.
inline constexpr std::chrono::seconds kDefaultSignatureValidity = std::chrono::hours(24 * 7);

// What signs a product manifest.
struct ManifestSigning {
    const signing::SigningKey* key = nullptr;  // not owned; null: no signature
    std::chrono::seconds validity = kDefaultSignatureValidity;
};

// The signing step of a publication, in two halves around the writing of the
// product manifest `manifestFile`, inside its lock. `prepare`, before
// anything is written, reads the serial the new signature gets (false, with
// `error`, when the current signature is not a record: see
// signing::nextSerial); without a key it fails when the manifest is signed,
// since replacing it would leave a signature of another manifest beside it,
// which every client with keys refuses. `write`, with a key only, signs
// `manifestText`, the bytes just written, for `manifestUrl` and replaces the
// signature file.
class ProductManifestSigner {
  public:
    explicit ProductManifestSigner(const ManifestSigning& signing) : signing_(signing) {}

    bool prepare(const ostrum::filesystem::base_filesystem& fs,
                 const ostrum::filesystem::path& manifestFile, std::string& error);
    std::optional<signing::SignatureRecord> write(const ostrum::filesystem::base_filesystem& fs,
                                                  const std::string& manifestText,
                                                  const std::string& manifestUrl,
                                                  std::string& error) const;

    // The same two halves for a manifest that is rewritten in place where it
    // is served (a prune), with a key: `prepareResigning` reads the current
    // signature of `manifestFile`, whose URL path the new one keeps, and the
    // serial after it (false, with `error`, when there is none or it is not
    // a record). `resign`, after it, signs `manifestText` for that path: it
    // replaces the signature file unless `dryRun`, and returns the record
    // either way.
    bool prepareResigning(const ostrum::filesystem::base_filesystem& fs,
                          const ostrum::filesystem::path& manifestFile, std::string& error);
    std::optional<signing::SignatureRecord> resign(const ostrum::filesystem::base_filesystem& fs,
                                                   const std::string& manifestText, bool dryRun,
                                                   std::string& error) const;

    // The signature file of the manifest, once prepared.
    const ostrum::filesystem::path& signatureFile() const { return signatureFile_; }

  private:
    ManifestSigning signing_;
    ostrum::filesystem::path signatureFile_;
    std::uint64_t serial_ = 0;
    std::string urlPath_;  // set by prepareResigning
};

// Signs the product manifest OUT/`productManifest` (served at
// `baseUrl` + "/" + `productManifest`) again as it stands, with the next
// serial and a new expiry, under the output folder's lock. Nothing, with a
// one-line reason in `error`, when there is no such manifest, it does not
// read as a product manifest, or the signature cannot be written.
std::optional<signing::SignatureRecord> signProductManifest(
    const ostrum::filesystem::base_filesystem& fs, const ostrum::filesystem::path& output,
    const std::string& baseUrl, const std::string& productManifest, const ManifestSigning& signing,
    std::string& error);

}  // namespace quiver
