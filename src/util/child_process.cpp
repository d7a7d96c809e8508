/*
 * Fills in posix_spawn attributes and file actions, handing the first error number back to the
 * caller.
 */
#include "util/child_process.h"

#include <signal.h>

namespace util {

int startWithDefaultSignals(posix_spawnattr_t& attributes) {
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    int rc = posix_spawnattr_setsigmask(&attributes, &no_signals);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attributes, &all_signals);
    // Without these flags the spawn ignores the mask and the default set stored above.
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

int inheritOnlyStandardStreams([[maybe_unused]] posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Runs in the child, closing descriptors 3 and up; 0, 1 and 2 stay.
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
    return 0;
#endif
}

}  // namespace util
