// Settings shared by every child process the programs start with posix_spawn.
#pragma once

#include <spawn.h>

namespace util {

// Makes a child spawned with `attributes` start with no signal blocked and
// every handler at its default, whatever this process set up (an ignored
// SIGPIPE included). Returns posix_spawnattr's error number, 0 on success.
int startWithDefaultSignals(posix_spawnattr_t& attributes);

// Makes a child spawned with `actions` inherit no descriptor above standard
// error: every descriptor the programs open is close-on-exec already, and
// this also covers one that a library, or another thread between its open
// and its fcntl, left inheritable. Returns the error number, 0 on success
// (also where the C library cannot close them).
int inheritOnlyStandardStreams(posix_spawn_file_actions_t& actions);

}  // namespace util
