// Feeds the fleet updater's readers of console and push-service input: sweep
// configuration objects, advertised push payloads through the guard (over
// fakes), route addresses as bytes or text, and push-service event bodies
// through the outcome listener of a push.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "badge/firmware/badge_fw_push_tunnel.h"
#include "core/json.h"

using namespace talvenor;
using badge::FleetJson;

namespace {

std::optional<FleetJson> parse(std::string_view text) {
  try {
    return FleetJson::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Rig {
  Rig() {
    fake.fido = std::make_shared<badge::FakeFidoActivity>();
    svc = badge::FleetUpdaterService::create(fake.host());
    svc->_ensure_transport();
  }
  badge::FakeFleetHost fake;
  std::shared_ptr<badge::FleetUpdaterService> svc;
};

Rig& rig() {
  static Rig r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto j = parse(in);
      if (!j) break;
      try {
        const badge::SweepConfig c = badge::SweepConfig::from_dict(*j);
        // What is stored reads back as the same record.
        if (!(badge::SweepConfig::from_dict(c.to_dict()) == c)) __builtin_trap();
      } catch (const badge::FleetValueError&) {
      }
      break;
    }
    case 1: {
      const auto j = parse(in);
      if (!j) break;
      Rig& r = rig();
      r.fake.locked = static_cast<int>(size % 4) - 2;
      r.fake.fido->since = static_cast<double>(size % 600);
      try {
        const auto [ok, reason] = r.svc->_guard(badge::SweepConfig{}, *j);
        if (ok != (reason == "ok")) __builtin_trap();
        (void)r.svc->_user_returned(*j, badge::SweepConfig{});
      } catch (const badge::FleetValueError&) {
      }
      break;
    }
    case 2: {
      const std::string_view mac_hex = in.substr(0, std::min<std::size_t>(in.size(), 12));
      const std::string_view route = in.substr(mac_hex.size());
      const bool by_bytes = badge::badge_fw_push_tunnel::_mac_matches(badge::badge_fw_push_tunnel::MacBytes{route}, mac_hex);
      const bool by_text = badge::badge_fw_push_tunnel::_mac_matches(std::optional<std::string_view>(route), mac_hex);
      // Equal texts always match; a match by bytes needs twice the hex digits.
      if (by_bytes && mac_hex.size() != route.size() * 2) __builtin_trap();
      (void)by_text;
      (void)badge::badge_fw_push_tunnel::mac_hex_of(route);
      break;
    }
    case 3: {
      // Bodies for the push's own command id: whatever they hold, the push ends
      // with one finished event and the gate is given back.
      const auto j = parse(in);
      if (!j) break;
      badge::FakeFleetHost fake;
      const FleetJson body = *j;
      fake.peer->on_push = [&body](badge::FakeFwPushPeer& peer, const FleetJson& cmd) {
        FleetJson b = body.is_object() ? body : FleetJson::object();
        b["command_id"] = cmd["command_id"];
        for (const char* type : {"badge_fw_push_progress", "badge_fw_push_finished", "badge_fw_push_cancelled"})
          peer.publish(type, b);
        b["success"] = false;
        peer.publish("badge_fw_apply_finished", b);
      };
      auto svc = badge::FleetUpdaterService::create(fake.host());
      svc->_ensure_transport();
      svc->_execute("fuzz-cmd", FleetJson{{"mac", "AA:BB:CC:DD:EE:01"}, {"fw_url", "https://fw.invalid/x"}},
                    badge::SweepConfig{});
      if (fake.events_of("advertised_push_finished").size() != 1 || svc->busy()) __builtin_trap();
      break;
    }
  }
  return 0;
}
