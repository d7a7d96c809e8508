// Resumed downloads against nginx: connections cut off part-way through by a
// relay in front of it, and staged beginnings of earlier runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "net/net_request.h"
#include "quiver/download.h"
#include "quiver/download_resume_private.h"
#include "quiver/lzma_encoder.h"
#include "quiver/quiver_test_support.h"
#include "support/cutting_proxy.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using ostrum::net::NetRequest;
using quiver::BodyUse;
using quiver::CompressionType;
using quiver::download_operation;
using quiver::testing::u;
using velmora::testing::CuttingProxy;
using velmora::testing::NginxServer;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// One request as nginx logged it.
struct Logged {
    std::string status;
    std::string range;  // "-" when none was asked
    std::uint64_t bytes = 0;
};

// The requests for `uri` in nginx's access log, in their order (lines
// written as kLogFormat lays them out).
constexpr const char* kLogFormat = "$request_uri $status $http_range $body_bytes_sent";
std::vector<Logged> requestsFor(const NginxServer& nginx, const std::string& uri) {
    std::vector<Logged> out;
    std::istringstream lines(nginx.settledAccessLog());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string seen;
        Logged logged;
        if (fields >> seen >> logged.status >> logged.range >> logged.bytes && seen == uri)
            out.push_back(logged);
    }
    return out;
}

// Sizes well above the smallest resumable one.
constexpr std::size_t kSize = std::size_t{4} << 20;

class Resume : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }

    void SetUp() override {
        if (NginxServer::program().empty())
            GTEST_SKIP() << "nginx is not installed";
        writeFile(served_ / "big.bin", content_);
        NginxServer::Options options;
        options.root = served_.path();
        options.accessLogFormat = kLogFormat;
        // The same file from servers that answer a range otherwise: one that
        // ignores ranges (200, the whole body), one that refuses them (416),
        // and one that sends another range than asked (a 206 from byte 1000,
        // which nginx asks of itself under /inner).
        const std::string root = served_.path();
        options.serverConfig = "location /ignoring/ { alias " + root +
                               "/; max_ranges 0; }\n"
                               "location /refusing/ { alias " +
                               root +
                               "/; if ($http_range) { return 416; } }\n"
                               "location /failing/ { alias " +
                               root +
                               "/; if ($http_range) { return 503; } }\n"
                               "location /inner/ { alias " +
                               root +
                               "/; }\n"
                               "location ~ ^/shifted(/.*)$ {\n"
                               "  set $shifted $http_range;\n"
                               "  if ($http_range) { set $shifted \"bytes=1000-\"; }\n"
                               "  proxy_set_header Range $shifted;\n"
                               "  proxy_pass http://127.0.0.1:$server_port/inner$1;\n"
                               "}\n";
        nginx_ = std::make_unique<NginxServer>(options);
        ASSERT_TRUE(nginx_->running()) << nginx_->error();
    }

    download_operation operation(const std::string& url, const std::string& stagingFile) const {
        download_operation op;
        op.compression = CompressionType::Raw;
        op.contentSha1 = SHA1::from_string(content_);
        op.url = url;
        op.size = content_.size();
        op.contentSize = op.size;
        op.stagingFile = u(stagingFile);
        return op;
    }

    // Runs `request` on a queue of its own.
    static void run(const std::shared_ptr<NetRequest>& request) {
        ostrum::net::NetQueue queue("resume-test");
        std::future<void> done = request->completion.get_future();
        queue.queue_action(request);
        done.wait();
    }

    const std::string content_ = velmora::testing::noise(kSize, 5);
    TempDir served_;
    TempDir staging_;  // private: made with mode 0700
    std::unique_ptr<NginxServer> nginx_;
};

