// The publisher against real folders: what it writes, what the engine reads
// back from it, and what it refuses.
#include "quiver/publish.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver/lzma_decoder.h"
#include "quiver/lzma_encoder.h"
#include "quiver/quiver_test_support.h"
#include "quiver/release.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using ostrum::filesystem::path;
using quiver::testing::u;
using velmora::testing::Fault;
using velmora::testing::FsOp;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// The closing slash belongs to the base: published URLs are this text followed directly by
// "v1/...".
constexpr const char* kBase = "http://127.0.0.1:8642/";
// Relative to the output folder, whose parent folders the publisher has to create itself, since
// SetUp makes none of them.
constexpr const char* kProduct = "v1/products/launcher/abc/linux.json";

// Every regular file below `root`, relative, sorted.
std::vector<std::string> filesBelow(const std::string& root) {
    // The iterator gives entries in no defined order, so the list is sorted before it can be
    // compared with an expected one. It throws when root does not exist, so callers need a folder
    // that is already there.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            out.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The decoder hands over its output in pieces through the callback, which joins them. The checks
// are EXPECT and not ASSERT because a function that returns a value cannot use the ASSERT macros;
// after a failure the caller gets whatever was decoded so far.
std::string decodeLzma(const std::string& stream) {
    std::string out;
    quiver::LZMADecoder decoder([&out](std::string_view piece) {
        out += piece;
        return true;
    });
    EXPECT_TRUE(decoder.write(stream));
    EXPECT_TRUE(decoder.finish());
    return out;
}

// Gives each test a new temporary folder holding an empty source tree and the name of an output
// folder. A test fills the tree through at(), publishes a request, and then reads the result back
// from disk through product() and fileOfUrl().
class Publish : public ::testing::Test {
  protected:
    // The output folder is named but not created, so a first publication also shows that the
    // publisher makes it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        source_ = dir_ / "tree";
        out_ = dir_ / "out";
        ASSERT_EQ(::mkdir(source_.c_str(), 0755), 0);
    }
    std::string at(const std::string& name) const { return source_ + "/" + name; }
    // A complete request that publishes as it stands, so a test changes just the field it is
    // about. Fields not set here, such as the LZMA level, the group and the progress, keep the
    // defaults of PublishRequest, and the first test relies on progress being 100.
    quiver::PublishRequest request(const std::string& component = "launcher-core-v2",
                                   const std::string& version = "1.0") const {
        quiver::PublishRequest r;
        r.source = u(source_);
        r.output = u(out_);
        r.baseUrl = kBase;
        r.component = component;
        r.version = version;
        r.released = "2026-12-19T07:00:00Z";
        r.productManifest = kProduct;
        return r;
    }
    // Clears the old message first, so that the text a failed assertion prints comes from this
    // call. Tests that need another filesystem call publishRelease directly instead.
    std::optional<quiver::PublishedRelease> publish(const quiver::PublishRequest& r) {
        error_.clear();
        return quiver::publishRelease(fs_, r, error_);
    }
    // Parses the file anew on every call, so a result taken before a later publication does not
    // show that publication.
    std::optional<quiver::ProductManifest> product() const {
        return quiver::readProductManifest(readFile(out_ + "/" + kProduct));
    }
    // The path below OUT that a published URL names.
    std::string fileOfUrl(const std::string& url) const {
        const std::string base = "http://127.0.0.1:8642";
        EXPECT_TRUE(url.starts_with(base + "/")) << url;
        return out_ + url.substr(base.size());
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    std::string source_;
    std::string out_;
    // Filled by the most recent publication through publish(), or by tests that pass it to
    // publishRelease themselves.
    std::string error_;
};

// Publishes one tree with the cases that differ in handling: shared content, compressible and
// incompressible content, an empty file, an empty folder, a non-ASCII name and two kinds of link.
// It then checks the result from four sides: the returned counts, the manifest as the engine reads
// it, the bytes behind each URL, and the exact list of files written.
TEST_F(Publish, TheManifestDescribesTheTreeAndItsBlobsServeEveryContent) {
    const std::string text(200000, 'x');  // compresses well
    // A fixed seed makes the bytes, and so the digests, the same in every run. The unsigned
    // arithmetic wraps at 32 bits by definition, and the top byte is taken because the low bits of
    // such a generator repeat after short periods. The first step gives 3554416254, whose top byte
    // is 211.
    const std::string noise = [] {
        std::string s;
        std::uint32_t x = 12345;
        for (int i = 0; i < 5000; ++i) {
            x = x * 1103515245u + 12345u;
            s += static_cast<char>(x >> 24);
        }
        return s;
    }();  // does not
    ASSERT_EQ(::mkdir(at("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("lib").c_str(), 0755), 0);
    writeFile(at("bin/tool"), text);
    // Puts an executable file beside plain ones, so the comparison of the manifest with the
    // inspected folder covers that flag too.
    ASSERT_EQ(::chmod(at("bin/tool").c_str(), 0755), 0);
    writeFile(at("lib/copy"), text);  // same content: one blob
    writeFile(at("noise"), noise);
    writeFile(at("tiny"), "a");
    writeFile(at("zero"), "");
    writeFile(at("über"), "utf-8 name");
    ASSERT_EQ(::symlink("bin/tool", at("start").c_str()), 0);
    // The target does not exist. symlink() does not mind, and the publisher must record the link's
    // text instead of following it.
    ASSERT_EQ(::symlink("/outside/abs", at("abs").c_str()), 0);

    const auto published = publish(request());
    ASSERT_TRUE(published) << error_;
    // The six are bin/tool, lib/copy, noise, tiny, zero and über. The two links are counted apart
    // even though "start" leads to a regular file, and the root is not among the three
    // directories.
    EXPECT_EQ(published->files, 6u);
    EXPECT_EQ(published->directories, 3u);
    EXPECT_EQ(published->links, 2u);
    // Six files but five contents, because bin/tool and lib/copy share one.
    EXPECT_EQ(published->contents, 5u);
    // Only the run of x gains from compression. The noise does not shrink, and the other three
    // contents have at most 10 bytes, less than the 13-byte header of an LZMA-alone stream.
    EXPECT_EQ(published->lzmaVariants, 1u);
    // Shared content counts once: 200000 + 5000 + 1 + 10 = 205011 bytes, with nothing added for
    // the empty file.
    EXPECT_EQ(published->rawBytes, text.size() + noise.size() + 1 + 10);

    // The manifest file is named by its digest and served at its URL.
    const quiver::Release& release = published->release;
    const std::string manifestText = readFile(published->manifestFile.toUnixyPath());
    EXPECT_EQ(release.manifest.sha1, sha1(manifestText));
    EXPECT_EQ(release.manifest.size, manifestText.size());
    EXPECT_EQ(release.manifest.url,
              "http://127.0.0.1:8642/v1/manifests/" + release.manifest.sha1 + ".json");
    // Ties the two results together: the URL a client fetches and the path returned to the caller
    // must be the same file.
    EXPECT_EQ(fileOfUrl(release.manifest.url), published->manifestFile.toUnixyPath());

    // What the engine reads from it equals what it finds in the folder.
    const quiver::release target = quiver::release::fromQuiverManifestContents(manifestText);
    ASSERT_TRUE(target.valid);
    std::error_code ec;
    // Reaches the same model by a second route, from the folder itself, so a mistake in the
    // manifest cannot hide behind the code that wrote it.
    const quiver::release inspected = quiver::release::fromInspectedFolder(fs_, u(source_), ec);
    ASSERT_TRUE(inspected.valid);
    EXPECT_EQ(target.files, inspected.files);
    EXPECT_EQ(quiver::testing::texts(target.directories),
              quiver::testing::texts(inspected.directories));
    EXPECT_EQ(target.links, inspected.links);

    // Every source serves the bytes its digest and size promise; the LZMA
    // one decodes to the content.
    for (const auto& [content, sources] : target.sources) {
        for (const quiver::source_entry& s : sources) {
            const std::string bytes = readFile(fileOfUrl(s.url));
            // Digest and size describe the bytes as served. For a raw source they are those of the
            // content, for an LZMA source those of the compressed stream, while the map's key is
            // the content's digest in both cases.
            EXPECT_EQ(sha1(bytes), s.sha1) << s.url;
            EXPECT_EQ(bytes.size(), s.size) << s.url;
            if (s.compression == quiver::CompressionType::Lzma) {
                EXPECT_EQ(content, sha1(text));
                EXPECT_LT(s.size, text.size());
                EXPECT_EQ(decodeLzma(bytes), text);
            } else {
                EXPECT_EQ(s.compression, quiver::CompressionType::Raw);
                EXPECT_EQ(s.sha1, content);
                // Blobs are spread over folders named by the first two hex digits. The empty
                // content, with digest da39a3ee..., lies in v1/objects/da/.
                EXPECT_EQ(s.url, "http://127.0.0.1:8642/v1/objects/" + content.substr(0, 2) + "/" +
                                     content);
            }
        }
    }
    // Nothing but blobs, the manifest and the product manifest; no
    // temporary file stays behind.
    std::vector<std::string> expected = {
        kProduct, "v1/manifests/" + release.manifest.sha1 + ".json",
        "v1/objects/" + sha1(text).substr(0, 2) + "/" + sha1(text) + ".lzma"};
    // Adds the five raw blobs, the compressible text included, since its LZMA variant stands
    // beside the raw one and does not replace it. With the three names above, eight files are
    // expected.
    for (const std::string& content :
         {text, noise, std::string("a"), std::string(""), std::string("utf-8 name")})
        expected.push_back("v1/objects/" + sha1(content).substr(0, 2) + "/" + sha1(content));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(out_), expected);

    // The product manifest holds the release, and the entry quiverUpdate
    // takes follows from it.
    const auto read = product();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    ASSERT_EQ(read->at("launcher-core-v2").size(), 1u);
    // The returned release went through JSON and back, so equality shows that no field was lost or
    // changed on the way to disk.
    EXPECT_EQ(read->at("launcher-core-v2")[0], release);
    EXPECT_EQ(release.version.name, "1.0");
    EXPECT_EQ(release.version.released, "2026-12-19T07:00:00Z");
    // The default of the request, which set no progress.
    EXPECT_EQ(release.availability.progress, 100);
    const UpdateEntry entry = published->updateEntry();
    EXPECT_EQ(entry.manifestUrl, release.manifest.url);
    EXPECT_EQ(entry.manifestSha1, release.manifest.sha1);
    EXPECT_EQ(entry.version, "1.0");
}

TEST_F(Publish, RawOnlyWhenAskedAndTheSameTreeGivesTheSameManifest) {
    writeFile(at("a"), std::string(100000, 'a'));
    auto r = request();
    // A negative level switches compression off, so even this very compressible content gets a raw
    // source alone.
    r.lzmaLevel = -1;
    const auto raw = publish(r);
    ASSERT_TRUE(raw) << error_;
    EXPECT_EQ(raw->lzmaVariants, 0u);

    // Compressed at a fast level, then again at the same level: the variant
    // found in place is reused, and the manifest stays byte for byte.
    r.lzmaLevel = 1;
    const auto first = publish(r);
    ASSERT_TRUE(first) << error_;
    EXPECT_EQ(first->lzmaVariants, 1u);
    // The tree is the same, but the manifest now lists a second source for the content, which
    // changes its text and therefore its digest and name.
    EXPECT_NE(first->release.manifest.sha1, raw->release.manifest.sha1);
    const auto again = publish(r);
    ASSERT_TRUE(again) << error_;
    EXPECT_EQ(again->release.manifest, first->release.manifest);
    // Still one release of that version, first in the list.
    const auto read = product();
    ASSERT_TRUE(read);
    // Three publications of one component and version leave one entry: each replaces the one
    // before it.
    ASSERT_EQ(read->at("launcher-core-v2").size(), 1u);
    EXPECT_EQ(read->at("launcher-core-v2")[0].manifest, again->release.manifest);
}

// A variant found in place was written by someone else or cut short: it is
// used only when it decodes to exactly its content.
TEST_F(Publish, AVariantInPlaceIsReusedOnlyWhenItDecodesToItsContent) {
    // Plants a bad variant under the exact name the publisher looks for, publishes, and checks
    // that what is then served is a good stream described by its own digest.
    const std::string content(100000, 'a');
    writeFile(at("a"), content);
    const std::string digest = sha1(content);
    const std::string variant =
        out_ + "/v1/objects/" + digest.substr(0, 2) + "/" + digest + ".lzma";
    // Nothing has been published yet, so the folder for this digest has to be made before a file
    // can be planted in it.
    std::filesystem::create_directories(std::filesystem::path(variant).parent_path());
    const std::string good = *quiver::encodeLzmaAlone(content);
    // A well-formed stream of the right length with the wrong bytes, which a check of the decoded
    // size alone would accept.
    const std::string other = *quiver::encodeLzmaAlone(std::string(100000, 'b'));
    // Decodes to the content and then one byte more. A check that stopped after the expected
    // 100000 bytes would accept it.
    const std::string longer = *quiver::encodeLzmaAlone(content + "a");
    // The last of the four is a good stream without its final 8 bytes, as an interrupted write
    // would leave it.
    for (const std::string& planted :
         {std::string("not lzma"), other, longer, good.substr(0, good.size() - 8)}) {
        // Also overwrites the good variant that the pass before left here, so each pass starts
        // from its own bad file.
        writeFile(variant, planted);
        auto r = request();
        r.lzmaLevel = 1;
        const auto published = publish(r);
        ASSERT_TRUE(published) << error_;
        const quiver::release target = quiver::release::fromQuiverManifestContents(
            readFile(published->manifestFile.toUnixyPath()));
        // Raw and LZMA: the bad file must lead to a new variant, not to a release without one.
        ASSERT_EQ(target.sources.at(digest).size(), 2u);
        // Relies on the LZMA source coming first in the content's sources, which the next line
        // asserts.
        const quiver::source_entry& lzma = *target.sources.at(digest).begin();
        ASSERT_EQ(lzma.compression, quiver::CompressionType::Lzma);
        const std::string served = readFile(fileOfUrl(lzma.url));
        EXPECT_NE(served, planted);
        EXPECT_EQ(sha1(served), lzma.sha1);
        EXPECT_EQ(decodeLzma(served), content);
    }
}

TEST_F(Publish, AddingToAProductManifestKeepsItsOtherEntries) {
    writeFile(at("a"), "one");
    auto core1 = request("launcher-core-v2", "1.0");
    ASSERT_TRUE(publish(core1)) << error_;
    auto boot = request("launcher-bootstrap", "7");
    // Values unlike the defaults, to show that both reach the product manifest and are still there
    // after a later publication of another component.
    boot.group = 42;
    boot.progress = 5;
    const auto bootstrap = publish(boot);
    ASSERT_TRUE(bootstrap) << error_;
    // New content gives 2.0 a manifest of its own, so the later check that the old one is still
    // served means something.
    writeFile(at("a"), "two");
    const auto core2 = publish(request("launcher-core-v2", "2.0"));
    ASSERT_TRUE(core2) << error_;

    auto read = product();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    ASSERT_EQ(read->at("launcher-bootstrap").size(), 1u);
    EXPECT_EQ(read->at("launcher-bootstrap")[0], bootstrap->release);
    EXPECT_EQ(bootstrap->release.availability.group, 42u);
    EXPECT_EQ(bootstrap->release.availability.progress, 5);
    const auto& core = read->at("launcher-core-v2");
    ASSERT_EQ(core.size(), 2u);
    EXPECT_EQ(core[0], core2->release);  // the newest first
    EXPECT_EQ(core[1].version.name, "1.0");
    // Both releases stay installable: the old manifest is still served.
    EXPECT_EQ(sha1(readFile(fileOfUrl(core[1].manifest.url))), core[1].manifest.sha1);

    // Republishing 1.0 replaces that entry and puts it first.
    const auto again = publish(request("launcher-core-v2", "1.0"));
    ASSERT_TRUE(again) << error_;
    // This assignment replaces the map that the reference core points into, so core must not be
    // used from here on.
    read = product();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->at("launcher-core-v2").size(), 2u);
    EXPECT_EQ(read->at("launcher-core-v2")[0], again->release);
    EXPECT_EQ(read->at("launcher-core-v2")[1], core2->release);
}

// Inputs it cannot publish faithfully: refused with a message naming the
// problem, before anything is written.
TEST_F(Publish, RefusesWhatItCannotPublishFaithfully) {
    // make spoils the source tree, change spoils the request, and a case uses one of them and a
    // do-nothing function for the other. inError is a part of the message that must appear.
    struct Case {
        const char* name;
        std::function<void(const std::string& tree)> make;
        std::function<void(quiver::PublishRequest&)> change;
        const char* inError;
    };
    auto none = [](quiver::PublishRequest&) {};
    auto plain = [](const std::string&) {};
    // The byte pair c0 af in the overlong case is a two-byte spelling of "/", which UTF-8 forbids.
    // Taken leniently, it would put a separator inside a file name.
    const std::vector<Case> cases = {
        {"named pipe",
         [](const std::string& t) { ASSERT_EQ(::mkfifo((t + "/p").c_str(), 0644), 0); }, none,
         "is a named pipe"},
        {"socket",
         [](const std::string& t) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string name = t + "/s";
             // Room for the name and a closing zero byte, which the zeroed address supplies. A
             // long temporary folder could exceed the small fixed size of sun_path. ASSERT leaves
             // just this lambda, not the test.
             ASSERT_LT(name.size(), sizeof(address.sun_path));
             std::copy(name.begin(), name.end(), address.sun_path);
             // Binding creates the socket's entry in the folder, and the entry stays there after
             // the descriptor is closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::close(fd);
         },
         none, "is a socket"},
        {"control byte in a name", [](const std::string& t) { writeFile(t + "/a\nb", "x"); }, none,
         "holds a control character"},
        {"control byte in a folder name",
         [](const std::string& t) { ASSERT_EQ(::mkdir((t + "/d\x01").c_str(), 0755), 0); }, none,
         "holds a control character"},
        {"name not UTF-8", [](const std::string& t) { writeFile(t + "/caf\xe9", "x"); }, none,
         "is not UTF-8"},
        {"overlong UTF-8", [](const std::string& t) { writeFile(t + "/\xc0\xaf", "x"); }, none,
         "is not UTF-8"},
        {"link to nowhere a release can name",
         [](const std::string& t) { ASSERT_EQ(::symlink(".", (t + "/self").c_str()), 0); }, none,
         "points to no place"},
        {"link target with a control byte",
         [](const std::string& t) { ASSERT_EQ(::symlink("a\tb", (t + "/l").c_str()), 0); }, none,
         "target of the link"},
        {"output inside the source", plain,
         [](quiver::PublishRequest& r) { r.output = r.source / "out"; }, "overlaps the source"},
        {"source inside the output", plain,
         [](quiver::PublishRequest& r) { r.output = r.source.parent_path(); },
         "overlaps the source"},
        {"no source", plain, [](quiver::PublishRequest& r) { r.source = r.source / "missing"; },
         "source"},
        {"base URL without scheme", plain,
         [](quiver::PublishRequest& r) { r.baseUrl = "127.0.0.1"; }, "base URL"},
        {"base URL with a space", plain,
         [](quiver::PublishRequest& r) { r.baseUrl = "http://a b/"; }, "base URL"},
        {"base URL without host", plain,
         [](quiver::PublishRequest& r) { r.baseUrl = "https:///x"; }, "base URL"},
        {"product manifest above OUT", plain,
         [](quiver::PublishRequest& r) { r.productManifest = "../p.json"; }, "product manifest"},
        {"product manifest absolute", plain,
         [](quiver::PublishRequest& r) { r.productManifest = "/tmp/p.json"; }, "product manifest"},
        {"empty component", plain, [](quiver::PublishRequest& r) { r.component = ""; },
         "component"},
        {"version with a line feed", plain, [](quiver::PublishRequest& r) { r.version = "1\n2"; },
         "version"},
        {"release date not UTF-8", plain,
         [](quiver::PublishRequest& r) { r.released = "2026\xff"; }, "release date"},
        {"base URL with a query", plain,
         [](quiver::PublishRequest& r) { r.baseUrl = "http://h/?x=1"; }, "base URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tree and an output of its own for each case, so nothing left by one case can cause or
        // hide the refusal in another.
        velmora::testing::TempDir dir;
        const std::string tree = dir / "tree";
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
        // One file that could be published, so a publisher that wrote before checking everything
        // would have something to write.
        writeFile(tree + "/fine", "fine");
        c.make(tree);
        quiver::PublishRequest r = request();
        r.source = u(tree);
        r.output = u(dir / "out");
        // Runs after source and output are set, because several changes derive one from the other,
        // such as an output of source / "out".
        c.change(r);
        std::string error;
        EXPECT_FALSE(quiver::publishRelease(fs_, r, error));
        EXPECT_NE(error.find(c.inError), std::string::npos) << error;
        // Looks for v1 and not for the output folder itself, which may exist already: when the
        // source lies inside the output, the output is the parent of the tree.
        EXPECT_FALSE(std::filesystem::exists(r.output.toUnixyPath() + "/v1")) << error;
    }
}

TEST_F(Publish, AProductManifestThatCannotBeReadIsLeftAsItIs) {
    writeFile(at("a"), "a");
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    std::filesystem::create_directories(std::filesystem::path(out_ + "/" + kProduct).parent_path());
    // Valid JSON whose group is a text and not a number, so it fails as a product manifest and not
    // as JSON.
    const std::string broken = R"({"launcher-core-v2": [{"availability": {"group": "x"}}]})";
    writeFile(out_ + "/" + kProduct, broken);
    velmora::testing::LogCapture log;
    EXPECT_FALSE(publish(request()));
    EXPECT_NE(error_.find("cannot be read as one"), std::string::npos) << error_;
    // Writing a new manifest over it would lose whatever other releases it listed.
    EXPECT_EQ(readFile(out_ + "/" + kProduct), broken);
}

// A disk that fills up (or a rename that fails) while blobs or manifests
// are written: a failure naming the error, no temporary file left, and the
// product manifest as it was. Each call of the operation fails in turn,
// until a publication gets past the last of them.
TEST_F(Publish, WriteFailuresLeaveNoPartialFiles) {
    // For each kind of failure, a first version is published without faults as the baseline. A
    // second is then tried again and again with the failure one call later, and the baseline is
    // compared after each failed try.
    writeFile(at("a"), std::string(50000, 'a'));
    writeFile(at("b"), "b");
    struct Case {
        FsOp op;
        int errnum;
        const char* below;  // only calls on paths below this part of OUT
    };
    const Case cases[] = {
        {FsOp::write_file, ENOSPC, ""},
        // The last bytes are flushed on close. (Closing a file that was only
        // read, such as the product manifest, may fail harmlessly.)
        {FsOp::close_file, ENOSPC, "v1/objects"},
        {FsOp::close_file, ENOSPC, "v1/manifests"},
        {FsOp::create_temp_file, ENOSPC, ""},
        {FsOp::rename, EIO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + c.below);
        velmora::testing::TempDir out;
        auto first = request("c", "1");
        first.output = u(out.path());
        // The case before left "changed" here, so the first version's content is put back.
        writeFile(at("b"), "b");
        ASSERT_TRUE(quiver::publishRelease(fs_, first, error_)) << error_;
        const std::string product = out / kProduct;
        const std::string before = readFile(product);
        const std::vector<std::string> filesBefore = filesBelow(out.path());
        // Gives the second version a content that is not in OUT yet, so it has a blob to write
        // besides its manifests.
        writeFile(at("b"), "changed");

        auto second = request("c", "2");
        second.output = u(out.path());
        // Has no end condition of its own. If an operation were called three times, passes 1 to 3
        // would fail and pass 4 would succeed and leave the loop.
        for (std::uint64_t call = 1;; ++call) {
            SCOPED_TRACE(call);
            // Wrapper and fault are new in each pass, so no count of calls carries over from the
            // pass before.
            velmora::testing::FaultFilesystem faulty(fs_);
            Fault fault = Fault::on(c.op).onCall(call).error(c.errnum);
            if (*c.below != '\0')
                fault.below(out / c.below);
            faulty.inject(fault);
            std::string error;
            const auto published = quiver::publishRelease(faulty, second, error);
            if (published) {
                // Past the last call: every earlier one has failed once.
                EXPECT_GT(call, 1u);
                break;
            }
            // The text is taken from the system for the injected number, so the test does not
            // depend on its wording.
            EXPECT_NE(error.find(std::error_code(c.errnum, std::generic_category()).message()),
                      std::string::npos)
                << error;
            EXPECT_EQ(readFile(product), before);
            // Only complete blobs may have been added, never a temporary file.
            for (const std::string& file : filesBelow(out.path())) {
                const std::string name = std::filesystem::path(file).filename().string();
                // The leading dot is what tells a temporary file from a finished one.
                EXPECT_NE(name[0], '.') << file;
            }
            // Stops the loop if a publication keeps failing for a reason other than the injected
            // call.
            ASSERT_LT(call, 100u);
        }
        EXPECT_NE(filesBelow(out.path()), filesBefore);
        const auto read = quiver::readProductManifest(readFile(product));
        ASSERT_TRUE(read);
        // Versions 1 and 2: the failed tries neither lost the first nor added the second twice.
        EXPECT_EQ(read->at("c").size(), 2u);
    }
}

// Memory can run out on an encoding thread too (a dictionary alone takes up
// to 190 MiB): the publication fails with a message, the process goes on.
TEST_F(Publish, AnEncodingThreadThatRunsOutOfMemoryFailsThePublication) {
    // Runs out of memory when the encoding threads look for a variant.
    class Exhausted : public ostrum::filesystem::posix_filesystem {
      public:
        std::unique_ptr<ostrum::filesystem::base_content_reader> open_for_reading(
            const path& p, std::error_code& ec) const override {
            // Other files, such as those of the source tree, are read as usual, so the publication
            // gets as far as the variants before it fails.
            if (p.filename().ends_with(".lzma"))
                throw std::bad_alloc();
            return posix_filesystem::open_for_reading(p, ec);
        }
    };
    // The lengths 20000 to 20003 make four distinct contents. Equal files would share one blob and
    // leave a single content to encode.
    for (int i = 0; i < 4; ++i)
        writeFile(at("f" + std::to_string(i)), std::string(20000 + i, 'x'));
    quiver::PublishRequest r = request();
    r.threads = 4;
    const Exhausted fs;

    // An exception that leaves a thread's function ends the whole process, so merely returning
    // false here shows that it was caught and passed on.
    EXPECT_FALSE(quiver::publishRelease(fs, r, error_));
    EXPECT_NE(error_.find("out of memory"), std::string::npos) << error_;
    // A product manifest written now would announce a release whose blobs were not finished.
    EXPECT_FALSE(std::filesystem::exists(out_ + "/" + kProduct));
    for (const std::string& file : filesBelow(out_))
        EXPECT_NE(std::filesystem::path(file).filename().string()[0], '.') << file;
}

}  // namespace
