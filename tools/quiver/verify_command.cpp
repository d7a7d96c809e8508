/*
 * Implements a command that downloads a product manifest and its detached signature, then prints
 * one record if the signature verifies against the caller's keys. The table entry at the end ties
 * the options, the record format and the run function together. Control passes through checks that
 * each return early: keys, URL, manifest download, then verdict. Usage errors are found before any
 * download, and the record is written only once the verdict is accepted.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "fetch.h"
#include "signing/keys.h"
#include "signing/manifest_signature.h"

namespace quiver_tool {
namespace {

constexpr RecordKind kVerified{"verified", "SERIAL EXPIRES KEY_ID PATH"};
constexpr RecordKind kRecords[] = {kVerified};

constexpr Option kTrustedKeyOption{
    "--trusted-key", "HEX[,HEX...]",
    "the public keys the build trusts, as VELMORA_MANIFEST_KEYS lists them", true};
constexpr Option kOptions[] = {kTrustedKeyOption, kCaBundleOption, kLogOption};

// The bound the launcher puts on a product manifest.
constexpr std::size_t kMaxProductManifestBytes = std::size_t{4} << 20;

int run(const Invocation& invocation) {
    // front() needs a non-empty list, so this relies on the command's minOperands of 1.
    const std::string& url = invocation.operands.front();
    const std::string* trusted = invocation.option(kTrustedKeyOption.name);
    std::string error;
    const std::optional<std::vector<signing::PublicKey>> keys =
        trusted ? signing::parsePublicKeys(*trusted, error) : std::nullopt;
    // An absent option and a parse failure both leave keys empty, so the message below tests
    // trusted first to tell them apart.
    if (!keys || keys->empty()) {
        reportError(trusted == nullptr ? "option '--trusted-key' is required"
                    : keys             ? "--trusted-key names no key"
                                       : "--trusted-key: " + escaped(error));
        const std::string usage = usageLine(kVerifyCommand) + "\n";
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return kExitUsage;
    }
    if (!isFetchableUrl(url)) {
        reportError(fetchableUrlError(url));
        return kExitUsage;
    }
    const std::string* caBundle = invocation.option(kCaBundleOption.name);
    const std::string ca = caBundle ? *caBundle : "";
    // Separates an oversized manifest, reported as an integrity failure, from other fetch
    // failures, reported as network failures.
    bool manifestTooLarge = false;
    const std::optional<std::string> manifest =
        fetchDocument(url, ca, kMaxProductManifestBytes, error, &manifestTooLarge);
    if (!manifest) {
        reportError(error);
        return manifestTooLarge ? kExitIntegrityFailure : kExitNetworkFailure;
    }
    signing::Verdict verdict;
    bool tooLarge = false;
    const std::optional<std::string> signature = fetchDocument(
        signing::signatureUrl(url), ca, signing::kMaxSignatureFileBytes, error, &tooLarge);
    if (!signature) {
        // Unlike the manifest, a signature that cannot be fetched becomes a refusal, so even a
        // connection error here exits with kExitIntegrityFailure.
        verdict = signing::refuse(
            tooLarge ? signing::Refusal::BadSignature : signing::Refusal::MissingSignature, error);
    } else {
        // Rounds down to whole seconds: 12:00:00.9 is judged as 12:00:00.
        const signing::UtcTime now =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        verdict = signing::verifyManifest({*manifest, *signature, signing::urlPath(url)}, *keys,
                                          now, std::nullopt);
    }
    if (!verdict.accepted()) {
        // A signature that is missing or wrong is the server's data as much
        // as a manifest that is.
        reportError("refused " + escaped(url) + ": " + escaped(verdict.reason()));
        return kExitIntegrityFailure;
    }
    Output out;
    // Values must follow the field order declared in kVerified. The record is dereferenced only
    // after accepted() has held.
    out.record(kVerified, {std::to_string(verdict.record->serial), verdict.record->expires,
                           verdict.record->keyId, verdict.record->path});
    return out.finish() ? kExitOk : kExitFailure;
}

}  // namespace

const Command kVerifyCommand{
    .name = "verify",
    .operands = "URL",
    .minOperands = 1,
    .maxOperands = 1,
    .options = kOptions,
    .summary =
        "check the product manifest at URL and its signature URL.sig as the launcher does "
        "(trusted key, signature, path, digest, expiry) and print its serial and expiry",
    .records = kRecords,
    .recordOrder = "one",
    .run = run,
};

}  // namespace quiver_tool
