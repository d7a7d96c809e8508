// Log lines through logging::SealReader::open with a fixed recipient key.
//
// Input layout: byte 0 picks the mode.
//   even: the rest is one line, as a hostile log file would hold it.
//   odd:  bytes 1 and 2 give a position and a replacement digit, the rest is
//         a message; it is sealed for the fixed key behind a prefix, and the
//         line is opened as written, with one hexadecimal digit changed to
//         another value, and cut short.
//
// Besides the sanitizers' checks it asserts the reader's contract:
// - Clear exactly for lines that do not continue with "[DATA]" after the
//   prefix (up to the first ")] ", or none), and then `opened` is untouched;
// - Opened only for a box that really verifies: the opened message, sealed
//   again with the line's own nonce under the session key, gives the line's
//   tag and cipher text byte for byte;
// - a line as the writer wrote it opens to its prefix and message exactly;
//   one changed digit or a shortened line never opens.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/seal.h"

namespace {

// A fixed test key pair; the secret key is of no use outside this target.
constexpr std::string_view kSecretKeyHex =
    "5f1a0c3e9b27d4a86e0f12c4b3a59d7e81c2f6049ab35de7c810f3b6a2d4e95c";
constexpr std::string_view kPrefix = "[I 2026-12-19 08:00:00.000 (seal.cpp:1)] ";
constexpr std::string_view kDigits = "0123456789abcdef";

void check(bool condition) {
    if (!condition)
        std::abort();
}

const logging::SealKeyPair& keys() {
    static const logging::SealKeyPair pair = [] {
        auto made = logging::SealKeyPair::fromSecretKeyHex(kSecretKeyHex);
        check(made.has_value() && sodium_init() >= 0);
        logging::setSealRecipient(made->publicKeyHex());
        return *made;
    }();
    return pair;
}

// The reader's rule for a sealed line, stated independently.
bool hasMarker(std::string_view line) {
    if (line.starts_with(logging::kSealedMarker))
        return true;
    const std::size_t end = line.find(")] ");
    return end != std::string_view::npos &&
           line.substr(end + 3).starts_with(logging::kSealedMarker);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
    return bytes;
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Opens `line` and checks the outcome against the contract; returns it.
logging::SealReader::Outcome openAndCheck(std::string_view line) {
    const logging::SealReader reader(keys());
    const std::string untouched = "\x01untouched";
    std::string opened = untouched;
    const auto outcome = reader.open(line, opened);
    check((outcome == logging::SealReader::Outcome::Clear) == !hasMarker(line));
    if (outcome != logging::SealReader::Outcome::Opened) {
        check(opened == untouched);
        return outcome;
    }

    // Where the sealed part starts, and the prefix the reader must keep.
    const std::size_t marker = line.starts_with(logging::kSealedMarker) ? 0 : line.find(")] ") + 3;
    check(std::string_view(opened).substr(0, marker) == line.substr(0, marker));
    const std::string_view message = std::string_view(opened).substr(marker);
    const std::string_view hex = line.substr(marker + logging::kSealedMarker.size());
    check(hex.size() ==
          2 * (logging::kSealPacketBytes + logging::kSealBoxOverhead + message.size()));
    const std::string packet = fromHex(hex.substr(0, 2 * logging::kSealPacketBytes));
    const std::string box = fromHex(hex.substr(2 * logging::kSealPacketBytes));

    unsigned char receive[crypto_kx_SESSIONKEYBYTES];
    unsigned char transmit[crypto_kx_SESSIONKEYBYTES];
    check(crypto_kx_server_session_keys(receive, transmit, keys().publicKey.data(),
                                        keys().secretKey.data(), bytesOf(packet)) == 0);
    std::string again(logging::kSealTagBytes + message.size(), '\0');
    auto* tag = reinterpret_cast<unsigned char*>(again.data());
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        tag + logging::kSealTagBytes, tag, nullptr, bytesOf(message), message.size(),
        bytesOf(logging::kSealAssociatedData), logging::kSealAssociatedData.size(), nullptr,
        bytesOf(box), receive);
    check(box.substr(logging::kSealNonceBytes) == again);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    keys();  // sets the recipient before anything is sealed
    if (size < 1)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (data[0] % 2 == 0) {
        openAndCheck(input.substr(1));
        return 0;
    }
    if (size < 3)
        return 0;
    const std::string_view message = input.substr(3);
    const std::string line = std::string(kPrefix) + logging::detail::sealMessage(message);
    check(line.size() ==
          kPrefix.size() + logging::kSealedMarker.size() +
              2 * (logging::kSealPacketBytes + logging::kSealBoxOverhead + message.size()));

    std::string opened;
    const logging::SealReader reader(keys());
    check(reader.open(line, opened) == logging::SealReader::Outcome::Opened);
    check(opened == std::string(kPrefix) + std::string(message));
    openAndCheck(line);

    // One digit of the packet or the box changed to a different value.
    const std::size_t start = kPrefix.size() + logging::kSealedMarker.size();
    const std::size_t at = start + data[1] * (line.size() - start) / 256;
    std::string changed = line;
    const int value = hexValue(changed[at]);
    changed[at] = kDigits[(value + 1 + data[2] % 15) % 16];
    check(openAndCheck(changed) == logging::SealReader::Outcome::Failed);

    // The line cut short anywhere after the marker.
    const std::string_view cut = std::string_view(line).substr(0, at);
    check(openAndCheck(cut) == logging::SealReader::Outcome::Failed);
    return 0;
}
