// Signal state for a child started with posix_spawn.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace talvenor::core {

// Sets `attr` so the child starts with default dispositions and an empty
// mask whatever ours are: the hosts block their stop signals and ignore
// SIGPIPE, which a child would otherwise keep. `flags` are added to the
// attribute's flags (POSIX_SPAWN_SETPGROUP, say).
inline void set_child_signals_default(posix_spawnattr_t* attr, short flags = 0) {
  sigset_t empty, all_default;
  sigemptyset(&empty);
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  posix_spawnattr_setsigmask(attr, &empty);
  posix_spawnattr_setsigdefault(attr, &all_default);
  posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace talvenor::core