// The connection drops at 60 % of the body: the next attempt asks for the
// rest, and what the server answers decides what happens to the bytes kept.
TEST_F(Resume, ACutConnectionIsContinuedAsTheServerAllows) {
    const std::string small = velmora::testing::noise(quiver::kMinResumableSize / 2, 6);
    writeFile(served_ / "small.bin", small);
    // Noise, so that the stream is about as long as its content, and just
    // above the smallest resumable size, so that encoding it is quick.
    const std::string decoded = velmora::testing::noise(quiver::kMinResumableSize * 3 / 2, 7);
    quiver::LzmaEncodeSettings fast;
    fast.level = 0;
    const std::string blob = *quiver::encodeLzmaAlone(decoded, fast);
    writeFile(served_ / "big.lzma", blob);
    struct Then {
        const char* status;
        bool ranged;  // asked for the bytes from the first one not received
    };
    struct Case {
        const char* uri;
        std::vector<Then> then;  // the requests after the cut one
        // Served as an LZMA stream, staged as it is or decoded on the way.
        bool lzma = false;
        bool decode = false;
    };
    const Case cases[] = {
        // Only the rest is sent.
        {"/big.bin", {{"206", true}}},
        // The whole body again, which replaces what was kept.
        {"/ignoring/big.bin", {{"200", true}}},
        // A continuation is not to be had: the next attempt asks for all.
        {"/refusing/big.bin", {{"416", true}, {"200", false}}},
        // A 206 from another byte than asked is not used.
        {"/shifted/big.bin", {{"206", true}, {"200", false}}},
        // Too small to be worth continuing: it starts again.
        {"/small.bin", {{"200", false}}},
        // The compressed stream is staged as it comes, and continued so.
        {"/big.lzma", {{"206", true}}, true},
        // Decoded on the way: the kept bytes are no beginning of the stream.
        {"/big.lzma", {{"200", false}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.decode ? " decoded" : ""));
        const std::string& body = c.lzma                               ? blob
                                  : std::string(c.uri) == "/small.bin" ? small
                                                                       : content_;
        const std::size_t before = requestsFor(*nginx_, c.uri).size();
        CuttingProxy proxy(nginx_->port(), {.cutAfter = body.size() * 6 / 10});
        ASSERT_TRUE(proxy.running());
        const std::string target =
            staging_ / std::to_string(std::hash<std::string>()(c.uri) + c.decode);
        download_operation op = operation(proxy.url(c.uri), target);
        op.contentSha1 = SHA1::from_string(c.lzma ? decoded : body);
        op.size = body.size();
        op.contentSize = c.lzma ? decoded.size() : body.size();
        if (c.lzma) {
            op.compression = CompressionType::Lzma;
            op.downloadSha1 = SHA1::from_string(blob);
        }
        std::int64_t lastNow = 0;
        std::int64_t lastTotal = 0;
        auto request = quiver::make_download_operation(
            op, 0,
            [&](std::int32_t, std::int64_t now, std::int64_t total) {
                lastNow = now;
                lastTotal = total;
            },
            c.decode);
        ASSERT_TRUE(request);
        run(request);
        ASSERT_EQ(request->result, ostrum::net::results::kSuccess) << request->error;
        EXPECT_TRUE(readFile(target) == (c.decode ? decoded : body))
            << "the file differs from the served one";
        EXPECT_EQ(proxy.cuts(), 1);

        std::vector<Logged> logged = requestsFor(*nginx_, c.uri);
        logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(logged.size(), 1 + c.then.size());
        EXPECT_EQ(logged[0].status, "200");
        EXPECT_EQ(logged[0].range, "-");
        // The first byte not received: the cut came after 60 % of the
        // answer, headers included.
        const std::uint64_t kept =
            logged[1].range.starts_with("bytes=") ? std::stoull(logged[1].range.substr(6)) : 0;
        for (std::size_t i = 0; i < c.then.size(); ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(logged[i + 1].status, c.then[i].status);
            EXPECT_EQ(logged[i + 1].range,
                      c.then[i].ranged ? "bytes=" + std::to_string(kept) + "-" : "-");
        }
        if (c.then[0].ranged) {
            EXPECT_GT(kept, body.size() / 2);
            EXPECT_LT(kept, body.size() * 6 / 10);
        }
        // A continuation transfers only the rest, a whole body all of it.
        const Logged& last = logged.back();
        EXPECT_EQ(last.bytes, last.status == "206" ? body.size() - kept : body.size());
        // Kept bytes count as done: the progress ends at the download's size.
        EXPECT_EQ(lastNow, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(lastTotal, static_cast<std::int64_t>(body.size()));
    }
}

// A server that answers each continuation with an error page: the retries
// stop after the last one allowed, as an HTTP error, and the bytes kept stay
// in the staged file, unchanged, for the next run to continue.
TEST_F(Resume, ErrorPagesForAContinuationLeaveTheBytesForTheNextRun) {
    CuttingProxy proxy(nginx_->port(), {.cutAfter = kSize * 6 / 10});
    ASSERT_TRUE(proxy.running());
    const std::string target = staging_ / "failing";
    auto request = quiver::make_download_operation(operation(proxy.url("/failing/big.bin"), target),
                                                   0, nullptr, false);
    ASSERT_TRUE(request);
    run(request);
    EXPECT_EQ(request->result, ostrum::net::results::kFailed);
    EXPECT_EQ(request->responseCode, 503) << request->error;
    const std::vector<Logged> logged = requestsFor(*nginx_, "/failing/big.bin");
    ASSERT_EQ(logged.size(), 1u + quiver::QuiverDownloadHandler::kMaxRetries);
    const std::string kept = readFile(target);
    ASSERT_GT(kept.size(), kSize / 2);
    EXPECT_TRUE(kept == content_.substr(0, kept.size())) << "the kept bytes changed";
    for (std::size_t i = 1; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].status, "503");
        EXPECT_EQ(logged[i].range, "bytes=" + std::to_string(kept.size()) + "-");
    }

    ostrum::filesystem::posix_filesystem fs;
    const download_operation op = operation(nginx_->url("/big.bin"), target);
    quiver::StagedFind found = quiver::findStaged(fs, op);
    ASSERT_TRUE(found.partial.has_value());
    auto next = quiver::make_download_operation(op, 0, nullptr, false);
    ASSERT_TRUE(next);
    ASSERT_TRUE(quiver::continueDownload(fs, *next, op, *found.partial));
    run(next);
    ASSERT_EQ(next->result, ostrum::net::results::kSuccess) << next->error;
    EXPECT_TRUE(readFile(target) == content_) << "the staged file differs";
    const std::vector<Logged> rest = requestsFor(*nginx_, "/big.bin");
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].status, "206");
    EXPECT_EQ(rest[0].bytes, kSize - kept.size());
}

