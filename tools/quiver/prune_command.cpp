/*
 * Turns the options of prune into a quiver::PruneRequest, runs it, and reports the outcome as
 * records and an exit status. run checks the option values before it calls quiver::pruneBackend,
 * so a malformed one ends the command before any pruning. The request points to the signing key
 * and its callback to the OUT string, so both must live until pruneBackend returns. Records are
 * written before the error message, and the status is chosen last.
 */
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

#include "commands.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/prune.h"
#include "signing_options.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

constexpr RecordKind kDropped{"dropped", "PRODUCT_MANIFEST COMPONENT VERSION"};
constexpr RecordKind kSignature{"signature", "FILE SERIAL EXPIRES KEY_ID"};
constexpr RecordKind kRemoved{"removed", "FILE SIZE"};
constexpr RecordKind kYoung{"young", "FILE SIZE   (referred to by nothing, kept for now)"};
constexpr RecordKind kFreed{"freed", "FILES BYTES"};
constexpr RecordKind kRecords[] = {kDropped, kSignature, kRemoved, kYoung, kFreed};

constexpr Option kOutOption{"--out", "OUT", "the folder the backend serves", true};
constexpr Option kKeepOption{"--keep", "N",
                             "releases kept per component and product manifest, at least 1 "
                             "(default 3); more when a rollout needs them"};
constexpr Option kGraceOption{
    "--grace", "DURATION",
    "leave files younger than this, such as 90s, 30m, 24h or 7d; 0 for none (default 24h)"};
constexpr Option kDryRunOption{"--dry-run", "", "print what a prune would do, change nothing"};
constexpr Option kNoWaitOption{"--no-wait", "",
                               "while a publication or prune of OUT holds its lock, fail at once "
                               "with status 5 instead of waiting"};
// Takes its name and value from kSignKeyOption, so a lookup by that option's name finds it; only
// the help text differs, since here the key signs existing manifests again.
constexpr Option kPruneSignKeyOption{
    kSignKeyOption.name, kSignKeyOption.value,
    "sign again with the secret key FILE (made by keygen --sign) each signed product manifest "
    "that loses releases; without it such a prune is refused"};
constexpr Option kOptions[] = {kOutOption,    kKeepOption,         kGraceOption,   kDryRunOption,
                               kNoWaitOption, kPruneSignKeyOption, kExpiresOption, kLogOption};

// Ten years: beyond any sensible grace period.
constexpr std::chrono::seconds kMaxGrace{std::int64_t{3650} * 24 * 3600};

// An empty message means that the cause has been reported already, as run assumes when
// signingOptions returns kExitUsage; then only the usage line is written.
int usageError(const std::string& message) {
    if (!message.empty())
        reportError(message);
    const std::string usage = usageLine(kPruneCommand) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kExitUsage;
}

// The order of the loops is the one kPruneCommand's recordOrder describes, so the two have to
// change together.
void printReport(Output& out, const quiver::PruneReport& report) {
    for (const quiver::DroppedRelease& dropped : report.dropped)
        out.record(kDropped,
                   {dropped.productManifest.toUnixyPath(), dropped.component, dropped.version});
    for (const quiver::ResignedManifest& resigned : report.signatures)
        out.record(kSignature,
                   {resigned.signatureFile.toUnixyPath(), std::to_string(resigned.record.serial),
                    resigned.record.expires, resigned.record.keyId});
    for (const quiver::PrunedFile& removed : report.removed)
        out.record(kRemoved, {removed.file.toUnixyPath(), std::to_string(removed.size)});
    for (const quiver::PrunedFile& young : report.young)
        out.record(kYoung, {young.file.toUnixyPath(), std::to_string(young.size)});
    // Written once per report, even with a file count of 0. The count covers removed files only;
    // young ones stay in place and are not part of it.
    out.record(kFreed, {std::to_string(report.removed.size()), std::to_string(report.bytesFreed)});
}

