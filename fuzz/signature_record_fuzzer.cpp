// Arbitrary bytes as a manifest's signature file and as the record of
// accepted serials.
//
// Besides the sanitizers' checks, it asserts that a record that reads writes
// back to a text that reads as the same record with the same canonical text;
// that the client's checks never accept it without a trusted key; and that a
// record of accepted serials that reads writes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing/accepted_serials.h"
#include "signing/manifest_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto record = signing::parseSignatureRecord(text, error)) {
        const std::string written = signing::formatSignatureRecord(*record);
        const auto again = signing::parseSignatureRecord(written, error);
        if (!again || signing::canonicalText(*again) != signing::canonicalText(*record) ||
            again->signature != record->signature ||
            signing::formatSignatureRecord(*again) != written)
            std::abort();
        const signing::Verdict verdict = signing::verifyManifest({"{}", text, record->path}, {},
                                                                 signing::UtcTime{}, std::nullopt);
        if (verdict.accepted() || verdict.refusal != signing::Refusal::UnknownKey)
            std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    if (const auto serials = signing::parseAcceptedSerials(text, error)) {
        const std::string written = signing::formatAcceptedSerials(*serials);
        const auto again = signing::parseAcceptedSerials(written, error);
        if (!again || *again != *serials)
            std::abort();
    }
    return 0;
}
