// Error values of the filesystem interface.
//
// An operating-system failure is reported as its errno value in the generic
// category; success is value 0 in the system category. Every implementation
// of base_filesystem builds its codes through these two helpers, so the
// convention lives in one place.
#pragma once

#include <system_error>

namespace ostrum::filesystem {

// The failure `errnum` (an errno value) in the generic category.
inline std::error_code makeError(int errnum) {
    return {errnum, std::generic_category()};
}

// Sets `ec` to success: value 0 in the system category.
inline void clearError(std::error_code& ec) {
    ec.assign(0, std::system_category());
}

}  // namespace ostrum::filesystem
