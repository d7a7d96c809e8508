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

// Whether `text` is meant as a URL rather than a file name: it starts with
// http:// or https://. Whether it can be fetched is isFetchableUrl's.
bool isUrl(std::string_view text);

// Whether `text` is a URL the net queue can fetch (net::isHttpUrl). A
// command refuses any other as a usage error, with fetchableUrlError's
// message, so that a malformed URL never reads as a network failure.
bool isFetchableUrl(std::string_view text);
std::string fetchableUrlError(std::string_view text);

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
