// Error values of the filesystem interface.
//
// An operating-system failure is reported as its errno value in the generic
// category; success is value 0 in the system category. Every implementation
// of base_filesystem builds its codes through these helpers, so the
// convention lives in one place.
#pragma once

#include <cerrno>
#include <system_error>

namespace ostrum::filesystem {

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

// Sets `ec` to success: value 0 in the system category.
inline void clearError(std::error_code& ec) {
    ec.assign(0, std::system_category());
}

}  // namespace ostrum::filesystem
