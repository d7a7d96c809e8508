// The release model built from release manifests, and the product wrappers.
#include "quiver/release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver_test_support.h"
#include "support/fault_filesystem.h"
#include "support/temp_dir.h"

namespace quiver {
namespace {

using ostrum::filesystem::path;
using quiver::testing::digest;
using quiver::testing::manifestText;
using quiver::testing::ProblemCapture;
using quiver::testing::rawFile;
using velmora::testing::LogCapture;

using quiver::testing::texts;
using quiver::testing::u;

template <class Map>
std::vector<std::string> keys(const Map& map) {
    std::vector<std::string> out;
    for (const auto& item : map)
        out.push_back(item.first.toUnixyPath());
    std::sort(out.begin(), out.end());
    return out;
}

// The release of `text`; `err` gets the problems logged while it is built.
release build(const std::string& text, std::string* err = nullptr) {
    ProblemCapture problems;
    release r = release::fromQuiverManifestContents(text);
    if (err)
        *err = problems.take();
    return r;
}

TEST(ReleaseFromManifest, FileAddsItsAncestorsAndTheRoot) {
    std::string err;
    release r = build(manifestText({rawFile("a/b/c", digest('1'), 5, true)}), &err);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(err, "");
    EXPECT_EQ(texts(r.directories), (std::vector<std::string>{".", "a", "a/b"}));
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files.at(u("a/b/c")), (file_entry{digest('1'), permissions::executable, 5}));
    EXPECT_TRUE(r.links.empty());
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources.at(digest('1')).size(), 1u);

    // An empty "files" object is a valid, empty tree.
    release empty = build(R"({"files": {}})");
    EXPECT_TRUE(empty.valid);
    EXPECT_EQ(texts(empty.directories), (std::vector<std::string>{"."}));
}

// Folders of equal names at other places and depths, met one after another
// in key order, are each stored with all their ancestors.
TEST(ReleaseFromManifest, EveryFolderOfEveryFileIsStored) {
    const struct {
        std::vector<std::string> files;
        std::vector<std::string> directories;
    } cases[] = {
        {{"x/sub/f", "y/sub/f"}, {".", "x", "x/sub", "y", "y/sub"}},
        {{"a/b/f", "a/b/g", "a/b/h/i", "a/bb/j", "a/f"}, {".", "a", "a/b", "a/b/h", "a/bb"}},
        {{"p/q/r/s", "p/q/t", "q/r/s"}, {".", "p", "p/q", "p/q/r", "q", "q/r"}},
        {{"f", "g/h", "i"}, {".", "g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.front());
        std::vector<std::string> entries;
        for (const std::string& file : c.files)
            entries.push_back(rawFile(file, digest('1'), 5, false));
        std::string err;
        const release r = build(manifestText(entries), &err);
        EXPECT_TRUE(r.valid) << err;
        EXPECT_EQ(texts(r.directories), c.directories);
        EXPECT_EQ(r.files.size(), c.files.size());
    }
}

TEST(ReleaseFromManifest, SourcesSmallestFirstAndSharedByContent) {
    const std::string content = digest('c');
    const std::string text = manifestText({
        R"("big": {"downloads": {
            "raw": {"sha1": ")" +
            content + R"(", "size": 1200, "url": "https://cdn.test/raw"},
            "lzma": {"sha1": ")" +
            digest('d') + R"(", "size": 400, "url": "https://cdn.test/lzma"},
            "zstd": {"sha1": ")" +
            digest('e') + R"(", "size": 300, "url": "https://cdn.test/zstd"}}})",
        rawFile("copy", content, 1200),
        R"("dir": {"type": "directory"})",
        R"("dir/link": {"type": "link", "target": "../big"})",
    });
    std::string err;
    release r = build(text, &err);
    EXPECT_TRUE(r.valid) << err;
    EXPECT_EQ(texts(r.directories), (std::vector<std::string>{".", "dir"}));
    EXPECT_EQ(keys(r.files), (std::vector<std::string>{"big", "copy"}));
    EXPECT_EQ(r.links.at(u("dir/link")), u("../big"));  // kept as written

    ASSERT_EQ(r.sources.size(), 1u);  // both files share one content
    const release::source_set& sources = r.sources.at(content);
    ASSERT_EQ(sources.size(), 3u);  // the copy's raw source equals the big file's
    std::vector<source_entry> ordered(sources.begin(), sources.end());
    EXPECT_EQ(ordered[0].compression, CompressionType::Unknown);  // unknown names are kept
    EXPECT_EQ(ordered[0].size, 300u);
    EXPECT_EQ(ordered[1].compression, CompressionType::Lzma);
    EXPECT_EQ(ordered[1].sha1, digest('d'));
    EXPECT_EQ(ordered[1].url, "https://cdn.test/lzma");
    EXPECT_EQ(ordered[1].size, 400u);
    EXPECT_EQ(ordered[1].kind, source_entry::kDownload);
    EXPECT_EQ(ordered[2].compression, CompressionType::Raw);
    EXPECT_EQ(ordered[2].size, 1200u);
    EXPECT_EQ(ordered[2].url, "https://cdn.test/raw");  // of equal sources, the first visited
}