int run(const Invocation& invocation) {
    const std::string* out = invocation.option(kOutOption.name);
    // Checked here because out is dereferenced just below and again in the onWait callback.
    if (out == nullptr)
        return usageError("option '" + std::string(kOutOption.name) + "' is required");
    quiver::PruneRequest request;
    request.output = path::fromUnixyPath(*out);
    if (const std::string* keep = invocation.option(kKeepOption.name)) {
        const char* end = keep->data() + keep->size();
        // from_chars stops at the first character that is no digit: "3x" yields 3 with stop at the
        // x, and the comparison with end refuses it. A number too large for request.keep sets ec,
        // and "0" fails the last test.
        const auto [stop, ec] = std::from_chars(keep->data(), end, request.keep);
        if (ec != std::errc() || stop != end || keep->empty() || request.keep == 0)
            return usageError("the count '" + escaped(*keep) + "' is not a number of 1 or more");
    }
    if (const std::string* grace = invocation.option(kGraceOption.name)) {
        const std::optional<std::chrono::seconds> parsed = parseDuration(*grace, true);
        // The empty result is tested first, since the comparison dereferences it. The limit itself
        // is allowed: 3650d passes, 3651d does not.
        if (!parsed || *parsed > kMaxGrace)
            return usageError("the grace period '" + escaped(*grace) +
                              "' is not a duration such as 0, 90s, 30m, 24h or 7d");
        request.grace = *parsed;
    }
    // Declared at this level because request.signing.key will point into it until the prune is
    // over.
    std::optional<signing::SigningKey> key;
    // Fills key and the validity. For a usage error only the usage line is added; any other
    // failure status is passed on as it is.
    if (const int status = signingOptions(invocation, key, request.signing.validity);
        status != kExitOk)
        return status == kExitUsage ? usageError("") : status;
    // Null stands for no key: by the option's help, a prune that would have to sign a manifest
    // again is then refused.
    request.signing.key = key ? &*key : nullptr;
    // For --dry-run and --no-wait only the presence counts. The latter is inverted: without it the
    // prune waits for the lock.
    request.dryRun = invocation.option(kDryRunOption.name) != nullptr;
    request.wait = invocation.option(kNoWaitOption.name) == nullptr;
    // Captures the pointer, not the text; the string belongs to invocation, which outlives the
    // call of pruneBackend.
    request.onWait = [out, quiet = invocation.verbosity == Verbosity::kQuiet] {
        if (quiet)
            return;
        const std::string text =
            "Waiting for another publication or prune of " + escaped(*out) + " to finish…\n";
        // Goes to standard error, so that standard output carries records only.
        std::fwrite(text.data(), 1, text.size(), stderr);
    };

    ostrum::filesystem::posix_filesystem fs;
    const quiver::PruneReport report = quiver::pruneBackend(fs, request);
    // What was done before a failure is printed too: it is done. The
    // engine's messages have their control bytes escaped already.
    const bool done = report.status == quiver::PruneReport::Status::done;
    bool written = true;
    // A prune that failed before it dropped, signed or removed anything prints no records, not
    // even freed. Young files alone do not count as work done, since they were left where they
    // are.
    if (done || !report.dropped.empty() || !report.signatures.empty() || !report.removed.empty()) {
        Output output;
        printReport(output, report);
        written = output.finish();
    }
    // A failed write of the records changes the status of a finished prune only; a refused or
    // failed one keeps its own status.
    switch (report.status) {
        case quiver::PruneReport::Status::done:
            return written ? kExitOk : kExitFailure;
        case quiver::PruneReport::Status::refused:
            reportError(report.error);
            return kExitFailure;
        case quiver::PruneReport::Status::localFailure:
            reportError(report.error);
            return kExitLocalFailure;
    }
    // Reached only when the status is none of the three values above.
    return kExitFailure;
}

}  // namespace

const Command kPruneCommand{
    .name = "prune",
    .operands = "",
    .minOperands = 0,
    .maxOperands = 0,
    .options = kOptions,
    .summary =
        "drop the releases beyond the newest N from the product manifests of OUT, then "
        "remove the release manifests and blobs that nothing names any more",
    .records = kRecords,
    .recordOrder =
        "dropped, signature (each signed product manifest signed again), removed and young "
        "records, then one freed record, paths relative to OUT; with --dry-run, what a prune "
        "would do",
    .run = run,
};

}  // namespace quiver_tool
