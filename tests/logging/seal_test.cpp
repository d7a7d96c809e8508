// Sealed hidden messages: what the log receives, and opening it again with
// the recipient's secret key.
#include "logging/seal.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_test_support.h"
#include "logging/log.h"

namespace {

using logging::LogStream;
using logging::SealKeyPair;
using logging::SealReader;
using logging::Severity;
using velmora::testing::LogCapture;

// A hidden message's line split after its prefix.
struct SealedLine {
    std::string prefix;
    std::string packet;  // hexadecimal
    std::string box;     // hexadecimal
};

bool isLowerHex(const std::string& text) {
    // An empty text passes too, so callers check lengths separately.
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `line` taken apart; fails the test when it is not the sealed layout.
SealedLine split(const std::string& line) {
    SealedLine parts;
    // The first closing sequence ends the prefix. Failures here use EXPECT, because gtest's ASSERT
    // macros only work in functions that return void.
    const std::size_t end = line.find(")] ");
    EXPECT_NE(end, std::string::npos) << line;
    parts.prefix = line.substr(0, end + 3);
    const std::string rest = line.substr(end + 3);
    EXPECT_TRUE(rest.starts_with("[DATA]")) << line;
    // The marker takes 6 characters and the packet 64 digits, so the box starts at 70. A line that
    // ends earlier gets an empty box.
    parts.packet = rest.substr(6, 64);
    parts.box = rest.size() > 70 ? rest.substr(70) : "";
    EXPECT_TRUE(isLowerHex(parts.packet + parts.box)) << line;
    return parts;
}

// The recipient is a setting of the whole process. Each test seals for a key pair of its own and
// puts the built-in recipient back afterwards.
class SealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::optional<SealKeyPair> keys = SealKeyPair::generate();
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with
        // unset keys.
        ASSERT_TRUE(keys);
        keys_ = *keys;
        // The log is given the public half only. The secret half stays in keys_, where open() uses
        // it to read the lines back.
        logging::setSealRecipient(keys_.publicKeyHex());
    }
    void TearDown() override { logging::setSealRecipient(logging::builtInSealRecipient()); }

    // The outcome of opening `line` with the test's key, and what it opened.
    std::pair<SealReader::Outcome, std::string> open(const std::string& line) const {
        // A value no test logs, so that callers can tell whether the reader left its output alone.
        std::string opened = "untouched";
        const SealReader::Outcome outcome = SealReader(keys_).open(line, opened);
        return {outcome, opened};
    }

    SealKeyPair keys_;
};

TEST_F(SealTest, HiddenMessageIsSealedAndOpensAgain) {
    // The explicit length of 7 keeps the leading NUL, which would otherwise make the string empty.
    const std::string binary("\0\x01\xff\n\r\"\\", 7);
    const std::vector<std::string> messages = {
        "",  // still a box: nonce and tag
        "token 1234", binary, "Grüße ✓", std::string(100000, 'x'),
    };
    for (const std::string& message : messages) {
        LogCapture capture;
        // This has to stay directly above the log statement, whose source line is part of the
        // expected prefix.
        const unsigned line = __LINE__ + 1;
        LOGGING_WARNING.hide() << message;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& text = lines[0];
        SCOPED_TRACE(message.substr(0, 20));

        const SealedLine parts = split(text);
        EXPECT_EQ(velmora::testing::maskTime(parts.prefix),
                  "[Warning: TIME: seal_test.cpp(" + std::to_string(line) + ")] ");
        EXPECT_EQ(parts.packet.size(), 64u);
        // 24 bytes of nonce, 16 of tag, then the cipher text.
        EXPECT_EQ(parts.box.size(), 2 * message.size() + 80);
        // An empty message would be found in any text, and a very short one could occur in the
        // line by chance.
        if (message.size() >= 4) {
            EXPECT_EQ(text.find(message), std::string::npos);
        }

        const auto [outcome, opened] = open(text);
        EXPECT_EQ(outcome, SealReader::Outcome::Opened);
        // The reader returns the whole line in clear, with the readable prefix in front of the
        // opened message.
        EXPECT_EQ(opened, parts.prefix + message);
    }
}

TEST_F(SealTest, OneRunSharesThePacketButNotTheBoxes) {
    LogCapture capture;
    LOGGING_INFO.hide() << "same text";
    LOGGING_INFO.hide() << "same text";
    LOGGING_ERROR.hide() << "other text";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    const SealedLine first = split(lines[0]);
    const SealedLine second = split(lines[1]);
    const SealedLine third = split(lines[2]);
    // The packet belongs to the session and is repeated on its lines, which lets a line be opened
    // without the others. Each box has its own nonce, and the first 48 digits skipped below are
    // those 24 bytes.
    EXPECT_EQ(first.packet, second.packet);
    EXPECT_EQ(first.packet, third.packet);
    EXPECT_NE(first.box, second.box);
    // Not only the nonce differs: the cipher text does too.
    EXPECT_NE(first.box.substr(48), second.box.substr(48));
    for (const std::string& text : lines)
        EXPECT_EQ(open(text).first, SealReader::Outcome::Opened) << text;
}

