#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "commands.h"
#include "util/sha1.h"

namespace quiver_tool {
namespace {

// The digest of `path` ("-": standard input), or "" with `ec` set.
std::string digestOf(const std::string& path, std::error_code& ec) {
    if (path != "-")
        return SHA1::from_file(path, ec);
    SHA1 sha;
    if (!sha.update_fd(STDIN_FILENO, ec))
        return {};
    return sha.final();
}

// The line `sha1sum` prints for `path`: a name holding a backslash, a
// newline or a carriage return is escaped, and the line then starts with a
// backslash. Other bytes are kept as sha1sum keeps them, so that its check
// mode reads the lines back.
std::string checksumLine(const std::string& digest, const std::string& path) {
    std::string name;
    bool escaped = false;
    for (char c : path) {
        switch (c) {
            case '\\':
                name += "\\\\";
                escaped = true;
                break;
            case '\n':
                name += "\\n";
                escaped = true;
                break;
            case '\r':
                name += "\\r";
                escaped = true;
                break;
            default:
                name += c;
        }
    }
    return (escaped ? "\\" : "") + digest + "  " + name + "\n";
}

int run(const Invocation& invocation) {
    int status = kExitOk;
    Output out;
    for (const std::string& path : invocation.operands) {
        std::error_code ec;
        std::string digest = digestOf(path, ec);
        if (ec) {
            reportError(escaped(path) + ": " + ec.message());
            status = kExitFailure;
            continue;
        }
        // Each line as soon as its file is read, as sha1sum does.
        out.line(checksumLine(digest, path));
        if (!out.finish())
            return kExitFailure;
    }
    return status;
}

}  // namespace

const Command kSha1Command{
    .name = "sha1",
    .operands = "FILE...",
    .minOperands = 1,
    .maxOperands = kAnyNumber,
    .options = {},
    .summary = "print the SHA-1 of each FILE (\"-\": standard input), like sha1sum",
    .records = {},
    .recordOrder = {},
    .run = run,
};

}  // namespace quiver_tool
