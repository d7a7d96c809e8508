// `quiver publish`, and `quiver plan` reading its manifest from a server, as
// real child processes against nginx and an HTTPS test server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quiver/manifests.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "util/sha1.h"

namespace {

using velmora::testing::BackgroundProcess;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// Path below the `--out` folder where the product manifest lands when neither `--channel` nor
// `--product-manifest` moves it. The tests join it to out_ with a slash to get the file, and to a
// base URL to get the address a launcher would ask for, so it must stay relative, with no leading
// slash.
constexpr const char* kDefaultProduct =
    "v1/products/launcher/6c61756e636865722d64656d6f2d70726f647563/linux.json";

// The tab-separated fields of the first line of `out` that starts with
// `kind` + tab; empty when there is none.
std::vector<std::string> recordOf(const std::string& out, const std::string& kind) {
    // `rfind` at position 0 tests whether the text starts with the record. Otherwise the newline
    // in the searched text ties the match to the start of a line, so a kind that appears in the
    // middle of another record is not taken for one.
    std::size_t at = out.rfind(kind + "\t", 0) == 0 ? 0 : out.find("\n" + kind + "\t");
    if (at == std::string::npos)
        return {};
    // A match further in points at the newline before the record, so step over it. A match at 0
    // has no newline in front.
    if (at != 0)
        ++at;
    // If the last line has no newline, `find` gives npos and the huge length is cut off at the end
    // of the text by `substr`.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    std::vector<std::string> fields;
    // The kind itself becomes fields[0], so the values start at index 1. Empty fields are kept:
    // "a\t\tb" gives three fields, which keeps the later indexes right.
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        // The last field has no tab after it. It was already pushed above, because `substr` limits
        // the oversized length, so the loop can end here.
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Gives each test its own temporary folder with a small source tree in tree_ and an empty backend
// folder in out_. The tree holds an executable bin/tool of 20000 bytes, a readme of 7 bytes and
// the link start to the tool. The counts and sizes expected below follow from exactly this
// content, so a change in SetUp changes them too.
class PublishCommand : public ::testing::Test {
  protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests can rely on the
    // program and the tree being there.
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        tree_ = dir_ / "tree";
        out_ = dir_ / "out";
        ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tree_ + "/bin").c_str(), 0755), 0);
        // 20000 equal bytes shrink greatly under LZMA while the 7 bytes of readme do not.
        // PlanFetchesThePublishedManifest depends on that difference: it expects an Lzma download
        // for the tool and a Raw one for readme.
        writeFile(tree_ + "/bin/tool", std::string(20000, 't'));
        ASSERT_EQ(::chmod((tree_ + "/bin/tool").c_str(), 0755), 0);
        writeFile(tree_ + "/readme", "read me");
        // The target is stored as written and is relative to the link's own folder, so it names
        // tree_/bin/tool. It must also reach the plan in this form, as the Mklink line checked
        // further down shows.
        ASSERT_EQ(::symlink("bin/tool", (tree_ + "/start").c_str()), 0);
    }
    // Puts the program path in front as argv[0], runs the command and returns its exit status with
    // both output streams.
    ProcessOutcome quiver(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    // Publishes tree_ into out_ as component core, version 1.0. The date is the word "yesterday",
    // so a test can tell a date passed through from one the tool made up.
    ProcessOutcome publish(const std::string& base, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"publish", "--base-url", base,       "--component",
                                         "core",    "--version",  "1.0",      "--out",
                                         out_,      "--released", "yesterday"};
        // Extra options go before the tree, which stays the last argument as the operand.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tree_);
        return quiver(args);
    }

    // GoogleTest builds a new fixture object for every test, so no test sees files another one
    // published.
    velmora::testing::TempDir dir_;
    std::string quiver_;
    std::string tree_;
    std::string out_;
};

