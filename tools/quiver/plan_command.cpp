/*
 * Prints the downloads and operations that would turn a folder into the release a manifest
 * describes. run loads the target release from a URL or a local file, settles the staging folder,
 * inspects the folder as the current release, and gives all three to
 * quiver::computeUpdateSolution. printSolution turns the result into records. They wait in one
 * Output until finish, so a failure on the way there prints none of them, only a message and an
 * exit status.
 */
#include <optional>
#include <string>
#include <system_error>

#include "commands.h"
#include "fetch.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"
#include "staging.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

// The field names serve the help text; record() writes only the kind's name. A change in the
// number or order of fields has to be made in printSolution as well.
constexpr RecordKind kDownload{"download",
                               "COMPRESSION CONTENT_SHA1 DOWNLOAD_SHA1 SIZE URL STAGING_FILE"};
constexpr RecordKind kDeleteFile{"DeleteFile", "PATH SIZE"};
constexpr RecordKind kRmdir{"Rmdir", "PATH"};
constexpr RecordKind kMkdir{"Mkdir", "PATH"};
// Shares its field layout with kDecompress, because printSolution writes both kinds with one field
// list.
constexpr RecordKind kCopyFile{"CopyFile", "PATH STAGED_FILE SHA1 executable|- SIZE"};
constexpr RecordKind kDecompress{"Decompress", "PATH STAGED_FILE SHA1 executable|- SIZE"};
constexpr RecordKind kMklink{"Mklink", "PATH TARGET"};
constexpr RecordKind kSetPermissions{"SetPermissions", "PATH executable|-"};
constexpr RecordKind kRecords[] = {kDownload, kDeleteFile, kRmdir,  kMkdir,
                                   kCopyFile, kDecompress, kMklink, kSetPermissions};

constexpr Option kOptions[] = {kStagingOption, kCaBundleOption, kLogOption};

// Bound on a release manifest fetched into memory: a manifest of a million
// files is about 400 MB of JSON, the same bound as for a manifest file.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 30;

// The "-" keeps the field in place, so that a SIZE after it stays in the same column for both
// permissions.
const char* executableWord(quiver::permissions perms) {
    return perms == quiver::permissions::executable ? "executable" : "-";
}

// The downloads, then the operations, each in plan order.
void printSolution(Output& out, const quiver::update_solution& solution) {
    for (const quiver::download_operation& d : solution.downloads) {
        // The strings built here are temporaries that live until the call ends; that is enough, as
        // record() copies each field into its own text.
        out.record(kDownload, {reflection::toString(d.compression), d.contentSha1, d.downloadSha1,
                               std::to_string(d.size), d.url, d.stagingFile.toUnixyPath()});
    }
    using Type = quiver::update_operation::Type;
    for (const quiver::update_operation& op : solution.operations) {
        const std::string destination = op.destination.toUnixyPath();
        // There is no default case: an operation type without a case here would leave no record.
        switch (op.type) {
            case Type::DeleteFile:
                out.record(kDeleteFile, {destination, std::to_string(op.size)});
                break;
            case Type::Rmdir:
                out.record(kRmdir, {destination});
                break;
            case Type::Mkdir:
                out.record(kMkdir, {destination});
                break;
            case Type::CopyFile:
            case Type::Decompress:
                // Unpacking s/1 to the executable bin/a of 10 bytes gives Decompress, bin/a, s/1,
                // the SHA-1, executable, 10. A copy differs in the first word only.
                out.record(op.type == Type::CopyFile ? kCopyFile : kDecompress,
                           {destination, op.source.toUnixyPath(), op.sha1, executableWord(op.perms),
                            std::to_string(op.size)});
                break;
            case Type::Mklink:
                // The link's own path is the operation's source.
                out.record(kMklink, {op.source.toUnixyPath(), destination});
                break;
            case Type::SetPermissions:
                out.record(kSetPermissions, {destination, executableWord(op.perms)});
                break;
        }
    }
}

int run(const Invocation& invocation) {
    // Reading operands 0 and 1 without a check relies on kPlanCommand's operand bounds, both 2.
    const std::string& manifest = invocation.operands[0];
    const std::string& dir = invocation.operands[1];
    ostrum::filesystem::posix_filesystem fs;
    std::error_code ec;
    quiver::release target;
    if (isUrl(manifest)) {
        // A URL of an unsupported form counts as wrong usage and is refused before fetchDocument
        // is called.
        if (!isFetchableUrl(manifest)) {
            reportError(fetchableUrlError(manifest));
            printUsage(kPlanCommand);
            return kExitUsage;
        }
        const std::string* caBundle = invocation.option(kCaBundleOption.name);
        std::string error;
        bool tooLarge = false;
        // An empty result is a failure described by error; tooLarge then tells an oversized answer
        // from a network failure, which end with different statuses.
        const std::optional<std::string> text =
            fetchDocument(manifest, caBundle ? *caBundle : "", kMaxManifestBytes, error, &tooLarge);
        if (!text) {
            reportError(error);
            // No manifest is that large: the server sends something else.
            return tooLarge ? kExitIntegrityFailure : kExitNetworkFailure;
        }
        // This call has no error code: contents that make no release show up in target.valid,
        // tested below for both sources.
        target = quiver::release::fromQuiverManifestContents(*text);
    } else {
        target = quiver::release::fromQuiverManifestFile(fs, path::fromUnixyPath(manifest), ec);
        // Tested before target.valid, so that a file that could not be read is reported with the
        // system's reason and not as an invalid manifest.
        if (ec) {
            reportError(escaped(manifest) + ": " + ec.message());
            return kExitLocalFailure;
        }
    }
    if (!target.valid) {
        reportError(escaped(manifest) + " is not a valid release manifest");
        return kExitIntegrityFailure;
    }
    const path root = path::fromUnixyPath(dir);
    const std::optional<path> stagingRoot = stagingFolderFor(fs, invocation, root, dir);
    if (!stagingRoot)
        return kExitFailure;
    const quiver::release current = quiver::release::fromInspectedFolder(fs, root, ec);
    if (!current.valid) {
        reportError(escaped(dir) + " cannot be inspected");
        return kExitLocalFailure;
    }
    Output out;
    // The staging folder takes part in the computation because the solution names staging files.
    printSolution(out, quiver::computeUpdateSolution(*stagingRoot, current, target));
    return out.finish() ? kExitOk : kExitFailure;
}

}  // namespace

const Command kPlanCommand{
    .name = "plan",
    .operands = "MANIFEST DIR",
    .minOperands = 2,
    .maxOperands = 2,
    .options = kOptions,
    .summary =
        "print the downloads and operations that would bring DIR to the release manifest "
        "MANIFEST (a file, or an http:// or https:// URL)",
    .records = kRecords,
    .recordOrder = "the downloads first, then the operations in execution order",
    .run = run,
};

}  // namespace quiver_tool