TEST_F(SealTest, NewRecipientStartsANewSession) {
    LogCapture capture;
    LOGGING_INFO.hide() << "one";
    // Setting the same key again is enough to start a new exchange; the log does not keep the old
    // session for an unchanged recipient.
    logging::setSealRecipient(keys_.publicKeyHex());
    LOGGING_INFO.hide() << "two";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(split(lines[0]).packet, split(lines[1]).packet);
    EXPECT_EQ(open(lines[0]).second.substr(split(lines[0]).prefix.size()), "one");
    EXPECT_EQ(open(lines[1]).second.substr(split(lines[1]).prefix.size()), "two");
}

TEST_F(SealTest, MessageNotHiddenStaysInClear) {
    LogCapture capture;
    LOGGING_INFO << "plain words";
    // The marker only counts where the message begins. Inside a sentence it is ordinary text, so
    // the reader reports Clear and writes no output.
    LOGGING_INFO << "it mentions [DATA]00ff in passing";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(")] plain words")) << lines[0];
    for (const std::string& text : lines) {
        const auto [outcome, opened] = open(text);
        EXPECT_EQ(outcome, SealReader::Outcome::Clear) << text;
        EXPECT_EQ(opened, "untouched");
    }
}

// Streams without a prefix of their own (moved into) seal their whole text;
// joined streams keep the prefix readable.
TEST_F(SealTest, MovedAndJoinedStreamsAreSealedToo) {
    LogCapture capture;
    std::string movedPrefix;
    {
        LogStream original = logging::log(Severity::Info, "f.cpp", 9);
        // Copied while original still has its prefix. After the move the prefix lies inside the
        // box, and the opened text has to contain it again.
        movedPrefix = original.prefix();
        original.hide() << "secret-1";
        LogStream moved(std::move(original));
        moved << " more";
    }
    {
        LogStream source = logging::log(Severity::Error, "f.cpp", 6);
        source.hide() << "secret-2";
        LogStream joined;
        joined.takeOver(source);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[DATA]")) << lines[0];
    EXPECT_EQ(open(lines[0]),
              std::make_pair(SealReader::Outcome::Opened, movedPrefix + "secret-1 more"));
    const SealedLine joined = split(lines[1]);
    EXPECT_EQ(velmora::testing::maskTime(joined.prefix), "[Error: TIME: f.cpp(6)] ");
    EXPECT_EQ(open(lines[1]),
              std::make_pair(SealReader::Outcome::Opened, joined.prefix + "secret-2"));
}

TEST_F(SealTest, TamperedLineFailsToOpen) {
    LogCapture capture;
    LOGGING_INFO.hide() << "the text";
    const std::string line = capture.lines().at(0);
    // data is the first digit after the six characters of the marker, and box the first one after
    // the packet. The nonce ends at box + 48 and the tag at box + 80.
    const std::size_t data = split(line).prefix.size() + 6;
    const std::size_t box = data + 64;

    // One hexadecimal digit changed in each part of the line.
    const struct {
        const char* what;
        std::size_t at;
    } digits[] = {
        {"packet", data + 5},
        {"nonce", box + 3},
        {"tag", box + 48 + 7},
        {"cipher text", box + 80 + 1},
        {"last digit", line.size() - 1},
    };
    for (const auto& digit : digits) {
        std::string tampered = line;
        // Writing 1 over a 0 and 0 over anything else changes the digit for certain and keeps it
        // hexadecimal, so the refusal comes from the contents and not from the format.
        tampered[digit.at] = tampered[digit.at] == '0' ? '1' : '0';
        EXPECT_EQ(open(tampered).first, SealReader::Outcome::Failed) << digit.what;
    }

    const struct {
        const char* what;
        std::string text;
    } lines[] = {
        {"one digit cut off", line.substr(0, line.size() - 1)},
        {"one byte cut off", line.substr(0, line.size() - 2)},
        {"box without tag", line.substr(0, box + 48)},
        {"packet only", line.substr(0, box)},
        {"nothing after the marker", line.substr(0, data)},
        {"a digit that is not hexadecimal", line.substr(0, box + 2) + "g" + line.substr(box + 3)},
        {"a byte appended", line + "00"},
    };
    // All of these still carry the marker, so the answer has to be Failed. Clear would present a
    // damaged secret as an ordinary line.
    for (const auto& bad : lines)
        EXPECT_EQ(open(bad.text).first, SealReader::Outcome::Failed) << bad.what;
}

TEST_F(SealTest, WrongSecretKeyOpensNothing) {
    LogCapture capture;
    LOGGING_INFO.hide() << "for the right key only";
    const std::string line = capture.lines().at(0);
    std::optional<SealKeyPair> other = SealKeyPair::generate();
    ASSERT_TRUE(other);
    std::string opened = "untouched";
    // The reader is well formed but holds another key pair. It must refuse the line without
    // leaving partial output behind.
    EXPECT_EQ(SealReader(*other).open(line, opened), SealReader::Outcome::Failed);
    EXPECT_EQ(opened, "untouched");
}

TEST_F(SealTest, FirstSealFromManyThreadsMakesOneExchange) {
    constexpr int kThreads = 16;
    LogCapture capture;
    // The barrier lets the threads go together, so that several may find the new session not yet
    // set up. SetUp has just set the recipient, and nothing has been sealed since.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start, i] {
            start.arrive_and_wait();
            LOGGING_INFO.hide() << "thread " << i;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads));
    std::set<std::string> packets;
    std::set<std::string> opened;
    for (const std::string& text : lines) {
        packets.insert(split(text).packet);
        const auto [outcome, line] = open(text);
        EXPECT_EQ(outcome, SealReader::Outcome::Opened);
        opened.insert(line.substr(split(text).prefix.size()));
    }
    // One packet means that the threads shared a single exchange. Sixteen different opened texts
    // mean that no message was lost or sealed twice in place of another.
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(SealTest, FailedExchangeLosesTheMessageAndTheNextOneTriesAgain) {
    const std::string good = keys_.publicKeyHex();
    std::string upper = good;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Apart from the empty key and the two of wrong length, the keys have 64 characters, so they
    // must be refused for their contents. The one with the space, for example, drops a digit to
    // make room for it.
    const struct {
        const char* what;
        std::string key;
    } bad[] = {
        {"empty", ""},
        {"zero: a point of low order", std::string(64, '0')},
        // 1 is another point of low order on the curve.
        {"one: a point of low order", "01" + std::string(62, '0')},
        {"63 digits", good.substr(1)},
        {"65 digits", good + "0"},
        {"not hexadecimal", "zz" + good.substr(2)},
        {"surrounded by a space", " " + good.substr(1)},
    };
    for (const auto& key : bad) {
        SCOPED_TRACE(key.what);
        logging::setSealRecipient(key.key);
        LogCapture capture;
        LOGGING_ERROR.hide() << "lost secret";
        // The second message tries the exchange again with the same bad key. The earlier failure
        // may not leave a half-made session that this one would use.
        LOGGING_ERROR.hide() << "lost secret";
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& text : lines) {
            EXPECT_TRUE(text.ends_with(")] [DATA SAVE FAILED]")) << text;
            EXPECT_EQ(text.find("secret"), std::string::npos);
            // The failure text begins with [DATA but lacks the closing bracket of the marker, so
            // the reader takes the line for clear text.
            EXPECT_EQ(open(text).first, SealReader::Outcome::Clear);
        }
    }

    // Upper-case digits name the same key.
    for (const std::string& key : {good, upper}) {
        // A usable key after the failures must work at once, without a restart of the log.
        logging::setSealRecipient(key);
        LogCapture capture;
        LOGGING_ERROR.hide() << "kept secret";
        const std::string text = capture.lines().at(0);
        EXPECT_EQ(open(text).second, split(text).prefix + "kept secret");
    }
}

