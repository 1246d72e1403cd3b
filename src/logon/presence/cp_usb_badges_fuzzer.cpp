// Fuzz target: any bytes as a USB serial (the identity forms) and as a decoded
// interface description (the badge-or-bridge rule). The colon form is always
// six upper-case pairs, turns back into the same serial, and the management
// usage always wins over the interface classes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <string>
#include <string_view>

#include "logon/line_log.h"
#include "logon/presence/cp_usb_badges.h"

namespace usb = talvenor::logon::cp_usb_badges;

// The fuzz target links the module without the log facility.
void talvenor::logon::write_log_line(std::string_view, int, bool, std::string_view,
                                     std::span<const talvenor::core::pytext::PyValue>) {}

// The fuzz target links the module without the presence lock; the reader map
// that uses it is never called here.
bool talvenor::logon::cp_presence_lock::is_aux_reader(std::optional<std::string_view>) { return false; }

namespace {

// Bytes -> interface description: a flags byte, a usage byte, then entries of
// (interface number, class length, class bytes).
usb::Interfaces decode(std::string_view in) {
  usb::Interfaces out;
  if (in.size() < 2) return out;
  const auto flags = static_cast<std::uint8_t>(in[0]);
  if (flags & 1) out.hid_read = (flags & 2) != 0;
  if (flags & 4) out.mgmt_usage = static_cast<std::uint8_t>(in[1]);
  std::size_t at = 2;
  while (at + 2 <= in.size()) {
    const int number = static_cast<std::uint8_t>(in[at]);
    const std::size_t len = static_cast<std::uint8_t>(in[at + 1]) % 24;
    at += 2;
    const std::size_t take = std::min(len, in.size() - at);
    out.classes[number] = std::string(in.substr(at, take));
    at += take;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mac = usb::serial_to_mac(text);
  if (mac) {
    if (mac->size() != 17) std::abort();
    for (std::size_t i = 0; i < 17; ++i) {
      const char c = (*mac)[i];
      if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) std::abort();
    }
    if (usb::mac_to_serial(*mac).size() != 12) std::abort();
    if (usb::reversed_mac(usb::reversed_mac(*mac)) != *mac) std::abort();
  }
  (void)usb::mac_to_serial(text);
  (void)usb::reversed_mac(text);

  const usb::Interfaces in = decode(text);
  const std::optional<bool> verdict = usb::looks_like_bridge(in);
  if (in.mgmt_usage == usb::USAGE_BRIDGE && verdict != true) std::abort();
  if (in.mgmt_usage == usb::USAGE_BADGE && verdict != false) std::abort();
  if (!in.classes.contains(1) && in.mgmt_usage != usb::USAGE_BRIDGE && in.mgmt_usage != usb::USAGE_BADGE &&
      verdict) {
    std::abort();
  }
  return 0;
}
