/*
 * Turns a URL argument into a document held in memory, starting a net queue for that one transfer
 * and blocking the caller until it ends. The transfer runs through shared state: the handler fills
 * a local string, the request carries result and status, and its promise tells when both may be
 * read. The URL checks come apart from the fetch, which doesn't repeat them, so callers check
 * first.
 */
#include "fetch.h"

#include <memory>

#include "net/http_url.h"
#include "net/net_queue.h"
#include "net/net_request.h"

namespace quiver_tool {

bool isUrl(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

bool isFetchableUrl(std::string_view text) {
    return ostrum::net::isHttpUrl(text);
}

std::string fetchableUrlError(std::string_view text) {
    return "'" + escaped(text) + "' is not an http:// or https:// URL that can be fetched";
}

std::unique_ptr<ostrum::net::NetQueue> makeNetQueue(const std::string& caBundle,
                                                    std::string& error) {
    if (!ostrum::net::initialize()) {
        error = "the transfer library cannot be initialised";
        return nullptr;
    }
    ostrum::net::NetQueueSettings settings;
    settings.caBundle = caBundle;
    return std::make_unique<ostrum::net::NetQueue>("VelmoraQuiver/1.0", settings);
}

std::optional<std::string> fetchDocument(const std::string& url, const std::string& caBundle,
                                         std::size_t maxBytes, std::string& error, bool* tooLarge) {
    const std::unique_ptr<ostrum::net::NetQueue> queue = makeNetQueue(caBundle, error);
    if (!queue)
        return std::nullopt;
    auto request = std::make_shared<ostrum::net::NetRequest>(url);
    std::string body;
    // Two more attempts ride out a dropped connection or a restarting server.
    auto handler = std::make_shared<ostrum::net::SaveToString>(&body, 2, maxBytes);
    request->setHandler(handler);
    // The future is taken before the request is queued, and result, handler and body are read only
    // after the wait, once the transfer is done with them.
    std::future<void> done = request->completion.get_future();
    queue->queue_action(request);
    done.wait();
    // Tested before the general failure below, so that an oversized body gets its own message and
    // sets the flag.
    if (request->result != ostrum::net::results::kSuccess && handler->exceeded) {
        error = "cannot fetch " + escaped(url) + ": the body is larger than " +
                std::to_string(maxBytes) + " bytes";
        if (tooLarge != nullptr)
            *tooLarge = true;
        return std::nullopt;
    }
    if (request->result != ostrum::net::results::kSuccess) {
        error = "cannot fetch " + escaped(url) + ": " +
                (request->responseCode >= 400
                     ? "HTTP status " + std::to_string(request->responseCode)
                     : escaped(request->error.empty() ? "the transfer failed" : request->error));
        return std::nullopt;
    }
    return body;
}

}  // namespace quiver_tool