// A staged beginning that an earlier run left is continued only when it is
// this user's alone and shorter than the download; anything else at that
// name is removed (never followed or written through) and the file fetched
// whole. The digest over the whole file decides: a beginning whose bytes
// were changed fails it, and the file is fetched again whole. What was
// found is looked at again when it is continued.
TEST_F(Resume, AStagedBeginningIsContinuedOnlyWhenItIsThisUsersAlone) {
    const std::size_t kPart = kSize * 3 / 8;
    const std::string part = content_.substr(0, kPart);
    std::string changed = part;
    changed[kPart / 2] = static_cast<char>(changed[kPart / 2] ^ 0x55);
    std::string longWrong = content_;
    longWrong.back() = static_cast<char>(longWrong.back() ^ 1);
    TempDir outside;
    const std::string elsewhere = outside / "elsewhere";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool continued;
        std::vector<const char*> statuses;  // of the requests, in order
        // Done to it once it was found, before it is continued: then it is
        // not continued, and fetched whole.
        std::function<void(const std::string&)> meanwhile = nullptr;
    };
    const Case cases[] = {
        {"this user's beginning", [&](const std::string& f) { writeFile(f, part); }, true, {"206"}},
        {"changed bytes",
         [&](const std::string& f) { writeFile(f, changed); },
         true,
         {"206", "200"}},
        {"a link to a file elsewhere",
         [&](const std::string& f) { ASSERT_EQ(::symlink(elsewhere.c_str(), f.c_str()), 0); },
         false,
         {"200"}},
        {"a second name of a file elsewhere",
         [&](const std::string& f) { ASSERT_EQ(::link(elsewhere.c_str(), f.c_str()), 0); },
         false,
         {"200"}},
        {"another user's file",
         [&](const std::string& f) {
             writeFile(f, part);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         false,
         {"200"}},
        {"as long as the download, wrong",
         [&](const std::string& f) { writeFile(f, longWrong); },
         false,
         {"200"}},
        {"replaced once found",
         [&](const std::string& f) { writeFile(f, part); },
         true,
         {"200"},
         [&](const std::string& f) {
             ASSERT_EQ(::unlink(f.c_str()), 0);
             writeFile(f, part);
         }},
        {"given a second name once found",
         [&](const std::string& f) { writeFile(f, part); },
         true,
         {"200"},
         [&](const std::string& f) {
             ASSERT_EQ(::link(f.c_str(), (outside / "second").c_str()), 0);
         }},
        {"empty", [&](const std::string& f) { writeFile(f, ""); }, false, {"200"}},
        {"complete", [&](const std::string& f) { writeFile(f, content_); }, false, {}},
    };
    ostrum::filesystem::posix_filesystem fs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(elsewhere, part);
        const std::string staged = staging_ / std::to_string(std::hash<std::string>()(c.name));
        c.plant(staged);
        const std::size_t before = requestsFor(*nginx_, "/big.bin").size();

        const download_operation op = operation(nginx_->url("/big.bin"), staged);
        quiver::StagedFind found = quiver::findStaged(fs, op);
        EXPECT_EQ(found.partial.has_value(), c.continued);
        EXPECT_EQ(found.complete.has_value(), c.statuses.empty());
        if (!c.statuses.empty()) {
            auto request = quiver::make_download_operation(op, 0, nullptr, false);
            ASSERT_TRUE(request);
            if (found.partial) {
                if (c.meanwhile)
                    c.meanwhile(staged);
                EXPECT_EQ(quiver::continueDownload(fs, *request, op, *found.partial),
                          c.meanwhile == nullptr);
            }
            run(request);
            ASSERT_EQ(request->result, ostrum::net::results::kSuccess) << request->error;
        }
        EXPECT_TRUE(readFile(staged) == content_) << "the staged file differs";
        struct stat st {};
        ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(readFile(elsewhere) == part) << "a file elsewhere was written";
        if (std::filesystem::exists(outside / "second")) {
            EXPECT_TRUE(readFile(outside / "second") == part) << "a second name was written";
        }

        const std::vector<Logged> logged = requestsFor(*nginx_, "/big.bin");
        ASSERT_EQ(logged.size() - before, c.statuses.size());
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            const Logged& seen = logged[before + i];
            EXPECT_EQ(seen.status, c.statuses[i]) << i;
            // The continuation asks for what the beginning lacks and gets
            // that only; a whole fetch asks for no range.
            const bool continuation = std::string(c.statuses[i]) == "206";
            EXPECT_EQ(seen.range, continuation ? "bytes=" + std::to_string(kPart) + "-" : "-");
            EXPECT_EQ(seen.bytes, continuation ? kSize - kPart : kSize);
        }
    }
}

