// Operating-system failures as error values, for every layer.
//
// An operating-system failure is its errno value in the generic category.
// Every place that turns errno (or an error number a call returned, as
// posix_spawn does) into a std::error_code goes through these two helpers,
// so that a failure never looks like success. Pure; any thread.
#pragma once

#include <cerrno>
#include <system_error>

namespace util {

// The failure `errnum` (an errno value) in the generic category.
inline std::error_code makeError(int errnum) {
    return {errnum, std::generic_category()};
}

// The failure of the system call that just failed, from errno; to be called
// before anything else can change errno. A call that failed without setting
// errno gives EIO, so a failure never looks like success.
inline std::error_code lastError() {
    const int errnum = errno;
    return makeError(errnum != 0 ? errnum : EIO);
}

}  // namespace util