TEST(SealKeyPairTest, SecretKeyTextGivesThePairBack) {
    std::optional<SealKeyPair> keys = SealKeyPair::generate();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->publicKeyHex().size(), 64u);
    EXPECT_TRUE(isLowerHex(keys->publicKeyHex() + keys->secretKeyHex()));
    EXPECT_NE(keys->publicKeyHex(), keys->secretKeyHex());

    // White space around the digits is accepted, as in a key read from a text file with its line
    // end.
    for (const std::string& text : {keys->secretKeyHex(), keys->secretKeyHex() + "\n",
                                    "  " + keys->secretKeyHex() + " \r\n"}) {
        std::optional<SealKeyPair> read = SealKeyPair::fromSecretKeyHex(text);
        ASSERT_TRUE(read);
        // The text contains the secret half only, so the public half has to be derived from it
        // again.
        EXPECT_EQ(read->publicKeyHex(), keys->publicKeyHex());
        EXPECT_EQ(read->secretKeyHex(), keys->secretKeyHex());
    }
    const std::string secret = keys->secretKeyHex();
    // The refused texts are empty, two digits too short or too long, or contain a character that
    // is not a digit. White space in the middle is refused too, unlike at the ends.
    for (const std::string& text :
         {std::string(), secret.substr(2), secret + "00", "x" + secret.substr(1),
          secret.substr(0, 32) + " " + secret.substr(32)})
        EXPECT_FALSE(SealKeyPair::fromSecretKeyHex(text)) << text;

    EXPECT_NE(SealKeyPair::generate()->secretKeyHex(), secret);
}

TEST(SealBuildTest, DefaultBuildHasNoRecipient) {
    // The test build is configured without a key; a build with one is
    // checked to carry 64 hexadecimal digits when it is configured.
    const std::string_view key = logging::builtInSealRecipient();
    EXPECT_TRUE(key.empty() || key.size() == 64) << key;
    if (!key.empty())
        GTEST_SKIP() << "this build seals for a configured key";
    // No recipient is set here. The other tests restore the built-in one in TearDown, so the
    // result does not depend on the order of the tests.
    LogCapture capture;
    LOGGING_INFO.hide() << "secret";
    EXPECT_TRUE(capture.lines().at(0).ends_with(")] [DATA SAVE FAILED]"));
}

}  // namespace
