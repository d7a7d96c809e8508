/*
 * Checks the reading of update strategy, client id and channel from either of two JSON files. The
 * profiles file keeps the channel under "settings" and derives the id from "clientToken"; the
 * settings file has "deviceId" and "channel" at the top level. The result is 1 when a channel was
 * read, 0 on failure and 2 when the file does not exist. Strategy and id are set independently of
 * that result, and a document without a usable id falls back to stable versions unless it asks for
 * snapshots. Most tests pass text or a path through the helpers and compare the whole outcome,
 * untouched outputs included.
 */
#include "app/update_preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using quiver::SelectionStrategy;
using velmora::testing::Fault;
using velmora::testing::FaultFilesystem;
using velmora::testing::FsOp;
using velmora::testing::LogCapture;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// Compared in full, both where the warning must appear and where it must not.
constexpr char kNoClientId[] =
    "Failed to get clientToken from configuration, launcher updater will fall back to using "
    "stable versions instead of controlled experiment versions.";

// What one read left behind, starting from values that differ from every
// default so that untouched outputs show.
struct Outcome {
    // None of the results the tests expect (0, 1 and 2), so it cannot be mistaken for one.
    int result = -1;
    SelectionStrategy strategy = SelectionStrategy::Snapshots;
    std::uint32_t clientId = 0xdeadbeef;
    std::string channel = "untouched";
};

// Takes the base class so that the same helper serves the real filesystem and the fault-injecting
// wrapper.
Outcome readFrom(const ostrum::filesystem::base_filesystem& fs, const std::string& file,
                 bool isProfiles) {
    Outcome out;
    out.result = readUpdatePreferences(fs, path::fromUnixyPath(file), isProfiles, out.strategy,
                                       out.clientId, out.channel);
    return out;
}

// Uses a new directory and file for each call, so one row's document cannot reach the next. The
// outcome owns its strings and stays valid after the directory object is gone.
Outcome readText(const std::string& text, bool isProfiles) {
    TempDir dir;
    const std::string file = dir / "prefs.json";
    writeFile(file, text);
    ostrum::filesystem::posix_filesystem fs;
    return readFrom(fs, file, isProfiles);
}

// One document with everything it should produce. The strategy, the id and the warning are listed
// even for rows that fail, because a missing channel does not undo them.
struct Row {
    const char* name;
    const char* json;
    int result;
    SelectionStrategy strategy;
    std::uint32_t clientId;  // 0xdeadbeef: left as it was
    const char* channel;     // "untouched": left as it was
    bool warnsNoClientId;
};

void checkRows(const std::vector<Row>& rows, bool isProfiles) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so a warning from an earlier row cannot count for this one.
        LogCapture log;
        const Outcome out = readText(row.json, isProfiles);
        EXPECT_EQ(out.result, row.result);
        EXPECT_EQ(out.strategy, row.strategy);
        EXPECT_EQ(out.clientId, row.clientId);
        EXPECT_EQ(out.channel, row.channel);
        // Comparing with the row's flag checks absence as strictly as presence, so a needless
        // warning fails too.
        EXPECT_EQ(log.hasAt("Warning", kNoClientId), row.warnsNoClientId);
    }
}

constexpr auto kStable = SelectionStrategy::StableVersions;
constexpr auto kSnapshots = SelectionStrategy::Snapshots;
constexpr auto kExperiment = SelectionStrategy::ControlledExperiment;
// The same value as the initial clientId in Outcome; the two must change together.
constexpr std::uint32_t kUntouched = 0xdeadbeef;

