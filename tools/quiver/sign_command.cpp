/*
 * Signs a product manifest in place and prints one record that describes the signature. The run
 * function goes through the options in stages: presence, base URL, key and validity, then paths,
 * so a bad option or a failed key load ends the command before quiver::signProductManifest is
 * called. Usage errors leave through usageError with the usage line, while other failures return a
 * status without it.
 */
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "filesystem/posix_filesystem.h"
#include "publish_options.h"
#include "quiver/publish.h"
#include "quiver/publish_signature.h"
#include "signing/signature_file.h"
#include "signing_options.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

constexpr RecordKind kSignature{"signature", "FILE SERIAL EXPIRES KEY_ID"};
constexpr RecordKind kRecords[] = {kSignature};

// Takes its name from kSignKeyOption because signingOptions looks the key up under that name. Only
// the help text and the last argument differ, since the key cannot be left out here.
constexpr Option kRequiredSignKeyOption{kSignKeyOption.name, kSignKeyOption.value,
                                        "the secret key made by keygen --sign", true};
constexpr Option kOptions[] = {kRequiredSignKeyOption, kBaseUrlOption, kOutOption, kProductOption,
                               kChannelOption,         kExpiresOption, kLogOption};

// An empty message means that the error has already been reported, as signingOptions does, so only
// the usage line follows.
int usageError(const std::string& message) {
    if (!message.empty())
        reportError(message);
    const std::string usage = usageLine(kSignCommand) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kExitUsage;
}

int run(const Invocation& invocation) {
    for (const Option* required : {&kRequiredSignKeyOption, &kBaseUrlOption, &kOutOption}) {
        if (invocation.option(required->name) == nullptr)
            return usageError("option '" + std::string(required->name) + "' is required");
    }
    const std::string& baseUrl = *invocation.option(kBaseUrlOption.name);
    if (!quiver::isBaseUrl(baseUrl)) {
        return usageError("the base URL '" + escaped(baseUrl) +
                          "' is not an http:// or https:// URL without spaces, control "
                          "characters, query or fragment");
    }
    std::optional<signing::SigningKey> key;
    quiver::ManifestSigning signing;
    if (const int status = signingOptions(invocation, key, signing.validity); status != kExitOk)
        return status == kExitUsage ? usageError("") : status;
    // The key is set here: the loop above made sure of --sign-key, and signingOptions then returns
    // kExitOk only with a key loaded. This stores a pointer into the local `key`, which must
    // outlive the signing call.
    signing.key = &*key;

    const std::string productManifest = productManifestOf(invocation);
    const path out = path::fromUnixyPath(*invocation.option(kOutOption.name));
    const ostrum::filesystem::posix_filesystem fs;
    std::string error;
    const std::optional<signing::SignatureRecord> record =
        quiver::signProductManifest(fs, out, baseUrl, productManifest, signing, error);
    if (!record) {
        reportError(escaped(error));
        return kExitFailure;
    }
    // Reached only after signing succeeded, so a failure to write this record gives kExitFailure
    // although the manifest has been signed.
    Output output;
    output.record(
        kSignature,
        {signing::signatureFileOf(out / path::fromUnixyPath(productManifest)).toUnixyPath(),
         std::to_string(record->serial), record->expires, record->keyId});
    return output.finish() ? kExitOk : kExitFailure;
}

}  // namespace

const Command kSignCommand{
    .name = "sign",
    .operands = "",
    .minOperands = 0,
    .maxOperands = 0,
    .options = kOptions,
    .summary =
        "sign the product manifest below OUT again as it stands, with the next serial and a\n"
        "      new expiry, without publishing (run it before the signature expires)",
    .records = kRecords,
    .recordOrder = "one",
    .run = run,
};

}  // namespace quiver_tool
