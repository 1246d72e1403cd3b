// Pieces for running a real bridge service over virtual bridges in tests:
// device information records, the service's information reader over the
// debug channel, short real pauses, and the service's dependencies on a
// real registry.
//
//   bridge::BridgeDeviceRegistry registry(options);  // options.backend = &bus
//   bridge::testing::QuickSleeper sleeper;
//   bridge::BridgeServiceDeps deps = bridge::testing::registry_deps(registry, sleeper);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_device_registry.h"
#include "bridge/bridge_service.h"
#include "core/cbor.h"
#include "core/clock.h"
#include "devices/protocol/commands.h"

namespace talvenor::bridge::testing {

// Every pause of the service lasts `pause` of real time.
class QuickSleeper final : public core::Sleeper {
 public:
  explicit QuickSleeper(std::chrono::milliseconds pause = std::chrono::milliseconds(10)) : pause_(pause) {}
  bool sleep_for(core::Clock::Duration) override;
  using core::Sleeper::sleep_for;

 private:
  std::chrono::milliseconds pause_;
};

// A device information record (CBOR map keyed by the info keys).
std::string info_cbor(std::vector<std::pair<devices::commands::TalvenorInfoKey, core::cbor::Value>> items);
// A version 1 record: serial, firmware version, api version 1, no features.
std::string v1_info_cbor(const std::string& serial, const std::string& fw);

// The decoded record as the service's information map (texts, booleans,
// integers); none when the bridge gives nothing.
std::optional<Json> read_info(const ConnectionPtr& conn);

// The service's dependencies on `registry`: its devices, listeners and
// invalidation, `read_info`, computer name "E2E-PC", no legacy name service,
// no FIDO descriptors, no re-enumeration, no crash harvest. The rest take
// the real facilities.
BridgeServiceDeps registry_deps(BridgeDeviceRegistry& registry, core::Sleeper& sleeper);

}  // namespace talvenor::bridge::testing
