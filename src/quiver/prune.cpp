#include "quiver/prune.h"

#include <algorithm>

#include "filesystem/file_lock.h"
#include "quiver/prune_private.h"
#include "signing/signature_file.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_type;
using ostrum::filesystem::path;
using namespace prune_detail;

namespace {

// Replaces (unless it is a dry run) the product manifest `product`, which
// lost releases, then signs it again with `signer` when it is signed; the
// new signature goes to `report`. False, with `report.error`, when the
// manifest cannot be replaced (`replaced` is false then) or its signature
// cannot be written.
bool rewriteProduct(const base_filesystem& fs, const PruneRequest& request,
                    const ProductFile& product, const std::optional<ProductManifestSigner>& signer,
                    bool& replaced, PruneReport& report) {
    replaced = false;
    const std::optional<std::string> text = productText(request.output, product, report.error);
    if (!text ||
        (!request.dryRun && !replaceProductFile(fs, request.output, product, *text, report.error)))
        return false;
    replaced = true;
    if (!signer)
        return true;
    std::optional<signing::SignatureRecord> record =
        signer->resign(fs, *text, request.dryRun, report.error);
    if (!record) {
        // The manifest is pruned already; until it is signed, clients that
        // check signatures refuse it (and update from nothing).
        report.error = shown(report.error) + "; " + shown(request.output / product.file) +
                       " is pruned but not signed again: sign it with quiver sign";
        return false;
    }
    report.signatures.push_back({signing::signatureFileOf(product.file), std::move(*record)});
    return true;
}

// Decides and, unless it is a dry run, replaces (and signs again) the
// product manifests that lose releases; what it decided goes to `report`.
// False (report filled in) when the prune ends here.
bool pruneProducts(const base_filesystem& fs, const PruneRequest& request, KeptNames& kept,
                   PruneReport& report) {
    std::vector<ProductFile> products;
    if (!checkLayoutFolders(fs, request.output, report.error) ||
        !readProductFiles(fs, request.output, products, report.error)) {
        report.status = PruneReport::Status::refused;
        return false;
    }
    trimProducts(products, request.keep, report.dropped);
    std::vector<std::optional<ProductManifestSigner>> signers;
    if (!markKept(fs, request.output, products, kept, report.error) ||
        !prepareSigners(fs, request.output, products, request.signing, signers, report.error)) {
        report.dropped.clear();
        report.status = PruneReport::Status::refused;
        return false;
    }
    for (std::size_t i = 0; i < products.size(); ++i) {
        bool replaced = false;
        if (!products[i].changed ||
            rewriteProduct(fs, request, products[i], signers[i], replaced, report))
            continue;
        // The product manifests after this one, and this one unless it was
        // replaced, still list what they listed: what only they name is
        // still needed, so nothing is swept.
        const std::size_t unchanged = replaced ? i + 1 : i;
        std::erase_if(report.dropped, [&](const DroppedRelease& dropped) {
            return std::any_of(
                products.begin() + static_cast<std::ptrdiff_t>(unchanged), products.end(),
                [&](const ProductFile& p) { return p.file == dropped.productManifest; });
        });
        report.status = PruneReport::Status::localFailure;
        return false;
    }
    return true;
}

}  // namespace

PruneReport pruneBackend(const base_filesystem& fs, const PruneRequest& request) {
    init();
    PruneReport report;
    report.status = PruneReport::Status::refused;
    if (request.keep == 0) {
        report.error = "at least one release of each component must be kept";
        return report;
    }
    if (request.grace.count() < 0) {
        report.error = "the grace period cannot be negative";
        return report;
    }
    std::error_code ec;
    const ostrum::filesystem::file_status status = fs.status(request.output, ec);
    if (ec || status.type != file_type::directory) {
        report.error = "the backend folder " + shown(request.output) + " is not a folder" +
                       (ec ? ": " + ec.message() : std::string());
        return report;
    }
    // Held from the first reading of a product manifest to the last
    // removal: a publication replaces a product manifest under this lock,
    // so none lists a release between the marking and the sweep, and none
    // is lost to a product manifest written back by the prune.
    const ostrum::filesystem::file_lock lock = ostrum::filesystem::file_lock::lock_directory(
        request.output,
        request.wait ? ostrum::filesystem::lock_wait::block : ostrum::filesystem::lock_wait::fail,
        request.onWait, ec);
    if (!lock.held()) {
        report.status = PruneReport::Status::localFailure;
        report.error =
            ec == std::errc::operation_would_block
                ? "another publication or prune of " + shown(request.output) + " holds its lock"
                : "cannot lock " + shown(request.output) + ": " + ec.message();
        return report;
    }
    report.status = PruneReport::Status::done;

    KeptNames kept;
    if (!pruneProducts(fs, request, kept, report))
        return report;
    const SweepClock clock{
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
        request.grace};
    if (!sweep(fs, request.output, kept, clock, request.dryRun, report, report.error))
        report.status = PruneReport::Status::localFailure;
    return report;
}

}  // namespace quiver
