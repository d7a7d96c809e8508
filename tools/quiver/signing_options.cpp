#include "signing_options.h"

#include <charconv>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/publish_signature.h"

namespace quiver_tool {

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    if (text.size() < 2)
        return std::nullopt;
    long long count = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [stop, ec] = std::from_chars(text.data(), end, count);
    if (ec != std::errc() || stop != end || count < 1)
        return std::nullopt;
    long long unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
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
    constexpr long long kTenYears = 3653LL * 86400;
    if (count > kTenYears / unit)
        return std::nullopt;
    return std::chrono::seconds(count * unit);
}

int signingOptions(const Invocation& invocation, std::optional<signing::SigningKey>& key,
                   std::chrono::seconds& validity) {
    const std::string* file = invocation.option(kSignKeyOption.name);
    const std::string* expires = invocation.option(kExpiresOption.name);
    validity = quiver::kDefaultSignatureValidity;
    if (expires != nullptr) {
        const std::optional<std::chrono::seconds> parsed = parseDuration(*expires);
        if (!parsed) {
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
