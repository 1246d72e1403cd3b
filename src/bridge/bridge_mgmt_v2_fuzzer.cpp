// Fuzz target: keepalive replies, tunnelled badge information, and the two classifiers
// of extension answers (with the settings-read rule behind them).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "bridge/bridge_mgmt_v2.h"

using namespace talvenor;

// The first byte picks the target and the rest is its input: a first byte of 6 gives 6 % 4 = 2,
// the APDU classifier. Empty input has no selector and is ignored. A trap marks a broken promise,
// and an exception that isn't caught here also ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      try {
        const bridge::KeepaliveStatus s = bridge::parse_keepalive(in);
        // Together with the catch below, this checks the length rule both ways: a reply that is
        // too short must throw, and one that is long enough must parse.
        if (in.size() < bridge::KEEPALIVE_REPLY_SIZE || s.attempts > 255 || s.timeout_s < 0) __builtin_trap();
      } catch (const devices::MgmtHidError&) {
        if (in.size() >= bridge::KEEPALIVE_REPLY_SIZE) __builtin_trap();
      }
      break;
    case 1:
      try {
        const bridge::BadgeInfoDecode d = bridge::decode_badge_info(in);
        if ((d.kind == bridge::BadgeInfoDecode::Kind::record) != d.info.has_value()) __builtin_trap();
      } catch (const devices::DeviceInfoError&) {
        // a map whose integer field holds a value it cannot take
      }
      break;
    case 2: {
      const bridge::ApduOutcome o = bridge::classify_apdu_response(in);
      // A body must be present exactly when the kind is "ok".
      if ((o.kind == "ok") != o.body.has_value()) __builtin_trap();
      (void)bridge::settings_read(o, in.size() % 2);
      break;
    }
    default: {
      if (in.size() < 2) return 0;
      devices::TunnelResult outer{static_cast<std::uint8_t>(in[0]), ""};
      std::optional<devices::TunnelSubResult> inner;
      // The low bit decides whether there is an inner result, and the other seven bits give its
      // third field: 0x0B is odd, so the field is 5. With exactly two bytes, substr(2) is valid
      // and empty.
      if (in[1] & 1) inner = devices::TunnelSubResult{0x10, 1, static_cast<std::uint8_t>(in[1] >> 1),
                                                      std::string(in.substr(2))};
      const bridge::ApduOutcome o = bridge::classify_extension_response(outer, inner);
      (void)bridge::settings_read(o, devices::SETTINGS_P1_POLICY);
      break;
    }
  }
  return 0;
}