// With a token the strategy is the controlled experiment unless the file names another known one.
// The match is case-sensitive: "Snapshots" is unknown and counts as not given. Without a token the
// strategy is stable versions, except that an explicit "snapshots" is kept; the warning is logged
// either way.
TEST(ReadUpdatePreferences, ProfilesFile) {
    // The result follows the channel alone. Token "0102" with empty settings gives 0, yet the
    // strategy is the experiment and the id 0x01 ^ 0x02 = 3. The reverse also holds: an empty
    // token with a channel gives 1 and leaves the id untouched.
    checkRows(
        {
            // Two pieces: the exclusive-or of their byte values.
            {"token and channel", R"({"clientToken":"0a03","settings":{"channel":"beta"}})", 1,
             kExperiment, 0x0a ^ 0x03, "beta", false},
            {"upper-case hex", R"({"clientToken":"FFa0","settings":{"channel":"c"}})", 1,
             kExperiment, 0xff ^ 0xa0, "c", false},
            // A final odd character is ignored.
            {"odd length", R"({"clientToken":"0a03f","settings":{"channel":"c"}})", 1, kExperiment,
             0x0a ^ 0x03, "c", false},
            // No whole piece: client id 0, yet a token was found.
            {"one character", R"({"clientToken":"f","settings":{"channel":"c"}})", 1, kExperiment,
             0, "c", false},
            {"stable strategy", R"({"clientToken":"0a","updateStrategy":"stable_versions",
              "settings":{"channel":"c"}})",
             1, kStable, 0x0a, "c", false},
            {"snapshots without token",
             R"({"updateStrategy":"snapshots","settings":{"channel":"c"}})", 1, kSnapshots,
             kUntouched, "c", true},
            // The experiment needs a client id: without a token it is the stable fallback.
            {"experiment without token",
             R"({"updateStrategy":"controlled_experiment","settings":{"channel":"c"}})", 1, kStable,
             kUntouched, "c", true},
            {"empty token", R"({"clientToken":"","settings":{"channel":"c"}})", 1, kStable,
             kUntouched, "c", true},
            {"unknown strategy", R"({"clientToken":"11","updateStrategy":"Snapshots",
              "settings":{"channel":"c"}})",
             1, kExperiment, 0x11, "c", false},
            // No channel: failed, but what was read stays set.
            {"settings without channel", R"({"clientToken":"0102","settings":{}})", 0, kExperiment,
             0x01 ^ 0x02, "untouched", false},
            {"no settings", R"({"clientToken":"0102"})", 0, kExperiment, 0x01 ^ 0x02, "untouched",
             false},
            // A top-level channel belongs to the settings file, not here.
            {"top-level channel only", R"({"channel":"beta"})", 0, kStable, kUntouched, "untouched",
             true},
        },
        true);
}

// A value of the wrong type counts as absent, field by field, and does not spoil the rest of the
// document. The token 1234 gives the stable fallback but the channel "c" is still read; a numeric
// strategy next to token "01" gives the experiment with id 1.
TEST(ReadUpdatePreferences, ProfilesFileOfWrongTypes) {
    // The array root is valid JSON, so it takes the same path as an empty object: stable strategy,
    // warning, result 0. Text that fails to parse leaves the strategy untouched instead.
    checkRows(
        {
            {"token a number", R"({"clientToken":1234,"settings":{"channel":"c"}})", 1, kStable,
             kUntouched, "c", true},
            {"token an object", R"({"clientToken":{"a":1},"settings":{"channel":"c"}})", 1, kStable,
             kUntouched, "c", true},
            {"strategy a number", R"({"clientToken":"01","updateStrategy":1,
              "settings":{"channel":"c"}})",
             1, kExperiment, 1, "c", false},
            {"settings a string", R"({"settings":"beta"})", 0, kStable, kUntouched, "untouched",
             true},
            {"settings an array", R"({"settings":[{"channel":"beta"}]})", 0, kStable, kUntouched,
             "untouched", true},
            {"channel a number", R"({"settings":{"channel":7}})", 0, kStable, kUntouched,
             "untouched", true},
            {"channel null", R"({"settings":{"channel":null}})", 0, kStable, kUntouched,
             "untouched", true},
            {"root an array", R"([{"clientToken":"01"}])", 0, kStable, kUntouched, "untouched",
             true},
        },
        true);
}

