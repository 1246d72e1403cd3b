// What the logon side needs of the bridge service transport: the lease, the
// bridge's two connection slots, the force-connect override, slot clearing,
// the card identity bump and the badges the bridges hear. The service adapts
// the real transport to this interface and hands build_server a factory, so
// the logon side never reaches the bridges' own code.
//
// Optional operations: a transport tells with offers() which of them it has;
// the connect executor skips a step whose operation is not offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talvenor::logon {

// One slot of the Bridge connection info as the logon side reads it.
struct BridgeSlotView {
  bool connected = false;
  std::string mac_address;                   // "AA:BB:CC:DD:EE:FF"; "" when missing
  std::optional<double> connected_for_ms;    // none when missing
};

// The Bridge connection info: its two slots; a missing record reads as empty.
struct BridgeConnInfoView {
  BridgeSlotView primary;
  BridgeSlotView secondary;
};

enum class TransportOp {
  holds_primary,
  free_primary_slot,
  force_connect_fast,
  cancel_force_connect,
  disconnect_badge,
  bump_card_identity,
  served_bridge_id,
};

class BridgeTransport {
 public:
  using Json = nlohmann::ordered_json;
  virtual ~BridgeTransport() = default;

  virtual bool offers(TransportOp op) const = 0;

  // At least one bridge is connected.
  virtual bool available() = 0;
  // The bridge service's exclusive gate with its readers paused; release undoes it.
  virtual void acquire_lease() = 0;
  virtual void release() = 0;
  // Throws when no bridge is connected or the read fails.
  virtual BridgeConnInfoView conn_info() = 0;

  // Optional operations.
  virtual bool holds_primary(const std::string& mac) = 0;
  virtual bool free_primary_slot(const std::string& keep_mac, double settle_sec = 3.0) = 0;
  virtual void force_connect_fast(const std::string& mac) = 0;
  virtual void cancel_force_connect(const std::string& mac) = 0;
  virtual bool disconnect_badge(const std::string& mac) = 0;
  virtual std::optional<std::int64_t> bump_card_identity() = 0;
  virtual std::optional<std::string> served_bridge_id() = 0;

  // Clears every slot, sets the override and waits until a slot holds the
  // badge; throws when `timeout` seconds pass first.
  virtual void connect_exclusive(const std::string& mac, double timeout) = 0;

  // Badge MAC -> "primary" / "secondary" of the served bridge (the last good
  // read while reads fail for a while).
  virtual Json connected_macs() = 0;
  // The same read now; null when it cannot be read.
  virtual Json connected_macs_fresh() = 0;
  // The badges the bridges hear: [mac, hw, fw, rssi, name, last_seen] each.
  virtual Json snapshot() = 0;
};

}  // namespace talvenor::logon