// Checks the printed records against the files on disk, then publishes again to another product
// manifest in the same backend.
TEST_F(PublishCommand, PrintsTheReleaseAndWritesTheProductManifest) {
    // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, so a group read as a signed
    // 32-bit number would not come back intact. The base URL ends in a slash, and the manifest URL
    // expected below still has just one slash at the join.
    ProcessOutcome outcome = publish("https://cdn.test/base/",
                                     {"--group", "4294967295", "--progress", "3", "--lzma", "1"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> manifest = recordOf(outcome.out, "manifest");
    // Kind, URL, SHA-1 and size make four fields. The check must be fatal because the lines below
    // index up to manifest[3].
    ASSERT_EQ(manifest.size(), 4u) << outcome.out;
    // The release manifest is stored under its own SHA-1, so the printed hash is enough to find
    // the file.
    const std::string text = readFile(out_ + "/v1/manifests/" + manifest[2] + ".json");
    EXPECT_EQ(manifest[1], "https://cdn.test/base/v1/manifests/" + manifest[2] + ".json");
    // Hashing the file's bytes again ties together the record, the file name and the content.
    EXPECT_EQ(manifest[2], sha1(text));
    EXPECT_EQ(manifest[3], std::to_string(text.size()));
    // After the kind come the file's path, the component, the version, the group and the progress,
    // the last two as given on the command line.
    EXPECT_EQ(recordOf(outcome.out, "product"),
              (std::vector<std::string>{"product", out_ + "/" + kDefaultProduct, "core", "1.0",
                                        "4294967295", "3"}));
    // The final figure is the size of the two files together, 20000 + 7 = 20007 bytes. The first
    // is the number of files; the link is not counted in it.
    EXPECT_EQ(recordOf(outcome.out, "published"),
              (std::vector<std::string>{"published", "2", "1", "1", "2", "1", "20007"}));

    const auto product = quiver::readProductManifest(readFile(out_ + "/" + kDefaultProduct));
    // Must be fatal, since the result is dereferenced right after.
    ASSERT_TRUE(product);
    ASSERT_EQ(product->at("core").size(), 1u);
    const quiver::Release& release = product->at("core")[0];
    EXPECT_EQ(release.manifest.url, manifest[1]);
    EXPECT_EQ(release.manifest.sha1, manifest[2]);
    // The text of `--released` is stored as given, without being checked as a date.
    EXPECT_EQ(release.version.released, "yesterday");
    EXPECT_EQ(release.availability.group, 4294967295u);
    EXPECT_EQ(release.availability.progress, 3);

    // Another place for the product manifest, raw contents only, and the
    // date of now.
    ProcessOutcome elsewhere = quiver(
        {"publish", "--base-url", "https://cdn.test", "--component", "core", "--version", "2.0",
         "--out", out_, "--product-manifest", "p/mac-os.json", "--lzma", "off", tree_});
    ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
    // Index 5 held "1" in the first publication, for the compressed tool. With `--lzma off`
    // nothing is encoded, so it is "0".
    EXPECT_EQ(recordOf(elsewhere.out, "published")[5], "0");
    const auto other = quiver::readProductManifest(readFile(out_ + "/p/mac-os.json"));
    ASSERT_TRUE(other);
    const std::string released = other->at("core")[0].version.released;
    // A UTC time such as 2030-01-02T03:04:05Z has 20 characters: ten for the date, so the T is at
    // index 10, and the Z at index 19. The size is checked fatally first so that those indexes are
    // in range.
    ASSERT_EQ(released.size(), 20u) << released;
    EXPECT_EQ(released.substr(0, 2), "20");
    EXPECT_EQ(released[10], 'T');
    EXPECT_EQ(released[19], 'Z');
    // The default product manifest still holds only the first release.
    EXPECT_EQ(
        quiver::readProductManifest(readFile(out_ + "/" + kDefaultProduct))->at("core").size(), 1u);
}

// Publications of different components into one backend, all at once, each
// making the backend's folders as it goes: every one succeeds, and the
// product manifest lists them all.
TEST_F(PublishCommand, ConcurrentPublicationsKeepEveryRelease) {
    // Ten processes run at once in each round, all changing the same product manifest. An update
    // lost between one process's read and its write would show up as a missing component.
    constexpr int kPublications = 10;
    for (int i = 0; i < kPublications; ++i) {
        // The trees are made once and only read afterwards, so all rounds share them.
        const std::string tree = dir_ / ("trees/" + std::to_string(i));
        std::filesystem::create_directories(tree);
        // The same content in every tree makes the processes store an identical object at the same
        // time, while "own" gives each release something no other has.
        writeFile(tree + "/shared", "in every release");
        writeFile(tree + "/own", "only in release " + std::to_string(i));
    }
    // Each round uses a backend folder that does not exist yet, so the processes compete to create
    // the folders again every time.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string out = dir_ / ("backend-" + std::to_string(round));
        // All processes are started before the first wait. Waiting inside the starting loop would
        // run them one after another and test nothing concurrent.
        std::vector<std::unique_ptr<BackgroundProcess>> runs;
        for (int i = 0; i < kPublications; ++i) {
            const std::string n = std::to_string(i);
            runs.push_back(std::make_unique<BackgroundProcess>(
                std::vector<std::string>{quiver_, "publish", "--base-url", "http://h",
                                         "--component", "component-" + n, "--version", "1", "--out",
                                         out, dir_ / ("trees/" + n)},
                dir_ / ("out-" + n), dir_ / ("err-" + n)));
        }
        // Every process has to end before the manifest is read, and before the next round reuses
        // the same out- and err- files. EXPECT rather than ASSERT lets the loop wait for the rest
        // after one has failed.
        for (int i = 0; i < kPublications; ++i) {
            EXPECT_EQ(runs[i]->wait(), 0) << readFile(dir_ / ("err-" + std::to_string(i)));
        }
        const auto product = quiver::readProductManifest(readFile(out + "/" + kDefaultProduct));
        ASSERT_TRUE(product);
        // The size rules out extra components, and the loop below names any that is missing.
        EXPECT_EQ(product->size(), static_cast<std::size_t>(kPublications));
        for (int i = 0; i < kPublications; ++i) {
            EXPECT_EQ(product->count("component-" + std::to_string(i)), 1u) << i;
        }
    }
}

// A channel's product manifest lies where the launcher looks for it.
TEST_F(PublishCommand, AChannelGetsTheProductManifestTheLauncherDerives) {
    // No server is started here; the address serves as plain text in URLs.
    const std::string defaultUrl = std::string("http://127.0.0.1:8642/") + kDefaultProduct;
    // The expected place comes from the library's own derivation, not from a path written out
    // here, so the tool and that function are held to the same answer.
    const std::string beta = quiver::getManifestUrlForChannel("launcher", defaultUrl, "beta");
    // Fatal, because the file path below is made by cutting off exactly this prefix, 22 characters
    // long.
    ASSERT_TRUE(beta.starts_with("http://127.0.0.1:8642/")) << beta;
    ProcessOutcome outcome = publish("http://127.0.0.1:8642", {"--channel", "beta"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string file = out_ + "/" + beta.substr(std::string("http://127.0.0.1:8642/").size());
    EXPECT_EQ(recordOf(outcome.out, "product")[1], file);
    const auto product = quiver::readProductManifest(readFile(file));
    ASSERT_TRUE(product);
    EXPECT_EQ(product->at("core").size(), 1u);
    // Publishing to a channel must leave the default manifest alone. This has to be checked before
    // the next publication, which creates that very file.
    EXPECT_FALSE(std::filesystem::exists(out_ + "/" + kDefaultProduct));
    // "release" is the default channel.
    ProcessOutcome release = publish("http://127.0.0.1:8642", {"--channel", "release"});
    ASSERT_EQ(release.status, 0) << release.err;
    EXPECT_EQ(recordOf(release.out, "product")[1], out_ + "/" + kDefaultProduct);
}

TEST_F(PublishCommand, BadOptionsAreUsageErrorsAndBadTreesFailures) {
    // `inError` needs to be only a part of the message on standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string inError;
    };
    // Status 2 is for command lines that are wrong in themselves, status 1 for a publication that
    // cannot go ahead. The last case is well formed, but its output folder lies inside the tree
    // being published.
    const Case cases[] = {
        {{"publish", "--component", "c", "--version", "1", "--out", out_, tree_},
         2,
         "option '--base-url' is required"},
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", tree_},
         2,
         "option '--out' is required"},
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", "--out", out_,
          "--group", "-1", tree_},
         2,
         "the group '-1'"},
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", "--out", out_,
          "--progress", "12x", tree_},
         2,
         "the progress '12x'"},
        // Read as unsigned, a negative progress would reach everyone.
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", "--out", out_,
          "--progress", "-3", tree_},
         2,
         "the progress '-3' is not a percentage"},
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", "--out", out_,
          "--lzma", "10", tree_},
         2,
         "the LZMA level '10'"},
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", "--out", out_,
          "--threads", "0", tree_},
         2,
         "the thread count '0'"},
        // As a bad URL of sync is; so is any value that cannot be published.
        {{"publish", "--base-url", "ftp://h", "--component", "c", "--version", "1", "--out", out_,
          tree_},
         2,
         "the base URL 'ftp://h'"},
        {{"publish", "--base-url=http://h", "--component=c", "--version=1", "--out=" + out_,
          "--product-manifest=../product.json", tree_},
         2,
         "the product manifest path '../product.json' does not name a file below"},
        {{"publish", "--base-url", "http://h", "--component", "c", "--version", "1", "--out",
          tree_ + "/out", tree_},
         1,
         "overlaps the source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inError);
        ProcessOutcome outcome = quiver(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.inError), std::string::npos) << outcome.err;
        // The usage text belongs to wrong command lines only, so the overlap case with status 1 is
        // not asked for it.
        if (c.status == 2) {
            EXPECT_NE(outcome.err.find("usage: quiver publish"), std::string::npos);
        }
    }
    // Made only after the loop, so that the pipe cannot be the reason why one of the cases above
    // fails.
    ASSERT_EQ(::mkfifo((tree_ + "/pipe").c_str(), 0644), 0);
    ProcessOutcome pipe = publish("http://h");
    EXPECT_EQ(pipe.status, 1);
    // Compared as a whole, so one line and nothing more may be printed.
    EXPECT_EQ(pipe.err, "quiver: " + tree_ + "/pipe is a named pipe, which cannot be published\n");
    // The pipe is refused before anything is written. As out_ is shared with the cases above, this
    // also shows that none of them left objects or manifests there.
    EXPECT_FALSE(std::filesystem::exists(out_ + "/v1"));
}

