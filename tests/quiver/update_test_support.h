// Fixtures of the manifest retrieval and update tests: a served backend
// folder, releases published into it, hand-written manifests for what the
// publisher would never write, and counts of what a server was asked for.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver/publish.h"
#include "quiver/quiver_test_support.h"
#include "quiver/update_entry.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace quiver::testing {

inline std::string sha1Of(const std::string& text) {
    // Qualified: the TLS library declares a function of the same name.
    return ::SHA1::from_string(text);
}

// Bytes that hardly compress, different for each seed.
inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out;
    out.reserve(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

// Waits until the access log has not grown for 100 ms (at most 3 s): nginx
// writes a request's line only after it sent the response, so the client may
// be done a moment before the line is there.
inline void settleLog(const std::string& accessLog) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto size = [&] {
        struct stat st {};
        return ::stat(accessLog.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    off_t last = size();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const off_t now = size();
        if (now != last) {
            last = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >=
                   std::chrono::milliseconds(100)) {
            return;
        }
    }
}

// Requests for `urlPath` ("/v1/...") in an nginx access log, once it settled.
inline int requestsIn(const std::string& accessLog, const std::string& urlPath) {
    settleLog(accessLog);
    const std::string log = velmora::testing::readFile(accessLog);
    const std::string needle = "\"GET " + urlPath + " ";
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

// The path part of an http URL ("http://host:port/a/b" -> "/a/b").
inline std::string urlPath(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// A folder served by some server at `baseUrl`, into which trees are
// published as releases.
class Backend {
  public:
    explicit Backend(std::string folder) : folder_(std::move(folder)) {}

    // Publishes the tree at `source` as `component` `version`.
    UpdateEntry publish(const std::string& baseUrl, const std::string& source,
                        const std::string& component = "launcher-core-v2",
                        const std::string& version = "1.0", int lzmaLevel = 6) {
        PublishRequest r;
        r.source = u(source);
        r.output = u(folder_);
        r.baseUrl = baseUrl;
        r.component = component;
        r.version = version;
        r.released = "2026-12-19T07:00:00Z";
        r.productManifest = "products/" + component + ".json";
        r.lzmaLevel = lzmaLevel;
        std::string error;
        last_ = publishRelease(fs_, r, error);
        EXPECT_TRUE(last_) << error;
        return last_ ? last_->updateEntry() : UpdateEntry{};
    }
    const std::optional<PublishedRelease>& last() const { return last_; }

    // Serves `text` at `relative` (below the folder) and returns the entry
    // of a manifest with that text, at `baseUrl` + "/" + relative.
    UpdateEntry serveManifest(const std::string& baseUrl, const std::string& relative,
                              const std::string& text) {
        write(relative, text);
        return {"hand-made", baseUrl + "/" + relative, sha1Of(text), std::nullopt};
    }
    // Writes a file below the folder, creating its parents.
    void write(const std::string& relative, const std::string& content) {
        std::error_code ec;
        fs_.recursive_mkdir(u(folder_ + "/" + relative).parent_path(), ec);
        ASSERT_FALSE(ec) << ec.message();
        velmora::testing::writeFile(folder_ + "/" + relative, content);
    }
    // The served file behind a URL of this backend.
    std::string fileOf(const std::string& url) const { return folder_ + urlPath(url); }
    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
    ostrum::filesystem::posix_filesystem fs_;
    std::optional<PublishedRelease> last_;
};

// One download of a hand-written manifest's file.
struct Variant {
    std::string compression;  // "raw", "lzma", or any other name
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
};

// The member text of a file with the given downloads.
inline std::string fileMember(const std::string& path, const std::vector<Variant>& variants,
                              bool executable = false) {
    std::string text = "\"" + path + R"(": {"type": "file", "executable": )" +
                       (executable ? "true" : "false") + R"(, "downloads": {)";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        text += (i ? ", \"" : "\"") + v.compression + R"(": {"sha1": ")" + v.sha1 +
                R"(", "size": )" + std::to_string(v.size) + R"(, "url": ")" + v.url + "\"}";
    }
    return text + "}}";
}

// The member text of a directory.
inline std::string directoryMember(const std::string& path) {
    return "\"" + path + R"(": {"type": "directory"})";
}

// Every path of the tree at `root` with what it holds ("file <sha1> x" /
// "link <target>" / "dir"), for comparing trees.
inline std::map<std::string, std::string> treeOf(const std::string& root) {
    ostrum::filesystem::posix_filesystem fs;
    std::error_code ec;
    const release r = release::fromInspectedFolder(fs, u(root), ec);
    std::map<std::string, std::string> out;
    if (!r.valid) {
        out["<not valid>"] = ec.message();
        return out;
    }
    for (const auto& [p, entry] : r.files)
        out[p.toUnixyPath()] =
            "file " + entry.sha1 + (entry.perms == permissions::executable ? " x" : "");
    for (const auto& [p, target] : r.links)
        out[p.toUnixyPath()] = "link " + target.toUnixyPath();
    for (const auto& p : r.directories)
        out[p.toUnixyPath()] = "dir";
    return out;
}

// nginx serving `root`.
inline velmora::testing::NginxServer::Options served(const std::string& root) {
    velmora::testing::NginxServer::Options options;
    options.root = root;
    return options;
}

inline bool exists(const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

}  // namespace quiver::testing
