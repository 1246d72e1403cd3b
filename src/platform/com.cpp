#include "platform/com.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string.h>

namespace talvenor::platform {

namespace {

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Shared by the narrow and the wide parser: `at(i)` gives character i.
template <typename Text>
std::optional<GUID> parse_guid_text(const Text& text) {
  constexpr std::size_t kLength = 38;
  if (text.size() != kLength || text[0] != '{' || text[kLength - 1] != '}') return std::nullopt;
  // Positions of the dashes inside the braces.
  for (std::size_t dash : {9u, 14u, 19u, 24u}) {
    if (text[dash] != '-') return std::nullopt;
  }
  std::uint8_t bytes[16] = {};
  std::size_t out = 0;
  for (std::size_t i = 1; i < kLength - 1;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    const int hi = hex_value(static_cast<char32_t>(text[i]));
    const int lo = hex_value(static_cast<char32_t>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (out != 16) return std::nullopt;
  GUID g;
  g.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
            static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

struct ClassTable {
  std::mutex mu;  // guards classes
  std::map<std::string, ComClassCreator> classes;
};

ClassTable& class_table() {
  static ClassTable table;
  return table;
}

std::atomic<long> g_task_blocks{0};
std::atomic<long> g_dib_live{0};

}  // namespace

std::optional<GUID> parse_guid(std::string_view text) { return parse_guid_text(text); }
std::optional<GUID> parse_guid(std::u16string_view text) { return parse_guid_text(text); }

std::string format_guid(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::u16string format_guid_wide(const GUID& guid) {
  const std::string narrow = format_guid(guid);
  return std::u16string(narrow.begin(), narrow.end());
}

int StringFromGUID2(REFGUID guid, char16_t* out, int cch) {
  const std::string text = format_guid(guid);
  const int need = static_cast<int>(text.size()) + 1;
  if (out == nullptr || cch < need) return 0;
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char16_t>(text[i]);
  out[text.size()] = u'\0';
  return need;
}

HBITMAP CreateDibSection32(std::int32_t width, std::int32_t height, std::uint32_t** bits) {
  if (bits != nullptr) *bits = nullptr;
  if (width < 1 || height < 1 || width > DIB_MAX_SIDE || height > DIB_MAX_SIDE) return nullptr;
  auto* bitmap = new (std::nothrow) DibBitmap;
  if (bitmap == nullptr) return nullptr;
  try {
    bitmap->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0u);
  } catch (const std::bad_alloc&) {
    delete bitmap;
    return nullptr;
  }
  bitmap->width = width;
  bitmap->height = height;
  g_dib_live.fetch_add(1, std::memory_order_relaxed);
  if (bits != nullptr) *bits = bitmap->pixels.data();
  return bitmap;
}

BOOL DeleteObject(HBITMAP bitmap) {
  if (bitmap == nullptr) return FALSE;
  delete bitmap;
  g_dib_live.fetch_sub(1, std::memory_order_relaxed);
  return TRUE;
}

long dib_live_count() { return g_dib_live.load(std::memory_order_relaxed); }

bool register_com_class(REFCLSID clsid, ComClassCreator creator) {
  if (!creator) return false;
  auto& table = class_table();
  std::lock_guard lock(table.mu);
  table.classes[format_guid(clsid)] = std::move(creator);
  return true;
}

bool unregister_com_class(REFCLSID clsid) {
  auto& table = class_table();
  std::lock_guard lock(table.mu);
  return table.classes.erase(format_guid(clsid)) > 0;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  ComClassCreator creator;
  {
    auto& table = class_table();
    std::lock_guard lock(table.mu);
    auto it = table.classes.find(format_guid(rclsid));
    if (it == table.classes.end()) return REGDB_E_CLASSNOTREG;
    creator = it->second;  // a copy: the creator runs outside the lock
  }
  return creator(outer, riid, out);
}

ScopedComClass::ScopedComClass(REFCLSID clsid, ComClassCreator creator) : clsid_(clsid) {
  register_com_class(clsid, std::move(creator));
}

ScopedComClass::~ScopedComClass() { unregister_com_class(clsid_); }

void* CoTaskMemAlloc(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) g_task_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  std::free(block);
  g_task_blocks.fetch_sub(1, std::memory_order_relaxed);
}

long co_task_mem_live_count() { return g_task_blocks.load(std::memory_order_relaxed); }

HRESULT SHStrDupW(PCWSTR source, PWSTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (source == nullptr) return E_INVALIDARG;
  const std::size_t length = std::char_traits<char16_t>::length(source);
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((length + 1) * sizeof(char16_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, source, (length + 1) * sizeof(char16_t));
  *out = copy;
  return S_OK;
}

void SecureZeroMemory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

}  // namespace talvenor::platform
