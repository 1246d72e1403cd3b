// libFuzzer target: identity resolution takes any address bytes or text, any name and
// any type code without crashing, and always gives a well-formed record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "devices/ble_mac.h"

namespace {

bool is_hex12(const std::string& s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_colon_form(const std::string& s) {
  if (s.size() != 17) return false;
  std::string hex;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else {
      hex.push_back(s[i]);
    }
  }
  return is_hex12(hex);
}

}  // namespace

// Layout: [flags][type][mac length][mac…][name…]
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::devices;
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const std::optional<int> addr_type =
      (flags & 1) ? std::optional<int>(static_cast<std::int8_t>(data[1])) : std::nullopt;
  const bool trusted = flags & 2;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t mac_len = data[2] < rest.size() ? data[2] : rest.size();
  const std::string_view mac_part = rest.substr(0, mac_len);
  const std::string_view name_part = rest.substr(mac_len);

  MacArg mac;
  switch ((flags >> 2) & 3) {
    case 0: mac = MacArg::bytes(mac_part); break;
    case 1: mac = MacArg::text(mac_part); break;
    default: break;
  }
  const std::optional<std::string_view> name =
      (flags & 16) ? std::optional<std::string_view>(name_part) : std::nullopt;

  const BleIdentity id = resolve_ble_identity(mac, name, addr_type, trusted);
  const std::string& o = id.orientation;
  if (o != "natural" && o != "name" && o != "heuristic" && o != "unresolved") std::abort();
  if (id.device_id && !is_hex12(*id.device_id)) std::abort();
  if (id.mac_natural && !is_colon_form(*id.mac_natural)) std::abort();
  if ((o == "natural" || o == "heuristic") && !id.mac_natural) std::abort();
  if (o == "unresolved" && (id.device_id || id.mac_natural)) std::abort();
  if (o != "natural" && trusted && mac_bytes(mac)) std::abort();
  // A non-stable address is never reported as the device's identity.
  if (id.device_id && id.mac_natural && !is_identity_addr_type(addr_type)) {
    std::string natural_hex;
    for (char c : *id.mac_natural) {
      if (c != ':') natural_hex.push_back(c);
    }
    if (*id.device_id == natural_hex) std::abort();
  }
  (void)to_json(id).dump();
  return 0;
}
