// The signature record, its canonical text, and the client's checks.
#include "signing/manifest_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using signing::parseUtcTime;
using signing::Refusal;
using signing::SignatureRecord;
using signing::SigningKey;
using signing::UtcTime;
using ::testing::HasSubstr;

// The path the test records are signed for. It is part of the canonical text, and the client's
// checks compare it with the path the manifest was served at.
constexpr char kPath[] =
    "/v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json";
constexpr char kManifest[] = R"({"launcher-core-v2":[]})";

// Dereferences the parse result unchecked, so it is only for literals known to be valid times; the
// texts that must fail go to parseUtcTime directly.
UtcTime at(const char* text) {
    return *parseUtcTime(text);
}

// EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns one. The key is moved out of the optional.
SigningKey newKey() {
    std::optional<SigningKey> key = SigningKey::generate();
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Pins both texts byte for byte. The signature covers the canonical text, so a changed space or
// field order there would make signatures already issued stop verifying.
TEST(ManifestSignature, CanonicalTextAndRecordLayout) {
    SignatureRecord record;
    record.sha256 = std::string(64, 'a');
    record.serial = 42;
    record.expires = "2026-03-01T12:00:00Z";
    record.path = kPath;
    record.keyId = "0123456789abcdef";
    record.signature = std::string(128, 'b');
    // The key id is among the signed lines, but the signature itself is not, as it is computed
    // from this text.
    EXPECT_EQ(signing::canonicalText(record),
              "velmora-product-manifest-signature-v1\n"
              "sha256 " +
                  std::string(64, 'a') +
                  "\n"
                  "serial 42\n"
                  "expires 2026-03-01T12:00:00Z\n"
                  "path " +
                  std::string(kPath) +
                  "\n"
                  "key 0123456789abcdef\n");
    const std::string text = signing::formatSignatureRecord(record);
    EXPECT_EQ(text,
              "{\n"
              "  \"format\": 1,\n"
              "  \"sha256\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "  \"serial\": 42,\n"
                  "  \"expires\": \"2026-03-01T12:00:00Z\",\n"
                  "  \"path\": \"" +
                  std::string(kPath) +
                  "\",\n"
                  "  \"key\": \"0123456789abcdef\",\n"
                  "  \"signature\": \"" +
                  std::string(128, 'b') +
                  "\"\n"
                  "}\n");
    // Reads back what was just formatted. Comparing canonical texts covers the signed fields in
    // one step; the signature is not part of that text and needs its own comparison.
    std::string error;
    const std::optional<SignatureRecord> read = signing::parseSignatureRecord(text, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(signing::canonicalText(*read), signing::canonicalText(record));
    EXPECT_EQ(read->signature, record.signature);
}

// Ed25519 as everyone computes it: OpenSSL checks the signature of the
// canonical text with the bare public key.
TEST(ManifestSignature, OpenSslVerifiesTheSignatureOfTheCanonicalText) {
    const SigningKey key = newKey();
    const SignatureRecord record =
        signing::signManifest(key, kManifest, kPath, 7, at("2030-01-01T00:00:00Z"));
    velmora::testing::TempDir dir;
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed DER prefix, then the key.
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    // The prefix above is given its length, 12, because it ends in a zero byte that a plain C
    // string would lose. The 32 raw key bytes are appended to it, which makes 44 in all.
    const signing::PublicKey publicKey = key.publicKey();
    der.append(reinterpret_cast<const char*>(publicKey.bytes.data()), publicKey.bytes.size());
    std::string signature;
    // The record holds the signature as hexadecimal, while openssl reads raw bytes from its file.
    // Two digits make one byte, so "b7" becomes 183 and the 128 digits become 64 bytes.
    for (std::size_t i = 0; i < record.signature.size(); i += 2)
        signature.push_back(
            static_cast<char>(std::stoi(record.signature.substr(i, 2), nullptr, 16)));
    velmora::testing::writeFile(dir / "key.der", der);
    velmora::testing::writeFile(dir / "signature", signature);
    velmora::testing::writeFile(dir / "text", signing::canonicalText(record));
    // Key and signature files stay the same between calls; only the text to check varies. With
    // -rawin openssl takes the file as the message itself and not as a digest of it. Its exit
    // status is 0 when the signature verifies.
    const auto openssl = [&](const std::string& text) {
        return velmora::testing::runProcess({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform",
                                             "DER", "-inkey", dir / "key.der", "-rawin", "-in",
                                             text, "-sigfile", dir / "signature"});
    };
    const velmora::testing::ProcessOutcome good = openssl(dir / "text");
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    // The same fields under another first line: the leading domain string is cut off and one
    // ending in v2 is put in its place. A signature made for one format must not count for
    // another.
    velmora::testing::writeFile(
        dir / "other", "velmora-product-manifest-signature-v2" +
                           signing::canonicalText(record).substr(signing::kSignatureDomain.size()));
    // A status other than 0 could also mean that openssl did not run, so this check relies on the
    // good case above having returned 0 with the same files.
    EXPECT_NE(openssl(dir / "other").status, 0);
}

// Only the form of a record is tested here. No key is involved, so the digest, key id and
// signature can be repeated letters of the right length.
TEST(ManifestSignature, HostileRecordsAreRefused) {
    const std::string good = signing::formatSignatureRecord([] {
        SignatureRecord r;
        r.sha256 = std::string(64, 'a');
        r.serial = 3;
        r.expires = "2026-03-01T12:00:00Z";
        r.path = kPath;
        r.keyId = std::string(16, 'c');
        r.signature = std::string(128, 'd');
        return r;
    }());
    // Gives a copy of the good record with the first occurrence of `from` replaced. If the layout
    // changes and `from` is no longer there, the EXPECT names the text that was sought before
    // replace() throws on the invalid position.
    const auto with = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each row spoils one thing, and its error text must point at that thing, so a record refused
    // for some other reason fails the test. The row on the size cap appends only spaces, which
    // JSON would allow after the object, so that nothing but the length can be at fault.
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"not an object", "[1]", "not a JSON object"},
        {"a member missing", with(",\n  \"key\": \"cccccccccccccccc\"", ""), "no \"key\""},
        {"an unknown member", with("{\n", "{\n  \"extra\": 1,\n"), "unknown member \"extra\""},
        // A second "serial" must not pick which one the signature covers.
        {"a repeated member", with("{\n", "{\n  \"serial\": 9,\n"), "not JSON"},
        {"a later format", with("\"format\": 1", "\"format\": 2"), "not of format 1"},
        {"serial 0", with("\"serial\": 3", "\"serial\": 0"), "\"serial\""},
        {"serial beyond 2^53 - 1", with("\"serial\": 3", "\"serial\": 9007199254740992"),
         "\"serial\""},
        {"serial as a fraction", with("\"serial\": 3", "\"serial\": 3.0"), "\"serial\""},
        {"serial as text", with("\"serial\": 3", "\"serial\": \"3\""), "\"serial\""},
        {"upper-case digest", with(std::string(64, 'a'), std::string(64, 'A')), "\"sha256\""},
        {"short signature", with(std::string(128, 'd'), std::string(126, 'd')), "\"signature\""},
        {"a date that does not exist", with("2026-03-01T", "2026-02-30T"), "\"expires\""},
        {"a local time", with("12:00:00Z", "12:00:00+01"), "\"expires\""},
        {"a relative path", with("\"/v1/", "\"v1/"), "\"path\""},
        // The canonical text has one field per line.
        {"a line feed in the path", with("/linux.json", "/linux.json\\nkey x"), "\"path\""},
        {"larger than the cap", good + std::string(signing::kMaxSignatureFileBytes, ' '),
         "larger than 4096 bytes"},
    };
    // The error string is new for each row, so text left from an earlier refusal cannot satisfy a
    // later one.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(signing::parseSignatureRecord(c.text, error)) << c.name;
        EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
        // It goes into one log line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
    }
}

