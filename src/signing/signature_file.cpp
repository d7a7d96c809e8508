/*
 * Finds the serial for a publisher's next signature and writes the signed record to disk.
 * nextSerial takes its number from the very file that writeSignature replaces, so two calls
 * without a write between them return the same serial. Failures come back as an empty result with
 * a message in `error`.
 */
#include "signing/signature_file.h"

#include <system_error>

#include "filesystem/file_contents.h"
#include "signing/small_files.h"

namespace signing {

ostrum::filesystem::path signatureFileOf(const ostrum::filesystem::path& manifestFile) {
    ostrum::filesystem::path file = manifestFile;
    // back() needs at least one component, so an empty path is returned unchanged.
    if (!file.components.empty())
        file.components.back() += kSignatureSuffix;
    return file;
}

std::optional<SignatureRecord> readSignatureFile(const ostrum::filesystem::base_filesystem& fs,
                                                 const ostrum::filesystem::path& signatureFile,
                                                 std::error_code& ec, std::string& error) {
    ec.clear();
    const std::optional<std::string> text =
        readSmallFile(fs, signatureFile, kMaxSignatureFileBytes, ec);
    if (!text) {
        error = "cannot read the signature " + signatureFile.toUnixyPath() + ": " + ec.message();
        return std::nullopt;
    }
    return parseSignatureRecord(*text, error);
}

std::optional<std::uint64_t> nextSerial(const ostrum::filesystem::base_filesystem& fs,
                                        const ostrum::filesystem::path& signatureFile,
                                        std::string& error) {
    std::error_code ec;
    const std::optional<SignatureRecord> record = readSignatureFile(fs, signatureFile, ec, error);
    if (!record) {
        // Only a missing file starts the count at 1. `error` still holds the read message then, so
        // callers must go by the returned value.
        if (ec == std::errc::no_such_file_or_directory)
            return 1;
        // With `ec` clear the parser failed, and its message lacks the file name. A read error
        // already names the file and is passed on as it is.
        if (!ec)
            error = "cannot tell the serial of the signature " + signatureFile.toUnixyPath() +
                    ": " + error;
        return std::nullopt;
    }
    // A serial of kMaxSerial - 1 still yields kMaxSerial. One more would be a number that
    // parseSignatureRecord refuses.
    if (record->serial >= kMaxSerial) {
        error = "the signature " + signatureFile.toUnixyPath() + " has the last serial there is";
        return std::nullopt;
    }
    return record->serial + 1;
}

std::optional<SignatureRecord> writeSignature(const ostrum::filesystem::base_filesystem& fs,
                                              const ostrum::filesystem::path& signatureFile,
                                              std::string_view manifest, std::string_view urlPath,
                                              const SigningKey& key, std::uint64_t serial,
                                              UtcTime expires, std::string& error) {
    SignatureRecord record = signManifest(key, manifest, urlPath, serial, expires);
    std::string problem;
    // signManifest does not check its arguments, so the client's own parser is run over the text
    // first. A path without a leading "/" or a serial of 0 is caught here, while the old signature
    // file is still in place.
    if (!parseSignatureRecord(formatSignatureRecord(record), problem)) {
        error = "cannot sign the manifest at " + std::string(urlPath) + ": " + problem;
        return std::nullopt;
    }
    std::error_code ec;
    if (!ostrum::filesystem::replace_contents(fs, signatureFile, formatSignatureRecord(record),
                                              ec)) {
        error = "cannot write the signature " + signatureFile.toUnixyPath() + ": " + ec.message();
        return std::nullopt;
    }
    return record;
}

}  // namespace signing
