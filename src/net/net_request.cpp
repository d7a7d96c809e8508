#include "net/net_request.h"

namespace ostrum::net {
namespace {

// The second group of "https?://([^/:]+@)?([^/:]+).*" (ECMAScript) matched
// against the whole URL, or "" when it does not match. Computed by hand:
// std::regex recurses once per character and overflows the stack on URLs of
// some tens of thousands of characters, and URLs come from downloaded manifests.
std::string hostOf(const std::string& url) {
    std::size_t start;
    if (url.rfind("http://", 0) == 0)
        start = 7;
    else if (url.rfind("https://", 0) == 0)
        start = 8;
    else
        return {};
    // Both groups lie in the run of characters that are neither '/' nor ':'.
    std::size_t end = url.find_first_of("/:", start);
    if (end == std::string::npos)
        end = url.size();
    if (end == start)
        return {};
    // ".*" matches the rest only when it holds no line terminator.
    if (url.find_first_of("\r\n", end) != std::string::npos)
        return {};
    // The greedy first group ends at the last '@' that has at least one
    // character before it and leaves at least one for the host.
    std::size_t hostStart = start;
    if (end - start >= 3) {
        std::size_t at = url.rfind('@', end - 2);
        if (at != std::string::npos && at > start)
            hostStart = at + 1;
    }
    return url.substr(hostStart, end - hostStart);
}

}  // namespace

NetRequest::NetRequest(const std::string& address) : url(address), host(hostOf(address)) {}

const std::string& NetRequest::getDescription() const {
    return describeByHost ? host : url;
}

void NetRequest::setContentType(const std::string& contentType) {
    headers["Content-Type"] = contentType;
}

std::string NetRequest::debugGetRequestString() const {
    std::string text;
    for (const auto& [name, value] : headers) {
        if (name.empty() || value.empty())
            continue;
        text += name;
        text += ':';
        text += value;
        text += '\n';
    }
    text += '\n';
    text += body;
    return text;
}

std::int32_t NetHandler::finish(NetRequest* request) {
    return request->result == results::kSuccess ? answers::kAccept : answers::kFail;
}

bool NetHandler::write(NetRequest*, const char*, unsigned long) {
    return false;
}

void NetHandler::progress(NetRequest*, long long, long long) {}

bool NetHandler::readyToFinish(NetRequest*) {
    return true;
}

std::string transferFailure(const NetRequest& request) {
    if (request.responseCode >= 400)
        return "HTTP status " + std::to_string(request.responseCode);
    if (request.result == results::kSuccess)
        return {};
    if (!request.error.empty())
        return request.error;
    switch (request.result) {
        case results::kTimedOut:
            return "timed out";
        case results::kNoNetwork:
            return "no network connection available";
        case results::kUnresolved:
            return "the host name did not resolve";
        case results::kAborted:
            return "aborted";
        default:
            return "the transfer failed (result " + std::to_string(request.result) + ")";
    }
}

bool retryCanHelp(const NetRequest& request) {
    return request.responseCode != 404 && request.responseCode != 410;
}

std::int32_t RetryHandler::finish(NetRequest* request) {
    if (request->result != results::kSuccess && attempts < maxRetries && retryCanHelp(*request)) {
        ++attempts;
        reset();
        return answers::kRetry;
    }
    return NetHandler::finish(request);
}

bool SaveToString::write(NetRequest*, const char* data, unsigned long size) {
    // Checked before appending: a piece past the cap must not be allocated.
    if (size > maxBytes || target->size() > maxBytes - size) {
        exceeded = true;
        return true;
    }
    target->append(data, size);
    return false;
}

void SaveToString::reset() {
    target->clear();
    exceeded = false;
}

}  // namespace ostrum::net
