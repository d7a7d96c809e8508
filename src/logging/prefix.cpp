/*
 * Builds the bracketed prefix of a log line and escapes the control bytes of its message.
 * appendPrefix writes straight into the caller's string and gets its two variable parts from
 * appendTime and sourceName. needsEscaping and escapeMessage both split the message with bodyEnd,
 * so they agree on which trailing line feeds stay raw. Nothing is kept between calls.
 */
#include "logging/prefix.h"

#include <date/date.h>

#include <algorithm>
#include <charconv>

#include "util/strings.h"

namespace logging::detail {

namespace {

// Writes `value` as exactly `width` decimal digits ending before `end`.
void putDigits(char* end, unsigned value, int width) {
    // Fills from the right, so short values get leading zeros (7 at width 2 gives "07") and digits
    // beyond the width are dropped.
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

std::string_view sourceName(std::string_view file) {
    std::size_t end = file.size();
    while (true) {
        while (end > 0 && file[end - 1] == '/')
            --end;
        if (end == 0)
            return {};
        std::size_t start = file.rfind('/', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view name = file.substr(start, end - start);
        if (name != ".")
            return name;
        // A "." component is skipped by searching again to its left: "a/b/./" first yields ".",
        // then "b".
        end = start;
    }
}

void appendTime(std::string& out, Microseconds time) {
    // Flooring rounds towards the past, so the time of day below is never negative, even before
    // 1970.
    const auto day = date::floor<date::days>(time);
    const date::year_month_day ymd(day);
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) {
        // Beyond four-digit years the library's own layout stands.
        out += date::format("%F %T", time);
        return;
    }
    const date::hh_mm_ss<std::chrono::microseconds> clock(time - day);
    char text[26];  // "YYYY-MM-DD HH:MM:SS.uuuuuu"
    putDigits(text + 4, static_cast<unsigned>(year), 4);
    text[4] = '-';
    putDigits(text + 7, static_cast<unsigned>(ymd.month()), 2);
    text[7] = '-';
    putDigits(text + 10, static_cast<unsigned>(ymd.day()), 2);
    text[10] = ' ';
    putDigits(text + 13, static_cast<unsigned>(clock.hours().count()), 2);
    text[13] = ':';
    putDigits(text + 16, static_cast<unsigned>(clock.minutes().count()), 2);
    text[16] = ':';
    putDigits(text + 19, static_cast<unsigned>(clock.seconds().count()), 2);
    text[19] = '.';
    putDigits(text + 26, static_cast<unsigned>(clock.subseconds().count()), 6);
    out.append(text, sizeof text);
}

void appendPrefix(std::string& out, std::string_view severity, const Microseconds* time,
                  std::string_view file, unsigned line) {
    out += '[';
    out += severity;
    out += ": ";
    if (time != nullptr) {
        appendTime(out, *time);
        out += ": ";
    }
    out += sourceName(file);
    out += '(';
    // Room for every 32-bit line number (at most 10 digits), which is why the conversion's error
    // code is not checked.
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, line);
    out.append(digits, written.ptr);
    out += ")] ";
}

namespace {

// Where the message's trailing line feeds begin.
std::size_t bodyEnd(std::string_view message) {
    const std::size_t last = message.find_last_not_of('\n');
    // For "a\nb\n\n" this is 3: the inner line feed belongs to the body. A message of line feeds
    // only has an empty body.
    return last == std::string_view::npos ? 0 : last + 1;
}

}  // namespace

bool needsEscaping(std::string_view message) {
    const std::string_view body = message.substr(0, bodyEnd(message));
    return util::holdsControlByte(body);
}

std::string escapeMessage(std::string_view message) {
    const std::size_t end = bodyEnd(message);
    std::string escaped = util::escapeForLog(message.substr(0, end));
    escaped.append(message.substr(end));
    return escaped;
}

}  // namespace logging::detail
