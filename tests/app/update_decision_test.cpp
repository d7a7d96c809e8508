/*
 * Checks how a component's update is decided from the releases on offer, and how the installed
 * version is read from its version file. The strategy selects a release, which fills the entry;
 * the behaviour and a comparison of the entry's version with the current one then set the update
 * flag. The version file tests join both halves: bytes written to disk go through the reader, and
 * its result is handed to the decision as the current version. That comparison is exact, so the
 * tests also pin what the reader keeps, cuts or leaves alone.
 */
#include "app/update_decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "report/recording_sink.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using quiver::SelectionStrategy;
using velmora::testing::LogCapture;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// The URL is built from the version and the hash is 40 times 'a', so a test can state the expected
// entry from the version alone: "b" gives a URL ending in "/b.json".
quiver::Release release(const std::string& version, int progress = 100) {
    quiver::Release r;
    r.version.name = version;
    r.availability.progress = progress;
    r.manifest.url = "https://cdn.example/" + version + ".json";
    r.manifest.sha1 = std::string(40, 'a');
    return r;
}

quiver::product productWith(const std::string& name, std::vector<quiver::Release> releases) {
    quiver::product p;
    p.components[name] = std::move(releases);
    return p;
}

// Holds both outputs of determineUpdateFor. They are read as well as written there, so a test may
// preset them to see what survives a call.
struct Decision {
    bool update = true;  // the opposite of the default, so "set to false" shows
    std::optional<UpdateEntry> entry;
};

// Fixes the strategy to StableVersions and the client id to 0, leaving behaviour, versions and
// product as the only things that vary. Tests that need another strategy or a preset entry call
// determineUpdateFor directly.
Decision decide(const quiver::product& product, UpdateBehaviour behaviour,
                const std::string& current, const std::string& name = "comp",
                std::optional<path> versionFile = std::nullopt) {
    Decision d;
    determineUpdateFor(product, SelectionStrategy::StableVersions, behaviour, 0, name, current,
                       d.update, d.entry, std::move(versionFile));
    return d;
}

TEST(DetermineUpdateFor, BehaviourTable) {
    const quiver::product product = productWith("comp", {release("2.0")});
    struct Row {
        UpdateBehaviour behaviour;
        const char* current;
        bool update;
        const char* message;
    };
    // Force and Skip settle the flag whatever the current version is. Only under Normal does the
    // comparison count: "1.0" against release "2.0" updates, "2.0" against "2.0" does not.
    const Row rows[] = {
        {UpdateBehaviour::Force, "2.0", true, "comp update forced"},
        {UpdateBehaviour::Force, "1.0", true, "comp update forced"},
        // Any value above Normal acts as Force.
        {static_cast<UpdateBehaviour>(7), "2.0", true, "comp update forced"},
        {UpdateBehaviour::Normal, "1.0", true, "comp update is needed."},
        {UpdateBehaviour::Skip, "1.0", false,
         "comp update ignored because of command line options or previous update failure."},
        // Not installed at all, and still skipped.
        {UpdateBehaviour::Skip, "unknown", false,
         "comp update ignored because of command line options or previous update failure."},
        {UpdateBehaviour::Skip, "2.0", false,
         "comp update ignored because of command line options or previous update failure."},
        // The same text whatever the component.
        {UpdateBehaviour::Normal, "2.0", false, "Bootstrap is current"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.behaviour) << " " << row.current);
        LogCapture log;
        const Decision d = decide(product, row.behaviour, row.current);
        EXPECT_EQ(d.update, row.update);
        // The entry is filled even when no update follows, as in the Skip rows. The check is an
        // ASSERT because the next line dereferences the entry.
        ASSERT_TRUE(d.entry);
        EXPECT_EQ(d.entry->version, "2.0");
        EXPECT_TRUE(log.hasAt("Info", row.message));
        EXPECT_TRUE(log.hasAt("Info", "Deciding on update with strategy 0 and clientID 0"));
        // The comparison is logged before and apart from the behaviour's own message, so a forced
        // row with "2.0" logs both that no action is necessary and that the update is forced.
        // Comparing hasAt with a bool also proves that the other line is absent.
        const bool same = std::string(row.current) == "2.0";
        EXPECT_EQ(log.hasAt("Info", "Version of comp is current, no action is necessary."), same);
        EXPECT_EQ(
            log.hasAt("Info", "We should change comp from " + std::string(row.current) + " to 2.0"),
            !same);
    }
}