// The device id is used as a number, without the folding that tokens go through. 4294967301 is
// 2^32 + 5, so its low 32 bits give 5; the largest 64-bit value, 2^64 - 1, gives 0xffffffff.
TEST(ReadUpdatePreferences, SettingsFile) {
    // The type check comes before the truncation: -1 leads to the fallback with the id untouched,
    // not to 0xffffffff, and 1.5 is not rounded. The channel is looked up at the top level only,
    // so one inside "settings" gives result 0.
    checkRows(
        {
            {"device id and channel", R"({"deviceId":5,"channel":"beta"})", 1, kExperiment, 5,
             "beta", false},
            {"snapshots", R"({"deviceId":5,"updateStrategy":"snapshots","channel":"c"})", 1,
             kSnapshots, 5, "c", false},
            {"stable", R"({"deviceId":5,"updateStrategy":"stable_versions","channel":"c"})", 1,
             kStable, 5, "c", false},
            // Truncated to its low 32 bits.
            {"device id beyond 32 bits", R"({"deviceId":4294967301,"channel":"c"})", 1, kExperiment,
             5, "c", false},
            {"largest 64-bit device id", R"({"deviceId":18446744073709551615,"channel":"c"})", 1,
             kExperiment, 0xffffffffu, "c", false},
            {"device id missing", R"({"channel":"c"})", 1, kStable, kUntouched, "c", true},
            {"device id null", R"({"deviceId":null,"channel":"c"})", 1, kStable, kUntouched, "c",
             true},
            // Not an unsigned number: treated as missing.
            {"device id a string", R"({"deviceId":"5","channel":"c"})", 1, kStable, kUntouched, "c",
             true},
            {"device id negative", R"({"deviceId":-1,"channel":"c"})", 1, kStable, kUntouched, "c",
             true},
            {"device id fractional", R"({"deviceId":1.5,"channel":"c"})", 1, kStable, kUntouched,
             "c", true},
            {"device id beyond 64 bits", R"({"deviceId":1e30,"channel":"c"})", 1, kStable,
             kUntouched, "c", true},
            {"device id a boolean", R"({"deviceId":true,"channel":"c"})", 1, kStable, kUntouched,
             "c", true},
            {"experiment without device id",
             R"({"updateStrategy":"controlled_experiment","channel":"c"})", 1, kStable, kUntouched,
             "c", true},
            // The locale is read elsewhere; a wrong type here changes nothing.
            {"locale not a string", R"({"deviceId":3,"locale":42,"channel":"c"})", 1, kExperiment,
             3, "c", false},
            {"channel missing", R"({"deviceId":3})", 0, kExperiment, 3, "untouched", false},
            {"channel in settings only", R"({"settings":{"channel":"beta"}})", 0, kStable,
             kUntouched, "untouched", true},
            {"channel an object", R"({"channel":{"name":"beta"}})", 0, kStable, kUntouched,
             "untouched", true},
        },
        false);
}

