/*
 * Turns failed attempts into one log text: note overwrites the cause and raises the count, and
 * line joins the latest cause to that count.
 */
#include "quiver/fetch_failure.h"

#include <utility>

namespace quiver {

void FetchFailure::note(const ostrum::net::NetRequest& request, std::string cause, bool retrying) {
    ++attempts_;
    cause_ = cause.empty() ? ostrum::net::transferFailure(request) : std::move(cause);
    // Neither source named a reason; the fixed text keeps cause_ non-empty, since line takes an
    // empty one to mean nothing was noted.
    if (cause_.empty())
        cause_ = "the body was refused";
    retrying_ = retrying;
}

std::string FetchFailure::line(const ostrum::net::NetRequest& request) const {
    std::string text = "Download of " + request.url + " failed after " + std::to_string(attempts_) +
                       (attempts_ == 1 ? " attempt: " : " attempts: ");
    if (cause_.empty())
        return text + ostrum::net::transferFailure(request);
    text += cause_;
    if (retrying_ && !request.error.empty())
        text += "; " + request.error;
    return text;
}

std::string digestMismatch(const std::string& received, const std::string& expected) {
    return "received SHA-1 " + received + ", expected " + expected;
}

// The byte named is the first one too many: a limit of 10 gives byte 11.
std::string passedSize(std::uint64_t limit) {
    return "the body passed its size limit of " + std::to_string(limit) + " bytes at byte " +
           std::to_string(limit + 1);
}

}  // namespace quiver
