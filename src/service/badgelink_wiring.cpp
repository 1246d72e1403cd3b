#include "service/badgelink_wiring.h"

#include <string>
#include <utility>

#include "badge/badge_fleet_transport.h"
#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "cloud/enrollment/enrollment.h"
#include "events/event_processor.h"
#include "logon/pipe/bridge_connect_executor.h"
#include "logon/pipe/cp_bridge_server.h"
#include "service/logon_side.h"

namespace talvenor::service::badgelink_wiring {

namespace durer = badge::badgelink_durer;

void install() {
  cloud::enrollment::set_note_enrollment_store(
      [](const std::shared_ptr<cloud::KeyStore>& store) { durer::note_enrollment_store(store); });
  cloud::enrollment::set_apply_token_response(
      [](const cloud::Json& resp, const std::shared_ptr<cloud::KeyStore>& store) {
        durer::apply_token_response(resp, store);
      });
  logon::BadgeLinkHooks hooks = *logon::badgelink_hooks();
  hooks.plugin_installed = [] { return durer::current() != nullptr; };
  hooks.mode = [] { return durer::mode(); };
  hooks.pairing_enabled = [] { return badge::badgelink_pairing::enabled(); };
  hooks.pairing_in_settings = [](const std::string& mac) {
    return badge::badgelink_pairing::pairing_in_settings(badge::badgelink_transport::MacArg(mac));
  };
  hooks.forget = [](const std::string& mac, const std::string& why) {
    badge::badgelink_sessions::forget(badge::badgelink_transport::MacArg(mac), why);
  };
  // Only the bridge-service transport names a bridge to hand a relay key to.
  hooks.logon_handoff = [](logon::BridgeTransport* transport, const std::string& mac, double deadline, bool reuse,
                           logon::BadgeLinkHooks::ShowCode show_code,
                           std::function<bool()> cancelled) -> std::optional<std::string> {
    const auto* side = dynamic_cast<const LogonBridgeTransport*>(transport);
    const badge::BadgelinkBridge* bridge = side ? side->transport().get() : nullptr;
    return badge::badgelink_sessions::logon_handoff(bridge, mac, deadline, reuse, show_code, cancelled);
  };
  hooks.refused = [](const std::string& mac) {
    return badge::badgelink_sessions::refused(badge::badgelink_transport::MacArg(mac));
  };
  hooks.arrival_pending = [](const std::string& mac) {
    return badge::badgelink_sessions::arrival_pending(badge::badgelink_transport::MacArg(mac));
  };
  logon::set_badgelink_hooks(std::move(hooks));

  badge::set_badgelink_links_changed(&badge::badgelink_sessions::links_changed);

  durer::Carriage carriage;
  carriage.live_on_usb = [](const badge::badgelink_transport::Bytes& mac) -> std::optional<bool> {
    const badge::badgelink_sessions::LivePtr live = badge::badgelink_sessions::get(mac);
    if (!live) return std::nullopt;
    return live->usb;
  };
  namespace bs = badge::badgelink_sessions;
  using Mac = badge::badgelink_transport::Bytes;
  carriage.run_commands = [](const durer::PluginPtr& p, const Mac& mac) { return bs::run_commands(p, mac); };
  carriage.run_commands_usb = [](const durer::PluginPtr& p, const Mac& mac) { return bs::run_commands_usb(p, mac); };
  carriage.run_commands_silent = [](const durer::PluginPtr& p, const Mac& mac) {
    return bs::run_commands_silent(p, mac);
  };
  carriage.run_commands_connected = [](const durer::PluginPtr& p, const Mac& mac) {
    return bs::run_commands_connected(p, mac);
  };
  carriage.hold_silently = [](const Mac& mac) { return bs::hold_silently(mac); };
  durer::set_carriage(std::move(carriage));
  bs::carriage().set_ctap_quiet_active([] { return logon::ctap_quiet_active(); });
}

devices::CarrierFor carrier_source() {
  return [](const devices::BridgeHidDevice& hid, std::string_view mac,
            double timeout) -> std::optional<devices::Carrier> {
    // The device scan names a badge by its 6 address bytes; a text address also reads.
    const badge::badgelink_transport::MacArg address =
        mac.size() == 6 ? badge::badgelink_transport::MacArg(badge::badgelink_transport::Bytes(mac.begin(), mac.end()))
                        : badge::badgelink_transport::MacArg(std::string(mac));
    auto carry = badge::badgelink_sessions::carrier_for(hid, address, timeout);
    if (!carry) return std::nullopt;
    return [carry = std::move(carry)](const std::string& apdu) -> std::optional<std::string> {
      const std::optional<badge::badgelink_transport::Bytes> reply =
          carry(badge::badgelink_transport::Bytes(apdu.begin(), apdu.end()));
      if (!reply) return std::nullopt;
      return std::string(reply->begin(), reply->end());
    };
  };
}

nlohmann::ordered_json pairings() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& record : badge::badgelink_pairing::pairings()) out.push_back(std::move(record));
  return out;
}

void attach_events(const std::shared_ptr<events::EventProcessor>& hub) {
  if (!hub) {
    durer::attach_events(std::nullopt);
    return;
  }
  std::weak_ptr<events::EventProcessor> weak = hub;
  durer::EventSink sink;
  sink.add_event = [weak](const durer::Json& data, const std::string& type, const durer::Json& before,
                          const durer::Json& after) {
    if (auto h = weak.lock()) h->add_event(data, type, before, after);
  };
  sink.force_connect_badge = [weak](const std::string& mac, std::int64_t timeout_ms) {
    auto h = weak.lock();
    if (!h) throw std::runtime_error("the event pipeline is gone");
    h->force_connect_badge(mac, nullptr, 1, timeout_ms);
  };
  durer::attach_events(std::move(sink));
}

badge::badge_fw_push_service::BadgeLinkHooks fw_push_hooks() {
  badge::badge_fw_push_service::BadgeLinkHooks hooks;
  hooks.current = []() -> std::shared_ptr<void> { return durer::current(); };
  hooks.firmware_authorization_from_qdm =
      [](const std::string& command_id) -> std::optional<badge::badge_fw_push_service::FirmwareAuthorization> {
    const std::optional<durer::FirmwareAuthorization> got = durer::firmware_authorization_from_qdm(command_id);
    if (!got) return std::nullopt;
    return badge::badge_fw_push_service::FirmwareAuthorization{
        got->command_id, std::string(got->command.begin(), got->command.end()), got->sha256, got->mac};
  };
  hooks.deliver_command = [](const std::shared_ptr<void>& agent, const std::string& mac,
                              const std::string& command_id, const std::string& command) {
    auto plugin = std::static_pointer_cast<badge::badgelink_durer::DurerPlugin>(agent);
    return badge::badgelink_sessions::deliver_command(plugin, badge::badgelink_transport::MacArg(mac), command_id,
                                                      badge::badgelink_transport::Bytes(command.begin(), command.end()));
  };
  return hooks;
}

// The session threads report through the client: they stop first.
void shutdown() {
  badge::badgelink_sessions::stop_carriage();
  badge::badgelink_sessions::shutdown();
  durer::shutdown();
}

}  // namespace talvenor::service::badgelink_wiring