// A token is split into pieces of two characters, each read as one hexadecimal byte, and the bytes
// are combined by exclusive-or. The id therefore stays within 0 to 255 however long the token is.
TEST(ClientIdFromToken, Pieces) {
    struct Case {
        const char* token;
        std::uint32_t id;
    };
    // "0102040" splits into 01, 02 and 04 with a last 0 left over, giving 1 ^ 2 ^ 4 = 7. Reading a
    // piece stops at the first character that is not a digit, so "1z" counts as 1 while "z1"
    // counts as 0.
    const Case cases[] = {
        {"", 0},
        {"7", 0},
        {"ff", 0xff},
        {"ffff", 0},  // equal pieces cancel out
        {"0102040", 0x01 ^ 0x02 ^ 0x04},
        {"zz", 0},  // no hexadecimal digit: contributes nothing
        {"1z", 1},  // the leading digit counts
        {"z1", 0},
        {"aBcD", 0xab ^ 0xcd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(clientIdFromToken(c.token), c.id);
    }
}

// Absence has its own result, 2, which lets a caller tell it from a file that exists but cannot be
// used, which gives 0.
TEST(ReadUpdatePreferences, MissingFileIsNotFoundAndSilent) {
    TempDir dir;
    ostrum::filesystem::posix_filesystem fs;
    for (bool isProfiles : {true, false}) {
        LogCapture log;
        const Outcome out = readFrom(fs, dir / "absent.json", isProfiles);
        EXPECT_EQ(out.result, 2);
        EXPECT_EQ(out.channel, "untouched");
        EXPECT_EQ(out.clientId, kUntouched);
        // Covers all levels, so even the warning about the missing client id must not appear for
        // an absent file.
        EXPECT_TRUE(log.messages().empty());
    }
}

// A document is taken whole or not at all: a valid channel followed by trailing text, or given
// twice, is not used.
TEST(ReadUpdatePreferences, TextThatIsNotStrictJson) {
    const char* const texts[] = {
        "",
        "not json",
        R"({"channel":"beta")",
        R"({"channel":"beta"} trailing)",
        R"({"channel":"a","channel":"b"})",  // duplicate keys
        R"("just a string")",                // strict documents are objects or arrays
        "\xff\xfe{}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        LogCapture log;
        const Outcome out = readText(text, false);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.channel, "untouched");
        EXPECT_EQ(out.clientId, kUntouched);
        // Still the initial value of Outcome. A parse failure returns before the strategy is
        // decided, so not even the stable fallback is written.
        EXPECT_EQ(out.strategy, kSnapshots);
        bool reported = false;
        // Only the start of the line is compared, since the text after it depends on the parser. A
        // search with rfind from position 0 can match nowhere but at the beginning.
        for (const std::string& line : log.messages("Error"))
            reported |= line.rfind("Failed to parse configuration file: ", 0) == 0;
        EXPECT_TRUE(reported);
    }
}

TEST(ReadUpdatePreferences, DeepNestingFailsWithoutCrash) {
    // The brackets are balanced, so the text is not rejected for being incomplete. A parser that
    // recurses once per level without a limit could run out of stack at a depth of 200000.
    const std::string text = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(readText(text, true).result, 0);
}

TEST(ReadUpdatePreferences, OversizedFileRefusedBeforeReading) {
    TempDir dir;
    const std::string file = dir / "huge.json";
    // Starts as a valid document, which the truncate call below then extends with zero bytes to
    // one byte over the cap.
    writeFile(file, R"({"channel":"beta"})");
    // Sparse: costs no disk, yet claims more than the cap.
    ASSERT_EQ(::truncate(file.c_str(), preferences::kMaxPreferencesFileBytes + 1), 0);
    ostrum::filesystem::posix_filesystem real;
    FaultFilesystem fs(real);
    for (bool isProfiles : {true, false}) {
        LogCapture log;
        EXPECT_EQ(readFrom(fs, file, isProfiles).result, 0);
        // Both kinds of file fail, but only the settings file logs the size error; for the
        // profiles file the line must be absent.
        EXPECT_EQ(log.hasAt("Error", "Failed to determine configuration file size: File too large"),
                  !isProfiles);
    }
    // Zero reads over both passes show that the size is checked first. This has to stand before
    // the next part, which does read through the same wrapper.
    EXPECT_EQ(fs.calls(FsOp::read_file), 0u);

    // Exactly at the cap is read.
    std::string padded = R"({"channel":"beta"})";
    // Spaces after the closing brace are legal JSON whitespace, so the document still parses when
    // its size is exactly the cap.
    padded.resize(preferences::kMaxPreferencesFileBytes, ' ');
    writeFile(file, padded);
    LogCapture log;
    const Outcome out = readFrom(fs, file, false);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.channel, "beta");
}