// Contents whose digests differ in any one byte are told apart, each keyed by
// its own text, the sources of one content gathered under it.
TEST(ReleaseFromManifest, SourcesAreKeyedByEveryByteOfTheirDigest) {
    const std::string base = "0123456789abcdef0123456789abcdef01234567";
    std::vector<std::string> digests;
    for (std::size_t at : {0u, 15u, 16u, 31u, 32u, 39u}) {
        std::string changed = base;
        changed[at] = changed[at] == 'f' ? '0' : 'f';
        digests.push_back(changed);
    }
    digests.push_back(base);
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < digests.size(); ++i) {
        entries.push_back(rawFile("f" + std::to_string(i), digests[i], 10 + i));
        entries.push_back(rawFile("g" + std::to_string(i), digests[i], 10 + i));
    }
    std::string err;
    const release r = build(manifestText(entries), &err);
    ASSERT_TRUE(r.valid) << err;
    std::vector<std::string> keyed;
    for (const auto& [content, sources] : r.sources) {
        keyed.push_back(content);
        ASSERT_EQ(sources.size(), 1u) << content;  // the two files' raw sources are equal
        EXPECT_EQ(sources.begin()->sha1, content);
        EXPECT_EQ(sources.begin()->url, "https://cdn.test/" + content);
    }
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(keyed, digests);
}

