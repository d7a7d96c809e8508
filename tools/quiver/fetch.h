// Fetching a document for a command through the engine's net queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"

namespace ostrum::net {
class NetQueue;
}

namespace quiver_tool {

// "--ca-bundle FILE": certificate authorities trusted in place of the
// system's store for HTTPS (verification is never turned off).
inline constexpr Option kCaBundleOption{
    "--ca-bundle", "FILE", "trust the authorities in the PEM FILE instead of the system's"};

// Whether `text` is an http:// or https:// URL rather than a file name.
bool isUrl(std::string_view text);

// A net queue for a command, with the tool's user agent, trusting
// `caBundle` when not empty. Nothing, with a one-line reason in `error`,
// when the transfer library cannot be initialised.
std::unique_ptr<ostrum::net::NetQueue> makeNetQueue(const std::string& caBundle,
                                                    std::string& error);

// The body of `url`, fetched on a net queue of its own (trusting `caBundle`
// when not empty); a transfer that fails, a status of 400 or more and a body
// beyond `maxBytes` give nothing, with a one-line reason in `error`; the
// last also sets `*tooLarge` when it is given.
std::optional<std::string> fetchDocument(const std::string& url, const std::string& caBundle,
                                         std::size_t maxBytes, std::string& error,
                                         bool* tooLarge = nullptr);

}  // namespace quiver_tool
