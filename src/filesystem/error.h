// Error values of the filesystem interface.
//
// An operating-system failure is reported as its errno value in the generic
// category; success is value 0 in the system category. Every implementation
// of base_filesystem builds its codes through these helpers (the errno ones
// are util's, which every layer shares), so the convention lives in one
// place.
#pragma once

#include <cerrno>
#include <system_error>

#include "util/error.h"

namespace ostrum::filesystem {

// makeError(errnum) and lastError(), as util/error.h defines them: the
// failure `errnum` (an errno value), and that of the system call that just
// failed (EIO when errno was left at 0).
using util::lastError;
using util::makeError;

// Sets `ec` to success: value 0 in the system category.
inline void clearError(std::error_code& ec) {
    ec.assign(0, std::system_category());
}

}  // namespace ostrum::filesystem
