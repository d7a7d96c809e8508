/*
 * Builds the help texts as plain strings from the command records, so a new option or record kind
 * shows up without any text being edited here. Texts are first cut into words, which drops their
 * own line breaks and indentation, and then set again by layOut, the one place that counts columns
 * and wraps. The section builders go through it directly or through hanging, which adds the
 * two-column form of option and command lists. The exit status text is the exception: it is
 * appended as it stands.
 */
#include "help.h"

#include <algorithm>

#include "util/strings.h"

namespace quiver_tool {
namespace {

// Columns of the options' help texts, and of a command list's summaries
// at most.
constexpr std::size_t kOptionColumn = 26;
// Room for a name of ten characters: two blanks before it and two after make 14. The summary of a
// longer name goes on the line below.
constexpr std::size_t kMaxCommandColumn = 14;

// Columns `text` takes: its UTF-8 characters.
std::size_t widthOf(std::string_view text) {
    return util::utf8CharacterCount(text);
}

// The byte length of the longest start of `text` that takes at most
// `columns` columns, never inside a UTF-8 character (at least one).
std::size_t prefixFor(std::string_view text, std::size_t columns) {
    // The lower bound of one byte keeps the loop in piecesOf moving even if no character fits; for
    // an empty text it is 0.
    return std::max<std::size_t>(util::utf8PrefixBytes(text, columns),
                                 std::min<std::size_t>(text.size(), 1));
}

// `word` in pieces of at most `room` columns, each but the last ending
// after a "/" where one fits.
std::vector<std::string_view> piecesOf(std::string_view word, std::size_t room) {
    // The pieces are views into the caller's word, which must outlive them.
    std::vector<std::string_view> pieces;
    while (widthOf(word) > room) {
        std::size_t cut = prefixFor(word, room);
        const std::size_t slash = word.substr(0, cut).rfind('/');
        // With room 5, "ab/cdefg" is first cut to "ab/cd", then back to just after the slash,
        // giving "ab/" and "cdefg". A slash at position 0 is passed over, as it would leave a
        // piece holding nothing but "/".
        if (slash != std::string_view::npos && slash > 0)
            cut = slash + 1;
        pieces.push_back(word.substr(0, cut));
        word.remove_prefix(cut);
    }
    pieces.push_back(word);
    return pieces;
}

// `lead`, then `text` laid out beside it from `column` on; below it when
// `lead` leaves less than two blanks before that column.
std::string hanging(const std::string& lead, std::string_view text, std::size_t column) {
    // For column 26, a lead of 24 columns still has its text beside it and one of 25 doesn't. This
    // test also keeps the unsigned subtraction below from wrapping round. In the form below the
    // lead, the blanks are themselves the lead of layOut, so the first word starts exactly at the
    // column.
    if (widthOf(lead) + 2 > column)
        return lead + "\n" + layOut(std::string(column, ' '), wordsOf(text), column);
    return layOut(lead + std::string(column - widthOf(lead), ' '), wordsOf(text), column);
}

// The common options, as the help texts list them.
struct CommonOption {
    std::string_view names;
    std::string_view help;
};
// Shared by the help of each command and that of the tool. --version is not in it because it is
// taken only before a command; toolHelp adds it by itself.
constexpr CommonOption kCommonOptions[] = {
    {"-q, --quiet",
     "print errors only: no progress, no warnings (results still go to standard "
     "output)"},
    {"-v, --verbose", "also print the engine's log lines of severity info on standard error"},
    {"-h, --help", "print this help and exit"},
};

std::string optionName(const Option& option) {
    std::string name(option.name);
    if (!option.value.empty())
        name += " " + std::string(option.value);
    return name;
}

std::string optionsHelp(const Command& command) {
    std::string text = "\nOptions:\n";
    for (const Option& option : command.options) {
        std::string help(option.help);
        // A help text that already says "(required)" is left alone, so the mark never appears
        // twice.
        if (option.required && help.find("(required)") == std::string::npos)
            help += " (required)";
        text += hanging("  " + optionName(option), help, kOptionColumn) + "\n";
    }
    for (const CommonOption& option : kCommonOptions)
        text += hanging("  " + std::string(option.names), option.help, kOptionColumn) + "\n";
    return text;
}

std::string recordsHelp(const Command& command) {
    // A command without records, such as keygen, gets no section at all, not even the heading.
    if (command.records.empty())
        return {};
    std::string text =
        "\n" + layOut("", wordsOf("Records, " + std::string(command.recordOrder) + ":"), 0) + "\n";
    for (const RecordKind& kind : command.records)
        text += layOut("  " + std::string(kind.name), wordsOf(kind.fields), 4) + "\n";
    text += "\n" +
            layOut("", wordsOf(std::string(kRecordsHelp) + " " + std::string(kEscapingHelp)), 0) +
            "\n";
    return text;
}

}  // namespace

std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos)
            break;
        // The last word has no separator after it; find_first_of then gives npos, which min turns
        // into the end of the text.
        const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

