/*
 * Decides whether a text is a fetchable web URL in two stages: plain text checks first, then a
 * parse by libcurl's URL API, whose scheme and host are read back. The parse handle and the
 * strings it hands out are owned by unique_ptrs, so every return frees them.
 */
#include "http_url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "util/strings.h"

namespace ostrum::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct PartDeleter {
    void operator()(char* part) const { curl_free(part); }
};

// The part `which` of `handle`, or "" when it has none.
std::string partOf(CURLU* handle, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK)
        return {};
    // Owned before the copy below, which may throw.
    const std::unique_ptr<char, PartDeleter> part(raw);
    return raw == nullptr ? std::string() : std::string(raw);
}

}  // namespace

bool isHttpUrl(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return false;
    if (util::holdsControlByte(url) || url.find(' ') != std::string_view::npos)
        return false;
    // What follows "//" starts with the host, never with the path.
    if (url.substr(url.find("//") + 2).starts_with('/'))
        return false;
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return false;
    // libcurl needs a zero-terminated string, which a string_view does not promise.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string scheme = partOf(handle.get(), CURLUPART_SCHEME);
    return (scheme == "http" || scheme == "https") && !partOf(handle.get(), CURLUPART_HOST).empty();
}

}  // namespace ostrum::net
