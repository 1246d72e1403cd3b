#include "ui/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <vector>
#include <string_view>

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

bool operator_char(char c) { return std::string_view("+-*/%^&|~!=<>[],").find(c) != std::string_view::npos; }

}  // namespace

std::string readable_name(std::string_view name) {
  // Template arguments, parameter lists and return types (a standard container's type alone
  // runs to hundreds of characters) go; the names of the functions and classes stay.
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < name.size();) {
    constexpr std::string_view anonymous = "(anonymous namespace)";
    if (name.substr(i, anonymous.size()) == anonymous) {
      if (depth == 0) out += "{anonymous}";
      i += anonymous.size();
      continue;
    }
    constexpr std::string_view op = "operator";
    if (name.substr(i, op.size()) == op) {
      std::size_t end = i + op.size();
      if (name.substr(end, 2) == "()") {
        end += 2;
      } else {
        while (end < name.size() && operator_char(name[end])) ++end;
      }
      if (depth == 0) out.append(name.substr(i, end - i));
      i = end;
      continue;
    }
    const char c = name[i++];
    if (c == '<' || c == '(') {
      ++depth;
    } else if ((c == '>' || c == ')') && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  for (std::string_view tag : {" const", "[abi:cxx11]"}) {
    for (std::size_t at; (at = out.find(tag)) != std::string::npos;) out.erase(at, tag.size());
  }
  // A clone's mark stays; a return type before the name goes.
  std::string clone;
  if (const std::size_t at = out.find(" [clone"); at != std::string::npos) {
    clone = out.substr(at);
    out.erase(at);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (std::size_t at = out.rfind(' '); at != std::string::npos; at = out.rfind(' ', at - 1)) {
    if (std::string_view(out).substr(0, at).ends_with("operator")) {
      if (at == 0) break;
      continue;
    }
    out.erase(0, at + 1);
    break;
  }
  return out + clone;
}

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
    std::vector<core::StackFrame> resolved = core::resolve_addresses(kept, false, core::StackDetail::names);
    // A sanitizer's stack capture comes first, then the hook: the thrower follows it.
    const auto hook = std::find_if(resolved.begin(), resolved.begin() + std::min<std::ptrdiff_t>(3, resolved.size()),
                                   [](const core::StackFrame& f) { return f.function == "__cxa_throw"; });
    if (hook != resolved.begin() + std::min<std::ptrdiff_t>(3, resolved.size())) resolved.erase(resolved.begin(), hook + 1);
    int n = 0;
    for (const auto& frame : resolved) {
      text += "  #" + std::to_string(n++) + " ";
      if (frame.function != "?" && frame.function != "??" && !frame.function.empty()) {
        text += readable_name(frame.function);
      } else {
        const std::string object = std::filesystem::path(frame.object).filename().string();
        text += object.empty() ? "?" : "? in " + object;
      }
      text += "\n";
    }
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