std::string layOut(std::string_view lead, const std::vector<std::string>& words,
                   std::size_t indent) {
    std::string out(lead);
    std::size_t column = widthOf(lead);
    // Whether the current line holds more than blanks, so that a word may
    // move to the next one instead.
    bool lineUsed = lead.find_first_not_of(' ') != std::string_view::npos;
    // The columns left on a continuation line, 54 for an indent of 26. The fallback of 1 avoids
    // unsigned wrap-round and gives piecesOf a width it can work with.
    const std::size_t room = kHelpWidth > indent ? kHelpWidth - indent : 1;
    for (const std::string& word : words) {
        bool glued = false;
        for (std::string_view piece : piecesOf(word, room)) {
            const std::size_t width = widthOf(piece);
            // No space goes between pieces of one split word, at the start of a line, or after a
            // lead that already ends in a blank, such as the padding from hanging.
            const bool space = !glued && lineUsed && !out.ends_with(' ');
            // At column 75 a word of 4 columns still fits, as 75 + 1 + 4 is 80, and one of 5 moves
            // on. The separating space is dropped on a break, so it never trails on the line. A
            // line holding only blanks is not broken, which would leave an empty line behind.
            if (lineUsed && column + (space ? 1 : 0) + width > kHelpWidth) {
                out += "\n" + std::string(indent, ' ');
                column = indent;
            } else if (space) {
                out += ' ';
                ++column;
            }
            out += piece;
            column += width;
            lineUsed = true;
            glued = true;
        }
    }
    return out;
}

std::string commandHelp(const Command& command) {
    std::string text = usageLine(command) + "\n\n";
    // The summary as a sentence of its own.
    std::string summary(command.summary);
    // Only an ASCII lower-case letter is raised, without the locale; any other first character
    // stays.
    if (!summary.empty() && summary.front() >= 'a' && summary.front() <= 'z')
        summary.front() = static_cast<char>(summary.front() - 'a' + 'A');
    if (!summary.empty() && !summary.ends_with('.'))
        summary += '.';
    text += layOut("", wordsOf(summary), 0) + "\n";
    text += optionsHelp(command);
    text += recordsHelp(command);
    text += "\nExit status:\n" + std::string(kExitStatusHelp);
    return text;
}

std::string toolUsage() {
    return "usage: quiver COMMAND [OPTION]... [OPERAND]...\n"
           "       quiver --help | --version | help [COMMAND]\n";
}

std::string toolHelp(std::span<const Command* const> commands) {
    std::string text = toolUsage() + "\n";
    text += layOut("",
                   wordsOf("The update engine of the Velmora bootstrap on the command line: "
                           "publish releases into a backend, inspect folders, plan and apply "
                           "updates, and make and use the keys of signed manifests and sealed "
                           "logs."),
                   0) +
            "\n\nCommands:\n";
    std::size_t column = 0;
    for (const Command* command : commands)
        column = std::max(column, command->name.size() + 4);
    // With "inspect" as the longest name the column is 2 + 7 + 2 = 11, so summaries sit close to
    // short names. The cap stops one long name from pushing all of them to the right.
    column = std::min(column, kMaxCommandColumn);
    for (const Command* command : commands)
        text += hanging("  " + std::string(command->name), command->summary, column) + "\n";
    text += "\nCommon options, taken by every command, before or after its name:\n";
    for (const CommonOption& option : kCommonOptions)
        text += hanging("  " + std::string(option.names), option.help, kOptionColumn) + "\n";
    text += hanging("  --version",
                    "print the version of quiver and exit (before a command only: publish "
                    "--version names the release)",
                    kOptionColumn) +
            "\n";
    text += "\n" +
            layOut("",
                   wordsOf("An option's value is the next argument, or follows \"=\" "
                           "(--log=FILE). Results go to standard output; errors and, unless --log "
                           "FILE names a log file, the engine's log lines of severity warning and "
                           "above go to standard error. " +
                           std::string(kRecordsHelp) + " " + std::string(kEscapingHelp) +
                           " Paths are relative to DIR (\".\" is DIR)."),
                   0) +
            "\n";
    text += "\nExit status:\n" + std::string(kExitStatusHelp);
    text += "\n" +
            layOut("",
                   wordsOf("'quiver help COMMAND' or 'quiver COMMAND --help' shows the options "
                           "of a command, the records it prints and its operands."),
                   0) +
            "\n";
    return text;
}

}  // namespace quiver_tool
