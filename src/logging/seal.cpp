#include "logging/seal.h"

namespace logging::detail {

std::string sealMessage(std::string_view /*message*/) {
    // This build carries no recipient key to seal for, so no hidden message
    // can be sealed: each one is replaced by the failure marker and lost.
    return "[DATA SAVE FAILED]";
}

}  // namespace logging::detail