TEST(ReadUpdatePreferences, NotARegularFile) {
    TempDir dir;
    ostrum::filesystem::posix_filesystem fs;
    const std::string folder = dir / "folder.json";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Both are read as the settings file, the kind for which a size error is logged, so the
    // message can be checked.
    for (const std::string& file : {folder, fifo}) {
        SCOPED_TRACE(file);
        LogCapture log;
        // A pipe nobody writes to must not block the run.
        EXPECT_EQ(readFrom(fs, file, false).result, 0);
        EXPECT_TRUE(
            log.hasAt("Error", "Failed to determine configuration file size: Invalid argument"));
    }
}

// Fails one filesystem step at a time, for both kinds of file. A failure matters only until the
// content is in memory: an error on close is logged, but the result is 1 and the channel is used.
TEST(ReadUpdatePreferences, FilesystemFailures) {
    TempDir dir;
    const std::string file = dir / "prefs.json";
    // Complete as either kind of file.
    writeFile(
        file,
        R"({"deviceId":9,"clientToken":"09","channel":"beta","settings":{"channel":"beta"}})");
    struct Case {
        FsOp op;
        int errnum;
        int result;
        const char* line;      // the error line, "" for none
        bool onlyForSettings;  // the profiles file keeps quiet about it
    };
    // A failing existence check gives 0 and not 2, because an error does not prove that the file
    // is absent. It also logs no error line for either kind, unlike the steps after it.
    const Case cases[] = {
        {FsOp::exists, EACCES, 0, "", false},
        {FsOp::identify_open_file, EACCES, 0,
         "Failed to determine configuration file size: Permission denied", true},
        {FsOp::open_file, EACCES, 0, "Failed to open configuration file: Permission denied", true},
        {FsOp::read_file, EIO, 0, "Failed to read configuration file: Input/output error", false},
        // The content was read: it is still used.
        {FsOp::close_file, EIO, 1, "Failed to close configuration file: Input/output error", false},
    };
    ostrum::filesystem::posix_filesystem real;
    for (const Case& c : cases) {
        for (bool isProfiles : {true, false}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " " << isProfiles);
            // A new wrapper for each pass keeps a fault and the open-file count from carrying
            // over.
            FaultFilesystem fs(real);
            fs.inject(Fault::on(c.op).error(c.errnum));
            LogCapture log;
            const Outcome out = readFrom(fs, file, isProfiles);
            EXPECT_EQ(out.result, c.result);
            // For the open_file case this is true for settings and false for profiles; for
            // read_file it is true for both, and for exists, with its empty line, false for both.
            const bool expectLine = *c.line != '\0' && !(c.onlyForSettings && isProfiles);
            if (expectLine)
                EXPECT_TRUE(log.hasAt("Error", c.line));
            else
                EXPECT_TRUE(log.messages("Error").empty());
            // The file must be released on each path, including those where reading or closing it
            // fails.
            EXPECT_EQ(fs.openFiles(), 0u);
            // The document suits both layouts, so a result of 1 has to bring "beta" for either
            // kind, and a failure must leave the channel alone.
            EXPECT_EQ(out.channel, c.result == 1 ? "beta" : "untouched");
        }
    }
}

// Meets a real permission error instead of an injected one. It has to run without privileges,
// because root can read a file whatever its mode bits say.
TEST(ReadUpdatePreferences, UnreadableFile) {
    TempDir dir;
    const std::string file = dir / "prefs.json";
    writeFile(file, R"({"channel":"beta"})");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    velmora::testing::openToEveryone(dir.path());
    // Set again so that mode 0 is in force at the time of the read, whatever the call above did to
    // the file.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // The callback reports through its return value, 0 when the read failed and left the channel
    // untouched and 1 otherwise, and the expectation is checked outside it.
    const int status = velmora::testing::runUnprivileged([&] {
        ostrum::filesystem::posix_filesystem fs;
        const Outcome out = readFrom(fs, file, false);
        return out.result == 0 && out.channel == "untouched" ? 0 : 1;
    });
    // Distinct from the 0 and 1 that the callback returns, so a machine where privileges cannot be
    // dropped skips the test instead of failing it.
    if (status == 125)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

}  // namespace
