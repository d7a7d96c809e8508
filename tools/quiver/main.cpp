// quiver: the update engine's operations from the command line.
//
// Usage: quiver COMMAND [ARGS...]. A command is a function in its own source
// file, declared in commands.h and listed in the table below.
#include <cstdio>
#include <string_view>

#include "commands.h"

namespace {

struct Command {
    std::string_view name;
    std::string_view arguments;
    std::string_view summary;
    int (*run)(const quiver_tool::Arguments& args);
};

constexpr Command kCommands[] = {
    {"sha1", "FILE...", "print the SHA-1 of each FILE, like sha1sum", quiver_tool::sha1Command},
};

int usage() {
    std::fputs("usage: quiver COMMAND [ARGS...]\n\ncommands:\n", stderr);
    for (const Command& command : kCommands) {
        std::fprintf(stderr, "  %.*s %-10.*s %.*s\n", static_cast<int>(command.name.size()),
                     command.name.data(), static_cast<int>(command.arguments.size()),
                     command.arguments.data(), static_cast<int>(command.summary.size()),
                     command.summary.data());
    }
    return quiver_tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string_view name = argv[1];
    for (const Command& command : kCommands) {
        if (command.name == name)
            return command.run(quiver_tool::Arguments(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "quiver: unknown command '%s'\n\n", argv[1]);
    return usage();
}