TEST(ManifestSignature, UtcTimesAndUrlPaths) {
    // 29 February of a leap year, in the last second of the day, must survive parsing and
    // formatting unchanged.
    EXPECT_EQ(signing::formatUtcTime(at("2024-02-29T23:59:59Z")), "2024-02-29T23:59:59Z");
    EXPECT_EQ(at("1970-01-01T00:01:00Z").time_since_epoch(), std::chrono::seconds(60));
    // In turn: 29 February in a year that is not a leap year, hour 24, a space in place of the T,
    // a time before 1970, and a month of one digit.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01 00:00:00Z",
                            "1969-12-31T23:59:59Z", "2026-1-01T00:00:00Z"})
        EXPECT_FALSE(parseUtcTime(bad)) << bad;
    // Scheme, host, port, query and fragment are dropped. A URL without a path gives "/", so the
    // result still starts with a slash.
    EXPECT_EQ(signing::urlPath("https://q.example:8443/v1/a.json?x=1#y"), "/v1/a.json");
    EXPECT_EQ(signing::urlPath("http://127.0.0.1:8642/v1/products/x/linux.json"),
              "/v1/products/x/linux.json");
    EXPECT_EQ(signing::urlPath("https://q.example"), "/");
}

// One signed manifest, changed one way per row, through the client's checks.
TEST(ManifestSignature, TheClientsChecks) {
    const SigningKey first = newKey();
    const SigningKey second = newKey();
    const SigningKey stranger = newKey();
    // The stranger's key is left out on purpose. It makes well-formed signatures that the client
    // has no reason to accept.
    const std::vector<signing::PublicKey> trusted = {first.publicKey(), second.publicKey()};
    const UtcTime now = at("2026-01-10T00:00:00Z");
    const UtcTime expires = at("2026-01-20T00:00:00Z");

    // One row of the table. The function may change the manifest, path, accepted serial and clock
    // that the client will see, and returns the text of the signature file. An empty `refusal`
    // means that the manifest is accepted; `reason` is the beginning of the expected text.
    struct Case {
        const char* name;
        std::function<std::string(std::string& manifest, std::string& path,
                                  std::optional<std::uint64_t>& accepted, UtcTime& clock)>
            signatureFile;
        std::optional<Refusal> refusal;
        const char* reason;
    };
    // Signs the constants and not the row's copies, so whatever a row changes differs from what
    // was signed. The default serial 5 is the one the rollback rows are measured against and the
    // one expected in an accepted record.
    const auto signedBy = [&](const SigningKey& key, std::uint64_t serial = 5) {
        return signing::formatSignatureRecord(
            signing::signManifest(key, kManifest, kPath, serial, expires));
    };
    const Case cases[] = {
        {"good", [&](auto&, auto&, auto&, auto&) { return signedBy(first); }, std::nullopt, ""},
        {"the second of two trusted keys (rotation)",
         [&](auto&, auto&, auto&, auto&) { return signedBy(second); }, std::nullopt, ""},
        {"one byte of the manifest changed",
         [&](std::string& manifest, auto&, auto&, auto&) {
             // Turns the l of launcher into L. The length stays the same, so only the digest can
             // tell.
             manifest[2] = 'L';
             return signedBy(first);
         },
         Refusal::DigestMismatch, "digest mismatch (signed SHA-256 "},
        {"a key that is not trusted",
         [&](auto&, auto&, auto&, auto&) { return signedBy(stranger); }, Refusal::UnknownKey,
         "unknown key (key "},
        {"a trusted key's id on a stranger's signature",
         [&](auto&, auto&, auto&, auto&) {
             // The id finds a trusted key, so the lookup succeeds and the refusal has to come from
             // verifying the signature under that key.
             SignatureRecord r = signing::signManifest(stranger, kManifest, kPath, 5, expires);
             r.keyId = first.publicKey().id();
             return signing::formatSignatureRecord(r);
         },
         Refusal::BadSignature, "bad signature (it does not verify under key "},
        {"a raised serial without a new signature",
         [&](auto&, auto&, auto&, auto&) {
             // The serial is a line of the canonical text. Raising it from 5 to 6 after signing
             // changes that text, and the old signature no longer fits.
             SignatureRecord r = signing::signManifest(first, kManifest, kPath, 5, expires);
             r.serial = 6;
             return signing::formatSignatureRecord(r);
         },
         Refusal::BadSignature, "bad signature (it does not verify"},
        {"not a record", [](auto&, auto&, auto&, auto&) { return std::string("<html>"); },
         Refusal::BadSignature, "bad signature (the signature file is not JSON"},
        {"served at another path (a channel's signature for the main manifest)",
         [&](auto&, std::string& path, auto&, auto&) {
             // The signature is genuine and the digest matches; only the comparison of the signed
             // path with the served one can refuse this.
             path = "/v1/products/launcher/other/linux.json";
             return signedBy(first);
         },
         Refusal::WrongPath, "wrong path (signed for /v1/products/launcher/0123"},
        {"expired beyond the tolerance",
         [&](auto&, auto&, auto&, UtcTime& clock) {
             // One second past the last accepted moment. The reason still gives the signed expiry,
             // without the tolerance added.
             clock = expires + signing::kExpiryTolerance + std::chrono::seconds(1);
             return signedBy(first);
         },
         Refusal::Expired, "expired (at 2026-01-20T00:00:00Z)"},
        {"expired within the tolerance",
         [&](auto&, auto&, auto&, UtcTime& clock) {
             // The limit itself is still accepted: with the row above, this fixes the comparison
             // to the second.
             clock = expires + signing::kExpiryTolerance;
             return signedBy(first);
         },
         std::nullopt, ""},
        {"older than the serial accepted",
         [&](auto&, auto&, std::optional<std::uint64_t>& accepted, auto&) {
             // The client has already taken serial 6, so a correctly signed 5 is a step back.
             accepted = 6;
             return signedBy(first);
         },
         Refusal::Rollback, "rollback from serial 6 to 5"},
        {"the serial accepted again",
         [&](auto&, auto&, std::optional<std::uint64_t>& accepted, auto&) {
             // An equal serial is no rollback; otherwise a client could not fetch the current
             // manifest a second time.
             accepted = 5;
             return signedBy(first);
         },
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // Fresh copies for each row, so that a changed manifest, path, serial or clock does not
        // carry over into the next.
        std::string manifest = kManifest;
        std::string path = kPath;
        std::optional<std::uint64_t> accepted;
        UtcTime clock = now;
        // Must run before verifyManifest, since this call both makes the signature file and
        // applies the row's changes to the other arguments.
        const std::string signatureFile = c.signatureFile(manifest, path, accepted, clock);
        const signing::Verdict verdict =
            signing::verifyManifest({manifest, signatureFile, path}, trusted, clock, accepted);
        EXPECT_EQ(verdict.refusal, c.refusal) << c.name << ": " << verdict.reason();
        // The rows that expect acceptance have an empty reason, which every text starts with, so
        // for them the comparison of refusals above is what decides.
        EXPECT_THAT(verdict.reason(), ::testing::StartsWith(c.reason)) << c.name;
        if (verdict.accepted()) {
            ASSERT_TRUE(verdict.record) << c.name;
            EXPECT_EQ(verdict.record->serial, 5u) << c.name;
        }
    }
}

// The signature is valid and far from expiry, so the empty key list alone causes the refusal. An
// empty list must not be taken to mean that checking is switched off.
TEST(ManifestSignature, NoTrustedKeyAcceptsNothing) {
    const SigningKey key = newKey();
    const std::string file = signing::formatSignatureRecord(
        signing::signManifest(key, kManifest, kPath, 1, at("2030-01-01T00:00:00Z")));
    const signing::Verdict verdict = signing::verifyManifest(
        {kManifest, file, kPath}, {}, at("2026-01-01T00:00:00Z"), std::nullopt);
    EXPECT_EQ(verdict.refusal, Refusal::UnknownKey);
}

}  // namespace
