#include "output.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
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
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\')
            return true;
    }
    return false;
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

namespace {

// Writes to standard error through escaped, keeping line ends.
class EscapingBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::string shown;
        std::string_view rest(text, static_cast<std::size_t>(count));
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
            shown += escaped(rest.substr(0, end));
            shown += '\n';
            rest.remove_prefix(end + 1);
        }
        shown += escaped(rest);
        beforeDiagnostic();
        return std::fwrite(shown.data(), 1, shown.size(), stderr) == shown.size() ? count : 0;
    }
};

}  // namespace

void escapeDiagnostics() {
    // Never destroyed: the standard streams are flushed after every static
    // object of this program is gone.
    static EscapingBuffer* const buffer = new EscapingBuffer;
    std::cerr.rdbuf(buffer);
    std::clog.rdbuf(buffer);
}

void reportError(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "quiver: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace quiver_tool
