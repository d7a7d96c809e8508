// The update engine end to end: trees published with the publisher, served by
// nginx on 127.0.0.1, installed by `quiver sync` child processes; full disks
// through RLIMIT_FSIZE, interruptions through SIGKILL.
#include <gtest/gtest.h>
#include <lzma/LzmaEnc.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/file_lock.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/lzma_alone.h"
#include "quiver/publish.h"
#include "quiver/release.h"
#include "reflection/json.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/path_swapper.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/tmux_screen.h"
#include "util/sha1.h"

namespace {

using ostrum::filesystem::path;
using velmora::testing::BackgroundProcess;
using velmora::testing::contentsOf;
using velmora::testing::noise;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// How many lines of `text` hold `needle`.
std::size_t countLines(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
        ++count;
    return count;
}

void makeDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
}

void makeLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void makeExecutable(const std::string& file, bool executable) {
    ASSERT_EQ(::chmod(file.c_str(), executable ? 0755 : 0644), 0) << file;
}

class Sync : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        backend_ = dir_ / "backend";
        makeDir(backend_);
        velmora::testing::NginxServer::Options options;
        options.root = backend_;
        nginx_ = std::make_unique<velmora::testing::NginxServer>(options);
        ASSERT_TRUE(nginx_->running()) << nginx_->error();
        install_ = dir_ / "install";
    }

    // The folder of the tree `name`, created empty.
    std::string tree(const std::string& name) {
        const std::string folder = dir_ / ("trees/" + name);
        makeDir(folder);
        return folder;
    }

    // Publishes the tree `name` as its own version, served by nginx unless
    // another server's `baseUrl` is given.
    UpdateEntry publish(const std::string& name, int lzmaLevel = 1,
                        const std::string& baseUrl = "") {
        quiver::PublishRequest request;
        request.source = path::fromUnixyPath(dir_ / ("trees/" + name));
        request.output = path::fromUnixyPath(backend_);
        request.baseUrl = baseUrl.empty() ? nginx_->url("") : baseUrl;
        request.component = "component";
        request.version = name;
        request.productManifest = "product.json";
        request.lzmaLevel = lzmaLevel;
        std::string error;
        const auto published = quiver::publishRelease(fs_, request, error);
        EXPECT_TRUE(published) << error;
        return published ? published->updateEntry() : UpdateEntry{};
    }

    std::vector<std::string> syncArgs(const UpdateEntry& entry,
                                      const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {quiver_, "sync"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {entry.manifestUrl, entry.manifestSha1, install_});
        return args;
    }
    ProcessOutcome sync(const UpdateEntry& entry, const std::vector<std::string>& extra = {}) {
        return runProcess(syncArgs(entry, extra));
    }

    // The install holds exactly the tree `name`: the same files with the
    // same contents and executable flags, directories and links, and
    // nothing else (no temporary file either).
    void expectInstalled(const std::string& name) {
        SCOPED_TRACE("installed " + name);
        std::error_code ec;
        const quiver::release want = quiver::release::fromInspectedFolder(
            fs_, path::fromUnixyPath(dir_ / ("trees/" + name)), ec);
        ASSERT_TRUE(want.valid);
        const quiver::release got =
            quiver::release::fromInspectedFolder(fs_, path::fromUnixyPath(install_), ec);
        ASSERT_TRUE(got.valid);
        EXPECT_EQ(got.files, want.files);
        EXPECT_EQ(got.directories, want.directories);
        EXPECT_EQ(got.links, want.links);
    }

    // Requests in nginx's access log that hold `needle`.
    std::size_t accessLogLinesWith(const std::string& needle) const {
        return nginx_->requestsWith(needle);
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    std::string quiver_;
    std::string backend_;
    std::string install_;
    std::unique_ptr<velmora::testing::NginxServer> nginx_;
};

