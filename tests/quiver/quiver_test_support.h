// Helpers of the update engine's tests: capturing the engine's reports of
// problems, building release manifest texts, and writing paths for
// comparison. Other log lines are captured with support/log_capture.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "quiver/release.h"
#include "support/log_capture.h"

namespace quiver::testing {

inline ostrum::filesystem::path u(const std::string& unixy) {
    return ostrum::filesystem::path::fromUnixyPath(unixy);
}

// The Unixy texts of `paths`, sorted, for comparing with expected lists.
inline std::vector<std::string> texts(const release::path_set& paths) {
    std::vector<std::string> out;
    for (const ostrum::filesystem::path& p : paths)
        out.push_back(p.toUnixyPath());
    std::sort(out.begin(), out.end());
    return out;
}

// The engine's reports of problems (its warning and error lines) logged
// while the object lives: each line's message followed by a line feed, in
// order. Holds a LogCapture, so it cannot be nested in another.
class ProblemCapture {
  public:
    std::string take() const {
        std::string text;
        for (const velmora::testing::LogCapture::Line& line : log_.entries()) {
            if (line.severity >= logging::Severity::Warning)
                text += line.message + "\n";
        }
        return text;
    }

  private:
    velmora::testing::LogCapture log_;
};

// A release manifest text with the given "files" members, each a JSON member
// text such as R"("a/b": {...})".
inline std::string manifestText(const std::vector<std::string>& members) {
    std::string text = R"({"files": {)";
    for (std::size_t i = 0; i < members.size(); ++i)
        text += (i ? ", " : "") + members[i];
    return text + "}}";
}

// The member of a File at `path` with one raw download.
inline std::string rawFile(const std::string& path, const std::string& sha1,
                           unsigned long long size, bool executable = false) {
    return "\"" + path + R"(": {"type": "file", "executable": )" + (executable ? "true" : "false") +
           R"(, "downloads": {"raw": {"sha1": ")" + sha1 + R"(", "size": )" + std::to_string(size) +
           R"(, "url": "https://cdn.test/)" + sha1 + "\"}}}";
}

// A SHA-1 text made of one repeated hex digit.
inline std::string digest(char digit) {
    return std::string(40, digit);
}

}  // namespace quiver::testing
