// glibc's per-thread block caches, off for the whole of a long-lived program.
//
// Each thread keeps up to seven freed blocks of every small size in a cache
// of its own for as long as it lives, out of reach of the other threads and of
// any trim. The service's fifty-odd threads mostly wait and live for the
// process's life, so what each once freed stays resident: about a third of
// the service's heap, more with each kind of work a thread has done. glibc
// reads the setting only from the environment at start-up, so the program
// starts itself again, once, with it set. The cost is the arena lock on every
// small allocation, which a program that mostly waits does not feel.
#pragma once

#include <optional>
#include <string>

namespace talvenor::platform {

// The GLIBC_TUNABLES value that turns the caches off, given the current one
// (null when unset); nullopt when it already names the cache size, whatever
// it sets it to: an operator's own choice stands.
std::optional<std::string> tunables_without_thread_caches(const char* current);

// Returns at once when the caches are already off or named, or under a
// sanitizer (whose allocator replaces glibc's). Otherwise replaces the process
// image with the same program and arguments, the setting added to
// GLIBC_TUNABLES; returns only when that fails, the environment as it was.
// The restarted process takes back the name a start without the restart
// gives it (see keep_program_name). Call first thing in main, before any
// thread or file.
void restart_without_thread_caches(char** argv);

// The exec of /proc/self/exe names the process "exe" in ps, top and the
// journal: a process of that name takes the first 15 characters of its
// file's name instead, as a start by the file's path gives. Any other name
// stays. For the main thread, before any other starts.
void keep_program_name();

}  // namespace talvenor::platform
