/*
 * Closes a running SHA-1 and compares its text with the expected digest.
 */
#include "quiver/check_sha1.h"

#include <utility>

namespace quiver {

CheckSHA1::CheckSHA1(std::string expected) : expected_(std::move(expected)) {}

bool CheckSHA1::finish() {
    received_ = sha1_.final();
    return received_ == expected_;
}

}  // namespace quiver
