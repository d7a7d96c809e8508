// Whether a text is a URL the net queue can fetch.
#pragma once

#include <string_view>

namespace ostrum::net {

// Whether `url` is an absolute http:// or https:// URL that the transfer
// library parses whole: a host, a numeric port if any, and no space,
// control byte or byte 0x7F anywhere. A URL that fails here would fail
// every transfer the same way, so callers refuse it as bad input rather
// than trying it. Any thread.
bool isHttpUrl(std::string_view url);

}  // namespace ostrum::net
