// Any bytes into the transport's decoders; the first byte picks one: the bridge's
// badge link information record, a badge's tunnel answer (sub-status and body)
// through the tunnel's status table, the USB badge's device information, and a MAC
// as text. Each either gives its result or its own error, and reads nothing past
// an end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "badge/link/badge_usb_monitor.h"
#include "badge/link/badgelink_transport.h"

namespace blt = talvenor::badge::badgelink_transport;

namespace {

class OneAnswer final : public blt::TunnelPath {
 public:
  explicit OneAnswer(blt::SubAnswer a) : answer_(std::move(a)) {}
  blt::SubAnswer sub_call(int, const blt::Bytes&, double) override { return answer_; }

 private:
  blt::SubAnswer answer_;
};

void info_record(const blt::Bytes& b) {
  try {
    const blt::BridgeInfo info = blt::parse_bridge_info(b);
    if (info.identity.size() != 65) __builtin_trap();
    if (info.route && info.route->size() != 6) __builtin_trap();
    if (info.session_prefix && info.session_prefix->size() != blt::SESSION_PREFIX_LEN) __builtin_trap();
    (void)info.failure();
  } catch (const talvenor::badgelink::BadgeLinkError&) {
  }
}

void tunnel_answer(const blt::Bytes& b) {
  if (b.empty()) return;
  blt::BadgeTunnel tunnel(std::make_unique<OneAnswer>(blt::SubAnswer{b[0], blt::Bytes(b.begin() + 1, b.end())}));
  try {
    const auto reply = tunnel(blt::Bytes{1});
    if (b[0] != blt::ST_OK) __builtin_trap();
    if (reply && reply->size() + 1 != b.size()) __builtin_trap();
  } catch (const talvenor::badgelink::BadgeLinkError&) {
    if (b[0] == blt::ST_OK) __builtin_trap();
  }
}

void device_info(const blt::Bytes& b) {
  try {
    (void)talvenor::badge::identity_from_device_info(std::string(b.begin(), b.end()));
  } catch (const std::exception&) {
  }
}

void mac_text(const blt::Bytes& b) {
  try {
    const blt::Bytes mac = blt::mac_bytes(std::string(b.begin(), b.end()));
    if (mac.size() != 6) __builtin_trap();
    if (!blt::same_badge(mac, blt::Bytes(mac.rbegin(), mac.rend()))) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const blt::Bytes rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
      info_record(rest);
      break;
    case 1:
      tunnel_answer(rest);
      break;
    case 2:
      device_info(rest);
      break;
    default:
      mac_text(rest);
      break;
  }
  return 0;
}