TEST_F(Sync, FreshInstallThenNothingToDo) {
    const std::string t = tree("v1");
    makeDir(t + "/bin");
    makeDir(t + "/empty");
    makeDir(t + "/lib/deep");
    writeFile(t + "/bin/tool", "#!/bin/sh\necho tool\n");
    makeExecutable(t + "/bin/tool", true);
    writeFile(t + "/lib/deep/data", std::string(300000, 'd'));  // downloaded compressed
    writeFile(t + "/lib/noise", noise(50000, 1));
    writeFile(t + "/lib/copy of noise", noise(50000, 1));
    writeFile(t + "/zero", "");
    makeLink("bin/tool", t + "/start");
    const UpdateEntry v1 = publish("v1");
    // A folder that does not exist yet, two levels down.
    install_ = dir_ / "new/place/install";

    const ProcessOutcome first = sync(v1, {"--log", dir_ / "first.log"});
    ASSERT_EQ(first.status, 0) << first.err;
    expectInstalled("v1");
    // Every line of the engine goes to the log file, none to standard error.
    EXPECT_EQ(first.err, "");
    // Plain lines, since standard output is a pipe here.
    for (const char* line : {"[ ...] Inspecting current version and preparing for update...\n",
                             "Downloading update files...\n", "[ 85%] Updating...\n", "OK\n",
                             "[ ...] Cleaning up...\n"})
        EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
    EXPECT_EQ(first.out.find('\r'), std::string::npos);
    // The figures beside the status, and the summary at the end.
    for (const char* line : {"[ 85%] Downloading update files... | 50.2 kB of 50.2 kB, ",
                             "[100%] Updating... | 10 of 10 files\n"})
        EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
    const std::string summary = "\nUpdated 10 files (50.2 kB downloaded) in ";
    ASSERT_NE(first.out.find(summary), std::string::npos) << first.out;
    EXPECT_TRUE(first.out.ends_with(" s\n")) << first.out;
    EXPECT_EQ(first.out.find('\n', first.out.find(summary) + 1), first.out.size() - 1);
    EXPECT_FALSE(std::filesystem::exists(install_ + ".staging"));
    // Four distinct contents, the compressible one as its LZMA variant.
    EXPECT_EQ(accessLogLinesWith("GET /v1/objects/"), 4u);
    EXPECT_EQ(accessLogLinesWith(".lzma HTTP"), 1u);
    const std::string firstLog = readFile(dir_ / "first.log");
    // One write per file, whichever way its content came.
    EXPECT_EQ(countLines(firstLog, "CopyFile(") + countLines(firstLog, "Decompress("), 5u)
        << firstLog;
    EXPECT_EQ(countLines(firstLog, "] Symlink bin/tool : " + install_ + "/start\n"), 1u)
        << firstLog;

    const ProcessOutcome second = sync(v1, {"--log", dir_ / "second.log"});
    ASSERT_EQ(second.status, 0) << second.err;
    expectInstalled("v1");
    EXPECT_TRUE(second.out.ends_with("\nAlready up to date\n")) << second.out;
    // Nothing to download shows no figures.
    EXPECT_NE(second.out.find("[  5%] Downloading update files...\n"), std::string::npos)
        << second.out;
    // Only the manifest was fetched again, and nothing was applied.
    EXPECT_EQ(accessLogLinesWith("GET /v1/objects/"), 4u);
    EXPECT_EQ(accessLogLinesWith("GET /v1/manifests/"), 2u);
    const std::string secondLog = readFile(dir_ / "second.log");
    for (const char* operation : {"CopyFile(", "Decompress(", "DeleteFile(", "Mkdir(", "Rmdir(",
                                  "Mklink(", "SetPermissions("})
        EXPECT_EQ(secondLog.find(operation), std::string::npos) << secondLog;
    EXPECT_FALSE(std::filesystem::exists(install_ + ".staging"));
    // -q: neither the progress nor the summary.
    const ProcessOutcome quiet = sync(v1, {"-q"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out.find("Already up to date"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find("%]"), std::string::npos) << quiet.out;
}

TEST_F(Sync, IncrementalUpdatesChangeOnlyWhatDiffers) {
    // v1 -> v2 -> v3, each step against the previous install.
    const std::string a = tree("v1");
    writeFile(a + "/same", "same content");
    writeFile(a + "/changes", "old content");
    writeFile(a + "/goes", "removed in v2");
    writeFile(a + "/flag", "only the flag changes");
    makeDir(a + "/shape");
    writeFile(a + "/shape/inner", "a file inside a folder that becomes a file");
    makeLink("same", a + "/link-keeps");
    makeLink("same", a + "/link-changes");
    makeLink("same", a + "/link-goes");
    makeDir(a + "/folder-goes/sub");

    const std::string b = tree("v2");
    writeFile(b + "/same", "same content");
    writeFile(b + "/changes", "new content");
    writeFile(b + "/flag", "only the flag changes");
    makeExecutable(b + "/flag", true);
    writeFile(b + "/shape", "now a file");
    makeLink("same", b + "/link-keeps");
    makeLink("changes", b + "/link-changes");
    makeLink("shape", b + "/link-new");
    makeDir(b + "/added/deeper");
    writeFile(b + "/added/deeper/file", "added in v2");

    const std::string c = tree("v3");
    writeFile(c + "/same", "same content");
    writeFile(c + "/changes", "new content");
    writeFile(c + "/flag", "only the flag changes");
    makeDir(c + "/shape");  // back to a folder
    writeFile(c + "/shape/inner", "a file inside a folder that becomes a file");
    makeLink("same", c + "/link-keeps");
    makeLink("same", c + "/link-changes");
    writeFile(c + "/link-new", "a file where a link was");

    const UpdateEntry v1 = publish("v1");
    const UpdateEntry v2 = publish("v2");
    const UpdateEntry v3 = publish("v3");

    ASSERT_EQ(sync(v1).status, 0);
    expectInstalled("v1");
    const std::size_t afterV1 = accessLogLinesWith("GET /v1/objects/");

    const ProcessOutcome second = sync(v2, {"--log", dir_ / "v2.log"});
    ASSERT_EQ(second.status, 0) << second.err;
    expectInstalled("v2");
    // New contents only: "new content", "now a file", "added in v2".
    EXPECT_EQ(accessLogLinesWith("GET /v1/objects/") - afterV1, 3u);
    const std::string log = readFile(dir_ / "v2.log");
    EXPECT_NE(log.find("SetPermissions(" + install_ + "/flag, executable)"), std::string::npos)
        << log;
    // Neither the file whose flag alone changed nor the one that stays is
    // written or removed.
    for (const std::string name : {"/flag", "/same"}) {
        EXPECT_EQ(log.find(", " + install_ + name), std::string::npos) << log;
        EXPECT_EQ(log.find("DeleteFile(" + install_ + name + ")"), std::string::npos) << log;
    }

    const ProcessOutcome third = sync(v3);
    ASSERT_EQ(third.status, 0) << third.err;
    expectInstalled("v3");
    EXPECT_FALSE(std::filesystem::exists(install_ + ".staging"));
}

// A stream that states its size and has no end marker decodes to every byte
// and still is not complete: the download fails, with the decoder's status.
std::string lzmaWithoutEndMark(const std::string& input) {
    ISzAlloc alloc = {[](void*, size_t size) { return std::malloc(size); },
                      [](void*, void* address) { std::free(address); }};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = 1 << 16;
    std::string stream(quiver::kLzmaAloneHeaderSize + input.size() + input.size() / 2 + 1024, '\0');
    SizeT streamSize = stream.size() - quiver::kLzmaAloneHeaderSize;
    SizeT propsSize = quiver::kLzmaPropertiesSize;
    const SRes result =
        LzmaEncode(reinterpret_cast<Byte*>(stream.data()) + quiver::kLzmaAloneHeaderSize,
                   &streamSize, reinterpret_cast<const Byte*>(input.data()), input.size(), &props,
                   reinterpret_cast<Byte*>(stream.data()), &propsSize, 0, nullptr, &alloc, &alloc);
    EXPECT_EQ(result, SZ_OK);
    stream.resize(quiver::kLzmaAloneHeaderSize + streamSize);
    std::uint64_t size = input.size();
    for (std::size_t i = 0; i < 8; ++i, size >>= 8)
        stream[quiver::kLzmaPropertiesSize + i] = static_cast<char>(size & 0xFF);
    return stream;
}

TEST_F(Sync, AnLzmaStreamWithoutEndMarkerFailsTheUpdate) {
    const std::string content(100000, 'z');
    writeFile(tree("v1") + "/big", content);
    const UpdateEntry raw = publish("v1", -1);
    // The same release with one more download of "big": a stream that lacks
    // its end marker, smaller than the raw content, so it is the one chosen.
    const std::string bad = lzmaWithoutEndMark(content);
    ASSERT_LT(bad.size(), content.size());
    writeFile(backend_ + "/bad.lzma", bad);
    std::optional<quiver::ReleaseManifest> manifest = quiver::readReleaseManifest(
        readFile(backend_ + raw.manifestUrl.substr(nginx_->url("").size())));
    ASSERT_TRUE(manifest);
    manifest->files.at("big").downloads["lzma"] = {sha1(bad), bad.size(), nginx_->url("/bad.lzma")};
    const std::string text = reflection::json::serialize(*manifest).toStyledString();
    writeFile(backend_ + "/bad.json", text);
    const UpdateEntry hostile{"bad", nginx_->url("/bad.json"), sha1(text), std::nullopt};

    const ProcessOutcome outcome = sync(hostile);
    EXPECT_EQ(outcome.status, 4);  // the server sent wrong data
    EXPECT_NE(outcome.err.find("LZMA finishing with bad status: 4"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("quiver: cannot bring " + install_), std::string::npos)
        << outcome.err;
    EXPECT_GE(accessLogLinesWith("GET /bad.lzma"), 1u);
    // Nothing was applied.
    EXPECT_FALSE(std::filesystem::exists(install_ + "/big"));

    // The raw release installs.
    ASSERT_EQ(sync(raw).status, 0);
    expectInstalled("v1");
}

// Another user (uid 65534) prepares the staging folder in a folder everyone
// may write to, with a file of the release's digest and a link named after
// another content's digest to a file of the player's. The sync, as root,
// refuses the folder before it fetches anything, whether it is the default
// DIR.staging or --staging's QuiverStaging; a folder of its own there it
// makes private.
TEST_F(Sync, AStagingFolderAnotherUserPreparedIsRefused) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string shared = dir_ / "shared";
    makeDir(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir_ / "victim";
    writeFile(victim, "must stay");
    const std::string t = tree("v1");
    const std::string core = noise(20000, 1);
    writeFile(t + "/core.so", core);
    writeFile(t + "/data", noise(20000, 2));
    const UpdateEntry v1 = publish("v1", -1);
    writeFile(dir_ / "planted", core);
    ASSERT_EQ(::chmod((dir_ / "planted").c_str(), 0644), 0);
    const std::string plants = " && cp " + dir_ / "planted" + " \"$0\"/" + SHA1::from_string(core) +
                               " && ln -s " + victim + " \"$0\"/" +
                               SHA1::from_string(noise(20000, 2));

    struct Case {
        const char* name;
        std::string staging;  // the folder the other user prepares
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"DIR.staging", shared + "/install.staging", {}},
        {"--staging", shared + "/chosen/QuiverStaging", {"--staging", shared + "/chosen"}},
    };
    install_ = shared + "/install";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessOutcome planted =
            runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                        "mkdir -p -m 0777 \"$0\"" + plants, c.staging});
        ASSERT_EQ(planted.status, 0) << planted.err;
        const std::size_t before = accessLogLinesWith("GET ");

        const ProcessOutcome outcome = sync(v1, c.options);

        EXPECT_EQ(outcome.status, 5) << outcome.err;
        EXPECT_NE(outcome.err.find("cannot be used: it must be a folder that only this user can "
                                   "change, and it belongs to another user."),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find(path::fromUnixyPath(c.staging).filename()), std::string::npos)
            << outcome.err;
        EXPECT_EQ(accessLogLinesWith("GET "), before);
        EXPECT_FALSE(std::filesystem::exists(install_ + "/core.so"));
        EXPECT_EQ(readFile(victim), "must stay");
    }

    const ProcessOutcome fresh = sync(v1, {"--staging", shared + "/fresh"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    expectInstalled("v1");
}

// A file declared at 5 bytes whose URL sends without end (slowly, but fast
// enough for the queue's low-speed limit), or sends a gzip body that
// decodes to 64 MiB: each attempt stops as soon as it has written more than
// the 5 bytes, and what it wrote goes at once. On a 4 MiB tmpfs (a mount
// namespace of the child's own) both runs fail within moments, leaving the
// disk empty, and the next run installs another release there.
TEST_F(Sync, ADownloadStopsAtItsDeclaredSizeAndLeavesNothingBehind) {
    writeFile(tree("v1") + "/big", "12345");
    const UpdateEntry v1 = publish("v1", -1);
    writeFile(tree("v2") + "/big", "67890");
    const UpdateEntry v2 = publish("v2", -1);
    const std::string bomb = dir_ / "bomb.gz";
    ASSERT_EQ(
        runProcess({"sh", "-c", "head -c 67108864 /dev/zero | gzip -c > \"$0\"", bomb}).status, 0);
    velmora::testing::HttpTestServer server;
    server.routes().Get("/endless", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&server](std::size_t, httplib::DataSink& sink) {
                                             return server.pause(std::chrono::milliseconds(20)) &&
                                                    sink.write("0123456789abcdef", 16);
                                         });
    });
    const std::string gzipped = readFile(bomb);
    server.routes().Get("/bomb", [&gzipped](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzipped, "application/octet-stream");
    });
    ASSERT_TRUE(server.start());
    // v1 with its one download sent from `url`.
    auto hostile = [&](const std::string& name, const std::string& url) {
        std::optional<quiver::ReleaseManifest> manifest = quiver::readReleaseManifest(
            readFile(backend_ + v1.manifestUrl.substr(nginx_->url("").size())));
        EXPECT_TRUE(manifest);
        manifest->files.at("big").downloads.at("raw").url = url;
        const std::string text = reflection::json::serialize(*manifest).toStyledString();
        writeFile(backend_ + "/" + name + ".json", text);
        return UpdateEntry{name, nginx_->url("/" + name + ".json"), sha1(text), std::nullopt};
    };
    const UpdateEntry endless = hostile("endless", server.url("/endless"));
    const UpdateEntry gzipBomb = hostile("bomb", server.url("/bomb"));

    const std::string disk = dir_ / "disk";
    makeDir(disk);
    std::string script = "mount -t tmpfs -o size=4m tmpfs \"$0\" || exit 99\n";
    for (const UpdateEntry* entry : {&endless, &gzipBomb, &v2})
        script += "timeout 20 \"$1\" sync " + entry->manifestUrl + " " + entry->manifestSha1 +
                  " \"$0/install\" > /dev/null 2>> \"$0.err\"; echo \"status $?\"; "
                  "echo \"used $(du -sk \"$0\" | cut -f1)\"\n";
    script += "cat \"$0/install/big\"\n";
    const ProcessOutcome run = runProcess({"unshare", "-m", "sh", "-c", script, disk, quiver_});

    ASSERT_EQ(run.status, 0) << run.err << run.out;
    // du counts the folders themselves (a few KiB on a tmpfs), never the
    // 4 MiB that an unbounded download fills.
    const std::string err = readFile(disk + ".err");
    std::istringstream lines(run.out);
    for (const char* name : {"endless", "gzip bomb", "v2"}) {
        SCOPED_TRACE(name);
        std::string status;
        std::string used;
        std::getline(lines, status);
        std::getline(lines, used);
        // A body beyond its declared size is the server's fault.
        EXPECT_EQ(status, std::string("status ") + (name == std::string("v2") ? "0" : "4")) << err;
        ASSERT_TRUE(used.starts_with("used ")) << used;
        EXPECT_LT(std::stoi(used.substr(5)), 64) << err;
    }
    std::string installed;
    std::getline(lines, installed);
    EXPECT_EQ(installed, "67890") << err;
    // Each run made its four attempts: a stopped transfer is a failed one.
    std::size_t attempts = 0;
    for (const auto& seen : server.arrivals())
        attempts += seen.path == "/endless" || seen.path == "/bomb";
    EXPECT_EQ(attempts, 8u);
}

