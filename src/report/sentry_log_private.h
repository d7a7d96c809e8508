// The inside of the breadcrumb and error statements: the base both wrappers
// share and their own text. Only report/sentry_log.h includes this; callers
// use the wrappers and macros declared there. It expects Severity, declared
// there before the include.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "logging/text_buffer.h"

namespace sentry {

namespace details {

// A wrapper's own text: the prefix "[" severity ": " source file name "("
// line ")] " followed by what was streamed in before a join. The prefix is
// written when the text is first needed (a value streamed in before any
// join, or the text to send without one): the usual statement joins a log
// stream at once and drops this text unseen.
class OwnText {
  public:
    // Disabled: discards everything until a join.
    OwnText();
    OwnText(Severity severity, std::string_view file, unsigned line);

    template <class T>
    void insert(const T& value) {
        start();
        buffer_.insert(value);
    }
    template <class M>
    void insertManipulator(M manipulator) {
        start();
        buffer_.insertManipulator(manipulator);
    }
    // A join: the text so far, prefix included, is dropped and the failed
    // mark cleared; the format state stays.
    void drop();
    // The text to send: the prefix (written first if not yet done), then
    // what was streamed in with its control bytes escaped as a log line's
    // are; empty once the text has failed.
    std::string finished();

  private:
    void start() {
        if (!started_)
            writePrefix();
    }
    void writePrefix();

    logging::detail::TextBuffer buffer_;
    // The length of the prefix at the start of buffer_; 0 after a join.
    std::size_t prefixSize_ = 0;
    std::string source_;
    Severity severity_ = Severity::Debug;
    unsigned line_ = 0;
    bool started_ = true;
};

// What both wrappers share: the joined log stream, the own text, and the
// insertion of values into whichever of the two is current (the log stream
// once one is joined). Derived is the wrapper, returned for chaining.
template <class Derived>
class Statement {
  public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Joins `stream`: takes over its text, state, prefix and hidden mark and
    // leaves it disabled; the wrapper's own text is dropped.
    Derived& operator<<(logging::LogStream&& stream) {
        log_.takeOver(stream);
        text_.drop();
        combined_ = true;
        return self();
    }

    template <class T>
    Derived& operator<<(const T& value) {
        if (combined_)
            log_ << value;
        else
            text_.insert(value);
        return self();
    }
    Derived& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        return insertManipulator(manipulator);
    }
    Derived& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        return insertManipulator(manipulator);
    }

  protected:
    // Disabled: sends nothing.
    Statement() : enabled_(false) {}
    // Writes the prefix "[" severity name ": " source file name "(" line ")] "
    // into its own text.
    Statement(Severity severity, std::string_view file, unsigned line)
        : text_(severity, file, line) {}
    ~Statement() = default;

    bool combined_ = false;
    bool enabled_ = true;
    logging::LogStream log_;
    OwnText text_;

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
    template <class M>
    Derived& insertManipulator(M manipulator) {
        if (combined_)
            log_ << manipulator;
        else
            text_.insertManipulator(manipulator);
        return self();
    }
};

}  // namespace details

}  // namespace sentry
