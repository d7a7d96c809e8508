/*
 * Produces the signature file of a product manifest in two phases joined by the signer's fields: a
 * prepare phase settles the signature file and the serial, and a signing phase uses them on the
 * manifest text. The phases are apart so that a refusal comes before the caller has replaced the
 * manifest. signProductManifest runs both phases itself, on the bytes it has just read from disk.
 */
#include "quiver/publish_signature.h"

#include <system_error>

#include "filesystem/file_contents.h"
#include "filesystem/file_lock.h"
#include "quiver/manifests.h"
#include "quiver/publish.h"
#include "signing/signature_file.h"

namespace quiver {

using ostrum::filesystem::path;

namespace {

// The clock is read at signing, not at preparation, and cut to whole seconds: signing at
// 12:00:00.7 with a validity of 60 seconds gives 12:01:00.
signing::UtcTime expiryAfter(std::chrono::seconds validity) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + validity;
}

}  // namespace

bool ProductManifestSigner::prepare(const ostrum::filesystem::base_filesystem& fs,
                                    const path& manifestFile, std::string& error) {
    signatureFile_ = signing::signatureFileOf(manifestFile);
    if (signing_.key == nullptr) {
        std::error_code ec;
        const ostrum::filesystem::file_status st = fs.symlink_status(signatureFile_, ec);
        // Only a definite "not found" lets an unsigned publication through; a status that could
        // not be read is refused as well. The status is that of the entry itself, so a dangling
        // link counts as present.
        if (st.type == ostrum::filesystem::file_type::not_found && !ec)
            return true;
        error = "the product manifest is signed (" + signatureFile_.toUnixyPath() +
                "): sign the publication too, or remove the signature to publish unsigned";
        return false;
    }
    const std::optional<std::uint64_t> serial = signing::nextSerial(fs, signatureFile_, error);
    if (!serial)
        return false;
    serial_ = *serial;
    return true;
}

std::optional<signing::SignatureRecord> ProductManifestSigner::write(
    const ostrum::filesystem::base_filesystem& fs, const std::string& manifestText,
    const std::string& manifestUrl, std::string& error) const {
    return signing::writeSignature(fs, signatureFile_, manifestText, signing::urlPath(manifestUrl),
                                   *signing_.key, serial_, expiryAfter(signing_.validity), error);
}

bool ProductManifestSigner::prepareResigning(const ostrum::filesystem::base_filesystem& fs,
                                             const path& manifestFile, std::string& error) {
    signatureFile_ = signing::signatureFileOf(manifestFile);
    std::error_code ec;
    const std::optional<signing::SignatureRecord> current =
        signing::readSignatureFile(fs, signatureFile_, ec, error);
    if (!current) {
        // With `ec` set, `error` stays as the read left it. Otherwise it holds only the reason,
        // which is put behind the file's name here.
        if (!ec)
            error = "cannot tell the serial and path of the signature " +
                    signatureFile_.toUnixyPath() + ": " + error;
        return false;
    }
    // Tested before adding one, so the new serial can reach kMaxSerial but not pass it: a current
    // serial of kMaxSerial - 1 is still accepted.
    if (current->serial >= signing::kMaxSerial) {
        error = "the signature " + signatureFile_.toUnixyPath() + " has the last serial there is";
        return false;
    }
    serial_ = current->serial + 1;
    urlPath_ = current->path;
    return true;
}

std::optional<signing::SignatureRecord> ProductManifestSigner::resign(
    const ostrum::filesystem::base_filesystem& fs, const std::string& manifestText, bool dryRun,
    std::string& error) const {
    const signing::UtcTime expires = expiryAfter(signing_.validity);
    // A dry run still makes the signature, from the same path, serial and expiry, but writes no
    // file.
    if (dryRun)
        return signing::signManifest(*signing_.key, manifestText, urlPath_, serial_, expires);
    return signing::writeSignature(fs, signatureFile_, manifestText, urlPath_, *signing_.key,
                                   serial_, expires, error);
}

std::optional<signing::SignatureRecord> signProductManifest(
    const ostrum::filesystem::base_filesystem& fs, const path& output, const std::string& baseUrl,
    const std::string& productManifest, const ManifestSigning& signing, std::string& error) {
    init();
    const path relative = path::fromUnixyPath(productManifest);
    const path manifestFile = output / relative;
    std::error_code ec;
    // The publications' lock: no publication replaces the manifest between
    // its reading and its signature.
    const ostrum::filesystem::file_lock lock = ostrum::filesystem::file_lock::lock_directory(
        output, ostrum::filesystem::lock_wait::block, {}, ec);
    // The lock is a local of this function, so it is held until the signature in the final return
    // statement has been written.
    if (!lock.held()) {
        error = "cannot lock the output folder " + output.toUnixyPath() + ": " + ec.message();
        return std::nullopt;
    }
    const std::optional<std::string> text =
        ostrum::filesystem::read_whole_file(fs, manifestFile, ec);
    if (!text) {
        error =
            "cannot read the product manifest " + manifestFile.toUnixyPath() + ": " + ec.message();
        return std::nullopt;
    }
    // The parsed manifest is discarded: parsing is only a check, and the signature covers the text
    // exactly as read.
    if (!readProductManifest(*text)) {
        error = "the file " + manifestFile.toUnixyPath() + " is not a product manifest";
        return std::nullopt;
    }
    ProductManifestSigner signer(signing);
    if (!signer.prepare(fs, manifestFile, error))
        return std::nullopt;
    return signer.write(fs, *text, publishedUrl(baseUrl, relative), error);
}

}  // namespace quiver
