// FetchFailure: why the attempts of a manifest or content download failed,
// kept by its handler so that one log line can name the URL, the cause and
// the values once the request has ended.
//
// One object belongs to one handler: written on the net queue's worker (in
// finish), read by the caller once the request has completed.
#pragma once

#include <cstdint>
#include <string>

#include "net/net_request.h"

namespace quiver {

class FetchFailure {
  public:
    // Records a failed attempt with what was wrong with it (empty: the
    // transfer's own failure, ostrum::net::transferFailure) and whether the
    // handler asks for another attempt.
    void note(const ostrum::net::NetRequest& request, std::string cause, bool retrying);

    // "Download of <url> failed after <n> attempt(s): <cause>". When the
    // queue ended the request instead of making the attempt asked for (a
    // deadline, a shutdown), its reason follows ("; No time left for another
    // attempt"). For a request that has completed and failed.
    std::string line(const ostrum::net::NetRequest& request) const;

    const std::string& cause() const { return cause_; }
    std::int32_t attempts() const { return attempts_; }

  private:
    std::string cause_;
    std::int32_t attempts_ = 0;
    bool retrying_ = false;
};

// "received SHA-1 <received>, expected <expected>".
std::string digestMismatch(const std::string& received, const std::string& expected);

// "the body passed its size limit of <limit> bytes at byte <limit + 1>".
std::string passedSize(std::uint64_t limit);

}  // namespace quiver