TEST(DetermineUpdateFor, FillsEntryFromSelectedRelease) {
    // The progress values and the order make the strategies disagree: the experiment call below
    // takes "b", the one at 100, while the snapshots call takes "a", the first in the list,
    // although its progress is only 50.
    const quiver::product product =
        productWith("comp", {release("a", 50), release("b", 100), release("c", 30)});
    Decision d;
    // Every field starts with a value that the selected release does not have, so any field that
    // is not overwritten would show.
    d.entry = UpdateEntry{"old", "old-url", "old-sha1", path::fromUnixyPath("/old/.version")};
    LogCapture log;
    determineUpdateFor(product, SelectionStrategy::ControlledExperiment, UpdateBehaviour::Normal,
                       4294967295u, "comp", "x", d.update, d.entry, std::nullopt);
    EXPECT_TRUE(log.hasAt("Info", "Deciding on update with strategy 2 and clientID 4294967295"));
    ASSERT_TRUE(d.entry);
    // (group 0 XOR 0xffffffff) % 100 = 95: only the release of progress 100 qualifies.
    EXPECT_EQ(d.entry->version, "b");
    EXPECT_EQ(d.entry->manifestUrl, "https://cdn.example/b.json");
    EXPECT_EQ(d.entry->manifestSha1, std::string(40, 'a'));
    // Overwritten field by field: the absent version file too.
    EXPECT_FALSE(d.entry->versionFile);

    const path file = path::fromUnixyPath("/x/.version");
    // The entry still holds "b" from the call above, so this covers replacing a filled entry, this
    // time going from no version file to a given one.
    determineUpdateFor(product, SelectionStrategy::Snapshots, UpdateBehaviour::Normal, 0, "comp",
                       "x", d.update, d.entry, file);
    EXPECT_EQ(d.entry->version, "a");
    EXPECT_EQ(d.entry->versionFile, file);
}

TEST(DetermineUpdateFor, MissingComponentOrRelease) {
    struct Case {
        const char* name;
        quiver::product product;
        const char* warning;
    };
    // The warnings tell the two situations apart, but both end alike: no entry, no update and the
    // same error.
    const Case cases[] = {
        {"absent", productWith("other", {release("1")}), "Remote manifest has no comp component."},
        {"no releases", productWith("comp", {}), "There is no comp release to change to."},
    };
    for (const Case& c : cases) {
        for (UpdateBehaviour behaviour :
             {UpdateBehaviour::Skip, UpdateBehaviour::Normal, UpdateBehaviour::Force}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << static_cast<int>(behaviour));
            // Created anew for each pass, so a crumb from an earlier behaviour cannot satisfy the
            // search below.
            velmora::testing::RecordingSink sink;
            LogCapture log;
            Decision d;
            {
                // The inner block ends the lifetime of the scoped sink right after the one call
                // under test.
                velmora::testing::ScopedReportSink scoped(&sink);
                d = decide(c.product, behaviour, "unknown");
            }
            // The flag started as true, so false here means that the failure path wrote it and did
            // not merely return early.
            EXPECT_FALSE(d.update);
            EXPECT_FALSE(d.entry);
            EXPECT_TRUE(log.hasAt("Warning", c.warning));
            // Reported even when updates are skipped.
            EXPECT_TRUE(
                log.hasAt("Error", "We cannot update comp because the manifest is not known."));
            bool crumb = false;
            for (const auto& record : sink.crumbs())
                crumb |= record.category == "update" && record.level == "error" &&
                         record.message.find("We cannot update comp") != std::string::npos;
            EXPECT_TRUE(crumb);
        }
    }
}

