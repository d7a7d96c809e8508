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
// backslash.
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

}  // namespace

int sha1Command(const Arguments& args) {
    if (args.empty()) {
        std::fputs("usage: quiver sha1 FILE...\n", stderr);
        return kExitUsage;
    }
    int status = kExitOk;
    for (const std::string& path : args) {
        std::error_code ec;
        std::string digest = digestOf(path, ec);
        if (ec) {
            std::fflush(stdout);  // keep the order of lines when both go to one place
            std::fprintf(stderr, "quiver: %s: %s\n", path.c_str(), ec.message().c_str());
            status = kExitFailure;
            continue;
        }
        std::fputs(checksumLine(digest, path).c_str(), stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "quiver: cannot write the results\n");
        return kExitFailure;
    }
    return status;
}

}  // namespace quiver_tool