// On a terminal, standard error shows how far the publication is; the
// records on standard output stay the same. A script sees nothing of it
// (the other tests read standard error whole).
TEST_F(PublishCommand, ATerminalShowsTheProgress) {
    // 30 files more make 32 with bin/tool and readme. Their lengths run from 1000 to 1029, so all
    // contents differ even where the letter repeats after 26 files. Together the tree has 20007 +
    // 30435 = 50442 bytes, which is 0.05 MB and shows as 0.1 at one decimal.
    for (int i = 0; i < 30; ++i)
        writeFile(tree_ + "/file" + std::to_string(i), std::string(1000 + i, 'a' + i % 26));
    std::vector<std::string> args = {quiver_,  "publish",   "--base-url", "http://h", "--component",
                                     "core",   "--version", "1.0",        "--out",    out_,
                                     "--lzma", "1",         tree_};
    // The terminal is 80 columns wide and receives the progress, returned in `shown.out`. Standard
    // output goes to the file "records", so the two can be checked apart.
    const ProcessOutcome shown = velmora::testing::runOnTerminal(args, 80, dir_ / "records");
    // -1 says that no terminal could be set up, not that quiver failed, so it is handled before
    // the status is compared with 0.
    if (shown.status == -1)
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(recordOf(readFile(dir_ / "records"), "published")[1], "32") << shown.out;
    const std::string& screen = shown.out;
    // The last figures of each step are always drawn; the line ends at the
    // end.
    EXPECT_NE(screen.find("] 1/2 storing 32/32 files, 0.1 MB"), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("] 2/2 LZMA-encoding 32/32, 0.1/0.1 MB"), std::string::npos) << screen;
    // The terminal turns the final newline into carriage return and newline.
    EXPECT_TRUE(screen.ends_with("\r\n")) << screen;

    // Position 2 is just after the program and "publish", so `-q` is read as an option of that
    // command.
    args.insert(args.begin() + 2, "-q");
    const ProcessOutcome quiet = velmora::testing::runOnTerminal(args, 80, dir_ / "records");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

// plan MANIFEST takes the URL publish printed, served by nginx.
TEST_F(PublishCommand, PlanFetchesThePublishedManifest) {
    // nginx serves the backend folder itself, so the path in a URL equals the path below out_.
    velmora::testing::NginxServer::Options options;
    options.root = out_;
    // Started before publishing, because the base URL written into the manifests must already name
    // this server.
    velmora::testing::NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    ProcessOutcome published = publish(nginx.url(""));
    ASSERT_EQ(published.status, 0) << published.err;
    const std::string url = recordOf(published.out, "manifest")[1];
    // Cutting off the server's address leaves "/v1/manifests/..." and so the same manifest as a
    // local file.
    const std::string file = out_ + url.substr(nginx.url("").size());

    const std::string root = dir_ / "install";
    // An empty installation, so every content in the manifest has to be downloaded.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ProcessOutcome fromUrl = quiver({"plan", "--staging", dir_ / "staging", url, root});
    ASSERT_EQ(fromUrl.status, 0) << fromUrl.err;
    // The staging folder is the same as before because its path is printed in the plan; another
    // one would make the outputs differ.
    ProcessOutcome fromFile = quiver({"plan", "--staging", dir_ / "staging", file, root});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromUrl.out, fromFile.out);
    // The contents come from the same server: the raw readme, the tool
    // compressed.
    EXPECT_NE(fromUrl.out.find("download\tRaw\t" + sha1("read me") + "\t" + sha1("read me") +
                               "\t7\t" + nginx.url("/v1/objects/")),
              std::string::npos)
        << fromUrl.out;
    // Only the content's hash is checked for the tool, since the hash and size of the compressed
    // download depend on the encoder. For the raw readme above both hashes are the same.
    EXPECT_NE(fromUrl.out.find("download\tLzma\t" + sha1(std::string(20000, 't'))),
              std::string::npos)
        << fromUrl.out;
    EXPECT_NE(fromUrl.out.find("Mklink\tstart\tbin/tool\n"), std::string::npos) << fromUrl.out;

    // A network failure: the server may have it later.
    ProcessOutcome missing = quiver({"plan", nginx.url("/v1/manifests/none.json"), root});
    // 3 stands for a failed fetch. A manifest missing on the local disk gives 5 instead, as the
    // tests of `quiver plan` with files show.
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("HTTP status 404"), std::string::npos) << missing.err;
}

