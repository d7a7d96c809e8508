// The manual pages (docs/man) and the bash completion of quiver
// (docs/completion/quiver.bash): they render cleanly, and they know every
// command and option that the built tool's help lists.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;

const std::string kDocs = VELMORA_DOCS_DIR;

class QuiverManual : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
    }

    // The lines of `text` between the line `from` and the next empty one.
    static std::vector<std::string> section(const std::string& text, const std::string& from) {
        std::istringstream lines(text);
        std::vector<std::string> found;
        bool in = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == from)
                in = true;
            else if (in && line.empty())
                break;
            else if (in)
                found.push_back(line);
        }
        return found;
    }

    // The commands the tool's help lists.
    std::vector<std::string> commands() const {
        std::vector<std::string> names;
        for (const std::string& line : section(runProcess({quiver_, "--help"}).out, "Commands:")) {
            if (line.starts_with("  ") && line[2] != ' ')
                names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
        return names;
    }

    // The long options of `command` itself, as its help lists them.
    std::vector<std::string> optionsOf(const std::string& command) const {
        std::vector<std::string> names;
        for (const std::string& line :
             section(runProcess({quiver_, "help", command}).out, "Options:")) {
            if (line.starts_with("  --"))
                names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
        return names;
    }

    // What the completion offers for the words of `line` (the last one is
    // being completed).
    static std::set<std::string> completions(const std::string& line) {
        const ProcessOutcome outcome = runProcess(
            {"bash", "--norc", "-c",
             "source \"$1\" || exit 9; eval \"COMP_WORDS=($2)\"; "
             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quiver; printf '%s\\n' \"${COMPREPLY[@]}\"",
             "bash", kDocs + "/completion/quiver.bash", line});
        EXPECT_EQ(outcome.status, 0) << line << ": " << outcome.err;
        EXPECT_EQ(outcome.err, "") << line;
        std::set<std::string> words;
        std::istringstream lines(outcome.out);
        for (std::string word; std::getline(lines, word);) {
            if (!word.empty())
                words.insert(word);
        }
        return words;
    }

    std::string quiver_;
};

TEST_F(QuiverManual, PagesRenderWithoutWarnings) {
    for (const char* page : {"quiver.1", "velmora-launcher.1", "velmora-updater.1"}) {
        SCOPED_TRACE(page);
        const ProcessOutcome rendered =
            runProcess({"groff", "-man", "-Tutf8", "-ww", "-z", kDocs + "/man/" + page});
        EXPECT_EQ(rendered.status, 0) << "groff (Debian's groff-base) is needed";
        EXPECT_EQ(rendered.err, "");
    }
}

// A command or option missing here is a command the manual does not tell
// of: each option stands in its command's section, or among the common ones.
TEST_F(QuiverManual, ThePageDocumentsEveryCommandAndOption) {
    const std::string page = readFile(kDocs + "/man/quiver.1");
    const std::size_t common = page.find(".SH COMMON OPTIONS");
    const std::size_t commandsAt = page.find(".SH COMMANDS");
    ASSERT_NE(common, std::string::npos);
    ASSERT_NE(commandsAt, std::string::npos);
    const std::string commonText = page.substr(common, commandsAt - common);
    const std::vector<std::string> names = commands();
    ASSERT_GE(names.size(), 8u);
    for (const std::string& command : names) {
        SCOPED_TRACE(command);
        const std::size_t start = page.find("\n.SS \"" + command + " ", commandsAt);
        ASSERT_NE(start, std::string::npos) << "no section for " << command;
        const std::size_t end = page.find("\n.S", start + 1);
        const std::string text = page.substr(start, end - start);
        for (std::string option : optionsOf(command)) {
            // Roff writes a dash as "\-".
            std::string roff;
            for (char c : option)
                roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_TRUE(text.find(roff) != std::string::npos ||
                        commonText.find(roff) != std::string::npos)
                << option;
        }
    }
    EXPECT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
}

TEST_F(QuiverManual, TheCompletionKnowsEveryCommandAndOption) {
    std::set<std::string> expected = {"help"};
    for (const std::string& command : commands())
        expected.insert(command);
    EXPECT_EQ(completions("quiver ''"), expected);
    EXPECT_EQ(completions("quiver -q ''"), expected);
    for (const std::string& command : commands()) {
        SCOPED_TRACE(command);
        std::set<std::string> options = {"--help", "--quiet", "--verbose"};
        for (const std::string& option : optionsOf(command))
            options.insert(option);
        EXPECT_EQ(completions("quiver " + command + " --"), options);
    }
    EXPECT_EQ(completions("quiver help pu"), std::set<std::string>{"publish"});
    // Folders for a folder operand and for an option that names one.
    const std::string folder = kDocs + "/ma";
    EXPECT_EQ(completions("quiver inspect " + folder), std::set<std::string>{kDocs + "/man"});
    // "--staging=DIR" comes as three words: bash breaks them at "=".
    EXPECT_EQ(completions("quiver sync --staging = " + folder),
              std::set<std::string>{kDocs + "/man"});
    EXPECT_EQ(completions("quiver sync URL SHA1 " + folder), std::set<std::string>{kDocs + "/man"});
    EXPECT_EQ(completions("quiver sync URL " + folder), std::set<std::string>{});
    EXPECT_EQ(completions("quiver publish --lzma o"), std::set<std::string>{"off"});
}

}  // namespace
