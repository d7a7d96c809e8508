/*
 * Decides whether a downloaded manifest may be used, in a fixed chain: parse the keys, fetch the
 * signature file, read the record of accepted serials, verify, then record the new serial. A
 * failure to get keys, signature or record ends the chain with its own refusal, while trouble with
 * the lock or with writing the record is only logged. verify carries the result as a Verdict,
 * which checkManifestSignature turns into a log entry and a bool.
 */
#include "app/manifest_signature_check.h"

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "net/net_queue.h"
#include "net/net_request.h"
#include "report/sentry_log.h"
#include "signing/accepted_serials.h"
#include "signing/manifest_signature.h"
#include "util/strings.h"

namespace {

using signing::Refusal;
using signing::Verdict;

// The signature file's text, or the refusal when it cannot be had.
std::optional<std::string> fetchSignature(ostrum::net::NetQueue& queue,
                                          const ManifestSignatureCheck& check, Verdict& refusal) {
    const std::string url = signing::signatureUrl(check.manifestUrl);
    auto request = std::make_shared<ostrum::net::NetRequest>(url);
    std::string body;
    auto handler =
        std::make_shared<ostrum::net::SaveToString>(&body, 0, signing::kMaxSignatureFileBytes);
    request->timeoutMs = check.timeLimit.count();
    request->setHandler(handler);
    // The future is taken before the request is queued, because the worker may complete it at
    // once. Waiting on it also keeps the local `body` alive while the handler can still write into
    // it.
    std::future<void> done = request->completion.get_future();
    queue.queue_action(request);
    done.wait();
    if (request->result == ostrum::net::results::kSuccess)
        return body;
    // Tested before the general case because an oversized file also ends as a failed request, and
    // would otherwise be reported as a missing signature.
    if (handler->exceeded)
        refusal = signing::refuse(Refusal::BadSignature,
                                  "the signature file is larger than " +
                                      std::to_string(signing::kMaxSignatureFileBytes) + " bytes");
    else
        refusal = signing::refuse(Refusal::MissingSignature,
                                  url + ": result " + std::to_string(request->result) +
                                      ", HTTP status " + std::to_string(request->responseCode) +
                                      (request->error.empty() ? "" : ": " + request->error));
    return std::nullopt;
}

Verdict verify(ostrum::net::NetQueue& queue, const ostrum::filesystem::base_filesystem& fs,
               const ManifestSignatureCheck& check, const std::string& manifest) {
    // Several steps share this text, so each use has to come before the next step that may
    // overwrite it.
    std::string error;
    const std::optional<std::vector<signing::PublicKey>> keys =
        signing::parsePublicKeys(check.trustedKeys, error);
    // The build checks its setting, so this is a test's list gone wrong:
    // nothing is trusted then, which refuses every manifest.
    if (!keys || keys->empty())
        return signing::refuse(Refusal::UnknownKey,
                               keys ? "no trusted key" : "no usable trusted key: " + error);

    // fetchSignature fills this only when it fails; otherwise the result of verifyManifest
    // replaces it below.
    Verdict verdict;
    const std::optional<std::string> signatureFile = fetchSignature(queue, check, verdict);
    if (!signatureFile)
        return verdict;

    const ostrum::filesystem::path stateFile = check.workDir / signing::kAcceptedSerialsFileName;
    // The lock only orders launchers that record at the same time; without
    // it a serial may be lost to a concurrent write, never raised wrongly.
    std::optional<signing::AcceptedSerialsLock> lock =
        signing::AcceptedSerialsLock::acquire(stateFile, error);
    if (!lock)
        SENTRY_BREADCRUMB(Warning, Update)
            << "Going on without the lock of the accepted serials: " << util::escapeForLog(error);
    // `lock` lives until the function returns, so one hold spans this read, the verification and
    // the write of the new serial. It is taken after the download, so a slow server does not keep
    // other launchers waiting for it.
    const std::optional<signing::AcceptedSerials> serials =
        signing::readAcceptedSerials(fs, stateFile, error);
    if (!serials)
        return signing::refuse(Refusal::UnreadableState, error);

    const std::string path = signing::urlPath(check.manifestUrl);
    const auto known = serials->find(path);
    // With a recorded serial of 7 this holds 7; with no entry it is empty rather than 0, so a
    // first manifest for the path stays distinct from one recorded with serial 0.
    const std::optional<std::uint64_t> accepted =
        known == serials->end() ? std::nullopt : std::optional<std::uint64_t>(known->second);
    // Cuts the clock down to whole seconds: 12:00:05.9 becomes 12:00:05.
    const signing::UtcTime now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    verdict = signing::verifyManifest({manifest, *signatureFile, path}, *keys, now, accepted);
    // The order of the two conditions matters: `record` is read only for an accepted verdict, and
    // a refused manifest never raises the stored serial. A failed write leaves the verdict
    // accepted.
    if (verdict.accepted() &&
        !signing::recordAcceptedSerial(fs, stateFile, path, verdict.record->serial, error))
        SENTRY_BREADCRUMB(Warning, Update)
            << "Couldn't record the accepted manifest serial: " << util::escapeForLog(error);
    return verdict;
}

}  // namespace

bool checkManifestSignature(ostrum::net::NetQueue& queue,
                            const ostrum::filesystem::base_filesystem& fs,
                            const ManifestSignatureCheck& check, const std::string& manifest) {
    const Verdict verdict = verify(queue, fs, check, manifest);
    if (!verdict.accepted()) {
        SENTRY_MESSAGE(Error) << "Refused the product manifest "
                              << util::escapeForLog(check.manifestUrl) << ": "
                              << util::escapeForLog(verdict.reason());
        return false;
    }
    SENTRY_BREADCRUMB(Info, Update)
        << "Product manifest signature verified: serial " << verdict.record->serial << ", expires "
        << verdict.record->expires << ", key " << verdict.record->keyId;
    return true;
}
