// The set-up of one transfer: NetQueuePrivate::curl_init and its steps, each
// a group of libcurl options on the request's easy handle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/curlwrap.h"
#include "net/net_queue_private.h"
#include "platform/platform.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace ostrum::net {
namespace {

// Bodies arrive in pieces of up to this size instead of libcurl's 16 KiB: a
// third of the system calls and handler calls on large downloads, for 3 MiB
// at most with six transfers.
constexpr long kReceiveBuffer = 512 * 1024;
// A server that redirects in a circle would otherwise hold a transfer slot
// for ever: this libcurl follows without limit by default. Ten is more than
// any chain of mirrors and content networks needs.
constexpr long kMaxRedirects = 10;
constexpr const char* kProtocolsRefused = "The transfer library refused the protocol restriction";
constexpr const char* kRedirectsRefused = "The transfer library refused the redirect limit";

// The user agent, the slow-transfer limits, the callbacks, the URL and the
// callbacks' data.
void setTransferOptions(CURL* easy, NetRequestInternal* internal, const std::string& userAgent,
                        const NetQueueSettings& settings) {
    const NetRequest& request = *internal->request;
    void* self = internal;
    CurlWrap::easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    CurlWrap::easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<void*>(internal->errorBuffer));
    CurlWrap::easy_setopt(easy, CURLOPT_USERAGENT,
                          request.userAgent.empty() ? userAgent : request.userAgent);
    CurlWrap::easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedTime);
    CurlWrap::easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedLimit);
    CurlWrap::easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    CurlWrap::easy_setopt(easy, CURLOPT_WRITEFUNCTION, &NetQueuePrivate::bodyIn);
    CurlWrap::easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &NetQueuePrivate::progress);
    CurlWrap::easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    CurlWrap::easy_setopt(easy, CURLOPT_HEADERFUNCTION, &NetQueuePrivate::header);
    CurlWrap::easy_setopt(easy, CURLOPT_HEADERDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_URL, request.url);
    CurlWrap::easy_setopt(easy, CURLOPT_WRITEDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_XFERINFODATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_PRIVATE, self);
}

// HTTP and HTTPS only, and a request that starts on HTTPS stays there: a
// redirect must not carry it, its cookies or its answer into the clear; at
// most kMaxRedirects redirects. A refused option would silently lift the
// restriction, so the request fails instead: null when all is set, otherwise
// why not.
const char* restrictProtocols(CURL* easy, const std::string& url) {
    const bool secure = util::toLower(std::string_view(url).substr(0, 8)) == "https://";
#if LIBCURL_VERSION_NUM >= 0x075500
    // The text forms replace the deprecated bit masks from libcurl 7.85 on.
    const bool restricted =
        CurlWrap::easy_setopt(easy, CURLOPT_PROTOCOLS_STR, std::string("http,https")) == CURLE_OK &&
        CurlWrap::easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                              std::string(secure ? "https" : "http,https")) == CURLE_OK;
#else
    const bool restricted =
        CurlWrap::easy_setopt(easy, CURLOPT_PROTOCOLS,
                              static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK &&
        CurlWrap::easy_setopt(
            easy, CURLOPT_REDIR_PROTOCOLS,
            static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS)) ==
            CURLE_OK;
#endif
    if (!restricted)
        return kProtocolsRefused;
    if (CurlWrap::easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) != CURLE_OK)
        return kRedirectsRefused;
    return nullptr;
}

// Address family, content encodings, the cookie engine, the receive buffer
// and the certificate authorities.
void setConnectionOptions(CURL* easy, const NetQueueSettings& settings) {
    CurlWrap::easy_setopt(easy, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
    CurlWrap::easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, std::string());
    CurlWrap::easy_setopt(easy, CURLOPT_COOKIEFILE, std::string());
    CurlWrap::easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (!settings.caBundle.empty())
        CurlWrap::easy_setopt(easy, CURLOPT_CAINFO, settings.caBundle);
}