// RLIMIT_FSIZE in the child makes a write beyond the limit fail (EFBIG) as
// a full disk would: the tool ignores SIGXFSZ, which would end it.
TEST_F(Sync, AFullDiskFailsCleanlyAndTheNextRunSucceeds) {
    struct Case {
        const char* name;
        std::string content;  // of the one large file
        const char* where;    // what meets the limit
        const char* inError;
    };
    const Case cases[] = {
        {"download", noise(400000, 7), "download", "Some downloads failed"},
        // Downloaded compressed, well below the limit; decoding it is not.
        {"decompression", std::string(400000, 'q'), "apply", "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_ = dir_ / (std::string("install-") + c.name);
        const std::string t = tree(c.name);
        writeFile(t + "/small", "small");
        writeFile(t + "/large", c.content);
        const UpdateEntry entry = publish(c.name);

        std::vector<std::string> limited = {"prlimit", "--fsize=100000"};
        const std::vector<std::string> args = syncArgs(entry);
        limited.insert(limited.end(), args.begin(), args.end());
        const ProcessOutcome full = runProcess(limited);
        EXPECT_EQ(full.status, 5) << full.err;
        EXPECT_NE(full.err.find(c.inError), std::string::npos) << full.err;
        // The staging folder stays for the next run; no target path holds a
        // part of the large file.
        EXPECT_TRUE(std::filesystem::is_directory(install_ + ".staging"));
        if (std::filesystem::exists(install_ + "/large")) {
            EXPECT_EQ(readFile(install_ + "/large"), c.content);
        }
        if (std::string(c.where) == "download") {
            EXPECT_FALSE(std::filesystem::exists(install_ + "/small"));
        }
        if (std::filesystem::exists(install_)) {
            for (const auto& file : std::filesystem::directory_iterator(install_))
                EXPECT_NE(file.path().filename().string()[0], '.') << file.path();
        }

        const ProcessOutcome again = sync(entry);
        ASSERT_EQ(again.status, 0) << again.err;
        expectInstalled(c.name);
        EXPECT_FALSE(std::filesystem::exists(install_ + ".staging"));
    }
}

// Killed while it applies a large plan: the next run brings the folder to
// the target exactly, without a partly written file anywhere.
TEST_F(Sync, KilledWhileApplyingThenTheNextRunRepairs) {
    const std::string t = tree("v1");
    constexpr int kFiles = 1500;
    for (int i = 0; i < kFiles; ++i) {
        const std::string folder = t + "/d" + std::to_string(i % 30);
        makeDir(folder);
        writeFile(folder + "/f" + std::to_string(i),
                  noise(2000 + i, static_cast<std::uint32_t>(i)));
    }
    const UpdateEntry v1 = publish("v1", -1);

    const std::string log = dir_ / "killed.log";
    BackgroundProcess child(syncArgs(v1, {"--log", log}), dir_ / "killed.out", dir_ / "killed.err");
    ASSERT_TRUE(child.started());
    // The log grows by whole lines; read only what is new each time.
    std::ifstream follow;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool applying = false;
    while (!applying && child.running() && std::chrono::steady_clock::now() < deadline) {
        if (!follow.is_open())
            follow.open(log, std::ios::binary);
        if (follow.is_open()) {
            char buffer[65536];
            follow.clear();
            while (follow.read(buffer, sizeof buffer) || follow.gcount() > 0) {
                seen.append(buffer, static_cast<std::size_t>(follow.gcount()));
                follow.clear();
            }
            follow.clear();
            // Only the unfinished last line is kept for the next look.
            applying = seen.find("CopyFile(") != std::string::npos;
            if (const std::size_t end = seen.rfind('\n'); end != std::string::npos)
                seen.erase(0, end + 1);
        }
        if (!applying)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(applying) << readFile(dir_ / "killed.err");
    child.kill(SIGKILL);
    ASSERT_EQ(child.wait(), 128 + SIGKILL) << "the update ended before it could be killed";
    const std::size_t applied = countLines(readFile(log), "CopyFile(");
    EXPECT_LT(applied, static_cast<std::size_t>(kFiles));
    // Whatever stands at a path of the release is whole already; only
    // hidden temporary files may be left over.
    std::error_code ec;
    const quiver::release want =
        quiver::release::fromInspectedFolder(fs_, path::fromUnixyPath(t), ec);
    const quiver::release interrupted =
        quiver::release::fromInspectedFolder(fs_, path::fromUnixyPath(install_), ec);
    ASSERT_TRUE(want.valid && interrupted.valid);
    std::size_t whole = 0;
    for (const auto& [file, entry] : interrupted.files) {
        const auto wanted = want.files.find(file);
        if (wanted == want.files.end()) {
            EXPECT_EQ(file.filename()[0], '.') << file;
            continue;
        }
        EXPECT_EQ(entry, wanted->second) << file;
        ++whole;
    }
    EXPECT_LT(whole, static_cast<std::size_t>(kFiles));

    const ProcessOutcome again = sync(v1);
    ASSERT_EQ(again.status, 0) << again.err;
    expectInstalled("v1");
    EXPECT_FALSE(std::filesystem::exists(install_ + ".staging"));
}

// Killed while a large file downloads: the next run continues the staged
// beginning with a range request and transfers only the rest.
TEST_F(Sync, AKilledDownloadIsContinuedByTheNextRun) {
    constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
    constexpr std::uint64_t kKillAt = std::uint64_t{150} << 20;
    const std::string content = noise(kSize, 21);
    writeFile(tree("v1") + "/big", content);
    // Each answer's first 160 MiB at full speed, then 1 MiB/s: the first run
    // is killed in the slow part, the rest comes in the fast one.
    velmora::testing::NginxServer::Options options;
    options.root = backend_;
    options.accessLogFormat = "$request_uri $status $http_range $body_bytes_sent";
    options.serverConfig = "limit_rate_after 160m; limit_rate 1m;";
    velmora::testing::NginxServer throttled(options);
    ASSERT_TRUE(throttled.running()) << throttled.error();
    const UpdateEntry v1 = publish("v1", -1, throttled.url(""));
    const std::string staged = install_ + ".staging/" + sha1(content);

    BackgroundProcess killed(syncArgs(v1), dir_ / "killed.out", dir_ / "killed.err");
    ASSERT_TRUE(killed.started());
    struct stat st {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (killed.running() && std::chrono::steady_clock::now() < deadline &&
           (::stat(staged.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kKillAt))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    killed.kill(SIGKILL);
    ASSERT_EQ(killed.wait(), 128 + SIGKILL) << readFile(dir_ / "killed.err");
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    const auto kept = static_cast<std::uint64_t>(st.st_size);
    ASSERT_GE(kept, kKillAt);
    ASSERT_LT(kept, kSize);

    const ProcessOutcome again = sync(v1, {"--log", dir_ / "again.log"});
    ASSERT_EQ(again.status, 0) << again.err;
    expectInstalled("v1");
    EXPECT_FALSE(std::filesystem::exists(install_ + ".staging"));
    // The killed run's request, then one for the rest alone.
    std::istringstream lines(throttled.settledAccessLog());
    std::vector<std::string> objects;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/objects/") != std::string::npos)
            objects.push_back(line.substr(line.find(' ') + 1));
    }
    std::sort(objects.begin(), objects.end());
    ASSERT_EQ(objects.size(), 2u) << throttled.settledAccessLog();
    EXPECT_TRUE(objects[0].starts_with("200 - ")) << objects[0];
    EXPECT_EQ(objects[1],
              "206 bytes=" + std::to_string(kept) + "- " + std::to_string(kSize - kept));
    EXPECT_NE(readFile(dir_ / "again.log")
                  .find("Continuing " + staged + " from byte " + std::to_string(kept)),
              std::string::npos);
}

TEST_F(Sync, InstalledLinksThatLeadOutsideAreReplacedNotFollowed) {
    const std::string outside = dir_ / "outside";
    makeDir(outside + "/folder");
    writeFile(outside + "/folder/victim", "must stay");
    writeFile(outside + "/file", "must stay too");

    const std::string t = tree("v1");
    makeDir(t + "/to-folder");
    writeFile(t + "/to-folder/new", "written inside the install");
    writeFile(t + "/to-file", "a file of the release");
    makeDir(t + "/kept");
    writeFile(t + "/kept/f", "kept");
    const UpdateEntry v1 = publish("v1");

    makeDir(install_);
    makeLink(outside + "/folder", install_ + "/to-folder");
    makeLink(outside + "/file", install_ + "/to-file");
    makeLink(outside, install_ + "/gone");  // not in the release at all
    const ProcessOutcome outcome = sync(v1);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    expectInstalled("v1");
    EXPECT_EQ(readFile(outside + "/folder/victim"), "must stay");
    EXPECT_EQ(readFile(outside + "/file"), "must stay too");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside))
        names.push_back(std::filesystem::relative(entry.path(), outside).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "folder", "folder/victim"}));
}

