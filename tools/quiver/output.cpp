#include "output.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "util/strings.h"

namespace quiver_tool {

std::string escaped(std::string_view text) {
    // The log's escaping of control bytes, plus the backslash, so that a
    // field can be read back unambiguously.
    std::string out;
    out.reserve(text.size());
    for (std::size_t slash; (slash = text.find('\\')) != std::string_view::npos;) {
        out += util::escapeForLog(text.substr(0, slash));
        out += "\\\\";
        text.remove_prefix(slash + 1);
    }
    out += util::escapeForLog(text);
    return out;
}

namespace {

// Whether `text` needs escaped(): a backslash or a control byte.
bool needsEscaping(std::string_view text) {
    return util::holdsControlByte(text) || text.find('\\') != std::string_view::npos;
}

}  // namespace

void Output::record(const RecordKind& kind, std::initializer_list<std::string_view> fields) {
    text_ += kind.name;
    for (std::string_view field : fields) {
        text_ += '\t';
        // Most fields are plain: append them without building a copy.
        if (needsEscaping(field))
            text_ += escaped(field);
        else
            text_ += field;
    }
    text_ += '\n';
}

bool Output::finish() {
    const bool written = std::fwrite(text_.data(), 1, text_.size(), stdout) == text_.size();
    text_.clear();
    if (!written || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        reportError("cannot write the results");
        return false;
    }
    return true;
}

namespace {

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void setBeforeDiagnostic(std::function<void()> next) {
    std::lock_guard lock(hookMutex());
    hook() = std::move(next);
}

void beforeDiagnostic() {
    std::lock_guard lock(hookMutex());
    if (hook())
        hook()();
}

void reportError(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "quiver: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace quiver_tool
