// libFuzzer target: the provider's JSON parser never crashes, reports a stop
// offset inside the input, and whatever it accepts dumps to text that parses
// back to the same dump. The text conversions round-trip valid UTF-8 and clip
// within their maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "provider/cp_json.h"

namespace {

using talvenor::provider::CpJson;

// Walks the value through the read operations; they never fail.
void Read(const CpJson& v, int depth) {
  if (depth > talvenor::provider::CP_JSON_MAX_DEPTH) std::abort();
  (void)v.AsInt(0);
  (void)v.AsDouble(0);
  (void)v.AsBool(false);
  (void)v.At(0);
  if (v.IsObject()) {
    for (const auto& m : v.Members()) {
      if (&v.Get(m.first) != &m.second) std::abort();  // keys are unique
      (void)v.GetString(m.first, nullptr);
      Read(m.second, depth + 1);
    }
  }
  for (const auto& e : v.Elements()) Read(e, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::provider;
  const char* text = reinterpret_cast<const char*>(data);
  CpJson value;
  std::size_t offset = SIZE_MAX;
  if (!CpJsonParse(text, size, &value, &offset)) {
    if (!value.IsNull() || offset > size) std::abort();
  } else {
    Read(value, 0);
    const std::string first = value.Dump();
    CpJson again;
    if (!CpJsonParse(first.data(), first.size(), &again, nullptr)) std::abort();
    if (again.Dump() != first) std::abort();
  }

  const std::string_view bytes(text, size);
  const std::u16string wide = Utf8ToWide(bytes);
  const std::string back = WideToUtf8(wide);
  if (talvenor::platform::utf8::is_valid(bytes) && back != bytes) std::abort();
  if (!talvenor::platform::utf8::is_valid(back)) std::abort();
  const std::size_t max = size > 0 ? data[0] % 40 : 0;
  const std::u16string clipped = ClipWide(wide, max);
  if (clipped.size() > max + 1 || (max > 1 && clipped.size() > max)) std::abort();
  if (wide.size() > max && max > 0) {
    if (clipped.back() != u'\u2026') std::abort();
    if (clipped.size() >= 2 && clipped[clipped.size() - 2] >= 0xD800 && clipped[clipped.size() - 2] <= 0xDBFF) {
      std::abort();
    }
  }
  return 0;
}