// What the request itself asks for: pinned keys, cookies, a time-out, its
// headers (the list stays in `internal`) and a resume offset.
void setRequestOptions(CURL* easy, NetRequestInternal* internal) {
    const NetRequest& request = *internal->request;
    if (!request.pinnedKeys.empty()) {
        std::string pins;
        for (const std::string& key : request.pinnedKeys) {
            if (!pins.empty())
                pins += ';';
            pins += "sha256//" + key;
        }
        if (CurlWrap::easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pins) != CURLE_OK) {
            SENTRY_MESSAGE(Error)
                << "NetQueue: failed to pin certificates... we are slightly less safe.";
        }
    }
    // One cookie per call: libcurl reads a single cookie line from each
    // CURLOPT_COOKIELIST and drops everything after a line feed.
    for (const auto& [name, value] : request.cookies) {
        const std::string line = request.host + "\tTRUE\t/\tFALSE\t0\t" + name + "\t" + value;
        CurlWrap::easy_setopt(easy, CURLOPT_COOKIELIST, line);
    }
    std::int64_t timeoutMs = request.timeoutMs;
    if (request.deadline) {
        // What is left of the deadline, at least a millisecond (0 would
        // mean no limit at all).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              *request.deadline - std::chrono::steady_clock::now())
                              .count();
        const std::int64_t bounded = std::max<std::int64_t>(left, 1);
        timeoutMs = timeoutMs != 0 ? std::min(timeoutMs, bounded) : bounded;
    }
    if (timeoutMs != 0)
        CurlWrap::easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));

    for (const auto& [name, value] : request.headers) {
        if (name.empty() || value.empty())
            continue;
        const std::string entry = name + ":" + value;
        if (curl_slist* longer = CurlWrap::slist_append(internal->headerList, entry.c_str()))
            internal->headerList = longer;
    }
    CurlWrap::easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<void*>(internal->headerList));
    if (request.resumeFrom > 0)
        CurlWrap::easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE,
                              static_cast<long long>(request.resumeFrom));
}

// The method, and the upload of `body` through the body-out and seek
// callbacks.
void setMethodOptions(CURL* easy, NetRequestInternal* internal) {
    const NetRequest& request = *internal->request;
    void* self = internal;
    switch (request.method) {
        case HttpMethod::Post:
        case HttpMethod::Put:
            CurlWrap::easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            CurlWrap::easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                                  std::string(request.method == HttpMethod::Post ? "POST" : "PUT"));
            CurlWrap::easy_setopt(easy, CURLOPT_SEEKDATA, self);
            CurlWrap::easy_setopt(easy, CURLOPT_SEEKFUNCTION, &NetQueuePrivate::seek);
            break;
        case HttpMethod::Delete:
            CurlWrap::easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string("DELETE"));
            break;
        case HttpMethod::Get:
            break;
    }
    CurlWrap::easy_setopt(easy, CURLOPT_READDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_READFUNCTION, &NetQueuePrivate::bodyOut);
    CurlWrap::easy_setopt(easy, CURLOPT_INFILESIZE, static_cast<long>(request.body.size()));
}

// The TLS library libcurl runs this transfer over, as the platform tells
// them apart.
platform::TlsLibrary tlsLibraryOf(CURL* easy) {
    curl_tlssessioninfo* tls = nullptr;
    if (CurlWrap::easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->backend == CURLSSLBACKEND_SCHANNEL)
        return platform::TlsLibrary::Schannel;
    return platform::TlsLibrary::Other;
}

// What the platform asks of the TLS library, and no signals.
void setSystemOptions(CURL* easy) {
    if (platform::skipsRevocationCheck(tlsLibraryOf(easy)))
        CurlWrap::easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    // Several threads use libcurl: no signal handlers (and no per-transfer
    // sigaction calls); a closed peer is reported through MSG_NOSIGNAL.
    CurlWrap::easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace

CURL* NetQueuePrivate::takeHandle() {
    if (idleHandles_.empty())
        return CurlWrap::easy_init();
    CURL* easy = idleHandles_.back();
    idleHandles_.pop_back();
    return easy;
}

const char* NetQueuePrivate::curl_init(NetRequestInternal* internal) {
    CURL* easy = takeHandle();
    if (easy == nullptr)
        return kNoHandle;
    internal->easy = easy;
    setTransferOptions(easy, internal, userAgent_, settings_);
    if (const char* refused = restrictProtocols(easy, internal->request->url))
        return refused;
    setConnectionOptions(easy, settings_);
    setRequestOptions(easy, internal);
    setMethodOptions(easy, internal);
    setSystemOptions(easy);
    return nullptr;
}

}  // namespace ostrum::net