// A folder of the install swapped for a link to a folder outside, again and
// again from the moment the downloads start (the plan is made by then),
// while syncs run from the release with sub/old* to the one with sub/new*:
// whatever a sync reports, the folder outside keeps exactly what it had;
// once the swapping stops, a sync repairs the install.
TEST_F(Sync, AFolderSwappedForALinkNeverLeadsASyncOutside) {
    // Several files, so that each sync makes several operations in the
    // folder, each a chance for the link to be there.
    constexpr int kFiles = 8;
    const std::string victim = dir_ / "victim";
    makeDir(victim);
    const std::string a = tree("v1");
    const std::string b = tree("v2");
    makeDir(a + "/sub");
    makeDir(b + "/sub");
    for (int i = 0; i < kFiles; ++i) {
        const std::string n = std::to_string(i);
        writeFile(victim + "/old" + n, "the victim's own");
        writeFile(a + "/sub/old" + n, "old " + n);
        writeFile(b + "/sub/new" + n, "new " + n);
    }
    const auto before = contentsOf(victim);
    // The backend, with contents that take a moment to come.
    velmora::testing::HttpTestServer server;
    server.routes().Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string file = backend_ + "/" + std::string(req.matches[1]);
        if (file.find("/objects/") != std::string::npos)
            server.pause(std::chrono::milliseconds(50));
        if (file.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
            res.status = 404;
            return;
        }
        res.set_content(readFile(file), "application/octet-stream");
    });
    ASSERT_TRUE(server.start());
    const UpdateEntry v2 = publish("v2", 1, server.url(""));
    auto contentRequests = [&server] {
        std::size_t count = 0;
        for (const auto& seen : server.arrivals())
            count += seen.path.find("/objects/") != std::string::npos;
        return count;
    };
    // Outside the install, so that its inspection never sees it.
    const std::string aside = dir_ / "aside";
    makeDir(aside);

    std::uint64_t swaps = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(install_);
        std::filesystem::remove_all(aside + "/sub");  // the link, or the install's folder
        makeDir(install_ + "/sub");
        for (int i = 0; i < kFiles; ++i)
            writeFile(install_ + "/sub/old" + std::to_string(i), "old " + std::to_string(i));
        makeLink(victim, aside + "/sub");
        const std::size_t requested = contentRequests();
        BackgroundProcess child(syncArgs(v2), dir_ / "sync.out", dir_ / "sync.err");
        ASSERT_TRUE(child.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (contentRequests() == requested && child.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        velmora::testing::PathSwapper swapper(install_ + "/sub", aside + "/sub");
        ASSERT_TRUE(swapper.started());
        const int status = child.wait();
        swaps += swapper.stop();
        EXPECT_TRUE(status == 0 || status == 5) << readFile(dir_ / "sync.err");
        ASSERT_EQ(contentsOf(victim), before) << readFile(dir_ / "sync.err");
    }
    EXPECT_GT(swaps, 0u);

    const ProcessOutcome repaired = sync(v2);
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    expectInstalled("v2");
    EXPECT_EQ(contentsOf(victim), before);
}

