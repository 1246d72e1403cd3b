#include "ui/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <span>

#include "core/stacktrace.h"

#if defined(__SANITIZE_ADDRESS__)
#define TALVENOR_THROW_TRACE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVENOR_THROW_TRACE_ASAN 1
#endif
#endif
#if defined(TALVENOR_THROW_TRACE_ASAN)
extern "C" void __asan_handle_no_return();
#endif

namespace talvenor::ui::throw_trace {
namespace {

constexpr int MAX_FRAMES = 48;

thread_local int recording = 0;
thread_local std::array<void*, MAX_FRAMES> frames{};
thread_local int frame_count = 0;
thread_local const void* thrown = nullptr;

using ThrowFn = void (*)(void*, void*, void (*)(void*));

ThrowFn next_throw() {
  // The C++ runtime's own (or a sanitizer's in front of it).
  static const ThrowFn next = reinterpret_cast<ThrowFn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

}  // namespace

Recording::Recording() { ++recording; }
Recording::~Recording() { --recording; }

std::string take_text(const std::exception& caught) {
  const bool ours = frame_count > 1 && thrown == dynamic_cast<const void*>(&caught);
  const int count = frame_count;
  frame_count = 0;
  thrown = nullptr;
  if (!ours) return "";
  // The first frame is the throw hook itself.
  const std::span<void* const> kept(frames.data() + 1, static_cast<std::size_t>(count - 1));
  std::string text = "Stack where it was thrown (most recent call first):\n";
  try {
    text += core::format_stack(core::resolve_addresses(kept, false, core::StackDetail::names));
  } catch (...) {
    text += "  (not available)\n";
  }
  return text;
}

}  // namespace talvenor::ui::throw_trace

// Every `throw` of the program comes through here (the executable's definition comes
// before the C++ runtime's); only a recording thread pays for more than the check.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using namespace talvenor::ui::throw_trace;
  if (recording > 0) {
    frame_count = ::backtrace(frames.data(), MAX_FRAMES);
    thrown = object;
  }
#if defined(TALVENOR_THROW_TRACE_ASAN)
  // What the sanitizer's own hook does; a static sanitizer runtime's hook is replaced by this one.
  __asan_handle_no_return();
#endif
  next_throw()(object, type, destroy);
  __builtin_unreachable();
}