// Giving up depends on the entry being empty, not on the component being found in this call. With
// a preset entry the missing component is no obstacle, and the decision goes on to the Force
// branch.
TEST(DetermineUpdateFor, EntryFromBeforeSurvivesMissingComponent) {
    Decision d;
    d.entry = UpdateEntry{"1", "u", "s", std::nullopt};
    LogCapture log;
    determineUpdateFor(productWith("other", {}), SelectionStrategy::StableVersions,
                       UpdateBehaviour::Force, 0, "comp", "1", d.update, d.entry, std::nullopt);
    EXPECT_TRUE(d.update);
    // The flag was already true before the call, so this line is what shows that the Force branch
    // ran.
    EXPECT_TRUE(log.hasAt("Info", "comp update forced"));
}

// The version read from a file, against a release, under Normal.
class VersionFileDecision : public testing::Test {
  protected:
    // Returns the initial text unchanged when the reader fails, which is why "unknown" coming back
    // means that nothing was read.
    std::string readVersion(const std::string& initial = "unknown") {
        std::string version = initial;
        readComponentVersionFile(fs_, path::fromUnixyPath(file_), version);
        return version;
    }

    TempDir dir_;
    // Needs dir_ to be initialized first, so the order of these two members matters.
    std::string file_ = dir_ / ".version";
    ostrum::filesystem::posix_filesystem fs_;
};

// The reader does not trim, so the four bytes of "2.0" with its line end differ from the three of
// the release name. A version file therefore has to be written without a final newline, or the
// component would count as outdated at each check.
TEST_F(VersionFileDecision, LineEndMeansOutdated) {
    writeFile(file_, "2.0\n");
    const std::string version = readVersion();
    EXPECT_EQ(version, "2.0\n");
    LogCapture log;
    EXPECT_TRUE(
        decide(productWith("comp", {release("2.0")}), UpdateBehaviour::Normal, version).update);
}

TEST_F(VersionFileDecision, ExactContentIsCurrent) {
    writeFile(file_, "2.0");
    LogCapture log;
    EXPECT_FALSE(
        decide(productWith("comp", {release("2.0")}), UpdateBehaviour::Normal, readVersion())
            .update);
}

// A name that a version file cannot hold whole would never read back as
// current, and every start would install it again: such a release is not one
// to change to, whatever the behaviour.
TEST_F(VersionFileDecision, AReleaseNameLongerThanAVersionFileHoldsIsNoSuitableRelease) {
    // One byte over the bound: 129 bytes against the 128 that a version file holds, the two
    // numbers in the warning below.
    const std::string name(kMaxComponentVersionBytes + 1, 'v');
    writeFile(file_, name);
    const std::string version = readVersion();
    // An overlong file is cut to the first 128 bytes, not rejected, so the text read back can
    // never equal the full name.
    EXPECT_EQ(version, name.substr(0, kMaxComponentVersionBytes));
    for (UpdateBehaviour behaviour : {UpdateBehaviour::Normal, UpdateBehaviour::Force}) {
        LogCapture log;
        const Decision d = decide(productWith("comp", {release(name)}), behaviour, version);
        EXPECT_FALSE(d.update);
        EXPECT_FALSE(d.entry);
        EXPECT_TRUE(log.hasAt("Warning",
                              "The comp release's version name is 129 bytes long; a "
                              "version file holds 128, so it cannot be installed."))
            << testing::PrintToString(log.messages());
        // The unsuitable release is dropped during selection, so the decision continues as if the
        // list were empty and ends with the general warning and error too.
        EXPECT_TRUE(log.hasAt("Warning", "There is no comp release to change to."));
        EXPECT_TRUE(log.hasAt("Error", "We cannot update comp because the manifest is not known."));
    }

    // Exactly at the bound it still matches.
    const std::string fits(kMaxComponentVersionBytes, 'w');
    writeFile(file_, fits);
    LogCapture log;
    EXPECT_FALSE(
        decide(productWith("comp", {release(fits)}), UpdateBehaviour::Normal, readVersion())
            .update);
    // The check above would also pass if the release had been refused. A differing current version
    // leads to an update here, which proves that a name of 128 bytes is accepted.
    EXPECT_TRUE(decide(productWith("comp", {release(fits)}), UpdateBehaviour::Normal, "1").update);
}

