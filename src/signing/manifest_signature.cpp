/*
 * Turns manifests into signed records and decides whether a fetched manifest may be used. Signing
 * fills every other field of the record first and then signs canonicalText of it, so the key id
 * and the limits are covered along with the digest. Verification parses the fetched file, rebuilds
 * the same canonical text from the parsed fields and tests the signature over that, which leaves
 * the JSON layout itself unsigned. Only then are path, digest, expiry and serial compared with
 * what the caller observed. Nothing is remembered between calls: trusted keys, the time and the
 * last accepted serial all come in as arguments.
 */
#include "signing/manifest_signature.h"

#include <json/json.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>

#include "signing/small_files.h"
#include "util/strings.h"

namespace signing {
namespace {

// Upper-case digits fail, so each value has a single spelling. verifyManifest relies on this when
// it compares digests and key ids as plain strings.
bool isLowerHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The digits of `text` at [at, at + count) as a number; -1 when any is not a
// digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    // The caller must have checked that the range lies inside `text`; there is no bounds test
    // here. parseUtcTime asks for at most four digits, so the value cannot overflow. "03" gives 0
    // and then 3.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// parseSignatureRecord uses this list both ways: a member outside it is refused, and so is a file
// that lacks one of these. A new field therefore also needs its place in the parser, canonicalText
// and formatSignatureRecord.
constexpr const char* kMembers[] = {"format", "sha256", "serial",   "expires",
                                    "path",   "key",    "signature"};

// The problem with `record`'s fields, or "" when each has its form.
std::string fieldProblem(const SignatureRecord& record) {
    if (!isLowerHex(record.sha256, 64))
        return "\"sha256\" is not 64 lower-case hexadecimal digits";
    if (record.serial < 1 || record.serial > kMaxSerial)
        return "\"serial\" is not an integer of 1 to 9007199254740991";
    // A record that passes here has an expiry that parses, and verifyManifest depends on that when
    // it dereferences the parsed time without a test.
    if (!parseUtcTime(record.expires))
        return "\"expires\" is not a UTC time like 2026-03-01T12:00:00Z";
    // The emptiness test has to precede front(). A line feed in the path would add lines to
    // canonicalText: "/a\nkey 00" would read there as a path line followed by an extra key line.
    if (record.path.empty() || record.path.front() != '/' ||
        record.path.size() > kMaxSignedPathBytes || util::holdsControlByte(record.path))
        return "\"path\" is not a URL path";
    if (!isLowerHex(record.keyId, 2 * kKeyIdBytes))
        return "\"key\" is not 16 lower-case hexadecimal digits";
    if (!isLowerHex(record.signature, 2 * kSignatureBytes))
        return "\"signature\" is not 128 lower-case hexadecimal digits";
    return "";
}

}  // namespace

std::optional<UtcTime> parseUtcTime(std::string_view text) {
    // YYYY-MM-DDThh:mm:ssZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // A -1 from digits() must be stopped before the casts to unsigned below. For the year, the
    // lower bound of 1970 does it. Month 0 or day 0 still passes here and is refused by date.ok(),
    // as is a day such as 2026-02-30. A leap second written as 60 is refused.
    if (year < 1970 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

std::string formatUtcTime(UtcTime time) {
    // floor rounds towards the past, so `time - day` lies within one day even for times before
    // 1970. For 2026-03-01T12:00:00Z, `day` is that midnight and the remaining 43200 seconds
    // become 12:00:00. The zero-padded widths below give the 20 characters that parseUtcTime
    // requires.
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    startCrypto();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return toHex(digest.data(), digest.size());
}

std::string urlPath(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t start = url.find('/', hostStart);
    if (start == std::string_view::npos)
        return "/";
    const std::size_t end = url.find_first_of("?#", start);
    return std::string(url.substr(start, end == std::string_view::npos ? end : end - start));
}

// Signer and verifier both call this, so a change to a label, the field order or a line feed makes
// every signature issued before it fail.
std::string canonicalText(const SignatureRecord& record) {
    std::string text(kSignatureDomain);
    text += "\nsha256 " + record.sha256;
    text += "\nserial " + std::to_string(record.serial);
    text += "\nexpires " + record.expires;
    text += "\npath " + record.path;
    text += "\nkey " + record.keyId;
    text += "\n";
    return text;
}

std::optional<SignatureRecord> parseSignatureRecord(std::string_view text, std::string& error) {
    // Checked before parsing, so an oversized text never reaches the JSON reader.
    if (text.size() > kMaxSignatureFileBytes) {
        error = "the signature file is larger than " + std::to_string(kMaxSignatureFileBytes) +
                " bytes";
        return std::nullopt;
    }
    Json::Value root;
    if (!parseStrictJson(text, root, error)) {
        error = "the signature file is not JSON: " + error;
        return std::nullopt;
    }
    if (!root.isObject()) {
        error = "the signature file is not a JSON object";
        return std::nullopt;
    }
    const std::set<std::string> wanted(std::begin(kMembers), std::end(kMembers));
    // This pass refuses extra members and the next one refuses absent ones. Together with strict
    // parsing, which refuses repeats, they leave exactly the names in kMembers. The reported name
    // is cut to 80 bytes to keep the message short.
    for (const std::string& name : root.getMemberNames()) {
        if (wanted.count(name) == 0) {
            error = "the signature file has the unknown member \"" + name.substr(0, 80) + "\"";
            return std::nullopt;
        }
    }
    for (const char* name : kMembers) {
        if (!root.isMember(name)) {
            error = std::string("the signature file has no \"") + name + "\"";
            return std::nullopt;
        }
    }
    // jsoncpp's isInt() and isUInt64() also accept a real number with a whole value, such as 1.0.
    // Testing the stored type restricts the fields to numbers read as integers.
    const auto isInteger = [](const Json::Value& value) {
        return value.type() == Json::intValue || value.type() == Json::uintValue;
    };
    const Json::Value& format = root["format"];
    // isInt() must come before asInt(), which throws for a number outside the range of int.
    if (!isInteger(format) || !format.isInt() || format.asInt() != kSignatureFormat) {
        error = "the signature file is not of format " + std::to_string(kSignatureFormat);
        return std::nullopt;
    }
    // asString() would convert a number or a boolean to text, so the type is tested before any
    // field is copied.
    for (const char* name : {"sha256", "expires", "path", "key", "signature"}) {
        if (!root[name].isString()) {
            error = std::string("\"") + name + "\" is not a string";
            return std::nullopt;
        }
    }
    const Json::Value& serial = root["serial"];
    // A negative number or one above 64 bits stops here, before asUInt64() could throw. Zero and
    // values above kMaxSerial get through and are refused by fieldProblem.
    if (!isInteger(serial) || !serial.isUInt64()) {
        error = "\"serial\" is not an integer of 1 to 9007199254740991";
        return std::nullopt;
    }
    SignatureRecord record;
    record.sha256 = root["sha256"].asString();
    record.serial = serial.asUInt64();
    record.expires = root["expires"].asString();
    record.path = root["path"].asString();
    record.keyId = root["key"].asString();
    record.signature = root["signature"].asString();
    error = fieldProblem(record);
    if (!error.empty())
        return std::nullopt;
    return record;
}

std::string formatSignatureRecord(const SignatureRecord& record) {
    // Written by hand in a fixed order: no field holds a character that JSON
    // escapes, apart from the path, which the writer quotes.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = "{\n";
    text += "  \"format\": " + std::to_string(kSignatureFormat) + ",\n";
    text += "  \"sha256\": \"" + record.sha256 + "\",\n";
    text += "  \"serial\": " + std::to_string(record.serial) + ",\n";
    text += "  \"expires\": \"" + record.expires + "\",\n";
    text += "  \"path\": " + Json::writeString(builder, Json::Value(record.path)) + ",\n";
    text += "  \"key\": \"" + record.keyId + "\",\n";
    text += "  \"signature\": \"" + record.signature + "\"\n";
    return text + "}\n";
}

SignatureRecord signManifest(const SigningKey& key, std::string_view manifest,
                             std::string_view path, std::uint64_t serial, UtcTime expires) {
    // The fields are not checked here: a serial of 0 or a path without its leading "/" is signed
    // as given. writeSignature finds such a record by parsing it back.
    SignatureRecord record;
    record.sha256 = sha256Hex(manifest);
    record.serial = serial;
    record.expires = formatUtcTime(expires);
    record.path = std::string(path);
    record.keyId = key.publicKey().id();
    // All fields that canonicalText reads must be set by now. One assigned later would differ from
    // what was signed, and verification would fail.
    const std::array<unsigned char, kSignatureBytes> signature = key.sign(canonicalText(record));
    record.signature = toHex(signature.data(), signature.size());
    return record;
}

std::string Verdict::reason() const {
    if (!refusal)
        return "";
    std::string text;
    switch (*refusal) {
        case Refusal::MissingSignature:
            text = "missing signature";
            break;
        case Refusal::BadSignature:
            text = "bad signature";
            break;
        case Refusal::UnknownKey:
            text = "unknown key";
            break;
        case Refusal::WrongPath:
            text = "wrong path";
            break;
        case Refusal::DigestMismatch:
            text = "digest mismatch";
            break;
        case Refusal::Expired:
            text = "expired";
            break;
        case Refusal::Rollback:
            // With acceptedSerial 5 and a record of serial 3 this reads "rollback from serial 5 to
            // 3". A verdict made by refuse() alone has no record, hence the fallback to 0.
            text = "rollback from serial " + std::to_string(acceptedSerial) + " to " +
                   std::to_string(record ? record->serial : 0);
            break;
        case Refusal::UnreadableState:
            text = "unreadable record of accepted serials";
            break;
    }
    return detail.empty() ? text : text + " (" + detail + ")";
}

Verdict refuse(Refusal kind, std::string detail) {
    Verdict verdict;
    verdict.refusal = kind;
    verdict.detail = std::move(detail);
    return verdict;
}

Verdict verifyManifest(const SignedManifest& signedManifest, std::span<const PublicKey> trusted,
                       UtcTime now, std::optional<std::uint64_t> acceptedSerial) {
    // A library that does not start counts as a refusal, so the manifest is not accepted
    // unchecked.
    if (!startCrypto())
        return refuse(Refusal::BadSignature, "the crypto library cannot start");
    std::string error;
    std::optional<SignatureRecord> record =
        parseSignatureRecord(signedManifest.signatureFile, error);
    if (!record)
        return refuse(Refusal::BadSignature, error);
    // Used once the record has been read, so that the verdict carries it for the caller. It copies
    // `record` through a reference and so must not be called after the move at the end.
    const auto refuseRecord = [&record](Refusal kind, std::string detail) {
        Verdict verdict = refuse(kind, std::move(detail));
        verdict.record = record;
        return verdict;
    };

    const PublicKey* key = nullptr;
    // The loop runs to the end, so if two trusted keys share an id the last one is used.
    for (const PublicKey& candidate : trusted) {
        if (candidate.id() == record->keyId)
            key = &candidate;
    }
    if (key == nullptr)
        return refuseRecord(Refusal::UnknownKey, "key " + record->keyId);
    std::array<unsigned char, kSignatureBytes> signature{};
    std::size_t length = 0;
    // Decoding must fill the whole array before verifySignature sees it; the || order guarantees
    // that. This check stands ahead of the ones below because until it passes, path, digest,
    // expiry and serial are merely claims of whoever wrote the file.
    if (sodium_hex2bin(signature.data(), signature.size(), record->signature.data(),
                       record->signature.size(), nullptr, &length, nullptr) != 0 ||
        length != signature.size() || !verifySignature(*key, canonicalText(*record), signature))
        return refuseRecord(Refusal::BadSignature, "it does not verify under key " + record->keyId);
    if (record->path != signedManifest.urlPath)
        return refuseRecord(Refusal::WrongPath, "signed for " + record->path + ", served at " +
                                                    std::string(signedManifest.urlPath));
    const std::string digest = sha256Hex(signedManifest.manifest);
    if (record->sha256 != digest)
        return refuseRecord(Refusal::DigestMismatch,
                            "signed SHA-256 " + record->sha256 + ", served " + digest);
    // The limit itself still passes: with an expiry of 12:00:00Z a manifest is accepted at
    // 13:00:00Z and refused at 13:00:01Z.
    if (now > *parseUtcTime(record->expires) + kExpiryTolerance)
        return refuseRecord(Refusal::Expired, "at " + record->expires);
    // An equal serial passes, so the same signature can be fetched again. After 5 was accepted, 5
    // and 6 pass and 4 is refused. Without an accepted serial the check is skipped.
    if (acceptedSerial && record->serial < *acceptedSerial) {
        Verdict verdict = refuseRecord(Refusal::Rollback, "");
        verdict.acceptedSerial = *acceptedSerial;
        return verdict;
    }
    Verdict verdict;
    verdict.record = std::move(record);
    return verdict;
}

}  // namespace signing
