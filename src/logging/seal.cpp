/*
 * Encrypts hidden log messages to a recipient's public key, and opens them again with the matching
 * secret key. sealMessage takes the current session, which the first caller creates through a key
 * exchange with a throwaway key pair, and writes the marker, the throwaway public key and the
 * encrypted box, the last two in hexadecimal. SealReader::open takes such a line apart and repeats
 * the exchange from the recipient's side to reach the same key. The recipient and session are
 * shared by all threads under one mutex, and changing the recipient discards the session.
 */
#include "logging/seal.h"

#include <sodium.h>

#include <cctype>
#include <memory>
#include <utility>

#include "util/mutex.h"

#ifndef VELMORA_LOG_PUBLIC_KEY
#define VELMORA_LOG_PUBLIC_KEY ""
#endif

namespace logging {

// The arrays here are sized by our own constants while libsodium reads and writes by its own, so a
// mismatch would overrun them.
static_assert(crypto_kx_PUBLICKEYBYTES == kSealKeyBytes);
static_assert(crypto_kx_SECRETKEYBYTES == kSealKeyBytes);
static_assert(crypto_kx_SESSIONKEYBYTES == kSealKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSealKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSealNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagBytes);

namespace {

using Key = std::array<unsigned char, kSealKeyBytes>;

// Wipes a key when it goes out of scope.
struct WipeOnExit {
    // A reference, so the guard must be declared after the key it wipes; it is then destroyed
    // first.
    Key& key;
    ~WipeOnExit() { sodium_memzero(key.data(), key.size()); }
};

// The result of one successful key exchange. Immutable once made.
struct Session {
    Key key{};  // the sender's transmit key
    std::string packetHex;
    // Runs when the last holder lets go, which can be after setSealRecipient has dropped the
    // session while another thread is still sealing with it.
    ~Session() { sodium_memzero(key.data(), key.size()); }
};

// Exactly 64 hexadecimal digits decoded into `out`; false otherwise.
bool decodeKey(std::string_view hex, Key& out) {
    // Checking the length first means the decoded bytes fill the key exactly; a short key is
    // refused, not padded with zeros.
    if (hex.size() != 2 * kSealKeyBytes)
        return false;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    std::size_t length = 0;
    return sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length,
                          nullptr) == 0 &&
           length == out.size();
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
    // One char more than the digits, because sodium_bin2hex also writes a terminating zero;
    // pop_back removes it. 32 bytes take 65 chars and return 64.
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

// The one-way exchange against `recipientHex`; null when it fails.
std::shared_ptr<const Session> exchange(std::string_view recipientHex) {
    // Returns 1 when the library is already initialised, so only a negative value is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0)
        return nullptr;
    Key recipient{};
    if (!decodeKey(recipientHex, recipient))
        return nullptr;
    Key ephemeralPublic{};
    Key ephemeralSecret{};
    WipeOnExit wipeSecret{ephemeralSecret};
    // The exchange yields one key per direction. Lines travel one way only, so this one is not
    // used, but it is wiped like the secret.
    Key receive{};
    WipeOnExit wipeReceive{receive};
    crypto_kx_keypair(ephemeralPublic.data(), ephemeralSecret.data());
    auto session = std::make_shared<Session>();
    // Fails when the recipient key is a point of low order (the shared secret
    // would be all zeros and known to anyone).
    if (crypto_kx_client_session_keys(receive.data(), session->key.data(), ephemeralPublic.data(),
                                      ephemeralSecret.data(), recipient.data()) != 0)
        return nullptr;
    // The public half goes into each sealed line, since the reader needs it to derive the key. The
    // secret half is wiped on return.
    session->packetHex = toHex(ephemeralPublic.data(), ephemeralPublic.size());
    return session;
}

// The recipient and the current session. Never destroyed, so hidden messages
// logged from the destructors of other static objects are still sealed.
struct SealState {
    util::Mutex mutex;
    std::string recipientHex VELMORA_GUARDED_BY(mutex) = VELMORA_LOG_PUBLIC_KEY;
    std::shared_ptr<const Session> session VELMORA_GUARDED_BY(mutex);
};

SealState& sealState() {
    static SealState* const state = new SealState;
    return *state;
}

// The current session, made by the first caller that finds none. Under the
// mutex, so two threads sealing their first message at the same moment share
// one exchange.
std::shared_ptr<const Session> currentSession() {
    SealState& state = sealState();
    util::MutexLock lock(state.mutex);
    // A failed exchange leaves the session null, so the next message tries again. Callers get
    // their own shared reference and can encrypt without holding the mutex.
    if (!state.session)
        state.session = exchange(state.recipientHex);
    return state.session;
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string_view builtInSealRecipient() {
    return VELMORA_LOG_PUBLIC_KEY;
}

void setSealRecipient(std::string_view publicKeyHex) {
    SealState& state = sealState();
    util::MutexLock lock(state.mutex);
    // The key is not checked here: a malformed one makes the exchange fail later, and sealMessage
    // then returns kSealFailedMarker.
    state.recipientHex = std::string(publicKeyHex);
    // Without this, messages would go on being sealed to the previous recipient. The next one
    // makes a new session; lines already written still need the old secret key.
    state.session.reset();
}

SealKeyPair::~SealKeyPair() {
    sodium_memzero(secretKey.data(), secretKey.size());
}

std::optional<SealKeyPair> SealKeyPair::generate() {
    if (sodium_init() < 0)
        return std::nullopt;
    SealKeyPair keys;
    crypto_kx_keypair(keys.publicKey.data(), keys.secretKey.data());
    return keys;
}

std::optional<SealKeyPair> SealKeyPair::fromSecretKeyHex(std::string_view secretKeyHex) {
    if (sodium_init() < 0)
        return std::nullopt;
    // Whitespace around the key is accepted, such as the line feed at the end of a key file;
    // whitespace inside it still fails in decodeKey.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!secretKeyHex.empty() && space(secretKeyHex.front()))
        secretKeyHex.remove_prefix(1);
    while (!secretKeyHex.empty() && space(secretKeyHex.back()))
        secretKeyHex.remove_suffix(1);
    SealKeyPair keys;
    if (!decodeKey(secretKeyHex, keys.secretKey))
        return std::nullopt;
    // Recomputes the public half from the secret, the same way crypto_kx_keypair does, so a stored
    // secret key is enough to restore the pair.
    if (crypto_scalarmult_base(keys.publicKey.data(), keys.secretKey.data()) != 0)
        return std::nullopt;
    return keys;
}

std::string SealKeyPair::publicKeyHex() const {
    return toHex(publicKey.data(), publicKey.size());
}

std::string SealKeyPair::secretKeyHex() const {
    return toHex(secretKey.data(), secretKey.size());
}

// Clear means no sealed marker stands where a message starts, Failed that one does but the rest
// cannot be decoded or decrypted. `opened` is written only on success.
SealReader::Outcome SealReader::open(std::string_view line, std::string& opened) const {
    // The prefix ends at its first ")] "; a line taken over from another
    // statement may have none.
    std::size_t prefixEnd = 0;
    if (!line.starts_with(kSealedMarker)) {
        const std::size_t end = line.find(")] ");
        if (end == std::string_view::npos)
            return Outcome::Clear;
        prefixEnd = end + 3;
    }
    std::string_view rest = line.substr(prefixEnd);
    if (!rest.starts_with(kSealedMarker))
        return Outcome::Clear;
    rest.remove_prefix(kSealedMarker.size());

    // The shortest valid text is an empty message: packet, nonce and tag alone. This minimum also
    // keeps the subtraction that gives messageSize from wrapping below zero.
    if (rest.size() % 2 != 0 || rest.size() < 2 * (kSealPacketBytes + kSealBoxOverhead))
        return Outcome::Failed;
    for (char c : rest) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return Outcome::Failed;
    }
    Key packet{};
    if (!decodeKey(rest.substr(0, 2 * kSealPacketBytes), packet))
        return Outcome::Failed;
    rest.remove_prefix(2 * kSealPacketBytes);
    std::string box(rest.size() / 2, '\0');
    std::size_t boxSize = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), rest.data(),
                       rest.size(), nullptr, &boxSize, nullptr) != 0 ||
        boxSize != box.size())
        return Outcome::Failed;

    if (sodium_init() < 0)
        return Outcome::Failed;
    // The reader's receive key is the writer's transmit key.
    Key receive{};
    WipeOnExit wipeReceive{receive};
    Key transmit{};
    WipeOnExit wipeTransmit{transmit};
    if (crypto_kx_server_session_keys(receive.data(), transmit.data(), keys_.publicKey.data(),
                                      keys_.secretKey.data(), packet.data()) != 0)
        return Outcome::Failed;

    const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
    const unsigned char* tag = nonce + kSealNonceBytes;
    const unsigned char* cipher = tag + kSealTagBytes;
    const std::size_t messageSize = box.size() - kSealBoxOverhead;
    std::string message(messageSize, '\0');
    // Fails unless the tag matches the cipher text, nonce and associated data, so a line cut
    // short, altered or sealed for another key ends here.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            reinterpret_cast<unsigned char*>(message.data()), nullptr, cipher, messageSize, tag,
            bytesOf(kSealAssociatedData), kSealAssociatedData.size(), nonce, receive.data()) != 0)
        return Outcome::Failed;
    opened.assign(line.substr(0, prefixEnd));
    opened += message;
    return Outcome::Opened;
}

