// Any bytes as APDUs (whole, and cut into length-prefixed commands sent one
// after another to one set of applets), as management commands, as CTAP and
// vendor messages and as firmware authorisation data. Only ApduError may leave
// parse_apdu, on_apdu and the secure element's apdu; everything else answers.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "badgelink/peers/applets.h"

using namespace talvenor::badgelink::applets;

namespace {

constexpr std::int64_t kNow = 1'000'000;

// The response of `f`, or nothing when it raised ApduError; any other
// exception escapes and stops the run.
template <class F>
std::optional<Bytes> apdu_outcome(F&& f) {
  try {
    return f();
  } catch (const ApduError&) {
    return std::nullopt;
  }
}

void check_response(const Bytes& r) {
  if (r.size() < 2) std::abort();
}

void one_apdu(SimulatedApplets& applets, SimSecureElement& se, ByteView apdu) {
  const auto parsed = apdu_outcome([&] {
    const Apdu a = parse_apdu(apdu);
    if (a.data.size() > apdu.size()) std::abort();
    return Bytes{};
  });
  const auto refusal = check_apdu(apdu);
  if (!parsed && refusal != SW_WRONG_LENGTH) std::abort();
  if (!refusal) {
    // The relay hands on only what the filter let through: it never raises.
    const Bytes r = applets.on_apdu(apdu);
    check_response(r);
  }
  check_response(applets.on_ext_apdu(apdu));
  const auto r = apdu_outcome([&] { return se.apdu(apdu); });
  if (r.has_value() != parsed.has_value()) std::abort();
  if (r) check_response(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const std::uint8_t flags = size ? data[0] : 0;
  SimulatedApplets applets("473915", {.clock = [] { return kNow; }, .max_tries = flags >> 4});
  SimSecureElement se(Bytes(8, 0x31), 3);
  if (flags & 1) applets.user_verify();
  if (flags & 2) {
    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08};
    applets.on_apdu(select);
    se.apdu(select);
  }

  // The whole input, then length-prefixed pieces of the rest in turn.
  one_apdu(applets, se, in);
  for (std::size_t pos = 1; pos < size;) {
    const std::size_t len = std::min<std::size_t>(data[pos] % 24, size - pos - 1);
    one_apdu(applets, se, in.subspan(pos + 1, len));
    pos += 1 + len;
  }
  if (applets.piv_unlocked_until != 0 && applets.piv_unlocked_until != kNow + SimulatedApplets::UNLOCK_TIME) {
    std::abort();
  }
  if (flags & 4) applets.reset();
  if (flags & 8) applets.se_wake_reset();

  if (size >= 3) {
    static constexpr std::string_view kinds[] = {"ext", "vendor", "Ext", ""};
    const std::string_view kind = kinds[data[0] & 3];
    const std::int64_t op = (data[0] & 0x80) ? data[1] + 0x100 : data[1];
    const std::int64_t p1 = static_cast<std::int8_t>(data[2]);
    const ByteView body = in.subspan(3);
    const auto scope = management_rule(kind, op, p1);
    if (scope && *scope != Scope::OBSERVE && *scope != Scope::OPS) std::abort();
    const auto plain = plain_management(kind, op, p1, body);
    if (plain && *plain != SW_SECURITY_NOT_SATISFIED) std::abort();
    _time_only(body);
    _time_only(in);
  }

  if (size >= 1) {
    const std::int64_t cmd = data[0];
    const ByteView payload = in.subspan(1);
    const auto filtered = check_ctap(cmd, payload);
    if (filtered && filtered->second.empty()) std::abort();
    const CtapReply c = applets.on_ctap(cmd, payload);
    if (c.first != CTAPBLE_PING && c.first != CTAPBLE_MSG) std::abort();
    const CtapReply v = applets.on_vendor(cmd, payload);
    if (v.second.empty()) std::abort();

    FirmwareAuthorization fw;
    const std::uint16_t status = fw.authorize((data[0] & 1) != 0, payload, kNow);
    if (status == 0 && (!fw.armed(kNow) || fw.until > kNow + FW_AUTHORIZE_MAX)) std::abort();
    if (status != 0 && fw.sha256) std::abort();
    const std::optional<ByteView> staged =
        payload.size() >= 32 ? std::optional<ByteView>(payload.first(32)) : std::nullopt;
    for (std::int64_t sub = 0; sub <= 8; ++sub) {
      const std::uint16_t g = fw.gate((data[0] & 2) != 0, sub, staged, kNow + (data[0] >> 4));
      if (g != 0 && g != SW_SECURITY_NOT_SATISFIED) std::abort();
    }
  }
  return 0;
}
