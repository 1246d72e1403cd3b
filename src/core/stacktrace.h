// Call-stack capture rendered as text, for the hang log, the trust guard and
// certificate telemetry.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace talvenor::core {

struct StackFrame {
  void* address = nullptr;
  // Demangled function name; "?" when unknown.
  std::string function;
  // Object file (executable or shared library) holding the frame; may be empty.
  std::string object;
  // Source file and line when known; file "?" and line 0 otherwise.
  std::string file = "?";
  int line = 0;

  // "function at file:line" (line omitted when 0), e.g.
  // "talvenor::core::foo(int) at ?".
  std::string to_string() const;
};

// How much a frame is resolved to.
enum class StackDetail {
  // Function, file and line. The line tables (GCC's libbacktrace, the program's and
  // its libraries' debug information, /usr/lib/debug included) are read at the first
  // use and kept for the process's life: several MB, for the hang log and its kin.
  lines,
  // Function names only, from each object's symbol table read through a mapping that
  // is dropped before the call returns: nothing stays in memory. For logged errors.
  names,
};

// Captures the calling thread's stack, innermost frame first, leaving out
// this function's own frame and `skip` more callers. At most `max_frames`.
// Cheap: no child processes; names come from the symbol tables (and, for
// StackDetail::lines when built with GCC's libbacktrace, file:line from the
// debug information).
std::vector<StackFrame> capture_stack(std::size_t skip = 0, std::size_t max_frames = 64,
                                      StackDetail detail = StackDetail::lines);

// Resolves addresses captured elsewhere (backtrace(), a signal handler's
// record of another thread), innermost first, the way capture_stack()
// resolves its own. Every address is a return address (looked up one byte
// before it, at the call) except the first when `first_is_exact`: the
// program counter of an interrupted thread. Allocates; never call it from a
// signal handler.
std::vector<StackFrame> resolve_addresses(std::span<void* const> addresses, bool first_is_exact = false,
                                          StackDetail detail = StackDetail::lines);

// How many frames have been looked up in the line tables in this process so far.
std::size_t line_table_lookups();

// One line per frame: "#N 0xADDR function at file:line\n".
std::string format_stack(const std::vector<StackFrame>& frames);

// capture_stack() rendered by format_stack().
std::string capture_stack_text(std::size_t skip = 0, std::size_t max_frames = 64);

// Demangles a C++ symbol name; returns it unchanged when it is not mangled.
std::string demangle(const char* symbol);

}  // namespace talvenor::core
