// libFuzzer target: descriptor data, GUID texts, UTF-16 string lists,
// connection-information replies and device ids from anywhere are read
// without crashing or reading past their end, and give sane results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/manager/usb_tree.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Layout: [selector][input…]
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::devices::usb;
  if (size < 1) return 0;
  const std::uint8_t sel = data[0] % 5;
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<std::uint8_t> in(data + 1, data + size);
  const std::string text(in.begin(), in.end());
  switch (sel) {
    case 0: {
      const auto eps = _walk_descriptors(in);
      check(eps.size() <= in.size());
      UsbDescriptorInfo info;
      info.endpoints = eps;
      for (const auto& e : eps) {
        check(e.direction == "IN" || e.direction == "OUT");
        check(e.interval >= 0 && e.interval <= 255);
        check(info.get_binterval(e.interface_number, e.direction).has_value());
      }
      break;
    }
    case 1:
      try {
        const auto g = _parse_guid_str(text);
        const std::string s = _guid_to_str(g);
        check(s.size() == 38 && _parse_guid_str(s) == g);
      } catch (const GuidFormatError&) {
      }
      break;
    case 2: {
      std::u16string buf;
      for (std::size_t i = 0; i + 1 < in.size(); i += 2) buf.push_back(static_cast<char16_t>(in[i] | (in[i + 1] << 8)));
      for (const auto& piece : _split_string_list(buf)) check(!piece.empty());
      break;
    }
    case 3: {
      UsbDescriptorInfo info;
      _apply_connection_info(info, in, static_cast<std::uint32_t>(in.size()));
      check(info.speed == "Unknown" || info.speed_mbps > 0);
      break;
    }
    default: {
      if (const auto vp = _search_vid_pid(text)) check(vp->first <= 0xFFFF && vp->second <= 0xFFFF);
      if (const auto mi = _search_mi(text)) check(*mi >= 0 && *mi <= 0xFF);
      if (const auto s = _match_serial(text)) check(!s->empty() && text.size() > s->size());
      _classify_interface(static_cast<int>(in.size() % 4), text, text, text);
      break;
    }
  }
  return 0;
}
