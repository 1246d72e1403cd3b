// Threads that outlived the object that started them.
//
// A destructor that bounds its wait for a worker stuck in a call it cannot
// cancel hands the worker here at the bound. The worker must hold a share of
// everything it still uses (never the object itself); it runs on and is
// joined here once its body has ended: ended ones are joined on every call.
// The list is never destroyed, so process exit never waits for a thread here.
#pragma once

#include <cstddef>

#include "core/threads.h"

namespace talvenor::core {

// Keeps `thread` (running or ended) until it has ended, then joins it. Safe
// from any thread, the handed thread itself included.
void keep_outlived(NamedThread thread);
// Joins the kept threads that have ended; the number still running.
std::size_t outlived_running();

}  // namespace talvenor::core
