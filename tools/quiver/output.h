// What the `quiver` tool writes: records on standard output and messages on
// standard error.
//
// Output layout: one record per line, a record kind, then its fields, each
// after one tab. Every field is escaped (see escaped), so that a record stays
// on one line, splits at tabs, and never carries a control byte to the
// terminal. The kinds and their fields are declared once, as RecordKind
// values; the help text is made from the same declarations.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quiver_tool {

// `text` with a backslash written "\\", a tab "\t", a line feed "\n", a
// carriage return "\r", and every other control byte (below 0x20, and 0x7f)
// "\xHH" with two lower-case hexadecimal digits. Other bytes, UTF-8
// included, are kept.
std::string escaped(std::string_view text);

// One kind of record: its name and its fields' names, separated by spaces,
// as the help text shows them ("PATH SHA1 executable|- SIZE").
struct RecordKind {
    std::string_view name;
    std::string_view fields;
};

// Collects records for standard output; written by finish. One thread.
class Output {
  public:
    // Appends a record of `kind` with `fields`, in order, each escaped.
    void record(const RecordKind& kind, std::initializer_list<std::string_view> fields);

    // Appends `text` as it stands, for a command whose output follows another
    // tool's layout (sha1). The caller escapes what needs it.
    void line(std::string_view text) { text_ += text; }

    // Writes what was collected and flushes standard output; false (with a message)
    // when they could not be written.
    bool finish();

  private:
    std::string text_;
};

// Writes "quiver: " + `message` + a line end on standard error, after
// flushing standard output so that both keep their order on one terminal.
// `message` must be escaped already where it holds outside text.
void reportError(std::string_view message);

// Sets what runs before a log line is written to standard error (not
// before reportError, whose callers end their display first): a command
// that draws a line on the terminal ends it, so that the log line starts on
// a line of its own. Any thread may log; the hook runs under a lock that
// setting it takes too, so it is never called once it has been replaced.
// Empty: nothing.
void setBeforeDiagnostic(std::function<void()> hook);
// Runs that hook.
void beforeDiagnostic();

// How records are laid out and escaped writes a field, for the help text:
// kRecordsHelp, then kEscapingHelp.
inline constexpr std::string_view kRecordsHelp =
    "Records are one per line, their fields separated by a tab;";
inline constexpr std::string_view kEscapingHelp =
    "in every field a backslash, tab, line feed and carriage return are written\n"
    "\\\\, \\t, \\n and \\r, any other control byte \\xHH.";

}  // namespace quiver_tool