// An empty file counts as a successful read: the result is "" and not the default "unknown".
TEST_F(VersionFileDecision, EmptyFileGivesEmptyVersion) {
    writeFile(file_, "");
    EXPECT_EQ(readVersion(), "");
}

TEST_F(VersionFileDecision, BytesAreKeptAsTheyAre) {
    // The explicit length is required, because building the string from the literal alone would
    // stop at the zero byte after "1".
    const std::string bytes("1\0\r\xff", 4);
    writeFile(file_, bytes);
    EXPECT_EQ(readVersion(), bytes);
}

TEST_F(VersionFileDecision, UnreadableKeepsTheDefault) {
    struct Case {
        // Serves as the trace label and also as the file name inside dir_, so the cases do not get
        // in each other's way.
        const char* name;
        // Puts the obstacle at the given path. It returns void because the ASSERT macros can only
        // be used in functions that do.
        std::function<void(const std::string&)> make;
        const char* error;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, "No such file or directory"},
        {"directory", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0755), 0); },
         "Is a directory"},
        // A pipe nobody writes to must not block the run.
        {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
         "Invalid argument"},
        {"link",
         [this](const std::string& f) {
             // The target is a readable file with a plausible version, so keeping the default
             // shows that the link itself is refused, not that its target could not be read.
             writeFile(dir_ / "elsewhere", "9.9");
             ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), f.c_str()), 0);
         },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_ / c.name;
        c.make(file);
        std::string version = "keep";
        LogCapture log;
        readComponentVersionFile(fs_, path::fromUnixyPath(file), version);
        EXPECT_EQ(version, "keep");
        // Whatever the obstacle, it is reported at Info level and under the "opening" message,
        // even where the kind of file is the problem.
        EXPECT_TRUE(log.hasAt("Info", "Error opening: " + file + ", Error message: " + c.error));
    }
}

// A regular file that opens but cannot be read: /proc/self/mem at offset 0,
// where nothing is mapped.
TEST_F(VersionFileDecision, ReadFailureKeepsTheDefault) {
    std::string version = "keep";
    LogCapture log;
    readComponentVersionFile(fs_, path::fromUnixyPath("/proc/self/mem"), version);
    EXPECT_EQ(version, "keep");
    // The wording differs from the open failures, so this also proves that the open succeeded and
    // the read was the step that failed.
    EXPECT_TRUE(log.hasAt("Info",
                          "Error reading component version from: /proc/self/mem, Error message: "
                          "Input/output error"));
}

TEST_F(VersionFileDecision, OpenFailureKeepsTheDefault) {
    // The content is valid, so only the injected open error can explain why "unknown" survives.
    writeFile(file_, "2.0");
    velmora::testing::FaultFilesystem fs(fs_);
    fs.inject(velmora::testing::Fault::on(velmora::testing::FsOp::open_for_reading).error(EACCES));
    std::string version = "unknown";
    LogCapture log;
    readComponentVersionFile(fs, path::fromUnixyPath(file_), version);
    EXPECT_EQ(version, "unknown");
    EXPECT_TRUE(
        log.hasAt("Info", "Error opening: " + file_ + ", Error message: Permission denied"));
}

}  // namespace
