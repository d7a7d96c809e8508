// quiver: the update engine's operations from the command line.
//
// Usage: quiver [-q | -v] COMMAND [ARGS...], quiver --help | --version |
// help [COMMAND]. Each command is a Command record in its own source file
// (commands.h), listed in the table below.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"
#include "help.h"
#include "version.h"

namespace {

using quiver_tool::Arguments;
using quiver_tool::Command;

constexpr const Command* kCommands[] = {
    &quiver_tool::kSha1Command,    &quiver_tool::kInspectCommand, &quiver_tool::kPlanCommand,
    &quiver_tool::kPublishCommand, &quiver_tool::kSyncCommand,    &quiver_tool::kKeygenCommand,
    &quiver_tool::kUnsealCommand,  &quiver_tool::kVerifyCommand,  &quiver_tool::kPruneCommand,
    &quiver_tool::kSignCommand,
};

const Command* commandNamed(std::string_view name) {
    for (const Command* command : kCommands) {
        if (command->name == name)
            return command;
    }
    return nullptr;
}

// Writes `text` to standard output: status 0, or 1 when it cannot be written.
int print(const std::string& text) {
    quiver_tool::Output out;
    out.line(text);
    return out.finish() ? quiver_tool::kExitOk : quiver_tool::kExitFailure;
}

// A usage error of the tool's own command line: `message` (when not
// empty), then the tool's usage.
int usageError(const std::string& message) {
    if (!message.empty())
        quiver_tool::reportError(message);
    const std::string text =
        quiver_tool::toolUsage() + "Try 'quiver --help' for the commands and options.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return quiver_tool::kExitUsage;
}

// "quiver help [COMMAND]", and "quiver --help [COMMAND]" as git has it.
int help(const Arguments& rest) {
    if (rest.empty())
        return print(quiver_tool::toolHelp(kCommands));
    if (rest.size() > 1)
        return usageError("help takes one command at most");
    const Command* command = commandNamed(rest.front());
    if (command == nullptr)
        return usageError("unknown command '" + quiver_tool::escaped(rest.front()) + "'");
    return print(quiver_tool::commandHelp(*command));
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit (RLIMIT_FSIZE) makes a write past it fail like a
    // full disk, instead of ending the process amid an update.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        // Nothing asked for: the help, as a usage error.
        const std::string text = quiver_tool::toolHelp(kCommands);
        std::fwrite(text.data(), 1, text.size(), stderr);
        return quiver_tool::kExitUsage;
    }
    const Arguments args(argv + 1, argv + argc);
    // The common options may come before the command's name; they are
    // handed on to the command's own parser.
    Arguments common;
    std::size_t at = 0;
    for (; at < args.size() && args[at].starts_with("-"); ++at) {
        const std::string& arg = args[at];
        if (arg == "--help" || arg == "-h")
            return help(Arguments(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()));
        if (arg == "--version") {
            if (at + 1 != args.size())
                return usageError("--version takes nothing after it");
            return print(quiver_tool::versionLine("quiver"));
        }
        if (arg != "-q" && arg != "--quiet" && arg != "-v" && arg != "--verbose")
            return usageError("unknown option '" + quiver_tool::escaped(arg) + "'");
        common.push_back(arg);
    }
    if (at == args.size())
        return usageError("no command given");
    const std::string& name = args[at];
    Arguments rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    if (name == "help")
        return help(rest);
    const Command* command = commandNamed(name);
    if (command == nullptr)
        return usageError("unknown command '" + quiver_tool::escaped(name) + "'");
    common.insert(common.end(), rest.begin(), rest.end());
    return quiver_tool::runCommand(*command, common);
}
