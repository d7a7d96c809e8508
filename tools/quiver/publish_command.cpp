/*
 * Builds a quiver::PublishRequest from the command line, has quiver::publishRelease store the
 * release, and prints what was published as records. run converts the single values first, then
 * lets quiver::checkPublishRequest judge the request as a whole, and only then publishes.
 * Meanwhile PublishDisplay draws on standard error through the request's callback; it is finished
 * before any record or error message is written. The request refers to the signing key and to the
 * display, so both must outlive the call of publishRelease.
 */
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

#include "commands.h"
#include "filesystem/posix_filesystem.h"
#include "progress_display.h"
#include "publish_options.h"
#include "quiver/publish.h"
#include "signing/signature_file.h"
#include "signing_options.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

constexpr RecordKind kManifest{"manifest", "URL SHA1 SIZE"};
constexpr RecordKind kProduct{"product", "FILE COMPONENT VERSION GROUP PROGRESS"};
constexpr RecordKind kPublished{"published",
                                "FILES DIRECTORIES LINKS CONTENTS LZMA_VARIANTS RAW_BYTES"};
constexpr RecordKind kSignature{"signature", "FILE SERIAL EXPIRES KEY_ID"};
// Listed in the order in which run writes them, which recordOrder promises with "in this order".
constexpr RecordKind kRecords[] = {kManifest, kProduct, kPublished, kSignature};

constexpr Option kComponentOption{"--component", "NAME", "the product manifest's component", true};
constexpr Option kVersionOption{"--version", "NAME", "the release's version name", true};
constexpr Option kGroupOption{"--group", "N", "rollout group, 0 to 4294967295 (default 0)"};
constexpr Option kProgressOption{"--progress", "N", "rollout percentage (default 100)"};
constexpr Option kReleasedOption{"--released", "TEXT",
                                 "release date (default: now, as 2026-01-31T12:00:00Z)"};
constexpr Option kLzmaOption{"--lzma", "LEVEL|off",
                             "LZMA level 0-9 of the compressed variants, or none (default 9)"};
constexpr Option kThreadsOption{"--threads", "N",
                                "threads encoding LZMA variants (default: one per processor, "
                                "at most 8)"};
constexpr Option kOptions[] = {kBaseUrlOption,  kComponentOption, kVersionOption, kOutOption,
                               kProductOption,  kChannelOption,   kGroupOption,   kProgressOption,
                               kReleasedOption, kLzmaOption,      kThreadsOption, kSignKeyOption,
                               kExpiresOption,  kLogOption};

// The whole of `text` as a decimal number within [min, max].
template <class T>
bool parseNumber(const std::string& text, T& value, long long min, long long max) {
    // Parsed in a wide type, so that the range is tested before the cast narrows the number: a
    // group of "4294967296" fails the test against max, where a 32-bit value would have wrapped to
    // 0.
    long long parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, parsed);
    // from_chars accepts no leading space or plus sign and stops at the first character that is no
    // digit, so "12x" is refused by the comparison with end. "-1" does parse and is refused by a
    // min of 0.
    if (ec != std::errc() || stop != end || text.empty() || parsed < min || parsed > max)
        return false;
    // Reached only for an accepted number; after a failure the caller's value is as it was.
    value = static_cast<T>(parsed);
    return true;
}

std::string nowUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills tm in UTC, which is what makes the literal Z in the format below true; local time
    // would need an offset there.
    gmtime_r(&now, &tm);
    // The text takes 20 characters and a terminating null, as in 2026-01-31T12:00:00Z, so it fits.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Shows a publication's progress on a terminal (and nothing otherwise): the
// step, the files stored or contents encoded of all, and the bytes.
class PublishDisplay {
  public:
    // No title: on a narrow terminal the figures are what must show.
    PublishDisplay(const Invocation& invocation, bool encodes)
        : display_(invocation, ProgressDisplay::Kind::kTerminalOnly), encodes_(encodes) {}