// The staging folder is removed at the end of a sync while a folder in it is
// swapped for a link to a folder outside, again and again: the clean-up
// removes nothing outside, whichever way the folder was when it looked.
TEST_F(Sync, AStagedFolderSwappedForALinkDuringTheCleanUpLeadsNowhereOutside) {
    const std::string outside = dir_ / "outside";
    makeDir(outside);
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i)
        writeFile(outside + "/f" + std::to_string(i), "outside");
    const auto before = contentsOf(outside);
    writeFile(tree("v1") + "/f", "f");
    const UpdateEntry v1 = publish("v1");
    // On a memory file system, where the flush each sync makes before it
    // cleans up costs nothing.
    velmora::testing::TempDir memory("/dev/shm");
    install_ = memory / "install";
    ASSERT_EQ(sync(v1).status, 0);
    const std::string staging = install_ + ".staging";
    const std::string aside = memory / "aside";
    makeDir(aside);

    std::uint64_t swaps = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(staging);
        std::filesystem::remove_all(aside + "/sub");
        ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((staging + "/sub").c_str(), 0700), 0);
        // The same names as outside: a removal by name that went through
        // the link would find every one of them.
        for (int i = 0; i < kFiles; ++i)
            writeFile(staging + "/sub/f" + std::to_string(i), "staged");
        makeLink(outside, aside + "/sub");
        velmora::testing::PathSwapper swapper(staging + "/sub", aside + "/sub");
        ASSERT_TRUE(swapper.started());
        // The install is current: the sync only inspects, then cleans up.
        const ProcessOutcome outcome = sync(v1);
        swaps += swapper.stop();
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        ASSERT_EQ(contentsOf(outside), before);
    }
    EXPECT_GT(swaps, 0u);
}

