// The process's real neighbour operations for the report.
#include "bridge/bridge_device_registry.h"
#include "bridge/bridge_usb_reset.h"
#include "cloud/machine/auth_capabilities.h"
#include "cloud/machine/auth_proof.h"
#include "cloud/machine/cert_store.h"
#include "machine/usb_power.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_hid_diag.h"
#include "diagnostics/diagnostics.h"
#include "platform/device_tree.h"

namespace talvenor::diagnostics {

namespace {

Json rows_json(const std::vector<Json>& rows) {
  Json out = Json::array();
  for (const Json& row : rows) out.push_back(row);
  return out;
}

}  // namespace

Neighbours production_neighbours() {
  Neighbours n;
  n.raw_caps_snapshot = [] {
    return rows_json(devices::fido_hid_diag::talvenor_raw_caps_snapshot(devices::factory_commands::hid_backend()));
  };
  n.registry_event_history = [] { return rows_json(bridge::bridge_device_registry::get_event_history()); };
  n.bridge_usb_report = [] {
    platform::DeviceTree& tree = platform::process_device_tree();
    return bridge::bridge_usb_report(tree).to_json();
  };
  n.usb_problem_devices = [] {
    platform::DeviceTree& tree = platform::process_device_tree();
    Json out = Json::array();
    for (const bridge::UsbProblemRow& row : bridge::usb_problem_devices(tree)) out.push_back(row.to_json());
    return out;
  };
  n.descriptor_failed_bridge_candidates = [] {
    platform::DeviceTree& tree = platform::process_device_tree();
    return Json(bridge::descriptor_failed_bridge_candidates(tree));
  };
  n.query_usb_selective_suspend = [] { return machine::usb_power::query_usb_selective_suspend(); };
  n.discover_auth_capabilities = [] { return cloud::auth_capabilities::discover_auth_capabilities().to_json(); };
  n.generate_auth_proofs = [](const std::string& machine_id, const std::string& host, const Json& capabilities) {
    return cloud::auth_proof::generate_auth_proofs(machine_id, host, capabilities);
  };
  n.inspect_adcs_certs = [] { return cloud::cert_store::inspect_adcs_certs(); };
  return n;
}

}  // namespace talvenor::diagnostics