namespace detail {

std::string sealMessage(std::string_view message) {
    const std::shared_ptr<const Session> session = currentSession();
    // With no session the fixed marker replaces the message, so the text is lost but never
    // returned in clear.
    if (!session)
        return std::string(kSealFailedMarker);

    // The box is nonce, tag, then cipher text, the order SealReader::open expects. The cipher text
    // is as long as the message, so a sealed line still shows the message's length.
    std::string box(kSealBoxOverhead + message.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    unsigned char* tag = nonce + kSealNonceBytes;
    unsigned char* cipher = tag + kSealTagBytes;
    // Every message of a session uses the same key, so each needs its own nonce; at 24 bytes,
    // random ones will practically never repeat.
    randombytes_buf(nonce, kSealNonceBytes);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        cipher, tag, nullptr, bytesOf(message), message.size(), bytesOf(kSealAssociatedData),
        kSealAssociatedData.size(), nullptr, nonce, session->key.data());

    std::string replacement;
    replacement.reserve(kSealedMarker.size() + session->packetHex.size() + 2 * box.size());
    replacement += kSealedMarker;
    replacement += session->packetHex;
    replacement += toHex(reinterpret_cast<const unsigned char*>(box.data()), box.size());
    return replacement;
}

}  // namespace detail

}  // namespace logging