// Named pipes where the release has a file, a folder and nothing: each is
// replaced or removed, never opened (which would block the sync).
TEST_F(Sync, NamedPipesInTheInstallationAreReplaced) {
    const std::string t = tree("v1");
    writeFile(t + "/launcher", "the core");
    makeDir(t + "/dir");
    writeFile(t + "/dir/x", "x");
    const UpdateEntry v1 = publish("v1");

    makeDir(install_);
    for (const char* name : {"launcher", "dir", "stray"})
        ASSERT_EQ(::mkfifo((install_ + "/" + name).c_str(), 0644), 0) << name;
    const std::string log = dir_ / "sync.log";
    const ProcessOutcome outcome = sync(v1, {"--log", log});
    ASSERT_EQ(outcome.status, 0) << readFile(log);
    expectInstalled("v1");
    EXPECT_EQ(countLines(readFile(log),
                         " is a named pipe, not a file: an update replaces or removes it\n"),
              3u)
        << readFile(log);
}

// A file the sync cannot read fails it, and the log says which and why.
TEST_F(Sync, AnUnreadableFileFailsWithItsPathAndReason) {
    writeFile(tree("v1") + "/f", "f");
    const UpdateEntry v1 = publish("v1");
    // The player's folder; in the installation, a file only root can read.
    const std::string home = dir_ / "player";
    makeDir(home + "/install");
    writeFile(home + "/install/secret", "root's");
    velmora::testing::openToEveryone(dir_.path());
    ASSERT_EQ(::chmod((home + "/install/secret").c_str(), 0600), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((home + "/install").c_str(), 65534, 65534), 0);
    install_ = home + "/install";

    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::vector<std::string> sync =
        syncArgs(v1, {"--log", home + "/sync.log", "--staging", home + "/staging"});
    args.insert(args.end(), sync.begin(), sync.end());
    const ProcessOutcome outcome = runProcess(args);
    EXPECT_EQ(outcome.status, 5) << outcome.err;
    const std::string log = readFile(home + "/sync.log");
    EXPECT_EQ(
        countLines(log, "] Failed to hash " + install_ + "/secret error: Permission denied\n"), 1u)
        << log;
    // (Reports shorten the folder above the installation.)
    EXPECT_EQ(countLines(log, "/install failed. Error: Permission denied\n"), 1u) << log;
    EXPECT_EQ(readFile(install_ + "/secret"), "root's");
}

// A file whose name is another's plus ".tmp": writing the one must not
// touch the other.
TEST_F(Sync, ASiblingNamedLikeATemporaryFileIsLeftRight) {
    const std::string a = tree("v1");
    makeDir(a + "/bin");
    writeFile(a + "/bin/tool", "tool v1");
    writeFile(a + "/bin/tool.tmp", "not a temporary file");
    const std::string b = tree("v2");
    makeDir(b + "/bin");
    writeFile(b + "/bin/tool", "tool v2, changed");
    writeFile(b + "/bin/tool.tmp", "not a temporary file");
    const UpdateEntry v1 = publish("v1");
    const UpdateEntry v2 = publish("v2");
    ASSERT_EQ(sync(v1).status, 0);
    const ProcessOutcome outcome = sync(v2);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    expectInstalled("v2");
    EXPECT_EQ(readFile(install_ + "/bin/tool"), "tool v2, changed");
    EXPECT_EQ(readFile(install_ + "/bin/tool.tmp"), "not a temporary file");
}

// Another update of the folder holds its lock (here the test itself, as the
// lock's users take it): a sync waits for it, saying so once, and then
// finds what that update installed, so it downloads nothing; with
// --no-wait it ends at once with status 5.
TEST_F(Sync, ASecondUpdateOfAFolderWaitsAndThenDownloadsNothing) {
    const std::string t = tree("v1");
    makeDir(t + "/lib");
    writeFile(t + "/lib/data", noise(100000, 9));
    writeFile(t + "/readme", "read me");
    const UpdateEntry v1 = publish("v1");
    std::error_code ec;
    const path lockFile =
        ostrum::filesystem::lock_file_beside(fs_, path::fromUnixyPath(install_), ec);
    ASSERT_FALSE(ec) << ec.message();
    ostrum::filesystem::file_lock other = ostrum::filesystem::file_lock::lock_file(
        lockFile, ostrum::filesystem::lock_wait::fail, {}, ec);
    ASSERT_TRUE(other.held()) << ec.message();

    const std::string waiting = "Waiting for another update of " + install_ + " to finish\u2026";
    BackgroundProcess second(syncArgs(v1, {"--log", dir_ / "second.log"}), dir_ / "second.out",
                             dir_ / "second.err");
    ASSERT_TRUE(second.started());
    bool waits = false;
    for (int i = 0; i < 2000 && !waits && second.running(); ++i) {
        waits = readFile(dir_ / "second.out").find(waiting) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waits) << readFile(dir_ / "second.out") << readFile(dir_ / "second.err");

    const ProcessOutcome impatient = sync(v1, {"--no-wait"});
    EXPECT_EQ(impatient.status, 5);
    EXPECT_EQ(impatient.err, "quiver: another update holds the lock " + lockFile.toUnixyPath() +
                                 " of " + install_ + "\n");
    EXPECT_EQ(impatient.out.find("Waiting"), std::string::npos) << impatient.out;

    // The other update installs the release and ends.
    std::filesystem::copy(t, install_, std::filesystem::copy_options::recursive);
    other.release();
    ASSERT_EQ(second.wait(), 0) << readFile(dir_ / "second.err");
    expectInstalled("v1");
    EXPECT_EQ(countLines(readFile(dir_ / "second.out"), waiting), 1u);
    EXPECT_EQ(countLines(readFile(dir_ / "second.log"), waiting), 1u);
    // Only the manifest was fetched, and nothing was applied.
    EXPECT_EQ(accessLogLinesWith("GET /v1/objects/"), 0u);
    EXPECT_EQ(accessLogLinesWith("GET /v1/manifests/"), 1u);
    const std::string log = readFile(dir_ / "second.log");
    for (const char* operation : {"CopyFile(", "Decompress(", "DeleteFile(", "Mkdir("})
        EXPECT_EQ(log.find(operation), std::string::npos) << log;
}

