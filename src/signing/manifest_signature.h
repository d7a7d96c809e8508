// Detached signatures of product manifests: the signature record, its
// canonical text, and the checks a client makes before it uses a manifest.
//
// The signature of the manifest at URL is the file at URL + ".sig": a JSON
// object with exactly these members (written in this order, one per line):
//
//   "format"     1
//   "sha256"     SHA-256 of the manifest's exact bytes, 64 lower-case hex digits
//   "serial"     an integer of 1 to 2^53 - 1 that only grows from one
//                signature of a path to the next
//   "expires"    the time after which the manifest must not be used, ISO 8601
//                UTC to the second ("2026-03-01T12:00:00Z")
//   "path"       the path of the manifest's URL ("/v1/products/launcher/.../
//                linux.json"), so that the signature of one manifest (a
//                channel's) cannot vouch for another (the main one)
//   "key"        the id of the signing key (keys.h), 16 lower-case hex digits
//   "signature"  the Ed25519 signature of the canonical text, 128 lower-case
//                hex digits
//
// The canonical text is what is signed: the domain line, then one line per
// field, each ended by a line feed:
//
//   velmora-product-manifest-signature-v1
//   sha256 <sha256>
//   serial <serial in decimal, no leading zeros>
//   expires <expires>
//   path <path>
//   key <key>
//
// No field may hold a line feed (or any control byte), so the text reads
// back into exactly one record; the domain line keeps a signature of this
// kind from ever passing for one of another use or format version.
//
// Threads: everything here is a pure function of its arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "signing/keys.h"

namespace signing {

inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr std::string_view kSignatureDomain = "velmora-product-manifest-signature-v1";
inline constexpr int kSignatureFormat = 1;
// The largest serial every JSON reader holds exactly (a double's mantissa).
inline constexpr std::uint64_t kMaxSerial = (std::uint64_t{1} << 53) - 1;
// A URL path longer than this is not one of our manifests.
inline constexpr std::size_t kMaxSignedPathBytes = 1024;
// The bound on a signature file, when it is fetched and when it is read. A
// record is about 400 bytes plus its path (at most kMaxSignedPathBytes), so
// 4 KiB is three times the largest valid one; an endless or huge body is cut
// off after it at no cost.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;
// How far past its expiry a manifest is still used. Clocks of players'
// machines run minutes off when they are not synchronised, and a missed
// daylight-saving step puts them an hour ahead; an hour keeps those machines
// updating, while a server that freezes its clients gains at most one hour
// over the days an operator gives a signature.
inline constexpr std::chrono::seconds kExpiryTolerance = std::chrono::hours(1);

using UtcTime = std::chrono::sys_seconds;

// "YYYY-MM-DDThh:mm:ssZ" of a real date and time (years 1970 to 9999);
// nothing for any other text.
std::optional<UtcTime> parseUtcTime(std::string_view text);
std::string formatUtcTime(UtcTime time);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The path of an http(s) URL: from the first "/" after the host to the
// query or fragment, "/" when there is none.
std::string urlPath(std::string_view url);

// The URL of the signature of the manifest at `manifestUrl`.
inline std::string signatureUrl(std::string_view manifestUrl) {
    return std::string(manifestUrl) + std::string(kSignatureSuffix);
}

struct SignatureRecord {
    std::string sha256;
    std::uint64_t serial = 0;
    std::string expires;
    std::string path;
    std::string keyId;
    std::string signature;
};

// The text that `record`'s signature covers (its signature field aside).
std::string canonicalText(const SignatureRecord& record);

// The record of a signature file's text, every field checked for its form;
// nothing, with the reason in `error`, for anything else (not JSON, a
// member missing, added or repeated, a value of the wrong form).
std::optional<SignatureRecord> parseSignatureRecord(std::string_view text, std::string& error);

// The signature file's text of `record`, as parseSignatureRecord reads it.
std::string formatSignatureRecord(const SignatureRecord& record);

// The signed record of the manifest `manifest` served at `path`.
SignatureRecord signManifest(const SigningKey& key, std::string_view manifest,
                             std::string_view path, std::uint64_t serial, UtcTime expires);

// Why a manifest was refused.
enum class Refusal {
    MissingSignature,  // no signature file could be fetched
    BadSignature,      // not a signature record, or it does not verify
    UnknownKey,        // signed by a key that is not trusted
    WrongPath,         // the signature is for a manifest at another path
    DigestMismatch,    // the manifest is not the one that was signed
    Expired,           // past its expiry, beyond kExpiryTolerance
    Rollback,          // older than a serial already accepted for the path
    UnreadableState,   // the record of accepted serials cannot be read
};

// What the checks decided.
struct Verdict {
    std::optional<Refusal> refusal;  // none: the manifest may be used
    // Why, for the log line: the values that failed. Holds outside text.
    std::string detail;
    // The record, once it was read.
    std::optional<SignatureRecord> record;
    // For Rollback: the serial accepted before.
    std::uint64_t acceptedSerial = 0;

    bool accepted() const { return !refusal; }
    // "bad signature: ...", "unknown key 0123...", "rollback from serial 5 to
    // 3", ...; empty when accepted. Holds outside text: escape it for a log.
    std::string reason() const;
};

// A refusal of `kind` with `detail`.
Verdict refuse(Refusal kind, std::string detail);

// Everything the checks look at.
struct SignedManifest {
    std::string_view manifest;       // the exact bytes served
    std::string_view signatureFile;  // the text of URL + ".sig"
    std::string_view urlPath;        // the path of the URL the manifest came from
};

// The client's checks, in this order: the record reads; its key is trusted;
// its signature verifies under that key; its path is `urlPath`; its digest is
// the manifest's; `now` is not later than its expiry plus kExpiryTolerance;
// its serial is not lower than `acceptedSerial` (the highest accepted for
// the path, when there is one). The first that fails is the refusal.
Verdict verifyManifest(const SignedManifest& signedManifest, std::span<const PublicKey> trusted,
                       UtcTime now, std::optional<std::uint64_t> acceptedSerial);

}  // namespace signing
