/*
 * Formats releases and update plans as tab-separated records and sets where log lines go. Paths
 * and URLs pass through escaped before they enter a record, so a tab or line end in a name cannot
 * split it. printRelease sorts its records, while printSolution keeps the order of the plan.
 * Neither checks its writes, so a caller printing to standard output learns of a failure from
 * finishOutput afterwards.
 */
#include "tool_support.h"

#include <algorithm>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "quiver/path_order.h"

namespace quiver_tool {

using ostrum::filesystem::path;

// The backslash is escaped too, so that the result stays unambiguous: a line feed becomes \n, but
// a backslash followed by the letter n becomes \\n. Other bytes are copied unchanged, which keeps
// UTF-8 names intact.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

std::string text(const path& p) {
    return escaped(p.toUnixyPath());
}

const char* executableWord(quiver::permissions perms) {
    return perms == quiver::permissions::executable ? "executable" : "-";
}

// std::uint64_t is unsigned long on some platforms, and %llu needs exactly this type.
unsigned long long number(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

}  // namespace

void printRelease(std::FILE* out, const quiver::release& r) {
    // `p` points into the release being printed, so a Line must not outlive it.
    struct Line {
        const path* p;
        std::string text;
    };
    std::vector<Line> lines;
    lines.reserve(r.directories.size() + r.files.size() + r.links.size());
    for (const path& dir : r.directories)
        lines.push_back({&dir, "directory\t" + text(dir) + "\n"});
    for (const auto& [file, entry] : r.files) {
        lines.push_back({&file, "file\t" + text(file) + "\t" +
                                    (entry.sha1.empty() ? "-" : entry.sha1) + "\t" +
                                    executableWord(entry.perms) + "\t" +
                                    std::to_string(number(entry.size)) + "\n"});
    }
    for (const auto& [link, target] : r.links)
        lines.push_back({&link, "link\t" + text(link) + "\t" + text(target) + "\n"});
    std::string all;
    // pathOrder gives indexes into `lines`, so directories, files and links come out mixed by path
    // instead of grouped by kind.
    for (std::uint32_t i :
         quiver::pathOrder(lines, [](const Line& line) -> const path& { return *line.p; }))
        all += lines[i].text;
    std::fwrite(all.data(), 1, all.size(), out);
}

void printSolution(std::FILE* out, const quiver::update_solution& solution) {
    for (const quiver::download_operation& d : solution.downloads) {
        // The temporary strings behind these c_str() calls live until the end of the full
        // statement, so the pointers stay valid throughout the fprintf call.
        std::fprintf(out, "download\t%s\t%s\t%s\t%llu\t%s\t%s\n",
                     std::string(reflection::toString(d.compression)).c_str(),
                     d.contentSha1.c_str(), d.downloadSha1.c_str(), number(d.size),
                     escaped(d.url).c_str(), text(d.stagingFile).c_str());
    }
    using Type = quiver::update_operation::Type;
    for (const quiver::update_operation& op : solution.operations) {
        const std::string destination = text(op.destination);
        switch (op.type) {
            case Type::DeleteFile:
                std::fprintf(out, "DeleteFile\t%s\t%llu\n", destination.c_str(), number(op.size));
                break;
            case Type::Rmdir:
                std::fprintf(out, "Rmdir\t%s\n", destination.c_str());
                break;
            case Type::Mkdir:
                std::fprintf(out, "Mkdir\t%s\n", destination.c_str());
                break;
            // Both types have the same fields and differ only in the first word.
            case Type::CopyFile:
            case Type::Decompress:
                std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%llu\n",
                             op.type == Type::CopyFile ? "CopyFile" : "Decompress",
                             destination.c_str(), text(op.source).c_str(), op.sha1.c_str(),
                             executableWord(op.perms), number(op.size));
                break;
            case Type::Mklink:
                std::fprintf(out, "Mklink\t%s\t%s\n", text(op.source).c_str(), destination.c_str());
                break;
            case Type::SetPermissions:
                std::fprintf(out, "SetPermissions\t%s\t%s\n", destination.c_str(),
                             executableWord(op.perms));
                break;
        }
    }
}

void setUpLog(const std::string& logFile) {
    if (!logFile.empty()) {
        ostrum::filesystem::posix_filesystem fs;
        logging::open(fs, path::fromUnixyPath(logFile), false);
        return;
    }
    // Filters by how a line starts, so a line with neither prefix, even one of an unknown
    // severity, reaches standard error. The handler adds the line end itself.
    logging::setLogHandler([](std::string_view line) {
        if (line.starts_with("[Debug:") || line.starts_with("[Info:"))
            return;
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });
}

bool finishOutput() {
    // fflush reports only what was still buffered; ferror also catches an earlier write that
    // failed while the records were being printed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "quiver: cannot write the results\n");
        return false;
    }
    return true;
}

}  // namespace quiver_tool