TEST_F(Sync, BadCommandLinesAndStagingFolders) {
    writeFile(tree("v1") + "/f", "f");
    const UpdateEntry v1 = publish("v1");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string inError;
    };
    const Case cases[] = {
        {{"sync", "ftp://h/m.json", v1.manifestSha1, install_}, 2, "is not an http:// or https://"},
        {{"sync", v1.manifestUrl, "ABC", install_}, 2, "is not 40 lower-case hexadecimal digits"},
        {{"sync", v1.manifestUrl, install_}, 2, "usage: quiver sync"},
        {{"sync", "--staging", install_ + "/stage", v1.manifestUrl, v1.manifestSha1, install_},
         1,
         "the staging folder " + install_ + "/stage/QuiverStaging cannot be used"},
        {{"sync", "--staging", install_, v1.manifestUrl, v1.manifestSha1, install_},
         1,
         "the staging folder " + install_ + "/QuiverStaging cannot be used"},
        // A cache file inside the install would be an extra file there.
        {{"sync", "--cache", install_ + "/cache", v1.manifestUrl, v1.manifestSha1, install_},
         1,
         "the SHA-1 cache " + install_ + "/cache cannot be used"},
        // A manifest whose digest is not the one given is refused: the
        // server sent wrong data. One that cannot be had is a network failure.
        {{"sync", v1.manifestUrl, std::string(40, '0'), install_},
         4,
         "quiver: cannot bring " + install_ + " to the release manifest " + v1.manifestUrl +
             " (the server sent wrong data)\n"},
        {{"sync", "http://127.0.0.1:1/m.json", v1.manifestSha1, install_},
         3,
         "(a transfer failed; retrying later may help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inError);
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessOutcome outcome = runProcess(argv);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.inError), std::string::npos) << outcome.err;
        EXPECT_FALSE(std::filesystem::exists(install_ + "/f"));
    }
    // A staging folder of one's own choice, beside the install: the update
    // stages in its "QuiverStaging" and removes only that, never what else
    // the chosen folder holds.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "my-staging"));
    writeFile(dir_ / "my-staging/keep", "mine");
    const ProcessOutcome chosen = sync(v1, {"--staging", dir_ / "my-staging"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    expectInstalled("v1");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "my-staging/QuiverStaging"));
    EXPECT_EQ(readFile(dir_ / "my-staging/keep"), "mine");
}

// Over HTTPS every transfer, manifest and contents, trusts only the given
// authority.
TEST_F(Sync, OverHttpsOnlyTheGivenAuthorityIsTrusted) {
    velmora::testing::TestCertificates certs(dir_.path());
    ASSERT_TRUE(certs.error().empty()) << certs.error();
    const std::string root = dir_ / "tls-backend";
    auto serveRoot = [&root](const httplib::Request& req, httplib::Response& res) {
        const std::string file = root + "/" + std::string(req.matches[1]);
        if (file.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
            res.status = 404;
            return;
        }
        res.set_content(readFile(file), "application/octet-stream");
    };
    velmora::testing::HttpTestServer trusted(certs.serverCert, certs.serverKey);
    velmora::testing::HttpTestServer stranger(certs.strangerCert, certs.strangerKey);
    trusted.routes().Get(R"(/(.+))", serveRoot);
    stranger.routes().Get(R"(/(.+))", serveRoot);
    ASSERT_TRUE(trusted.start());
    ASSERT_TRUE(stranger.start());
    const std::string t = tree("v1");
    writeFile(t + "/a", std::string(50000, 'a'));
    writeFile(t + "/b", noise(3000, 3));
    auto publishAt = [&](const std::string& base) {
        quiver::PublishRequest request;
        request.source = path::fromUnixyPath(t);
        request.output = path::fromUnixyPath(root);
        request.baseUrl = base;
        request.component = "component";
        request.version = "v1";
        request.productManifest = "product.json";
        request.lzmaLevel = 1;
        std::string error;
        const auto published = quiver::publishRelease(fs_, request, error);
        EXPECT_TRUE(published) << error;
        return published ? published->updateEntry() : UpdateEntry{};
    };

    // A trusted manifest whose contents come from a stranger.
    UpdateEntry mixed = publishAt(stranger.url(""));
    mixed.manifestUrl = trusted.url(mixed.manifestUrl.substr(stranger.url("").size()));
    const ProcessOutcome strangerContents = sync(mixed, {"--ca-bundle", certs.caFile});
    EXPECT_EQ(strangerContents.status, 3);
    EXPECT_NE(strangerContents.err.find("Some downloads failed"), std::string::npos)
        << strangerContents.err;
    EXPECT_FALSE(std::filesystem::exists(install_ + "/a"));

    const UpdateEntry entry = publishAt(trusted.url(""));
    const ProcessOutcome systemStore = sync(entry);
    EXPECT_EQ(systemStore.status, 3);
    EXPECT_FALSE(std::filesystem::exists(install_ + "/a"));
    const ProcessOutcome withAuthority = sync(entry, {"--ca-bundle", certs.caFile});
    ASSERT_EQ(withAuthority.status, 0) << withAuthority.err;
    expectInstalled("v1");
}

// Whether `screen` holds a redrawn line "\r" + spaces + a percentage (or
// "--" while there is none) + " [" + "#"s, spaces or the moving marker +
// "] " + `status`, then erase-to-end or the figures after " | ".
bool hasBarLine(const std::string& screen, const std::string& status) {
    const std::string tail = "] " + status;
    for (std::size_t at = 0; (at = screen.find('\r', at)) != std::string::npos;) {
        std::size_t i = ++at;
        while (i < screen.size() && screen[i] == ' ')
            ++i;
        const std::size_t digits = i;
        if (screen.compare(i, 2, "--") == 0)
            i += 2;
        while (i < screen.size() && std::isdigit(static_cast<unsigned char>(screen[i])))
            ++i;
        if (i == digits || screen.compare(i, 3, "% [") != 0)
            continue;
        i += 3;
        while (i < screen.size() && std::strchr("# <=>", screen[i]) != nullptr)
            ++i;
        if (screen.compare(i, tail.size(), tail) != 0)
            continue;
        i += tail.size();
        if (screen.compare(i, 3, "\x1b[K") == 0 || screen.compare(i, 3, " | ") == 0)
            return true;
    }
    return false;
}

