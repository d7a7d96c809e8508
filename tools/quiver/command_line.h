// The command line of the `quiver` tool: how a command declares its options
// and operands, and the one parser that reads them.
//
// A command is a `Command` record (see commands.h): its name, its options,
// its operands and its run function. The parser follows the usual rules:
// options and operands may come in any order; an option's value is the next
// argument, or follows the name after "=" ("--log=FILE"); a flag has none
// ("--no-wait=x" is an error); "--" ends the options (everything after it is
// an operand), and "-" alone is an operand. Every command also takes the
// common options -h/--help, -q/--quiet and -v/--verbose. An unknown option,
// an option without its value, a missing required option or a wrong number
// of operands is a usage error; nothing is run then.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace quiver_tool {

using Arguments = std::vector<std::string>;

// Exit statuses shared by every command; kExitStatusHelp explains them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command ran, but something else failed
constexpr int kExitUsage = 2;    // bad command line; nothing was done
// A transfer failed: no connection, a time-out, an HTTP error status.
// Retrying later may help.
constexpr int kExitNetworkFailure = 3;
// The server sent wrong data: a digest that does not match, a manifest that
// does not parse or fails its checks, a signature that is refused.
constexpr int kExitIntegrityFailure = 4;
// Something of this machine is in the way: the disk, permissions, or a lock
// that another process holds when the command may not wait for it.
constexpr int kExitLocalFailure = 5;

// The exit statuses as the help texts and the manual list them.
inline constexpr std::string_view kExitStatusHelp =
    "  0  success\n"
    "  1  any other failure\n"
    "  2  usage error: a bad command line or value, such as a URL that is not a\n"
    "     whole http:// or https:// URL; nothing was done\n"
    "  3  network failure: a transfer failed (no connection, a time-out, an HTTP\n"
    "     error status); retrying later may help\n"
    "  4  integrity failure: the server sent wrong data (a digest that does not\n"
    "     match, a manifest that does not parse or fails its checks, a refused\n"
    "     signature)\n"
    "  5  local failure: the disk, permissions, or a lock that another update\n"
    "     holds when --no-wait forbids waiting\n";

// An option that takes a value, such as "--log FILE", or a flag without one,
// such as "--no-wait" (an empty `value`; given, it maps to "").
struct Option {
    std::string_view name;   // with its dashes: "--log"
    std::string_view value;  // what the value names, for the usage line: "FILE"
    std::string_view help;   // one line for the help text
    // Missing, it is a usage error; the usage line shows it without brackets.
    bool required = false;
};

// "--log FILE": the engine's log lines go to FILE instead of standard error.
// The runner opens it before the command runs; a command only lists it.
inline constexpr Option kLogOption{
    "--log", "FILE", "write every log line of the engine to FILE, and none to standard error"};

// How much a command says besides its results and its errors.
enum class Verbosity {
    kQuiet,    // -q: errors only; no progress, no warnings
    kNormal,   // progress, and the log's warnings and errors on standard error
    kVerbose,  // -v: also the log's info lines on standard error
};

// What the parser found.
struct Invocation {
    std::map<std::string, std::string, std::less<>> options;  // name -> value
    std::vector<std::string> operands;
    Verbosity verbosity = Verbosity::kNormal;
    // -h or --help was given: the rest was not checked, and the command's
    // help is printed instead of running it.
    bool help = false;

    // The value given for `name`, or null.
    const std::string* option(std::string_view name) const;
};

struct Command {
    std::string_view name;
    std::string_view operands;  // for the usage line: "MANIFEST DIR", "FILE..."
    std::size_t minOperands;
    std::size_t maxOperands;  // kAnyNumber for no limit
    std::span<const Option> options;
    std::string_view summary;
    // The records the command prints, and a line on their order; both only
    // feed the help text.
    std::span<const RecordKind> records;
    std::string_view recordOrder;
    // Runs the command; returns the exit status. The log is set up already.
    int (*run)(const Invocation& invocation);
};

inline constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

// "usage: quiver NAME [OPTION VALUE]... OPERANDS", wrapped to the help's
// width, without a final line end.
std::string usageLine(const Command& command);

// Reads `args` (the arguments after the command's name) against `command`.
// On a usage error returns nothing and sets `error` to a message without the
// "quiver: " prefix ("" when the usage line says enough).
std::optional<Invocation> parse(const Command& command, const Arguments& args, std::string& error);

// Writes the usage line of `command` on standard error, with a pointer to
// its help: what follows a usage error.
void printUsage(const Command& command);

// Parses `args`, prints the command's help for -h/--help, sets up the log
// (kLogOption and the verbosity), and runs the command; prints usage errors
// and log files that cannot be opened on standard error. Returns the exit
// status.
int runCommand(const Command& command, const Arguments& args);

}  // namespace quiver_tool
