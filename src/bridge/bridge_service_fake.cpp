/*
 * Builds encoded device information records for virtual bridges, reads a connection's record back
 * as the JSON map the service works with, and ties a service's dependencies to a live registry.
 * Records go out keyed by integer, and the reader takes the text keys that decode_bridge_info_cbor
 * yields. The returned dependencies refer to the registry and the sleeper without owning them, so
 * both must outlive the service that uses them.
 */
#include "bridge/bridge_service_fake.h"

#include <thread>

#include "bridge/bridge_info.h"

namespace talvenor::bridge::testing {

namespace cbor = core::cbor;
using devices::commands::TalvenorInfoKey;

// The requested duration is ignored: a one-second step of the service's loop lasts pause_, 10 ms
// by default, so a whole wait between ticks passes quickly.
bool QuickSleeper::sleep_for(core::Clock::Duration) {
  std::this_thread::sleep_for(pause_);
  return false;
}

std::string info_cbor(std::vector<std::pair<TalvenorInfoKey, cbor::Value>> items) {
  cbor::Map m;
  for (auto& [k, v] : items) m.emplace_back(cbor::Value(static_cast<int>(k)), std::move(v));
  return cbor::encode(cbor::Value(std::move(m)));
}

std::string v1_info_cbor(const std::string& serial, const std::string& fw) {
  return info_cbor({{TalvenorInfoKey::SERIAL, cbor::Value(serial)},
                    {TalvenorInfoKey::FW_VERSION, cbor::Value(fw)},
                    {TalvenorInfoKey::API_VERSION, cbor::Value(1)},
                    {TalvenorInfoKey::API_FEATURES, cbor::Value(0)}});
}

std::optional<Json> read_info(const ConnectionPtr& conn) {
  const cbor::Value rec = decode_bridge_info_cbor(conn->get_ctap_info());
  const cbor::Map* map = rec.as_map();
  // A record that is no map and an empty map both count as no information, which sends
  // refresh_phase down its get_info-returned-None path.
  if (!map || map->empty()) return std::nullopt;
  Json info = Json::object();
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (!key) continue;
    // A value that is neither text, boolean nor a 64-bit integer is left out of the map without an
    // error.
    if (const std::string* t = v.as_text()) {
      info[*key] = *t;
    } else if (const auto b = v.as_bool()) {
      info[*key] = *b;
    } else if (const auto i = v.as_int64()) {
      info[*key] = *i;
    }
  }
  return info;
}

BridgeServiceDeps registry_deps(BridgeDeviceRegistry& registry, core::Sleeper& sleeper) {
  BridgeServiceDeps deps;
  deps.sleeper = &sleeper;
  deps.list_devices = [&registry] { return registry.list_devices(); };
  deps.registry_add_listener = [&registry](const RegistryListener& cb) { registry.add_listener(cb); };
  deps.registry_remove_listener = [&registry](const RegistryListener& cb) { registry.remove_listener(cb); };
  deps.invalidate_path = [&registry](const std::string& p) { registry.invalidate_path(p); };
  deps.get_info = read_info;
  deps.computer_name = [] { return std::string("E2E-PC"); };
  deps.disable_legacy_name_service = [] {};
  deps.list_ctap_descriptors = [] { return std::vector<devices::fido_hid::HidDescriptor>{}; };
  deps.reenumerate_bridges = [] { return 0; };
  deps.harvest_crash = [](const ConnectionPtr&, const std::string&, std::string_view) {};
  return deps;
}

}  // namespace talvenor::bridge::testing