// The percentage at the start of a bar line (" 42% [..."), if it shows one.
std::optional<int> barPercent(const std::string& line) {
    const std::size_t percent = line.find("% [");
    if (percent == std::string::npos || percent > 3)
        return std::nullopt;
    const std::string number = line.substr(0, percent);
    if (number.find_first_not_of(' ') == std::string::npos ||
        number.find_first_not_of(" 0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(number);
}

// In a tmux pane, read as a person sees it while a slow server sends a
// blob: the bar only goes forward, shows the bytes, the rate and the time
// left (in place of the status, which 100 columns leave no room for), and
// the screen ends on the summary.
TEST_F(Sync, ATerminalShowsTheFiguresGoingForwardAndEndsOnTheSummary) {
    velmora::testing::NginxServer::Options slowOptions;
    slowOptions.root = backend_;
    slowOptions.serverConfig = "limit_rate 400k;";
    velmora::testing::NginxServer slow(slowOptions);
    ASSERT_TRUE(slow.running()) << slow.error();
    writeFile(tree("v1") + "/blob", noise(1000000, 7));
    const UpdateEntry v1 = publish("v1", -1, slow.url(""));
    std::string command;
    for (const std::string& arg : syncArgs(v1))
        command += "'" + arg + "' ";
    velmora::testing::TmuxScreen screen(command + "; echo finished; sleep 60");
    ASSERT_TRUE(screen.started());

    std::vector<int> seen;
    std::vector<std::string> figures;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines = screen.lines();
        if (!lines.empty() && lines.back() == "finished")
            break;
        for (const std::string& line : lines) {
            if (const std::optional<int> percent = barPercent(line)) {
                if (line.find(" of 1.0 MB, ") != std::string::npos)
                    figures.push_back(line);
                // Lines above the last bar are ended ones.
                if (&line == &lines.back())
                    seen.push_back(*percent);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "finished") << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(figures.begin(), figures.end(), [](const std::string& line) {
        return line.find(" kB of 1.0 MB, 0 of 1 files, ") != std::string::npos &&
               line.find(" kB/s, ") != std::string::npos && line.ends_with(" s left");
    })) << ::testing::PrintToString(figures);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].substr(0, 6), "100% [") << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("Updated 1 file (1.0 MB downloaded) in "))
        << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "OK"), lines.end());
}

// On a terminal: one line redrawn in place with a bar, a percentage and the
// status, ended by a line feed.
TEST_F(Sync, ATerminalGetsAProgressBar) {
    writeFile(tree("v1") + "/f", std::string(100000, 'f'));
    const UpdateEntry published = publish("v1");
    // A download without a URL is ignored with a warning, which goes to
    // standard error, the same terminal, while the bar is drawn.
    std::optional<quiver::ReleaseManifest> manifest = quiver::readReleaseManifest(
        readFile(backend_ + published.manifestUrl.substr(nginx_->url("").size())));
    ASSERT_TRUE(manifest);
    manifest->files.at("f").downloads["other"] = {sha1("x"), 1, ""};
    const std::string warned = reflection::json::serialize(*manifest).toStyledString();
    writeFile(backend_ + "/warned.json", warned);
    const UpdateEntry v1{"v1", nginx_->url("/warned.json"), sha1(warned), std::nullopt};
    const std::vector<std::string> args = syncArgs(v1);
    int master = -1;
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 20;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string screen;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            screen.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;  // EIO once the child has closed the terminal
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    expectInstalled("v1");
    // Redraws that only move the percentage are throttled, so which figures
    // appear varies; each new status is drawn at once.
    for (const std::string text : {"Downloading update files...", "Updating..."})
        EXPECT_TRUE(hasBarLine(screen, text)) << text << "\n" << screen;
    EXPECT_NE(screen.find("\r --% ["), std::string::npos) << screen;
    // The engine's "OK" stands on a line of its own, not at the end of the
    // bar's (the terminal turns each line feed into "\r\n").
    EXPECT_NE(screen.find("\nOK\r\n"), std::string::npos) << screen;
    // So do log lines.
    const std::size_t diagnostic = screen.find("[Warning: ");
    ASSERT_NE(diagnostic, std::string::npos) << screen;
    EXPECT_EQ(screen[diagnostic - 1], '\n') << screen;
    EXPECT_NE(screen.find("] ignoring other source of f without an URL...\r\n", diagnostic),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("status\t"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("progress\t"), std::string::npos) << screen;
    // No line of the bar is wider than the terminal's 60 columns (a log
    // line may wrap).
    std::size_t longest = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= screen.size(); ++i) {
        if (i == screen.size() || screen[i] == '\r' || screen[i] == '\n') {
            std::string piece = screen.substr(start, i - start);
            if (const std::size_t escape = piece.find("\x1b[K"); escape != std::string::npos)
                piece.erase(escape);
            if (!piece.starts_with("[Warning: "))
                longest = std::max(longest, piece.size());
            start = i + 1;
        }
    }
    EXPECT_LT(longest, 60u) << screen;
    EXPECT_TRUE(screen.ends_with("\r\n") || screen.ends_with("\n")) << screen;
}

// By default a sync shows its progress and "OK", and standard error only
// warnings and errors (no line per link or file); -q leaves the result
// alone, -v adds the engine's info lines.
TEST_F(Sync, QuietAndVerboseSetWhatASyncSays) {
    const std::string t = tree("v1");
    writeFile(t + "/file", "content");
    makeLink("file", t + "/link");
    const UpdateEntry v1 = publish("v1");
    struct Case {
        const char* option;
        bool progress;  // progress lines on standard output
        bool infoLines;
    };
    const Case cases[] = {
        {nullptr, true, false},
        {"-q", false, false},
        {"-v", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "default");
        std::filesystem::remove_all(install_);
        const ProcessOutcome outcome =
            sync(v1, c.option ? std::vector<std::string>{c.option} : std::vector<std::string>{});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        expectInstalled("v1");
        if (c.progress) {
            EXPECT_NE(outcome.out.find("Downloading update files...\n"), std::string::npos)
                << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, "OK\n");
        }
        EXPECT_NE(outcome.out.find("OK\n"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err.find("] Symlink file : " + install_ + "/link\n") != std::string::npos,
                  c.infoLines)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("CopyFile(") != std::string::npos, c.infoLines) << outcome.err;
        if (!c.infoLines) {
            EXPECT_EQ(outcome.err, "");
        }
    }
}

}  // namespace
