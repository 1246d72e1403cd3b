#include "core/stacktrace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <mutex>

#if defined(TALVENOR_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#define TALVENOR_USE_LIBBACKTRACE 1
#endif

namespace talvenor::core {

namespace {

#ifdef TALVENOR_USE_LIBBACKTRACE
// GCC's libbacktrace reads the symbol table and DWARF line tables of the
// running objects in-process (no child process). Its state is created once.
backtrace_state* lbt_state() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct PcInfo {
  bool found = false;
  std::string function;
  std::string file;
  int line = 0;
};

int pcinfo_cb(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (!info->found && (file || function)) {
    info->found = true;
    if (function) info->function = demangle(function);
    if (file) info->file = file;
    info->line = line;
  }
  return 0;  // keep going: later calls are the frames this one is inlined into
}

void syminfo_cb(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = demangle(symname);
}

// One look-up at a time. The threaded state orders its lazy reads with atomics
// and a spin lock inside an uninstrumented archive, so a race checker sees its
// allocator's memory go from thread to thread unordered; resolving is rare
// (a logged error, a hang report) and never on a hot path.
std::mutex& lbt_mutex() {
  static std::mutex mu;
  return mu;
}
#endif

void resolve(StackFrame& f, bool is_return_address) {
  // A return address points after the call; look up the call itself.
  auto pc = reinterpret_cast<uintptr_t>(f.address);
  uintptr_t lookup = is_return_address && pc > 0 ? pc - 1 : pc;

  Dl_info dl{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &dl) != 0) {
    if (dl.dli_fname) f.object = dl.dli_fname;
    if (dl.dli_sname) f.function = demangle(dl.dli_sname);
  }
#ifdef TALVENOR_USE_LIBBACKTRACE
  std::lock_guard lock(lbt_mutex());
  if (auto* st = lbt_state()) {
    // The symbol table gives the qualified (mangled) name; DWARF gives the
    // file and line, and a short name used only when there is no symbol.
    std::string sym;
    backtrace_syminfo(st, lookup, syminfo_cb, [](void*, const char*, int) {}, &sym);
    if (!sym.empty()) f.function = sym;
    PcInfo info;
    backtrace_pcinfo(st, lookup, pcinfo_cb, [](void*, const char*, int) {}, &info);
    if (info.found) {
      if (f.function == "?" && !info.function.empty()) f.function = info.function;
      if (!info.file.empty()) {
        f.file = info.file;
        f.line = info.line;
      }
    }
  }
#endif
  if (f.function == "?" && dl.dli_fname && dl.dli_fbase) {
    // No symbol: name the object and the offset so the frame can still be
    // resolved offline.
    char buf[64];
    std::snprintf(buf, sizeof buf, "+0x%zx",
                  static_cast<size_t>(pc - reinterpret_cast<uintptr_t>(dl.dli_fbase)));
    std::string base = dl.dli_fname;
    auto slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    f.function = "?? (" + base + buf + ")";
  }
}

}  // namespace

std::string demangle(const char* symbol) {
  if (!symbol) return "?";
  int status = 0;
  char* out = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status == 0 && out) {
    std::string s(out);
    std::free(out);
    return s;
  }
  std::free(out);
  return symbol;
}

std::string StackFrame::to_string() const {
  std::string s = function + " at " + file;
  if (line > 0) s += ":" + std::to_string(line);
  return s;
}

namespace {
struct Walk {
  std::vector<void*> pcs;
  std::size_t want;
};

_Unwind_Reason_Code walk_cb(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  auto ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  w->pcs.push_back(reinterpret_cast<void*>(ip));
  return w->pcs.size() >= w->want ? _URC_END_OF_STACK : _URC_NO_REASON;
}
}  // namespace

[[gnu::noinline]] std::vector<StackFrame> capture_stack(std::size_t skip, std::size_t max_frames) {
  if (max_frames == 0) return {};
  // The unwinder's first frame is this function (glibc's backtrace() may
  // add an interceptor's frame under sanitizers, so it is not used).
  Walk w;
  w.want = max_frames + skip + 1;
  w.pcs.reserve(w.want);
  _Unwind_Backtrace(walk_cb, &w);
  if (w.pcs.size() <= skip + 1) return {};
  std::span<void* const> mine(w.pcs);
  mine = mine.subspan(skip + 1);
  if (mine.size() > max_frames) mine = mine.first(max_frames);
  return resolve_addresses(mine);
}

std::vector<StackFrame> resolve_addresses(std::span<void* const> addresses, bool first_is_exact) {
  std::vector<StackFrame> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    StackFrame f;
    f.address = addresses[i];
    f.function = "?";
    resolve(f, /*is_return_address=*/!(first_is_exact && i == 0));
    out.push_back(std::move(f));
  }
  return out;
}

std::string format_stack(const std::vector<StackFrame>& frames) {
  std::string out;
  char addr[32];
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::snprintf(addr, sizeof addr, "%p", frames[i].address);
    out += "#" + std::to_string(i) + " " + addr + " " + frames[i].to_string() + "\n";
  }
  return out;
}

[[gnu::noinline]] std::string capture_stack_text(std::size_t skip, std::size_t max_frames) {
  return format_stack(capture_stack(skip + 1, max_frames));
}

}  // namespace talvenor::core
