#include "quiver/check_sha1.h"

#include <utility>

namespace quiver {

CheckSHA1::CheckSHA1(std::string expected) : expected_(std::move(expected)) {}

bool CheckSHA1::finish() {
    return sha1_.final() == expected_;
}

}  // namespace quiver
