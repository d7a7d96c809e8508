// Fixtures of the manifest retrieval and update tests: a served backend
// folder, releases published into it, and hand-written manifests for what
// the publisher would never write.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "quiver/lzma_encoder.h"
#include "quiver/publish.h"
#include "quiver/quiver_test_support.h"
#include "quiver/update_entry.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace quiver::testing {

inline std::string sha1Of(const std::string& text) {
    // Qualified: the TLS library declares a function of the same name.
    return ::SHA1::from_string(text);
}

using velmora::testing::noise;

// The path part of an http URL ("http://host:port/a/b" -> "/a/b").
inline std::string urlPath(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// Requests that `nginx` was sent for the http URL `url`.
inline int requestsFor(const velmora::testing::NginxServer& nginx, const std::string& url) {
    return static_cast<int>(nginx.requestsWith("\"GET " + urlPath(url) + " "));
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

// The fixture of the retrieval and update tests: a backend folder served by
// nginx on 127.0.0.1, a net queue, and the captured log, printed when a test
// fails.
// A manifest of one file "f" of 5 bytes whose only download is an LZMA
// stream of 4 MiB of zeros ("bomb.lzma"): a small stream that decodes to
// far more than the file's size. Served by `backend` as "bomb.json".
inline UpdateEntry serveLzmaBomb(Backend& backend, const std::string& baseUrl) {
    const std::optional<std::string> blob = encodeLzmaAlone(std::string(4 << 20, '\0'));
    EXPECT_TRUE(blob);
    backend.write("bomb.lzma", blob.value_or(""));
    return backend.serveManifest(
        baseUrl, "bomb.json",
        manifestText({fileMember("f", {{"raw", sha1Of("12345"), 5, ""},
                                       {"lzma", sha1Of(blob.value_or("")), blob.value_or("").size(),
                                        baseUrl + "/bomb.lzma"}})}));
}

class ServedBackendTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }
    void SetUp() override {
        ASSERT_EQ(::mkdir(served_.c_str(), 0755), 0);
        ASSERT_TRUE(nginx_.running()) << nginx_.error();
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log_.lines())
                std::cerr << line << "\n";
    }
    // Where the backend's folder is served: by nginx, unless a test serves
    // it otherwise and sets base_.
    std::string baseUrl() const {
        return base_.empty() ? nginx_.url("/").substr(0, nginx_.url("/").size() - 1) : base_;
    }
    int requests(const std::string& url) const { return requestsFor(nginx_, url); }

    velmora::testing::TempDir dir_;
    std::string served_ = dir_ / "served";
    velmora::testing::NginxServer nginx_{served(served_)};
    Backend backend_{served_};
    std::string base_;
    ostrum::net::NetQueue queue_{"engine-test"};
    velmora::testing::LogCapture log_;
};

}  // namespace quiver::testing
