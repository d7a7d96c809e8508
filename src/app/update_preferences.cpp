/*
 * Turns the launcher's settings or profiles JSON into an update strategy, a client id and a
 * channel. Control runs from the existence test through a bounded read and a strict parse to
 * applyPreferences, and each stage returns early, so the outputs stay untouched until the parse
 * has succeeded. After that the strategy is set in each case, the id and channel only when found,
 * even if the result is kFailed for want of a channel. Callers therefore need to put defaults into
 * the outputs first.
 */
#include "app/update_preferences.h"

#include <json/json.h>

#include <exception>
#include <limits>
#include <sstream>

#include "filesystem/error.h"
#include "filesystem/file_contents.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_handle;
using ostrum::filesystem::path;
using ostrum::filesystem::read_step;

constexpr char kNoClientIdWarning[] =
    "Failed to get clientToken from configuration, launcher updater will fall back to using "
    "stable versions instead of controlled experiment versions.";

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; 'c' gives 2 + 10 = 12.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The member `key` of `object` when `object` is an object that has it; null
// otherwise. Never throws, whatever `object` is.
const Json::Value& member(const Json::Value& object, const char* key) {
    // One shared null gives missing members something to refer to, so lookups can be chained
    // without a test between them. A found member is a reference into `object` and lives no longer
    // than it.
    static const Json::Value null;
    // JsonCpp's find raises an error on a value that is neither an object nor null, such as an
    // array or a number.
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found != nullptr ? *found : null;
}

std::string stringMember(const Json::Value& object, const char* key) {
    const Json::Value& value = member(object, key);
    // The type test comes first because asString would convert a number: 5 must count as absent,
    // not as "5".
    return value.isString() ? value.asString() : std::string();
}

// Steps after parsing: client id, strategy, channel.
int applyPreferences(const Json::Value& root, bool isProfiles, quiver::SelectionStrategy& strategy,
                     std::uint32_t& clientId, std::string& channel) {
    // Rises to ControlledExperiment only once a client id is found, since the experiment group
    // depends on that id.
    quiver::SelectionStrategy fallback = quiver::SelectionStrategy::StableVersions;
    if (isProfiles) {
        const std::string token = stringMember(root, "clientToken");
        // A missing, non-string or empty token is the same case, and `clientId` keeps the caller's
        // value. A token that merely computes to 0 still counts as found.
        if (token.empty()) {
            SENTRY_BREADCRUMB(Warning, Update) << kNoClientIdWarning;
        } else {
            clientId = clientIdFromToken(token);
            fallback = quiver::SelectionStrategy::ControlledExperiment;
        }
    } else {
        // Only an unsigned integer is a device id; anything else (a negative
        // or fractional number, a string, a number beyond 64 bits) counts as
        // missing.
        const Json::Value& device = member(root, "deviceId");
        if (device.isUInt64()) {
            // Keeps the low 32 bits: 4294967297 becomes 1.
            clientId = static_cast<std::uint32_t>(device.asUInt64());
            fallback = quiver::SelectionStrategy::ControlledExperiment;
        } else {
            SENTRY_BREADCRUMB(Warning, Update) << kNoClientIdWarning;
        }
    }

    const std::string wanted = stringMember(root, "updateStrategy");
    if (wanted == "stable_versions")
        strategy = quiver::SelectionStrategy::StableVersions;
    else if (wanted == "snapshots")
        strategy = quiver::SelectionStrategy::Snapshots;
    else
        strategy = fallback;

    // Only the channel's place depends on the kind of file; the strategy is at the top level in
    // both. Without a "settings" object the next lookup sees null and finds no channel.
    const Json::Value& holder = isProfiles ? member(root, "settings") : root;
    const Json::Value& found = member(holder, "channel");
    // An empty string is still a string, so it is stored and reported as kRead.
    if (!found.isString())
        return preferences::kFailed;
    channel = found.asString();
    return preferences::kRead;
}

}  // namespace

std::uint32_t clientIdFromToken(std::string_view token) {
    std::uint32_t id = 0;
    // "1f2e" gives 0x1f ^ 0x2e = 0x31, which is 49. Two digits make at most 255, so the id never
    // exceeds 255 either.
    for (std::size_t piece = 0; piece < token.size() / 2; ++piece) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            const int digit = hexDigit(token[2 * piece + i]);
            // Stops at the first bad character and keeps the digits before it: "a-" gives 10, but
            // "-a" gives 0.
            if (digit < 0)
                break;
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        id ^= value;
    }
    return id;
}

int readUpdatePreferences(const base_filesystem& fs, const path& file, bool isProfiles,
                          quiver::SelectionStrategy& strategy, std::uint32_t& clientId,
                          std::string& channel) {
    std::error_code ec;
    // The error code separates a file that is absent from one whose existence could not be
    // determined.
    if (!fs.exists(file, ec))
        return ec ? preferences::kFailed : preferences::kNotFound;

    // A missing or odd profiles file is normal; only the settings file's
    // failures to get at the file are worth a line. Not a pipe: one nobody
    // writes to would block the run.
    ostrum::filesystem::read_report report;
    const std::optional<std::string> content = ostrum::filesystem::read_whole_file(
        fs, file, ec, {.max = preferences::kMaxPreferencesFileBytes, .pipes = false}, &report);
    switch (report.failed) {
        case read_step::none:
            break;
        case read_step::open:
            if (!isProfiles)
                SENTRY_BREADCRUMB_LOGGED_AS(Warning, Update, Error)
                    << "Failed to open configuration file: " << ec.message();
            return preferences::kFailed;
        case read_step::kind:
            ec = ostrum::filesystem::makeError(EINVAL);  // not a regular file: never read
            [[fallthrough]];
        case read_step::status:
        case read_step::size:
            if (!isProfiles)
                SENTRY_BREADCRUMB_LOGGED_AS(Warning, Update, Error)
                    << "Failed to determine configuration file size: " << ec.message();
            return preferences::kFailed;
        // Unlike the earlier steps, a failed read is logged for the profiles file too.
        case read_step::read:
            SENTRY_BREADCRUMB_LOGGED_AS(Warning, Update, Error)
                << "Failed to read configuration file: " << ec.message();
            return preferences::kFailed;
    }
    // The content has been read by now, so a failed close is logged and the parse goes ahead.
    if (report.close_error)
        SENTRY_BREADCRUMB_LOGGED_AS(Warning, Update, Error)
            << "Failed to close configuration file: " << report.close_error.message();

    Json::Value root;
    std::string errors;
    bool parsed = false;
    // JsonCpp throws, rather than returning false, when nesting goes beyond its stack limit; the
    // catch makes that an ordinary parse failure.
    try {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        std::istringstream stream(*content);
        parsed = Json::parseFromStream(builder, stream, &root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
        parsed = false;
    }
    if (!parsed) {
        // JsonCpp's messages can quote text from the file, such as a duplicate key, hence the
        // escaping.
        SENTRY_BREADCRUMB(Error, Update)
            << "Failed to parse configuration file: " << util::escapeForLog(errors);
        return preferences::kFailed;
    }
    return applyPreferences(root, isProfiles, strategy, clientId, channel);
}
