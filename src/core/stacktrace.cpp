#include "core/stacktrace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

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

std::atomic<std::size_t> g_line_table_lookups{0};

constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// An object file mapped read-only for one resolution, and its function symbols. The pages
// read are the file's and go with the mapping, so nothing stays resident afterwards.
class MappedObject {
 public:
  explicit MappedObject(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        base_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedObject() {
    if (base_) ::munmap(const_cast<unsigned char*>(base_), size_);
  }
  MappedObject(const MappedObject&) = delete;
  MappedObject& operator=(const MappedObject&) = delete;

  // The mangled names of the function symbols holding each of `vaddrs` (addresses as the
  // file lays them out); empty where none does. The file's own table first, else its
  // dynamic one. One pass over a table for all of them.
  std::vector<std::string> functions_at(const std::vector<std::uintptr_t>& vaddrs) const {
    std::vector<std::string> names(vaddrs.size());
    const ElfW(Ehdr)* eh = at<ElfW(Ehdr)>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kOwnClass ||
        eh->e_shentsize != sizeof(ElfW(Shdr)))
      return names;
    for (const ElfW(Word) type : {ElfW(Word){SHT_SYMTAB}, ElfW(Word){SHT_DYNSYM}}) {
      for (std::size_t i = 0; i < eh->e_shnum; ++i) {
        const ElfW(Shdr)* sh = section(*eh, i);
        if (!sh || sh->sh_type != type) continue;
        const ElfW(Shdr)* strings = section(*eh, sh->sh_link);
        if (strings) lookup(*sh, *strings, vaddrs, names);
      }
    }
    return names;
  }

 private:
  template <class T>
  const T* at(std::size_t offset, std::size_t count = 1) const {
    if (!base_ || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(base_ + offset);
  }
  const ElfW(Shdr)* section(const ElfW(Ehdr)& eh, std::size_t index) const {
    if (index >= eh.e_shnum) return nullptr;
    return at<ElfW(Shdr)>(eh.e_shoff + index * sizeof(ElfW(Shdr)));
  }
  // Fills the names still empty from one symbol table.
  void lookup(const ElfW(Shdr)& table, const ElfW(Shdr)& strings, const std::vector<std::uintptr_t>& vaddrs,
              std::vector<std::string>& names) const {
    const std::size_t count = table.sh_entsize == sizeof(ElfW(Sym)) ? table.sh_size / sizeof(ElfW(Sym)) : 0;
    const ElfW(Sym)* syms = at<ElfW(Sym)>(table.sh_offset, count);
    const char* text = at<char>(strings.sh_offset, strings.sh_size);
    if (!syms || !text) return;
    // The addresses still unnamed, in address order, each with its best symbol so far.
    std::vector<std::pair<std::uintptr_t, std::size_t>> open;
    for (std::size_t i = 0; i < vaddrs.size(); ++i) {
      if (names[i].empty()) open.emplace_back(vaddrs[i], i);
    }
    if (open.empty()) return;
    std::sort(open.begin(), open.end());
    std::vector<const ElfW(Sym)*> best(open.size(), nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& sym = syms[i];
      const int kind = ELF64_ST_TYPE(sym.st_info);
      if ((kind != STT_FUNC && kind != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF) continue;
      const std::uintptr_t size = sym.st_size > 0 ? sym.st_size : 1;
      auto it = std::lower_bound(open.begin(), open.end(), std::pair<std::uintptr_t, std::size_t>{sym.st_value, 0});
      for (; it != open.end() && it->first - sym.st_value < size; ++it) {
        const ElfW(Sym)*& b = best[static_cast<std::size_t>(it - open.begin())];
        if (!b || sym.st_value > b->st_value) b = &sym;
      }
    }
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (!best[k] || best[k]->st_name >= strings.sh_size) continue;
      const char* name = text + best[k]->st_name;
      names[open[k].second] = std::string(name, strnlen(name, strings.sh_size - best[k]->st_name));
    }
  }

  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
};

// The frames of one resolution to be named from symbol tables: each object is mapped
// once, read in one pass and unmapped before the resolution returns.
class ObjectsOfOneCall {
 public:
  // Frame `index` lies at `lookup` in memory.
  void want(std::size_t index, std::uintptr_t lookup) {
    Dl_info dl{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(lookup), &dl, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
      return;
    // The program's own entry has no name of its own.
    std::string path = map->l_name && map->l_name[0] ? map->l_name : "/proc/self/exe";
    auto it = std::find_if(objects_.begin(), objects_.end(), [&](const Wanted& w) { return w.path == path; });
    if (it == objects_.end()) it = objects_.insert(objects_.end(), Wanted{std::move(path), {}, {}});
    it->frames.push_back(index);
    it->vaddrs.push_back(lookup - map->l_addr);
  }

  void name(std::vector<StackFrame>& frames) {
    for (const Wanted& w : objects_) {
      const std::vector<std::string> names = MappedObject(w.path.c_str()).functions_at(w.vaddrs);
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (!names[k].empty()) frames[w.frames[k]].function = demangle(names[k].c_str());
      }
    }
    objects_.clear();
  }

