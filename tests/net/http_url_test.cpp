// Which texts the net queue is given as URLs at all.
#include "net/http_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpUrl, OnlyWholeHttpAndHttpsUrlsAreFetchable) {
    struct Case {
        std::string url;
        bool fetchable;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8642/v1/manifests/a.json", true},
        {"https://cdn.example/v1/products/p/linux.json?token=x#top", true},
        {"http://[::1]:80/m", true},
        {"http://host", true},
        {"HTTP://host/m", false},  // the scheme as the backend writes it
        {"ftp://host/m", false},
        {"file:///etc/passwd", false},
        {"host/m", false},
        {"", false},
        {"http://", false},
        {"https://", false},
        {"http:///m", false},
        {"http://:80/m", false},
        {"http://host:port/m", false},
        {"http://host:99999999/m", false},
        {"http://[::1/m", false},
        {"http://ho st/m", false},
        {"http://host/m n", false},
        {"http://host/m\tn", false},
        {std::string("http://host/m\0n", 15), false},
        {"http://host/m\x7F", false},
        {"http://host/\xC3\xA9", true},  // bytes above 0x7F are the server's business
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ostrum::net::isHttpUrl(c.url), c.fetchable);
    }
}

}  // namespace