// The answers a continuation may meet, as the server's status and headers
// tell them apart.
TEST(ResumeAnswer, WhatABodyIsUsedFor) {
    struct Case {
        const char* name;
        std::int32_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint64_t asked;
        BodyUse use;
    };
    const Case cases[] = {
        {"continuation", 206, {{"Content-Range", "bytes 100-999/1000"}}, 100, BodyUse::continues},
        {"any letter case", 206, {{"content-range", "BYTES 100-999/*"}}, 100, BodyUse::continues},
        {"from another byte", 206, {{"Content-Range", "bytes 0-999/1000"}}, 100, BodyUse::mismatch},
        {"no Content-Range", 206, {}, 100, BodyUse::mismatch},
        {"an unsatisfied range's form",
         206,
         {{"Content-Range", "bytes */1000"}},
         100,
         BodyUse::mismatch},
        {"a range beyond 2^64",
         206,
         {{"Content-Range", "bytes 99999999999999999999-1/2"}},
         100,
         BodyUse::mismatch},
        // Its ranges count compressed bytes, the kept ones are decoded.
        {"content-encoded",
         206,
         {{"Content-Range", "bytes 100-999/1000"}, {"Content-Encoding", "gzip"}},
         100,
         BodyUse::mismatch},
        {"identity encoding",
         206,
         {{"Content-Range", "bytes 100-999/1000"}, {"Content-Encoding", "identity"}},
         100,
         BodyUse::continues},
        {"whole file", 200, {}, 100, BodyUse::whole},
        {"whole file, nothing asked", 200, {}, 0, BodyUse::whole},
        {"unknown status", -100, {}, 0, BodyUse::whole},
        {"error page", 503, {}, 100, BodyUse::refused},
        {"redirect not followed", 302, {}, 0, BodyUse::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRequest request("http://127.0.0.1/");
        request.responseCode = c.status;
        for (const auto& [name, value] : c.headers)
            request.responseHeaders[name] = value;
        EXPECT_EQ(quiver::judgeBody(request, c.asked), c.use);
    }
}

}  // namespace
