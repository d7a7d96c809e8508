// The text buffer that a log statement fills: what LogStream (logging/log.h)
// and the wrappers that join its statements (the breadcrumbs and error
// reports of report/) build their text in. Other code writes log lines
// through logging/log.h only.
#pragma once

#include <cstddef>
#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging::detail {

// Whether operator<< appends a T as plain text (strings and characters, which
// a default-formatted std::ostream writes unchanged).
template <class T>
inline constexpr bool isPlainText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, char> || std::is_same_v<std::decay_t<T>, const char*> ||
    std::is_same_v<std::decay_t<T>, char*>;

// The std::streambuf of a TextBuffer's output stream: appends to a string.
class StringSink : public std::streambuf {
  public:
    explicit StringSink(std::string* out) : out_(out) {}
    void retarget(std::string* out) { out_ = out; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

  private:
    std::string* out_;
};

// Text built by operator<<. Plain text is appended directly; any other value
// goes through an output stream made for the first one, and so does
// everything after it, so that its format state (std::hex, std::setw, ...)
// applies as in any std::ostream. Making that stream (locale and facets) is
// most of what a std::ostringstream costs, and most statements never need
// it. Once failed (a null C string, a failed format, no memory, or fail())
// the buffer discards everything. Belongs to one thread.
class TextBuffer {
  public:
    TextBuffer() = default;
    // Takes over the text, the output stream with its format state, and the
    // failed mark; `other` is left empty and not failed.
    TextBuffer(TextBuffer&& other) noexcept;
    TextBuffer& operator=(TextBuffer&& other) noexcept;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() = default;

    template <class T>
    void insert(const T& value) {
        if (failed())
            return;
        if constexpr (isPlainText<T>) {
            if (!formatter_) {
                appendPlain(value);
                return;
            }
        }
        stream() << value;
    }
    template <class M>
    void insertManipulator(M manipulator) {
        if (!failed())
            stream() << manipulator;
    }

    bool failed() const {
        return failed_ || (formatter_ &&
                           (formatter_->stream.rdstate() & (std::ios::badbit | std::ios::failbit)));
    }
    void fail() { failed_ = true; }
    // Empties the text and clears the failed mark; the format state stays.
    void clear();
    // The text so far.
    const std::string& text() const { return text_; }
    // Appends raw text (a prefix) whatever the format state; not while
    // failed.
    void appendRaw(std::string_view text);
    // Room for `size` characters without a reallocation.
    void reserve(std::size_t size);

  private:
    struct Formatter {
        explicit Formatter(std::string* out) : sink(out), stream(&sink) {}
        StringSink sink;
        std::ostream stream;
    };

    std::ostream& stream();
    void appendPlain(std::string_view text);
    void appendPlain(const std::string& text) { appendPlain(std::string_view(text)); }
    void appendPlain(const char* text);
    void appendPlain(char c) { appendPlain(std::string_view(&c, 1)); }

    std::string text_;
    std::unique_ptr<Formatter> formatter_;
    bool failed_ = false;
};

}  // namespace logging::detail
