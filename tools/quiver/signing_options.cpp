/*
 * Turns the --sign-key and --expires options into a loaded key and a validity in seconds.
 * signingOptions settles the duration first, through parseDuration, and opens the key file last,
 * so a usage error is reported without reading the secret key.
 */
#include "signing_options.h"

#include <charconv>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/publish_signature.h"

namespace quiver_tool {

std::optional<std::chrono::seconds> parseDuration(std::string_view text, bool bareSeconds) {
    // Unsigned, so that a sign ("-0" too) is no number.
    unsigned long long count = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, count);
    // At most one character may follow the digits, and none at all needs bareSeconds. "90m" leaves
    // "m" and goes on, while "1h30m" leaves "h30m" and is refused; empty text already fails in
    // from_chars.
    if (ec != std::errc() || end - stop > 1 || (stop == end && !bareSeconds))
        return std::nullopt;
    unsigned long long unit = 1;
    // The test for the end comes first because *stop must not be read there.
    switch (stop == end ? 's' : *stop) {
        case 's':
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    constexpr unsigned long long kTenYears = 3653ULL * 86400;
    // Dividing the limit avoids the overflow that multiplying a huge count could cause. For days
    // the quotient is 3653, so "3653d" passes and "3654d" does not.
    if (count > kTenYears / unit)
        return std::nullopt;
    return std::chrono::seconds(static_cast<long long>(count * unit));
}

int signingOptions(const Invocation& invocation, std::optional<signing::SigningKey>& key,
                   std::chrono::seconds& validity) {
    const std::string* file = invocation.option(kSignKeyOption.name);
    const std::string* expires = invocation.option(kExpiresOption.name);
    validity = quiver::kDefaultSignatureValidity;
    if (expires != nullptr) {
        const std::optional<std::chrono::seconds> parsed = parseDuration(*expires);
        // parseDuration accepts zero, so "0s" has to be refused here.
        if (!parsed || *parsed < std::chrono::seconds(1)) {
            reportError("the duration '" + escaped(*expires) +
                        "' is not a number and s, m, h or d (at most ten years)");
            return kExitUsage;
        }
        if (file == nullptr) {
            reportError("option '--expires' needs '--sign-key'");
            return kExitUsage;
        }
        validity = *parsed;
    }
    if (file == nullptr)
        return kExitOk;
    const ostrum::filesystem::posix_filesystem fs;
    std::string error;
    key = signing::SigningKey::readFile(fs, ostrum::filesystem::path::fromUnixyPath(*file), error);
    if (!key) {
        reportError(escaped(error));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace quiver_tool
