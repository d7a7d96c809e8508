// What made an update fail, for a caller that tells its user what may help:
// the quiver tool turns it into its exit status.
#pragma once

namespace quiver {

// The kinds, in the order of precedence: when several things fail at once
// (downloads, the manifests of several entries), the update reports the
// greatest, so that what the user must act on comes first.
enum class update_failure {
    none,       // no failure
    other,      // none of the kinds below (an operation the update does not know)
    network,    // a transfer failed: no connection, a time-out, an HTTP error
                // status; retrying later may help
    integrity,  // the server sent wrong data: a body of another digest or
                // beyond its declared size, a manifest that does not parse or
                // fails its checks, an archive that does not decode to its
                // content
    local,      // this machine is in the way: the staging folder, the
                // inspection, a staged file that cannot be written, an
                // operation that fails, the flush
};

// The greater of `a` and `b`.
constexpr update_failure worse(update_failure a, update_failure b) {
    return a < b ? b : a;
}

}  // namespace quiver