    // Called one call at a time (quiver::PublishRequest::reportProgress).
    void operator()(const quiver::PublishProgress& progress) {
        // A new text is drawn at once: a few a second are enough to read.
        const auto now = std::chrono::steady_clock::now();
        // Skips a call within 100 ms of the last one drawn, except when the count is complete, so
        // that a step's final figures are not lost. 50 ms after a drawing, 3 of 9 is dropped but 9
        // of 9 is shown.
        if (progress.done != progress.total && now - shown_ < std::chrono::milliseconds(100))
            return;
        // Needs no lock, because the calls come one at a time. Skipped calls leave it alone, so
        // the interval runs from the last drawing.
        shown_ = now;
        const bool storing = progress.step == quiver::PublishProgress::Step::kStoring;
        // Storing is measured in files, encoding in bytes: with 1 of 4 contents done but 90 of 100
        // bytes, the bar stands at 90 percent, not 25. Without a byte total, encoding falls back
        // to the count.
        const bool byBytes = !storing && progress.totalBytes > 0;
        const double whole = static_cast<double>(byBytes ? progress.totalBytes : progress.total);
        const double part = static_cast<double>(byBytes ? progress.bytes : progress.done);
        // Short enough to stand beside the bar on 80 columns.
        std::string text = encodes_ ? (storing ? "1/2 " : "2/2 ") : "";
        const std::string count =
            std::to_string(progress.done) + "/" + std::to_string(progress.total);
        // While storing, only the bytes so far are shown; while encoding, they stand before their
        // total, and the unit is written once, after the total.
        if (storing)
            text += "storing " + count + " files, " + megabytes(progress.bytes, true);
        else
            text += "LZMA-encoding " + count + ", " + megabytes(progress.bytes, false) + "/" +
                    megabytes(progress.totalBytes, true);
        display_.setStatus(text);
        // A total of 0 would divide by zero; having nothing to do counts as complete.
        display_.setProgress(whole > 0 ? 100 * part / whole : 100);
    }

    void finish() { display_.finish(); }