 private:
  struct Wanted {
    std::string path;
    std::vector<std::size_t> frames;
    std::vector<std::uintptr_t> vaddrs;
  };
  std::vector<Wanted> objects_;
};

#ifdef TALVENOR_USE_LIBBACKTRACE
constexpr bool kHaveLineTables = true;

void resolve_with_line_tables(StackFrame& f, std::uintptr_t lookup) {
  g_line_table_lookups.fetch_add(1, std::memory_order_relaxed);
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
}
#else
constexpr bool kHaveLineTables = false;  // names come from the symbol tables alone

void resolve_with_line_tables(StackFrame&, std::uintptr_t) {}
#endif

// A return address points after the call; the call itself is looked up.
std::uintptr_t lookup_of(const void* address, bool is_return_address) {
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  return is_return_address && pc > 0 ? pc - 1 : pc;
}

// The object and its exported name, then the line tables unless `symbols`.
void resolve(StackFrame& f, std::uintptr_t lookup, bool symbols) {
  Dl_info dl{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &dl) != 0) {
    if (dl.dli_fname) f.object = dl.dli_fname;
    if (dl.dli_sname) f.function = demangle(dl.dli_sname);
  }
  if (!symbols) resolve_with_line_tables(f, lookup);
}

// No symbol: the object and the offset, so the frame can still be resolved offline.
void name_unnamed(StackFrame& f, std::uintptr_t lookup) {
  if (f.function != "?") return;
  Dl_info dl{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &dl) == 0 || !dl.dli_fname || !dl.dli_fbase) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "+0x%zx",
                static_cast<size_t>(reinterpret_cast<std::uintptr_t>(f.address) -
                                    reinterpret_cast<std::uintptr_t>(dl.dli_fbase)));
  std::string base = dl.dli_fname;
  auto slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  f.function = "?? (" + base + buf + ")";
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

std::size_t line_table_lookups() { return g_line_table_lookups.load(std::memory_order_relaxed); }

[[gnu::noinline]] std::vector<StackFrame> capture_stack(std::size_t skip, std::size_t max_frames,
                                                        StackDetail detail) {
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
  return resolve_addresses(mine, false, detail);
}

std::vector<StackFrame> resolve_addresses(std::span<void* const> addresses, bool first_is_exact,
                                          StackDetail detail) {
  const bool symbols = detail == StackDetail::names || !kHaveLineTables;
  std::vector<StackFrame> out(addresses.size());
  std::vector<std::uintptr_t> lookups(addresses.size());
  ObjectsOfOneCall objects;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    StackFrame& f = out[i];
    f.address = addresses[i];
    f.function = "?";
    lookups[i] = lookup_of(f.address, /*is_return_address=*/!(first_is_exact && i == 0));
    resolve(f, lookups[i], symbols);
    if (symbols) objects.want(i, lookups[i]);
  }
  objects.name(out);
  for (std::size_t i = 0; i < out.size(); ++i) name_unnamed(out[i], lookups[i]);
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
