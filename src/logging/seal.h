// Sealing of hidden log messages, private to the log system.
//
// A LogStream marked with hide() is written as its prefix followed by the
// text returned here, never by the message itself. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace logging::detail {

// The replacement written in place of the hidden `message`. It never holds the
// message in clear; when the message cannot be sealed it is
// "[DATA SAVE FAILED]" and the message is lost.
std::string sealMessage(std::string_view message);

}  // namespace logging::detail
