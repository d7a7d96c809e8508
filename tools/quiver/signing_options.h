// The options of the commands that sign product manifests (publish, sign):
// the secret key and how long the signature is valid.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "signing/keys.h"

namespace quiver_tool {

inline constexpr Option kSignKeyOption{
    "--sign-key", "FILE",
    "sign the product manifest with the secret key FILE (made by keygen --sign)"};
inline constexpr Option kExpiresOption{
    "--expires", "DURATION",
    "how long the signature is valid: a number and s, m, h or d (default 7d)"};

// A duration such as "90m", "12h" or "7d": a whole number from 0 on and one
// of the units s, m, h, d, at most ten years; with `bareSeconds` a number
// alone counts as seconds too. Nothing otherwise; callers bound it further.
std::optional<std::chrono::seconds> parseDuration(std::string_view text, bool bareSeconds = false);

// The signing key and validity that `invocation`'s options give. Returns 0
// with `key` set when --sign-key was given and its file holds a key, 0 with
// `key` empty when it was not given, or the exit status of a usage error
// (a bad --expires, or --expires without --sign-key) or of a key file that
// cannot be read (reported).
int signingOptions(const Invocation& invocation, std::optional<signing::SigningKey>& key,
                   std::chrono::seconds& validity);

}  // namespace quiver_tool
