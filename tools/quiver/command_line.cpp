#include "command_line.h"

#include <cstdio>
#include <system_error>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"

namespace quiver_tool {

const std::string* Invocation::option(std::string_view name) const {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
}

std::string usageLine(const Command& command) {
    std::string line = "usage: quiver " + std::string(command.name);
    for (const Option& option : command.options)
        line += " [" + std::string(option.name) +
                (option.value.empty() ? "" : " " + std::string(option.value)) + "]";
    return line + " " + std::string(command.operands);
}

std::optional<Invocation> parse(const Command& command, const Arguments& args, std::string& error) {
    Invocation invocation;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            invocation.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const Option* known = nullptr;
        for (const Option& option : command.options) {
            if (option.name == arg)
                known = &option;
        }
        if (known == nullptr) {
            error = "unknown option '" + escaped(arg) + "'";
            return std::nullopt;
        }
        if (known->value.empty()) {
            invocation.options[arg] = "";
            continue;
        }
        if (i + 1 == args.size()) {
            error = "option '" + arg + "' needs a value";
            return std::nullopt;
        }
        invocation.options[arg] = args[++i];
    }
    const std::size_t count = invocation.operands.size();
    if (count < command.minOperands || count > command.maxOperands) {
        error.clear();
        return std::nullopt;
    }
    return invocation;
}

namespace {

// Without a log file: warnings and above to standard error, escaped like
// every other message; the rest is dropped.
void logToStderr(logging::Severity severity, std::string_view line) {
    if (severity < logging::Severity::Warning)
        return;
    const std::string shown = escaped(line) + "\n";
    beforeDiagnostic();
    std::fwrite(shown.data(), 1, shown.size(), stderr);
}

// Sets up the log for `invocation`; false (reported) when its log file
// cannot be opened.
bool setUpLog(const Invocation& invocation) {
    const std::string* file = invocation.option(kLogOption.name);
    if (file == nullptr) {
        logging::setLogHandler(logging::LogHandler(&logToStderr));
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

}  // namespace

int runCommand(const Command& command, const Arguments& args) {
    std::string error;
    const std::optional<Invocation> invocation = parse(command, args, error);
    if (!invocation) {
        if (!error.empty())
            reportError(error);
        const std::string usage = usageLine(command) + "\n";
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return kExitUsage;
    }
    if (!setUpLog(*invocation))
        return kExitFailure;
    return command.run(*invocation);
}

}  // namespace quiver_tool
