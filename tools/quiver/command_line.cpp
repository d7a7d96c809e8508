/*
 * Turns a command's arguments into an Invocation and runs the command with it. runCommand() drives
 * the rest: parse() checks the arguments against the Command record, then either the help is
 * printed or the log is set up, and last the command's own function runs. Each stage that fails
 * ends the run with an exit status, so a command sees just arguments that passed the checks and a
 * log that is ready. Error texts travel back from parse() as a string and are printed in one
 * place.
 */
#include "command_line.h"

#include <cstdio>
#include <system_error>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "help.h"
#include "logging/log.h"

namespace quiver_tool {

// The map's std::less<> lets a string_view be looked up without building a string. The pointer
// refers into `options`, so it must not outlive this Invocation. A flag that was given yields a
// pointer to "", which differs from null for one that was not.
const std::string* Invocation::option(std::string_view name) const {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
}

std::string usageLine(const Command& command) {
    std::vector<std::string> words;
    // Name and value form one word, so they reach the layout as a unit: kLogOption becomes "[--log
    // FILE]", and a required option goes without the brackets.
    for (const Option& option : command.options) {
        const std::string text = std::string(option.name) +
                                 (option.value.empty() ? "" : " " + std::string(option.value));
        words.push_back(option.required ? text : "[" + text + "]");
    }
    for (std::string& operand : wordsOf(command.operands))
        words.push_back(std::move(operand));
    const std::string lead = "usage: quiver " + std::string(command.name);
    // The width passed last is the lead plus one space, the column at which the first word begins.
    return layOut(lead, words, lead.size() + 1);
}

namespace {

// The common options' names.
bool isHelp(std::string_view name) {
    return name == "-h" || name == "--help";
}
bool isQuiet(std::string_view name) {
    return name == "-q" || name == "--quiet";
}
bool isVerbose(std::string_view name) {
    return name == "-v" || name == "--verbose";
}

// Reads the common option `name` into `invocation`; false, with `error`
// set, when it conflicts with an earlier one.
bool takeCommon(std::string_view name, Invocation& invocation, std::string& error) {
    if (isHelp(name)) {
        invocation.help = true;
        return true;
    }
    // Anything that is not help or quiet counts as verbose here, so the caller must pass one of
    // the common names.
    const Verbosity wanted = isQuiet(name) ? Verbosity::kQuiet : Verbosity::kVerbose;
    // Repeating the same option is fine: "-q -q" passes, "-q -v" does not.
    if (invocation.verbosity != Verbosity::kNormal && invocation.verbosity != wanted) {
        error = "--quiet and --verbose cannot be given together";
        return false;
    }
    invocation.verbosity = wanted;
    return true;
}

}  // namespace

// Goes through the arguments once, sorting them into options and operands, and checks operand
// count and required options at the end, since both may come in any order. The first mistake found
// ends the parse.
std::optional<Invocation> parse(const Command& command, const Arguments& args, std::string& error) {
    Invocation invocation;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument does not start with "-" and so is an operand too.
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            invocation.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value": the value is everything after the first "=".
        std::string_view name = arg;
        std::optional<std::string> attached;
        // "--log=a=b" gives the name "--log" and the value "a=b", and "--log=" gives an empty
        // value, which still counts as given. "--=x" is not split, and neither is a single-dash
        // argument such as "-q=1"; both are looked up whole.
        if (const std::size_t equals = arg.find('=');
            arg.starts_with("--") && equals != 2 && equals != std::string::npos) {
            name = std::string_view(arg).substr(0, equals);
            attached = arg.substr(equals + 1);
        }
        // Tested before the command's own options, so a command cannot give these names another
        // meaning.
        if (isHelp(name) || isQuiet(name) || isVerbose(name)) {
            if (attached) {
                error = "option '" + std::string(name) + "' takes no value";
                return std::nullopt;
            }
            // Because arguments are read from left to right, "--help --bogus" shows the help,
            // while "--bogus --help" is an error.
            if (!takeCommon(name, invocation, error))
                return std::nullopt;
            // Help is asked for: the rest of the line is not looked at.
            if (invocation.help)
                return invocation;
            continue;
        }
        const Option* known = nullptr;
        for (const Option& option : command.options) {
            if (option.name == name)
                known = &option;
        }
        if (known == nullptr) {
            // Here the name is whatever the user typed, so it is escaped; the messages below use
            // names that matched a declared option.
            error = "unknown option '" + escaped(name) + "'";
            return std::nullopt;
        }
        const std::string key(name);
        if (known->value.empty()) {
            if (attached) {
                error = "option '" + key + "' takes no value";
                return std::nullopt;
            }
            // The entry itself records that the flag was given; option() then returns non-null.
            invocation.options[key] = "";
            continue;
        }
        if (attached) {
            // Assignment replaces an earlier value, so when an option is repeated the last one
            // counts.
            invocation.options[key] = std::move(*attached);
            continue;
        }
        if (i + 1 == args.size()) {
            error = "option '" + key + "' needs a value";
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like: in "--log -q" the file
        // is named "-q", and verbosity stays normal. The increment keeps the loop from reading it
        // again.
        invocation.options[key] = args[++i];
    }
    const std::size_t count = invocation.operands.size();
    // kAnyNumber is the largest size_t, so no count can exceed it and the upper check never fails.
    if (count < command.minOperands || count > command.maxOperands) {
        // An empty message tells runCommand() that the usage line alone explains the mistake.
        error.clear();
        return std::nullopt;
    }
    // Reached with a correct operand count, so a line wrong in both ways gets the usage line
    // without a message about the option.
    for (const Option& option : command.options) {
        if (option.required && invocation.option(option.name) == nullptr) {
            error = "option '" + std::string(option.name) + "' is required";
            return std::nullopt;
        }
    }
    return invocation;
}

void printUsage(const Command& command) {
    const std::string text = usageLine(command) + "\nTry 'quiver " + std::string(command.name) +
                             " --help' for more information.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

// Without a log file: the lines of `threshold` and above to standard error,
// escaped like every other message; the rest is dropped.
logging::LogHandler stderrHandler(logging::Severity threshold) {
    // The threshold is captured by value because the handler goes on being called after this
    // function has returned.
    return [threshold](logging::Severity severity, std::string_view line) {
        // Relies on Severity's values rising with importance.
        if (severity < threshold)
            return;
        // The line end is added after escaping, so it stays a real one.
        const std::string shown = escaped(line) + "\n";
        beforeDiagnostic();
        std::fwrite(shown.data(), 1, shown.size(), stderr);
    };
}

// Quiet lets errors through, verbose starts at info, and normal leaves the switch to start at
// warnings.
logging::Severity thresholdFor(Verbosity verbosity) {
    switch (verbosity) {
        case Verbosity::kQuiet:
            return logging::Severity::Error;
        case Verbosity::kVerbose:
            return logging::Severity::Info;
        case Verbosity::kNormal:
            break;
    }
    return logging::Severity::Warning;
}

// Sets up the log for `invocation`; false (reported) when its log file
// cannot be opened.
bool setUpLog(const Invocation& invocation) {
    const std::string* file = invocation.option(kLogOption.name);
    // Verbosity counts in this branch alone: with a log file, no threshold from -q or -v is passed
    // on.
    if (file == nullptr) {
        logging::setLogHandler(stderrHandler(thresholdFor(invocation.verbosity)));
        return true;
    }
    ostrum::filesystem::posix_filesystem fs;
    const std::error_code ec =
        logging::open(fs, ostrum::filesystem::path::fromUnixyPath(*file), false);
    if (ec) {
        reportError("cannot open the log file " + escaped(*file) + ": " + ec.message());
        return false;
    }
    return true;
}

// Writes `text` to standard output; false (reported) when it cannot be.
bool printHelp(const std::string& text) {
    Output out;
    out.line(text);
    return out.finish();
}

}  // namespace

int runCommand(const Command& command, const Arguments& args) {
    std::string error;
    const std::optional<Invocation> invocation = parse(command, args, error);
    if (!invocation) {
        // Without a message, the usage line printed next is the whole answer.
        if (!error.empty())
            reportError(error);
        printUsage(command);
        return kExitUsage;
    }
    // Handled before the log is set up, so "--log FILE --help" does not open FILE. Help that
    // cannot be written is a failure, not a success.
    if (invocation->help)
        return printHelp(commandHelp(command)) ? kExitOk : kExitFailure;
    // A log file that cannot be opened stops the run before the command has done anything.
    if (!setUpLog(*invocation))
        return kExitLocalFailure;
    return command.run(*invocation);
}

}  // namespace quiver_tool
