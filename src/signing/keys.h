// Ed25519 keys of signed product manifests (libsodium's crypto_sign).
//
// A public key is written as 64 lower-case hexadecimal digits, the form of
// the build setting of trusted keys and of `quiver verify --trusted-key`; a
// list of them is separated by commas, semicolons or white space. Its key id
// is the first 8 bytes of the SHA-256 of its 32 bytes, as 16 hexadecimal
// digits: short enough for a log line, long enough that two keys of one
// product never share it by chance.
//
// A secret key file holds libsodium's 64-byte secret key (the 32-byte seed
// followed by the public key) as 128 lower-case hexadecimal digits and a
// line end. Its length tells it apart from the 64-digit key of sealed log
// lines, and reading it checks that its public half belongs to its seed.
//
// Threads: the types are values; every function may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace signing {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kKeyIdBytes = 8;

// A secret key file is 129 bytes; anything much longer is not one and is not
// read whole.
inline constexpr std::size_t kMaxSecretKeyFileBytes = 4096;

// Starts the crypto library (once per process); false when it cannot.
bool startCrypto();

// `bytes` as lower-case hexadecimal digits.
std::string toHex(const unsigned char* bytes, std::size_t size);

struct PublicKey {
    std::array<unsigned char, kPublicKeyBytes> bytes{};

    // The key of 64 hexadecimal digits (either case); nothing otherwise.
    static std::optional<PublicKey> fromHex(std::string_view hex);
    std::string hex() const;
    // 16 lower-case hexadecimal digits, see above.
    std::string id() const;

    bool operator==(const PublicKey&) const = default;
};

// The keys of a list in the build setting's form; an empty or blank text is
// an empty list. Nothing, with the offending entry named in `error`, when an
// entry is not a public key.
std::optional<std::vector<PublicKey>> parsePublicKeys(std::string_view list, std::string& error);

// Whether `signature` (64 bytes) is `key`'s Ed25519 signature of `message`.
bool verifySignature(const PublicKey& key, std::string_view message,
                     const std::array<unsigned char, kSignatureBytes>& signature);

// A secret signing key. Its bytes are wiped when the object goes; copies
// are not made (move only).
class SigningKey {
  public:
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    // A fresh random key; nothing when the crypto library cannot start.
    static std::optional<SigningKey> generate();
    // The key of a secret key file's text (128 hexadecimal digits,
    // surrounding white space ignored); nothing when it is not one or its
    // public half does not belong to its seed.
    static std::optional<SigningKey> fromText(std::string_view text);
    // The key in `file`, read as a small regular file (never through a final
    // link, never a pipe); nothing with a one-line reason in `error`. Every
    // copy of the file's text is wiped.
    static std::optional<SigningKey> readFile(const ostrum::filesystem::base_filesystem& fs,
                                              const ostrum::filesystem::path& file,
                                              std::string& error);

    PublicKey publicKey() const;
    // The secret key file's text: 128 digits and a line end. The caller
    // wipes it.
    std::string fileText() const;
    // The Ed25519 signature of `message`.
    std::array<unsigned char, kSignatureBytes> sign(std::string_view message) const;

  private:
    SigningKey() = default;
    std::array<unsigned char, kSecretKeyBytes> secret_{};
};

}  // namespace signing
