// quiver: the update engine's operations from the command line.
//
// Usage: quiver COMMAND [ARGS...]. Each command is a Command record in its
// own source file (commands.h), listed in the table below.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"

namespace {

using quiver_tool::Command;

constexpr const Command* kCommands[] = {
    &quiver_tool::kSha1Command,    &quiver_tool::kInspectCommand, &quiver_tool::kPlanCommand,
    &quiver_tool::kPublishCommand, &quiver_tool::kSyncCommand,    &quiver_tool::kKeygenCommand,
    &quiver_tool::kUnsealCommand,  &quiver_tool::kVerifyCommand,  &quiver_tool::kPruneCommand,
};

// The commands, their options and the records they print.
std::string helpText() {
    std::string text = "usage: quiver COMMAND [ARGS...]\n\ncommands:\n";
    std::string layouts;
    for (const Command* command : kCommands) {
        text += "  " +
                quiver_tool::usageLine(*command).substr(std::string("usage: quiver ").size()) +
                "\n      " + std::string(command->summary) + "\n";
        for (const quiver_tool::Option& option : command->options)
            text += "      " + std::string(option.name) +
                    (option.value.empty() ? "" : " " + std::string(option.value)) + ": " +
                    std::string(option.help) + "\n";
        if (command->records.empty())
            continue;
        layouts +=
            "\n" + std::string(command->name) + ", " + std::string(command->recordOrder) + ":\n";
        for (const quiver_tool::RecordKind& kind : command->records)
            layouts += "  " + std::string(kind.name) + " " + std::string(kind.fields) + "\n";
    }
    text += "\nRecords are one per line, fields separated by a tab;\n";
    text += std::string(quiver_tool::kEscapingHelp) + "\n";
    text += "Paths are relative to DIR (\".\" is DIR).\n";
    text += layouts;
    text +=
        "\nEngine log lines of severity warning and above go to standard error, unless\n"
        "--log FILE names a log file. Errors exit with status 1, usage errors with 2,\n"
        "a lock held by another process that the command may not wait for with 5.\n";
    return text;
}

int usage() {
    const std::string text = helpText();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return quiver_tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit (RLIMIT_FSIZE) makes a write past it fail like a
    // full disk, instead of ending the process amid an update.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2)
        return usage();
    const std::string_view name = argv[1];
    for (const Command* command : kCommands) {
        if (command->name == name)
            return quiver_tool::runCommand(*command, quiver_tool::Arguments(argv + 2, argv + argc));
    }
    quiver_tool::reportError("unknown command '" + quiver_tool::escaped(name) + "'\n");
    return usage();
}