TEST_F(PublishCommand, PlanFetchesOverHttpsTrustingOnlyTheGivenAuthority) {
    velmora::testing::TestCertificates certs(dir_.path());
    ASSERT_TRUE(certs.error().empty()) << certs.error();
    // The URL inside is only printed in the plan and never fetched, so nothing needs to answer at
    // it.
    const std::string manifest = R"({"files": {"a": {"downloads": {"raw": {"sha1": ")" + sha1("a") +
                                 R"(", "size": 1, "url": "https://127.0.0.1/a"}}}}})";
    velmora::testing::HttpTestServer server(certs.serverCert, certs.serverKey);
    // The handler holds `manifest` by reference. That works because the string is declared before
    // the server and therefore outlives it.
    server.routes().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(manifest, "application/json");
    });
    ASSERT_TRUE(server.start());
    const std::string root = dir_ / "install";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);

    ProcessOutcome trusted =
        quiver({"plan", "--ca-bundle", certs.caFile, server.url("/m.json"), root});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    // A raw download is put in place by CopyFile; a compressed one would be a Decompress
    // operation.
    EXPECT_NE(trusted.out.find("CopyFile\ta\t"), std::string::npos) << trusted.out;

    // Without the test authority the server is a stranger.
    ProcessOutcome untrusted = quiver({"plan", server.url("/m.json"), root});
    EXPECT_EQ(untrusted.status, 3);
    EXPECT_EQ(untrusted.out, "");
    EXPECT_NE(untrusted.err.find("cannot fetch " + server.url("/m.json")), std::string::npos)
        << untrusted.err;
}

}  // namespace