  private:
    // "56.1 MB": decimal megabytes with one decimal, with the unit or not.
    static std::string megabytes(std::uint64_t bytes, bool unit) {
        // Adding half a tenth before the integer division rounds to the nearest tenth: 56,149,999
        // bytes give 561 and so "56.1", 56,150,000 give 562 and so "56.2".
        const std::uint64_t tenths = (bytes + 50'000) / 100'000;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
               (unit ? " MB" : "");
    }

    ProgressDisplay display_;
    // Whether an encoding step follows the storing; if so, the status begins with "1/2" or "2/2".
    bool encodes_;
    std::chrono::steady_clock::time_point shown_{};
};

// With an empty message only the usage line is written, for errors that have been reported
// already.
int usageError(const std::string& message) {
    if (!message.empty())
        reportError(message);
    const std::string usage = usageLine(kPublishCommand) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kExitUsage;
}

int run(const Invocation& invocation) {
    quiver::PublishRequest request;
    request.source = path::fromUnixyPath(invocation.operands[0]);
    // The options dereferenced without a test must be present by the time run is called; for those
    // read through a pointer below, null means that the default holds.
    request.baseUrl = *invocation.option(kBaseUrlOption.name);
    request.component = *invocation.option(kComponentOption.name);
    request.version = *invocation.option(kVersionOption.name);
    request.output = path::fromUnixyPath(*invocation.option(kOutOption.name));
    request.productManifest = productManifestOf(invocation);
    const std::string* released = invocation.option(kReleasedOption.name);
    request.released = released ? *released : nowUtc();
    // Without the option the group keeps the value the request was created with; the same goes for
    // the progress, the LZMA level and the threads.
    if (const std::string* group = invocation.option(kGroupOption.name);
        group && !parseNumber(*group, request.group, 0, std::numeric_limits<std::uint32_t>::max()))
        return usageError("the group '" + escaped(*group) + "' is not a number of 0 to 4294967295");
    // The upper bound is that of a signed 32-bit number, not 100, so "150" passes this test.
    if (const std::string* progress = invocation.option(kProgressOption.name);
        progress &&
        !parseNumber(*progress, request.progress, 0, std::numeric_limits<std::int32_t>::max()))
        // The update decision reads the progress as unsigned, so a negative
        // one would roll the release out to everyone: never what is meant.
        return usageError("the progress '" + escaped(*progress) +
                          "' is not a percentage of 0 or more (100: everyone)");
    if (const std::string* lzma = invocation.option(kLzmaOption.name)) {
        // "off" is compared before parsing, as it is no number. It becomes -1, a level the numeric
        // form cannot reach because its minimum is 0; below, a negative level also tells the
        // display that there is no encoding step.
        if (*lzma == "off")
            request.lzmaLevel = -1;
        else if (!parseNumber(*lzma, request.lzmaLevel, 0, 9))
            return usageError("the LZMA level '" + escaped(*lzma) + "' is not 0 to 9 or off");
    }

    if (const std::string* threads = invocation.option(kThreadsOption.name);
        threads && !parseNumber(*threads, request.threads, 1, 256))
        return usageError("the thread count '" + escaped(*threads) + "' is not 1 to 256");

    // Stays in scope to the end of run, because the request keeps only a pointer to it.
    std::optional<signing::SigningKey> key;
    // A usage error gets only the usage line from here; any other failure status is returned
    // unchanged.
    if (const int status = signingOptions(invocation, key, request.signing.validity);
        status != kExitOk)
        return status == kExitUsage ? usageError("") : status;
    if (key)
        request.signing.key = &*key;

    std::string error;
    // A value that cannot be published is as wrong as a malformed one.
    if (!quiver::checkPublishRequest(request, error))
        return usageError(escaped(error));

    ostrum::filesystem::posix_filesystem fs;
    PublishDisplay display(invocation, request.lzmaLevel >= 0);
    // The display is captured by reference: it cannot be copied, since its ProgressDisplay holds a
    // unique_ptr, and the time of the last drawing must carry over from call to call.
    request.reportProgress = [&display](const quiver::PublishProgress& progress) {
        display(progress);
    };
    const std::optional<quiver::PublishedRelease> published =
        quiver::publishRelease(fs, request, error);
    // Comes before the result is looked at, so that on success and on failure alike the progress
    // line has ended when the next text is written.
    display.finish();
    if (!published) {
        reportError(escaped(error));
        return kExitFailure;
    }
    // Refers into published, which therefore has to stay alive while the records are built.
    const quiver::Release& release = published->release;
    Output out;
    out.record(kManifest, {release.manifest.url, release.manifest.sha1,
                           std::to_string(release.manifest.size)});
    out.record(kProduct, {published->productManifestFile.toUnixyPath(), request.component,
                          release.version.name, std::to_string(release.availability.group),
                          std::to_string(release.availability.progress)});
    out.record(kPublished,
               {std::to_string(published->files), std::to_string(published->directories),
                std::to_string(published->links), std::to_string(published->contents),
                std::to_string(published->lzmaVariants), std::to_string(published->rawBytes)});
    // Present only when the product manifest was signed. The file's name is derived from the
    // manifest's path, as the signature record itself supplies only the serial, expiry and key.
    if (const std::optional<signing::SignatureRecord>& signature = published->signature)
        out.record(kSignature,
                   {signing::signatureFileOf(published->productManifestFile).toUnixyPath(),
                    std::to_string(signature->serial), signature->expires, signature->keyId});
    // The release is already published at this point, so a failure here means that its records
    // could not be written, not that it was undone.
    return out.finish() ? kExitOk : kExitFailure;
}

}  // namespace

// The operand bounds of 1 are what allow run to read operand 0 without a check.
const Command kPublishCommand{
    .name = "publish",
    .operands = "DIR",
    .minOperands = 1,
    .maxOperands = 1,
    .options = kOptions,
    .summary =
        "publish the folder DIR as a release below OUT: content blobs (raw, and LZMA where "
        "smaller), a release manifest, and the release first in its component's list of the "
        "product manifest (signed beside it with --sign-key)",
    .records = kRecords,
    .recordOrder = "one of each, in this order (signature only with --sign-key)",
    .run = run,
};

}  // namespace quiver_tool
