// CheckSHA1: a running SHA-1 over bytes as they stream in, checked against
// the digest they are expected to have.
//
// One object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "util/sha1.h"

namespace quiver {

class CheckSHA1 {
  public:
    // `expected`: 40 lower-case hexadecimal digits. Any other text never
    // matches.
    explicit CheckSHA1(std::string expected);
    virtual ~CheckSHA1() = default;

    // Adds `size` bytes at `data` to the running digest.
    void update(const void* data, std::size_t size) { sha1_.update(data, size); }

    // True when the digest of everything added since construction (or the
    // last finish() or reset()) equals the expected text exactly. Starts a
    // new message either way.
    bool finish();

    // Discards what was added.
    void reset() { sha1_.reset(); }

    // Goes on from `running`, the digest state of bytes added elsewhere (a
    // file's beginning, hashed as it was read), in place of what was added.
    void resume(const SHA1& running) { sha1_ = running; }

    const std::string& expected() const { return expected_; }
    // The digest the last finish() computed (40 lower-case hexadecimal
    // digits), for telling what arrived instead; empty before the first.
    const std::string& received() const { return received_; }

  private:
    std::string expected_;
    std::string received_;
    SHA1 sha1_;
};

}  // namespace quiver
