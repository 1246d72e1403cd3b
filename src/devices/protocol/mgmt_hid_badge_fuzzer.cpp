// libFuzzer target: the badge records read from device bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/protocol/mgmt_hid_badge.h"

namespace talvenor::devices::detail {
bool mgmt_log_enabled(std::string_view, int) noexcept { return false; }
void mgmt_log(std::string_view, int, const std::string&, bool) noexcept {}
}  // namespace talvenor::devices::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::devices;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const BadgeSettings s = BadgeSettings::from_bytes(in);
    // Compares decoded values, not bytes: a flag byte of 2 decodes to true and is written back as
    // 1, and bytes after the eighth are dropped, so the encoded blob may differ from the input.
    if (BadgeSettings::from_bytes(s.to_bytes()) != s) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  try {
    const TunnelResponse r = TunnelResponse::parse(in);
    // The 4-byte header and the payload must account for the whole input.
    if (r.payload.size() + 4 != size) __builtin_trap();
    try {
      const std::string body = unwrap_extension_response(r);
      // Only the two status bytes may be missing from the result.
      if (body.size() + 2 != r.payload.size()) __builtin_trap();
    } catch (const MgmtHidError&) {
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
