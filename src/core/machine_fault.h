// A failure that is a fault of the machine rather than of the code or its
// input: no descriptor left (EMFILE, ENFILE), no memory or task (ENOMEM,
// EAGAIN), no space (ENOSPC). It passes by itself, so what it ended is tried
// again soon with a doubling pause, whatever the count of earlier tries.
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace talvenor::core {

bool is_machine_fault(int error_number);
// A std::system_error (filesystem errors included) or FileError of one of
// those numbers, a std::bad_alloc, or an error whose text names one of them
// as the system words it (a message made from a failed call).
bool is_machine_fault(const std::exception_ptr& error);
// True when the process cannot have a descriptor now or is within a few of
// its limit: what failed a moment ago without saying why (an exit request)
// was likely that shortage.
bool short_of_descriptors();
// The failure's own words ("unknown error" for one that is no std::exception).
std::string what_of(const std::exception_ptr& error);
// `base` doubled for each earlier failure, at most `cap`.
std::chrono::seconds doubling_pause(int failures, std::chrono::seconds base, std::chrono::seconds cap);

}  // namespace talvenor::core
