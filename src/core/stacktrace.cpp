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

  // The mangled name of the function symbol holding `vaddr` (an address as the file
  // lays it out), or empty. The file's own table first, else its dynamic one.
  std::string function_at(std::uintptr_t vaddr) const {
    const ElfW(Ehdr)* eh = at<ElfW(Ehdr)>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kOwnClass ||
        eh->e_shentsize != sizeof(ElfW(Shdr)))
      return {};
    for (const ElfW(Word) type : {ElfW(Word){SHT_SYMTAB}, ElfW(Word){SHT_DYNSYM}}) {
      for (std::size_t i = 0; i < eh->e_shnum; ++i) {
        const ElfW(Shdr)* sh = section(*eh, i);
        if (!sh || sh->sh_type != type) continue;
        const ElfW(Shdr)* strings = section(*eh, sh->sh_link);
        if (!strings) continue;
        std::string name = lookup(*sh, *strings, vaddr);
        if (!name.empty()) return name;
      }
    }
    return {};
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
  std::string lookup(const ElfW(Shdr)& table, const ElfW(Shdr)& strings, std::uintptr_t vaddr) const {
    const std::size_t count = table.sh_entsize == sizeof(ElfW(Sym)) ? table.sh_size / sizeof(ElfW(Sym)) : 0;
    const ElfW(Sym)* syms = at<ElfW(Sym)>(table.sh_offset, count);
    const char* text = at<char>(strings.sh_offset, strings.sh_size);
    if (!syms || !text) return {};
    const ElfW(Sym)* best = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& sym = syms[i];
      const int kind = ELF64_ST_TYPE(sym.st_info);
      if ((kind != STT_FUNC && kind != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF) continue;
      const std::uintptr_t size = sym.st_size > 0 ? sym.st_size : 1;
      if (vaddr < sym.st_value || vaddr - sym.st_value >= size) continue;
      if (!best || sym.st_value > best->st_value) best = &sym;
    }
    if (!best || best->st_name >= strings.sh_size) return {};
    const char* name = text + best->st_name;
    return std::string(name, strnlen(name, strings.sh_size - best->st_name));
  }

  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
};

// The objects of one resolution, each mapped once, unmapped when it ends.
class ObjectsOfOneCall {
 public:
  const MappedObject& get(const std::string& path) {
    for (const auto& [p, object] : objects_) {
      if (p == path) return *object;
    }
    objects_.emplace_back(path, std::make_unique<MappedObject>(path.c_str()));
    return *objects_.back().second;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<MappedObject>>> objects_;
};

// Names the frame from the symbol table of the object holding it.
void name_from_symbols(StackFrame& f, std::uintptr_t lookup, ObjectsOfOneCall& objects) {
  Dl_info dl{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(lookup), &dl, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return;
  // The program's own entry has no name of its own.
  const std::string path = map->l_name && map->l_name[0] ? map->l_name : "/proc/self/exe";
  const std::string name = objects.get(path).function_at(lookup - map->l_addr);
  if (!name.empty()) f.function = demangle(name.c_str());
}

void resolve_with_line_tables(StackFrame& f, std::uintptr_t lookup, ObjectsOfOneCall& objects) {
#ifdef TALVENOR_USE_LIBBACKTRACE
  (void)objects;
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
#else
  name_from_symbols(f, lookup, objects);  // no line tables in this build
#endif
}

void resolve(StackFrame& f, bool is_return_address, StackDetail detail, ObjectsOfOneCall& objects) {
  // A return address points after the call; look up the call itself.
  auto pc = reinterpret_cast<uintptr_t>(f.address);
  uintptr_t lookup = is_return_address && pc > 0 ? pc - 1 : pc;

  Dl_info dl{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &dl) != 0) {
    if (dl.dli_fname) f.object = dl.dli_fname;
    if (dl.dli_sname) f.function = demangle(dl.dli_sname);
  }
  if (detail == StackDetail::names) {
    name_from_symbols(f, lookup, objects);
  } else {
    resolve_with_line_tables(f, lookup, objects);
  }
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
  std::vector<StackFrame> out;
  out.reserve(addresses.size());
  ObjectsOfOneCall objects;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    StackFrame f;
    f.address = addresses[i];
    f.function = "?";
    resolve(f, /*is_return_address=*/!(first_is_exact && i == 0), detail, objects);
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