// Every problem makes the release not valid with one line in the log; the
// other entries are still recorded.
TEST(ReleaseFromManifest, ProblemsAreWrittenAndMakeTheReleaseInvalid) {
    const std::string good = rawFile("good/file", digest('9'), 1);
    struct Case {
        const char* name;
        std::string member;
        std::string line;  // expected in the log
    };
    const Case cases[] = {
        {"only an lzma download",
         R"("x": {"downloads": {"lzma": {"sha1": ")" + digest('1') +
             R"(", "size": 1, "url": "u"}}})",
         "File x has no raw download entry.\n"},
        {"raw is matched case-sensitively",
         R"("x": {"downloads": {"RAW": {"sha1": ")" + digest('1') +
             R"(", "size": 1, "url": "u"}}})",
         "File x has no raw download entry.\n"},
        {"no download has an URL",
         R"("x": {"downloads": {"raw": {"sha1": ")" + digest('1') + R"(", "size": 1}}})",
         "ignoring raw source of x without an URL...\nfile x, has no downloads... it's pure "
         "bad.\n"},
        {"link without target", R"("x": {"type": "link"})", "symlink x target is empty...\n"},
        {"link with an empty target", R"("x": {"type": "link", "target": ""})",
         "symlink x target is empty...\n"},
        // Paths that would name a place outside the installation root or the
        // root itself.
        {"absolute path", rawFile("/etc/passwd", digest('1'), 1),
         "path '/etc/passwd' does not name a place below the installation root...\n"},
        {"parent component", rawFile("../outside", digest('1'), 1),
         "path '../outside' does not name a place below the installation root...\n"},
        {"parent component inside", rawFile("a/../../outside", digest('1'), 1),
         "path 'a/../../outside' does not name a place below the installation root...\n"},
        {"harmless-looking parent component", R"("a/..": {"type": "directory"})",
         "path 'a/..' does not name a place below the installation root...\n"},
        {"empty path", rawFile("", digest('1'), 1),
         "path '' does not name a place below the installation root...\n"},
        {"the root itself", R"(".": {"type": "directory"})",
         "path '.' does not name a place below the installation root...\n"},
        {"only separators", R"("//": {"type": "link", "target": "x"})",
         "path '//' does not name a place below the installation root...\n"},
        // Content SHA-1s name files in the staging folder.
        {"raw SHA-1 that is a path", rawFile("x", "../../x", 1),
         "File x has a raw SHA-1 that is not 40 lower-case hex digits.\n"},
        {"raw SHA-1 in upper case", rawFile("x", std::string(40, 'A'), 1),
         "File x has a raw SHA-1 that is not 40 lower-case hex digits.\n"},
        {"raw SHA-1 too short", rawFile("x", std::string(39, 'a'), 1),
         "File x has a raw SHA-1 that is not 40 lower-case hex digits.\n"},
        {"raw SHA-1 too long", rawFile("x", std::string(41, 'a'), 1),
         "File x has a raw SHA-1 that is not 40 lower-case hex digits.\n"},
        {"lzma SHA-1 that is a path",
         R"("x": {"downloads": {"raw": {"sha1": ")" + digest('1') +
             R"(", "size": 1, "url": "u"}, "lzma": {"sha1": "../x", "size": 1, "url": "v"}}})",
         "File x has a lzma download whose SHA-1 is not 40 lower-case hex digits.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        release r = build(manifestText({good, c.member}), &err);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(r.files.count(u("good/file")), 1u) << "other entries are still recorded";
        EXPECT_EQ(r.files.count(u("x")), 0u);
        EXPECT_EQ(r.directories.count(path()), 0u) << "no root in a release that is not valid";
    }
}

TEST(ReleaseFromManifest, DuplicatePathsAreReportedAndTheFirstKept) {
    std::string err;
    // Different texts, one path: keys are visited in text order.
    release r = build(manifestText({rawFile("a//b", digest('1'), 1), rawFile("a/b", digest('2'), 2),
                                    rawFile("a/./b", digest('3'), 3)}),
                      &err);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(err, "we already have this path... a/b\nwe already have this path... a/b\n");
    EXPECT_EQ(r.files.at(u("a/b")).sha1, digest('3'));  // "a/./b" sorts first

    // A spelling refused for its length names nothing, so the path it would
    // have named is no repeat.
    const std::string name = std::string(4000, 'n');
    const std::string respelled = "d" + std::string(100, '/') + name;  // sorts first
    release once = build(
        manifestText({rawFile("d/" + name, digest('1'), 1), rawFile(respelled, digest('2'), 1)}),
        &err);
    EXPECT_EQ(err, "path '" + respelled.substr(0, 40) + "...' is longer than 4095 bytes...\n");
    EXPECT_EQ(once.files.at(u("d/" + name)).sha1, digest('1'));
}

