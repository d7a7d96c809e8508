// Sealed log data: hidden messages written so that only the holder of one
// secret key can read them, while the line's prefix stays readable.
//
// Writer side. A LogStream marked with hide() is written as its prefix
// followed by sealMessage's replacement, never by the message itself. The
// first hidden message of the process (after each setSealRecipient) makes a
// one-way key exchange against the recipient's static X25519 public key:
// an ephemeral key pair, the X25519 shared secret with the recipient's key,
// and libsodium's key-exchange session keys (BLAKE2b-512 over the shared
// secret, the ephemeral public key and the recipient's public key); the
// ephemeral secret key is wiped at once. The ephemeral public key is the
// line's exchange packet. Every hidden message is then sealed with
// XChaCha20-Poly1305 (IETF AEAD) under the session key, with its own random
// nonce and the associated data kSealAssociatedData.
//
// A sealed line is
//     prefix "[DATA]" packet box
// where packet is the 32-byte ephemeral public key as 64 lower-case
// hexadecimal digits and box, for a message of n bytes, is
//     nonce (24 bytes) | tag (16 bytes) | cipher text (n bytes)
// as 2n + 80 lower-case hexadecimal digits. All sealed lines of one session
// share the packet; each box carries its own nonce.
//
// When the key exchange fails (no recipient key, a key that is not 64
// hexadecimal digits, or a point X25519 refuses) the replacement is
// "[DATA SAVE FAILED]": the message is lost, never written in clear, and the
// next hidden message tries the exchange again.
//
// Reader side: SealReader opens such lines with the recipient's secret key.
//
// Threads: every function here may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// The markers that follow a hidden message's prefix.
inline constexpr std::string_view kSealedMarker = "[DATA]";
inline constexpr std::string_view kSealFailedMarker = "[DATA SAVE FAILED]";

// Sizes of the sealed layout, in bytes (each is twice as many hexadecimal
// digits in the line).
inline constexpr std::size_t kSealKeyBytes = 32;     // X25519 keys, the session key
inline constexpr std::size_t kSealPacketBytes = 32;  // the ephemeral public key
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;
// The box of an n-byte message is n + kSealBoxOverhead bytes.
inline constexpr std::size_t kSealBoxOverhead = kSealNonceBytes + kSealTagBytes;

// The associated data every box is bound to: the context "Launcher" followed
// by the message id 0 as 8 bytes, little-endian.
inline constexpr std::string_view kSealAssociatedData{"Launcher\0\0\0\0\0\0\0\0", 16};

// The recipient public key this build seals for (64 hexadecimal digits, or
// empty when the build has none).
std::string_view builtInSealRecipient();

// Makes `publicKeyHex` the recipient for hidden messages from now on and
// forgets the current session, so the next hidden message makes a new key
// exchange. The text is checked then: an empty or malformed key makes every
// hidden message "[DATA SAVE FAILED]". A start-up operation: a program that
// seals for another key than the built-in one calls it before it logs;
// tests call it to seal for a key pair of their own.
void setSealRecipient(std::string_view publicKeyHex);

// A recipient key pair (X25519). The secret key is wiped when the object goes.
struct SealKeyPair {
    std::array<unsigned char, kSealKeyBytes> publicKey{};
    std::array<unsigned char, kSealKeyBytes> secretKey{};

    SealKeyPair() = default;
    SealKeyPair(const SealKeyPair&) = default;
    SealKeyPair& operator=(const SealKeyPair&) = default;
    ~SealKeyPair();

    // A fresh random pair; nothing when the crypto library cannot start.
    static std::optional<SealKeyPair> generate();
    // The pair of `secretKeyHex` (64 hexadecimal digits, surrounding white
    // space ignored); nothing when it is not such a key.
    static std::optional<SealKeyPair> fromSecretKeyHex(std::string_view secretKeyHex);

    std::string publicKeyHex() const;
    std::string secretKeyHex() const;
};

// Opens sealed lines with a recipient's secret key. Immutable once made, so
// one reader may serve several threads.
class SealReader {
  public:
    explicit SealReader(const SealKeyPair& keys) : keys_(keys) {}

    enum class Outcome {
        Clear,   // the line holds no sealed message; it stands as it is
        Opened,  // the message was opened: `opened` is the prefix + message
        Failed,  // a sealed message this key cannot open (wrong key, tampered
                 // or truncated line, or not the sealed layout after "[DATA]")
    };

    // Looks at one line without its line end. A line is sealed when, after
    // its prefix (up to the first ")] ", or none), it continues with
    // "[DATA]". On Opened, `opened` is the prefix followed by the message's
    // bytes exactly as they were logged; otherwise it is left alone.
    Outcome open(std::string_view line, std::string& opened) const;

  private:
    SealKeyPair keys_;
};

namespace detail {

// The replacement written in place of the hidden `message`: "[DATA]" with the
// packet and the box, or "[DATA SAVE FAILED]". Never the message in clear.
std::string sealMessage(std::string_view message);

}  // namespace detail

}  // namespace logging
