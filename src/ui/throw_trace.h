// Where an exception was thrown, for the traces the windows print on standard error: a
// stack taken where the failure is caught shows only the catcher (for `main`, its own
// cold half).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace talvenor::ui::throw_trace {

// While one lives on a thread, each throw on that thread keeps the thrower's stack
// (addresses only; resolved when asked for). Nests.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
};

// The stack of the last throw kept on this thread, innermost first, one frame a line
// under "Stack where it was thrown (most recent call first):", when that throw threw
// `caught` (its stack is then known); empty otherwise: none kept, or a later throw, or
// one rethrown from another thread. Forgets it.
std::string take_text(const std::exception& caught);

// A demangled function's name without its template arguments and parameter lists, as a
// frame of that trace shows it: "ns::Class::method", "ns::f::{lambda#1}::operator()".
std::string readable_name(std::string_view name);

}  // namespace talvenor::ui::throw_trace