TEST(ReleaseFromManifest, NothingMayLieBelowALinkOfTheRelease) {
    struct Case {
        const char* name;
        std::vector<std::string> members;
        std::string err;
    };
    const Case cases[] = {
        {"file below a link",
         {R"("lib": {"type": "link", "target": "/etc"})", rawFile("lib/passwd", digest('1'), 1)},
         "path lib/passwd lies below a link of the same release...\n"},
        {"directory below a link",
         {R"("lib": {"type": "link", "target": "/etc"})", R"("lib/a/b": {"type": "directory"})"},
         "path lib/a lies below a link of the same release...\n"
         "path lib/a/b lies below a link of the same release...\n"},
        {"link below a link",
         {R"("a": {"type": "link", "target": "b"})", R"("a/c": {"type": "link", "target": "d"})"},
         "path a/c lies below a link of the same release...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        release r = build(manifestText(c.members), &err);
        EXPECT_FALSE(r.valid);
        // Each offending path once: directories, then files, then links.
        EXPECT_EQ(err, c.err);
    }

    // A link beside files, and a link whose target leaves the tree, are fine:
    // targets are kept as the release writes them.
    std::string err;
    release ok = build(manifestText({R"("lib": {"type": "link", "target": "../../etc"})",
                                     rawFile("libx/a", digest('1'), 1),
                                     R"("bin/l": {"type": "link", "target": "/usr/bin/env"})"}),
                       &err);
    EXPECT_TRUE(ok.valid) << err;
    EXPECT_EQ(ok.links.at(u("lib")), u("../../etc"));
    EXPECT_EQ(ok.links.at(u("bin/l")), u("/usr/bin/env"));
}

// A manifest that a release refuses: its members, and the problems logged.
struct Refused {
    const char* name;
    std::vector<std::string> members;
    std::string lines;
};

// Each case's members beside a good file: the release is not valid, exactly
// the case's lines are logged, and the good file is still recorded.
void expectRefused(const std::vector<Refused>& cases) {
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> members = c.members;
        members.push_back(rawFile("good/file", digest('9'), 1));
        std::string err;
        release r = build(manifestText(members), &err);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(err, c.lines);
        EXPECT_EQ(r.files.count(u("good/file")), 1u) << "other entries are still recorded";
    }
}

// A path is a file or a folder, never both: applying such a release would
// fail half way, after its deletions ran, and on every later start too.
TEST(ReleaseFromManifest, NoFileMayAlsoBeAFolder) {
    expectRefused({
        {"file below a file",
         {rawFile("d/f", digest('1'), 1), rawFile("d/f/g", digest('2'), 1)},
         "path d/f is a file and a folder of the same release...\n"},
        {"file two levels below a file",
         {rawFile("a", digest('1'), 1), rawFile("a/b/c", digest('2'), 1)},
         "path a is a file and a folder of the same release...\n"},
        {"folder below a file",
         {rawFile("d/f", digest('1'), 1), R"("d/f/g": {"type": "directory"})"},
         "path d/f is a file and a folder of the same release...\n"},
        {"link below a file",
         {rawFile("f", digest('1'), 1), R"("f/l": {"type": "link", "target": "x"})"},
         "path f is a file and a folder of the same release...\n"},
        {"each such file once",
         {rawFile("a", digest('1'), 1), rawFile("a/x", digest('2'), 1),
          rawFile("a/y", digest('2'), 1), rawFile("b", digest('1'), 1),
          rawFile("b/z", digest('3'), 1)},
         "path a is a file and a folder of the same release...\n"
         "path b is a file and a folder of the same release...\n"},
    });

    // Names that only begin like a file's are other paths.
    std::string err;
    release ok =
        build(manifestText({rawFile("d/f", digest('1'), 1), rawFile("d/f.d/g", digest('2'), 1),
                            rawFile("d/fg/h", digest('3'), 1)}),
              &err);
    EXPECT_TRUE(ok.valid) << err;
}

