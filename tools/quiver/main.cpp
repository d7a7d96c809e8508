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
    {"inspect", "[--cache FILE] [--log FILE] DIR", "print the release model of the folder DIR",
     quiver_tool::inspectCommand},
    {"plan", "[--staging DIR] [--log FILE] MANIFEST DIR",
     "print the downloads and operations that would bring DIR to the release manifest MANIFEST",
     quiver_tool::planCommand},
};

// The output layout of inspect and plan; kept in step with tool_support.h.
constexpr std::string_view kLayout =
    "\n"
    "inspect and plan print one record per line, fields separated by a tab;\n"
    "in paths, targets and URLs a backslash, tab, line feed and carriage return\n"
    "are written \\\\, \\t, \\n and \\r. Paths are relative to DIR (\".\" is DIR).\n"
    "\n"
    "inspect, sorted by path:\n"
    "  directory PATH\n"
    "  file PATH SHA1 executable|- SIZE        (SHA1 \"-\" when unreadable)\n"
    "  link PATH TARGET\n"
    "\n"
    "plan, the downloads first, then the operations in execution order:\n"
    "  download COMPRESSION CONTENT_SHA1 DOWNLOAD_SHA1 SIZE URL STAGING_FILE\n"
    "  DeleteFile PATH SIZE\n"
    "  Rmdir PATH\n"
    "  Mkdir PATH\n"
    "  CopyFile PATH STAGED_FILE SHA1 executable|- SIZE\n"
    "  Decompress PATH STAGED_FILE SHA1 executable|- SIZE\n"
    "  Mklink PATH TARGET\n"
    "  SetPermissions PATH executable|-\n"
    "\n"
    "Engine log lines of severity warning and above go to standard error, unless\n"
    "--log FILE names a log file. Errors exit with status 1, usage errors with 2.\n";

int usage() {
    std::fputs("usage: quiver COMMAND [ARGS...]\n\ncommands:\n", stderr);
    for (const Command& command : kCommands) {
        std::fprintf(stderr, "  %.*s %.*s\n      %.*s\n", static_cast<int>(command.name.size()),
                     command.name.data(), static_cast<int>(command.arguments.size()),
                     command.arguments.data(), static_cast<int>(command.summary.size()),
                     command.summary.data());
    }
    std::fwrite(kLayout.data(), 1, kLayout.size(), stderr);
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
