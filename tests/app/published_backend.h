// PublishedBackend: releases published with the real publisher into a
// temporary folder and served by nginx on 127.0.0.1, for the tests of the
// update tasks and the programs; publishTree for a test that serves the
// published folder itself.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "quiver/publish.h"
#include "signing/signature_file.h"
#include "support/nginx_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// Where the product manifest of the published releases lies below their
// output folder.
inline constexpr char kPublishedProductManifest[] =
    "v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json";

// Publishes the folder `source` as it stands (its executables as such) with
// the real publisher as `version` of `component` into `output`, for contents
// served at `baseUrl`, listed in the product manifest `productManifest`
// (below `output`), with LZMA variants of `lzmaLevel` (negative: none), and
// signed with `key` for a week unless it is null; fails the calling test when
// the publisher refuses.
inline quiver::PublishedRelease publishFolder(
    const std::string& output, const std::string& baseUrl, const std::string& component,
    const std::string& version, const std::string& source,
    const std::string& productManifest = kPublishedProductManifest, int lzmaLevel = 9,
    const signing::SigningKey* key = nullptr) {
    quiver::PublishRequest request;
    request.lzmaLevel = lzmaLevel;
    request.source = ostrum::filesystem::path::fromUnixyPath(source);
    request.output = ostrum::filesystem::path::fromUnixyPath(output);
    request.baseUrl = baseUrl;
    request.component = component;
    request.version = version;
    request.released = "2026-12-19T00:00:00Z";
    request.productManifest = productManifest;
    request.signing.key = key;
    std::string error;
    const ostrum::filesystem::posix_filesystem fs;
    std::optional<quiver::PublishedRelease> published = quiver::publishRelease(fs, request, error);
    EXPECT_TRUE(published) << error;
    return published ? *published : quiver::PublishedRelease{};
}

// The same for a tree of `files` (relative path -> content).
inline quiver::PublishedRelease publishTree(
    const std::string& output, const std::string& baseUrl, const std::string& component,
    const std::string& version, const std::map<std::string, std::string>& files,
    const std::string& productManifest = kPublishedProductManifest,
    const signing::SigningKey* key = nullptr) {
    TempDir source;
    for (const auto& [name, content] : files)
        writeFileCreatingFolders(source / name, content);
    return publishFolder(output, baseUrl, component, version, source.path(), productManifest, 9,
                         key);
}

class PublishedBackend {
  public:
    static constexpr const char* kProductManifest = kPublishedProductManifest;

    // `serverConfig`: directives added to nginx's server block, such as
    // "limit_rate 2m;" for a slow server.
    explicit PublishedBackend(const std::string& serverConfig = "")
        : nginx_(options(out_.path(), serverConfig)) {}

    bool running() const { return nginx_.running(); }
    const std::string& error() const { return nginx_.error(); }
    std::string url(const std::string& path) const { return nginx_.url(path); }
    // nginx's access log: one line per request.
    std::string accessLogPath() const { return nginx_.accessLogPath(); }
    // The folder the releases are published into and served from.
    const std::string& outputDir() const { return out_.path(); }

    // Publishes a tree of `files` (relative path -> content) as `version` of
    // `component` into the product manifest `productManifest` (below the
    // served folder), signed with `key` for a week unless it is null; fails
    // the calling test when the publisher refuses.
    quiver::PublishedRelease publish(const std::string& component, const std::string& version,
                                     const std::map<std::string, std::string>& files,
                                     const std::string& productManifest = kProductManifest,
                                     const signing::SigningKey* key = nullptr) {
        return publishTree(out_.path(), nginx_.url("/"), component, version, files, productManifest,
                           key);
    }

    // Publishes the folder `source` as it stands, its executables as such,
    // without LZMA variants (programs of megabytes publish in a moment).
    quiver::PublishedRelease publishFolder(const std::string& component, const std::string& version,
                                           const std::string& source,
                                           const std::string& productManifest = kProductManifest) {
        return velmora::testing::publishFolder(out_.path(), nginx_.url("/"), component, version,
                                               source, productManifest, -1);
    }

    // Signs the product manifest `productManifest` as it stands with `key`,
    // with the next serial and `expires` (which may have passed, unlike the
    // publisher's), through the publisher's signature files; fails the
    // calling test when it cannot.
    signing::SignatureRecord sign(const signing::SigningKey& key, signing::UtcTime expires,
                                  const std::string& productManifest = kProductManifest) {
        const ostrum::filesystem::posix_filesystem fs;
        const ostrum::filesystem::path manifest =
            ostrum::filesystem::path::fromUnixyPath(out_ / productManifest);
        const ostrum::filesystem::path signature = signing::signatureFileOf(manifest);
        std::string error;
        const std::optional<std::uint64_t> serial = signing::nextSerial(fs, signature, error);
        EXPECT_TRUE(serial) << error;
        const std::optional<signing::SignatureRecord> record =
            signing::writeSignature(fs, signature, readFile(manifest.toUnixyPath()),
                                    "/" + productManifest, key, serial.value_or(1), expires, error);
        EXPECT_TRUE(record) << error;
        return record.value_or(signing::SignatureRecord{});
    }

  private:
    static NginxServer::Options options(const std::string& root, const std::string& serverConfig) {
        NginxServer::Options o;
        o.root = root;
        o.serverConfig = serverConfig;
        return o;
    }

    TempDir out_;
    NginxServer nginx_;
};

// useTestUser with the manifest URL of `backend`'s product manifest.
inline void useBackendAsUser(ScopedEnvironment& env, const std::string& root,
                             const PublishedBackend& backend) {
    useTestUser(env, root, backend.url(std::string("/") + PublishedBackend::kProductManifest));
}

}  // namespace velmora::testing
