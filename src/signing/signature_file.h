// The publisher's side of a manifest's signature file: the serial of the
// next signature and writing it beside the manifest.
//
// A publisher runs these under its own lock on the output folder, so that
// two publications never give two signatures one serial; nothing here locks.
//
// Threads: any thread; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "signing/keys.h"
#include "signing/manifest_signature.h"

namespace signing {

// The signature file of the manifest file `manifestFile` (its name + ".sig").
ostrum::filesystem::path signatureFileOf(const ostrum::filesystem::path& manifestFile);

// The record of the signature file `signatureFile`. Nothing when it cannot
// be read (`ec` says why, no_such_file_or_directory when there is none, and
// `error` names the file) or is not a signature record (`ec` clear, and
// `error` holds the parser's reason alone).
std::optional<SignatureRecord> readSignatureFile(const ostrum::filesystem::base_filesystem& fs,
                                                 const ostrum::filesystem::path& signatureFile,
                                                 std::error_code& ec, std::string& error);

// One more than the serial of the signature file `signatureFile`, or 1 when
// there is none. Nothing, with the reason in `error`, when the file exists
// but is not a signature record (its serial is then unknown, and guessing
// one could give a serial that clients refuse as a rollback), or when its
// serial is the largest there is.
std::optional<std::uint64_t> nextSerial(const ostrum::filesystem::base_filesystem& fs,
                                        const ostrum::filesystem::path& signatureFile,
                                        std::string& error);

// Signs `manifest` (the bytes of the manifest file as they were written) as
// served at `urlPath` with `serial` and `expires`, and replaces
// `signatureFile` with the record atomically. Nothing, with the reason in
// `error`, when it cannot be written; the old signature then stays.
std::optional<SignatureRecord> writeSignature(const ostrum::filesystem::base_filesystem& fs,
                                              const ostrum::filesystem::path& signatureFile,
                                              std::string_view manifest, std::string_view urlPath,
                                              const SigningKey& key, std::uint64_t serial,
                                              UtcTime expires, std::string& error);

}  // namespace signing
