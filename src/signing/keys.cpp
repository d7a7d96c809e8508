/*
 * Converts Ed25519 keys to and from hexadecimal text, and signs and verifies messages through
 * libsodium. Public keys, key lists and secret key files all pass through one strict decoder that
 * demands an exact number of digits. Functions that create a signing key start the library first,
 * so signing with an existing key does not start it again. Signing keys zero their bytes when
 * moved from or destroyed.
 */
#include "signing/keys.h"

#include <sodium.h>

#include <cctype>
#include <system_error>

#include "signing/small_files.h"

namespace signing {
namespace {

// Plain range tests, which unlike std::isxdigit are also defined for negative char values.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `hex` (exactly 2 * size digits) into `out`.
bool fromHexExactly(std::string_view hex, unsigned char* out, std::size_t size) {
    // A 32-byte key needs exactly 64 digits. Length and digits are both checked before decoding,
    // so refused input leaves `out` untouched.
    if (hex.size() != 2 * size)
        return false;
    for (const char c : hex) {
        if (!isHexDigit(c))
            return false;
    }
    std::size_t length = 0;
    return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &length, nullptr) == 0 &&
           length == size;
}

// Returns a view into the caller's text, so trimming a secret makes no further copy that would
// need wiping.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool startCrypto() {
    // sodium_init returns 0 on the first start and 1 when already started, so repeated calls
    // succeed; only -1 is a failure.
    return sodium_init() >= 0;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex also writes a terminating zero: 32 bytes need room for 65 characters, and
    // pop_back leaves the 64 digits.
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

std::optional<PublicKey> PublicKey::fromHex(std::string_view hex) {
    PublicKey key;
    if (!fromHexExactly(hex, key.bytes.data(), key.bytes.size()))
        return std::nullopt;
    return key;
}

std::string PublicKey::hex() const {
    return toHex(bytes.data(), bytes.size());
}

std::string PublicKey::id() const {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return toHex(digest.data(), kKeyIdBytes);
}

std::optional<std::vector<PublicKey>> parsePublicKeys(std::string_view list, std::string& error) {
    std::vector<PublicKey> keys;
    const auto separator = [](char c) {
        return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)) != 0;
    };
    std::size_t at = 0;
    while (at < list.size()) {
        // Separators are skipped one by one, so doubled or trailing ones yield no empty entry.
        // Order and duplicates are kept, and one bad entry rejects the whole list.
        if (separator(list[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < list.size() && !separator(list[end]))
            ++end;
        const std::string_view entry = list.substr(at, end - at);
        const std::optional<PublicKey> key = PublicKey::fromHex(entry);
        if (!key) {
            // Cut to 80 characters so that a long stray text cannot flood the message.
            error = "'" + std::string(entry.substr(0, 80)) +
                    "' is not a public key of 64 hexadecimal digits";
            return std::nullopt;
        }
        keys.push_back(*key);
        at = end;
    }
    return keys;
}

bool verifySignature(const PublicKey& key, std::string_view message,
                     const std::array<unsigned char, kSignatureBytes>& signature) {
    // A library that cannot start counts as a failed check, so true always means the signature was
    // verified.
    if (!startCrypto())
        return false;
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.bytes.data()) == 0;
}

// Moving a std::array copies its bytes, so the source is zeroed explicitly; otherwise the secret
// would remain in two objects.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test, a self-move would wipe the only copy of the key.
    if (this != &other) {
        secret_ = other.secret_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

SigningKey::~SigningKey() {
    // A plain memset could be optimised away here, as the object is about to end; sodium_memzero
    // is not.
    sodium_memzero(secret_.data(), secret_.size());
}

std::optional<SigningKey> SigningKey::generate() {
    if (!startCrypto())
        return std::nullopt;
    SigningKey key;
    std::array<unsigned char, kPublicKeyBytes> publicKey{};
    // The secret key already contains the public half, so the separate output is required by the
    // call but not kept.
    crypto_sign_keypair(publicKey.data(), key.secret_.data());
    return key;
}

std::optional<SigningKey> SigningKey::fromText(std::string_view text) {
    if (!startCrypto())
        return std::nullopt;
    SigningKey key;
    if (!fromHexExactly(trimmed(text), key.secret_.data(), key.secret_.size()))
        return std::nullopt;
    // The public half must be the one the seed gives: a damaged file would
    // otherwise sign with a key that no trusted key matches.
    SigningKey derived;
    std::array<unsigned char, kPublicKeyBytes> publicKey{};
    // Reads only the first 32 bytes of key.secret_ as the seed and writes all 64 of `derived`, so
    // a mismatch lies in the public half. `derived` is a SigningKey so that its destructor wipes
    // it.
    crypto_sign_seed_keypair(publicKey.data(), derived.secret_.data(), key.secret_.data());
    if (sodium_memcmp(derived.secret_.data(), key.secret_.data(), key.secret_.size()) != 0)
        return std::nullopt;
    return key;
}

std::optional<SigningKey> SigningKey::readFile(const ostrum::filesystem::base_filesystem& fs,
                                               const ostrum::filesystem::path& file,
                                               std::string& error) {
    std::error_code ec;
    std::optional<std::string> text = readSmallFile(fs, file, kMaxSecretKeyFileBytes, ec);
    if (!text) {
        error = "cannot read the secret key file " + file.toUnixyPath() + ": " + ec.message();
        return std::nullopt;
    }
    std::optional<SigningKey> key = fromText(*text);
    // Wiped before the result is examined, so the digits go whether or not the key was valid.
    sodium_memzero(text->data(), text->size());
    if (!key)
        error = "the file " + file.toUnixyPath() +
                " is not a manifest signing key (made by `quiver keygen --sign`)";
    return key;
}

PublicKey SigningKey::publicKey() const {
    PublicKey key;
    // Copies the stored public half out of the secret key; nothing is derived again.
    crypto_sign_ed25519_sk_to_pk(key.bytes.data(), secret_.data());
    return key;
}

// Allocated once at its final 129 bytes, so no outgrown buffer leaves secret digits in freed
// memory.
std::string SigningKey::fileText() const {
    // Room for the digits and the terminating zero, which becomes the line end.
    std::string text(2 * kSecretKeyBytes + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), secret_.data(), secret_.size());
    text.back() = '\n';
    return text;
}

std::array<unsigned char, kSignatureBytes> SigningKey::sign(std::string_view message) const {
    std::array<unsigned char, kSignatureBytes> signature{};
    // The length output may be null because an Ed25519 signature always fills the 64 bytes.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return signature;
}

}  // namespace signing