// A control byte in a key or a link target is refused before any path check:
// the system cuts a path at a NUL, so "lnk\u0000" would write through the
// installed link "lnk", and "a" beside "a\u0000" would be two files at one
// place. The line shows the byte escaped.
TEST(ReleaseFromManifest, ControlBytesInKeysAndTargetsAreRefused) {
    expectRefused({
        {"NUL after a link's name",
         {R"("lnk": {"type": "link", "target": "/etc"})", rawFile("lnk\\u0000", digest('1'), 1)},
         "path 'lnk\\x00' holds a control character...\n"},
        {"NUL makes a second name for one file",
         {rawFile("a", digest('1'), 1), rawFile("a\\u0000", digest('2'), 1)},
         "path 'a\\x00' holds a control character...\n"},
        {"NUL hides a parent component",
         {rawFile("..\\u0000x/y", digest('1'), 1)},
         "path '..\\x00x/y' holds a control character...\n"},
        {"newline",
         {R"("d\nx": {"type": "directory"})"},
         "path 'd\\x0ax' holds a control character...\n"},
        {"unit separator, the last control byte",
         {rawFile("a/\\u001f", digest('1'), 1)},
         "path 'a/\\x1f' holds a control character...\n"},
        {"DEL",
         {rawFile("a\\u007f", digest('1'), 1)},
         "path 'a\\x7f' holds a control character...\n"},
        {"NUL in a link target",
         {R"("l": {"type": "link", "target": "x\u0000/../../etc"})"},
         "symlink l target holds a control character...\n"},
        {"tab in a link target",
         {R"("l": {"type": "link", "target": "x\ty"})"},
         "symlink l target holds a control character...\n"},
    });

    // Bytes from 0x20 up, and those above 0x7F (UTF-8), are ordinary.
    std::string err;
    release ok = build(manifestText({rawFile(" ~\\u00e9/x", digest('1'), 1),
                                     R"("l": {"type": "link", "target": "\u00e9 y"})"}),
                       &err);
    EXPECT_TRUE(ok.valid) << err;
    EXPECT_EQ(ok.files.count(u(" ~\xc3\xa9/x")), 1u);
}

// A key longer than the system's path limit, or deeper than the bound on
// components, is refused before its ancestors are stored; so are directories
// that together would outgrow the manifest. The limits themselves pass.
TEST(ReleaseFromManifest, OverlongAndOverdeepKeysAreRefused) {
    auto deep = [](std::size_t components, const std::string& name) {
        std::string key;
        for (std::size_t i = 1; i < components; ++i)
            key += "a/";
        return key + name;
    };
    std::string err;
    // Exactly at the limits: 4095 bytes, 128 components.
    const std::string longest = std::string(4000, 'x') + "/" + std::string(94, 'y');
    release ok = build(manifestText({rawFile(longest, digest('1'), 1),
                                     rawFile(deep(kMaxPathComponents, "f"), digest('2'), 1)}),
                       &err);
    EXPECT_TRUE(ok.valid) << err;
    EXPECT_EQ(ok.directories.size(), 1 + 1 + (kMaxPathComponents - 1));

    const std::string tooLong = longest + "y";
    release r = build(manifestText({rawFile(tooLong, digest('1'), 1),
                                    R"("l": {"type": "link", "target": ")" + tooLong + R"("})",
                                    rawFile(deep(kMaxPathComponents + 1, "f"), digest('2'), 1)}),
                      &err);
    EXPECT_FALSE(r.valid);
    // Long keys are shown by their first 40 bytes.
    EXPECT_EQ(err, "path '" + deep(kMaxPathComponents + 1, "f").substr(0, 40) +
                       "...' is deeper than 128 components...\n"
                       "symlink l target is longer than 4095 bytes...\n"
                       "path '" +
                       std::string(40, 'x') + "...' is longer than 4095 bytes...\n");
    EXPECT_TRUE(r.directories.empty()) << "nothing of a refused key is stored";
    EXPECT_TRUE(r.files.empty() && r.links.empty());
}

// Memory stays proportional to the manifest whatever the shape of its keys:
// keys of the deepest allowed kind, each under its own top folder so that no
// ancestor is shared, stop being stored once the directories they imply
// outgrow the manifest; the release is then not valid.
TEST(ReleaseFromManifest, DirectoriesMayNotOutgrowTheManifest) {
    std::vector<std::string> members;
    for (int i = 0; i < 64; ++i) {
        std::string key = "t" + std::to_string(i);
        for (std::size_t c = 1; c < kMaxPathComponents; ++c)
            key += "/a";
        members.push_back("\"" + key + R"(": {"type": "directory"})");
    }
    std::string err;
    release r = build(manifestText(members), &err);
    EXPECT_FALSE(r.valid);
    EXPECT_NE(err.find("the directories of the release outgrow its manifest...\n"),
              std::string::npos)
        << err;
    std::size_t stored = 0;
    for (const path& p : r.directories)
        stored += p.components.size();
    std::size_t keyBytes = 0;
    for (const std::string& m : members)
        keyBytes += m.size();
    EXPECT_LE(stored, keyBytes + kDirectoryComponentAllowance);

    // Deep keys that share their folders cost little and pass.
    std::vector<std::string> shared;
    for (int i = 0; i < 64; ++i) {
        std::string key;
        for (std::size_t c = 1; c < kMaxPathComponents; ++c)
            key += "a/";
        shared.push_back(rawFile(key + "f" + std::to_string(i), digest('1'), 1));
    }
    release ok = build(manifestText(shared), &err);
    EXPECT_TRUE(ok.valid) << err;
}

TEST(ReleaseFromManifest, UnreadableTextGivesAnEmptyInvalidRelease) {
    std::string err;
    release r = build(R"({"files": {"a": {"type": "file", "size": 3}}})", &err);
    EXPECT_FALSE(r.valid);
    EXPECT_TRUE(r.files.empty() && r.directories.empty() && r.links.empty() && r.sources.empty());
    // Only the reader's report: nothing of the document is looked at.
    EXPECT_EQ(err, "Error parsing manifest: ProductManifest.json.files[a].size: Unknown key\n");
    EXPECT_FALSE(release().valid);
}

TEST(ReleaseFromManifestFile, ReadsTheFileOrReportsTheError) {
    velmora::testing::TempDir dir;
    ostrum::filesystem::posix_filesystem real;
    const path file = path::fromUnixyPath(dir / "manifest.json");
    velmora::testing::writeFile(dir / "manifest.json",
                                manifestText({rawFile("bin/x", digest('a'), 7)}));

    std::error_code ec = std::make_error_code(std::errc::io_error);
    release r = release::fromQuiverManifestFile(real, file, ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(keys(r.files), std::vector<std::string>{"bin/x"});

    release missing = release::fromQuiverManifestFile(real, path::fromUnixyPath(dir / "nope"), ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(missing.valid);

    velmora::testing::FaultFilesystem faulty(real);
    faulty.inject(velmora::testing::Fault::on(velmora::testing::FsOp::read_file).error(EIO));
    release unread = release::fromQuiverManifestFile(faulty, file, ec);
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_FALSE(unread.valid);
    EXPECT_TRUE(unread.files.empty());
    EXPECT_EQ(faulty.openFiles(), 0u);
}

TEST(Product, ReadsOrGivesNothing) {
    LogCapture log;
    const std::string text = R"({"launcher-core-v2": [{"version": {"name": "7"}}]})";
    std::optional<product> p = product::fromQuiverManifestContents(text);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(std::string(p->components.at("launcher-core-v2").at(0).version.name), "7");

    EXPECT_FALSE(product::fromQuiverManifestContents(""));
    EXPECT_TRUE(log.lines().empty()) << "empty text is no reading error";
    EXPECT_FALSE(product::fromQuiverManifestContents("[1]"));
    EXPECT_EQ(log.messages("Error").size(), 1u);

    std::optional<product_all_platforms> all =
        product_all_platforms::fromQuiverManifestContents(R"({"linux": )" + text + "}");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->platforms.at("linux").components, p->components);
    EXPECT_FALSE(product_all_platforms::fromQuiverManifestContents(""));

    velmora::testing::TempDir dir;
    ostrum::filesystem::posix_filesystem fs;
    velmora::testing::writeFile(dir / "product.json", text);
    std::error_code ec;
    EXPECT_TRUE(product::fromQuiverManifestFile(fs, path::fromUnixyPath(dir / "product.json"), ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(product::fromQuiverManifestFile(fs, path::fromUnixyPath(dir / "none"), ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(
        product_all_platforms::fromQuiverManifestFile(fs, path::fromUnixyPath(dir / "none"), ec));
}

}  // namespace
}  // namespace quiver
