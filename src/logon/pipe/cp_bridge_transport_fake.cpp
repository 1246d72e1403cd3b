#include "logon/pipe/cp_bridge_transport_fake.h"

#include <stdexcept>

#include "core/pytext.h"

namespace talvenor::logon {

namespace {

bool same_mac(const std::string& a, const std::string& b) {
  return core::pytext::lower(a) == core::pytext::lower(b);
}

}  // namespace

int FakeBridgeTransport::count(const std::string& op) const {
  std::lock_guard lock(mu);
  const auto it = calls.find(op);
  return it == calls.end() ? 0 : it->second;
}

void FakeBridgeTransport::note(const std::string& op) { ++calls[op]; }

void FakeBridgeTransport::put(const std::string& slot, const std::string& mac, double age_ms) {
  std::lock_guard lock(mu);
  BridgeSlotView& s = slot == "primary" ? slots.primary : slots.secondary;
  s.connected = !mac.empty();
  s.mac_address = mac;
  s.connected_for_ms = age_ms;
}

bool FakeBridgeTransport::offers(TransportOp op) const {
  std::lock_guard lock(mu);
  return !missing.contains(op);
}

bool FakeBridgeTransport::available() {
  std::lock_guard lock(mu);
  note("available");
  return bridge;
}

void FakeBridgeTransport::acquire_lease() {
  std::lock_guard lock(mu);
  note("acquire_lease");
  ++lease_depth;  // recorded before a failure, as the gate records its hold
  if (fail_lease) throw std::runtime_error("gate refused");
}

void FakeBridgeTransport::release() {
  std::lock_guard lock(mu);
  note("release");
  if (lease_depth > 0) --lease_depth;  // a release without a hold does nothing
}

BridgeConnInfoView FakeBridgeTransport::conn_info() {
  std::lock_guard lock(mu);
  note("conn_info");
  if (fail_conn_info) throw std::runtime_error("no connected bridge available");
  if (!pending_.empty() && attach_after_reads >= 0 && reads_since_force_++ >= attach_after_reads) {
    if (slots.secondary.connected && same_mac(slots.secondary.mac_address, pending_)) slots.secondary = {};
    slots.primary = {true, pending_, attach_age_ms};
    pending_.clear();
  }
  return slots;
}

bool FakeBridgeTransport::holds_primary(const std::string& mac) {
  std::lock_guard lock(mu);
  note("holds_primary");
  return slots.primary.connected && same_mac(slots.primary.mac_address, mac);
}

bool FakeBridgeTransport::free_primary_slot(const std::string& keep_mac, double) {
  std::lock_guard lock(mu);
  note("free_primary_slot");
  if (free_primary_answer && slots.primary.connected && !same_mac(slots.primary.mac_address, keep_mac)) {
    slots.primary = {};
  }
  return free_primary_answer;
}

void FakeBridgeTransport::force_connect_fast(const std::string& mac) {
  std::lock_guard lock(mu);
  note("force_connect_fast");
  if (fail_force) throw std::runtime_error("bridge unreachable");
  forced.push_back(mac);
  pending_ = mac;
  reads_since_force_ = 0;
}

void FakeBridgeTransport::cancel_force_connect(const std::string& mac) {
  std::lock_guard lock(mu);
  note("cancel_force_connect");
  if (fail_cancel) throw std::runtime_error("bridge unreachable");
  cancelled.push_back(mac);
  if (same_mac(pending_, mac)) pending_.clear();
}

bool FakeBridgeTransport::disconnect_badge(const std::string& mac) {
  std::lock_guard lock(mu);
  note("disconnect_badge");
  if (disconnect_answer) {
    for (BridgeSlotView* s : {&slots.primary, &slots.secondary}) {
      if (s->connected && same_mac(s->mac_address, mac)) *s = {};
    }
  }
  return disconnect_answer;
}

std::optional<std::int64_t> FakeBridgeTransport::bump_card_identity() {
  std::lock_guard lock(mu);
  note("bump_card_identity");
  if (fail_bump) throw std::runtime_error("bridge unreachable");
  return ++epoch;
}

std::optional<std::string> FakeBridgeTransport::served_bridge_id() {
  std::lock_guard lock(mu);
  note("served_bridge_id");
  if (!bridge) return std::nullopt;
  return bridge_id;
}

void FakeBridgeTransport::connect_exclusive(const std::string& mac, double timeout) {
  std::lock_guard lock(mu);
  note("connect_exclusive");
  if (fail_force) throw std::runtime_error("timed out connecting " + mac);
  (void)timeout;
  forced.push_back(mac);
  slots = {};
  slots.secondary = {true, mac, attach_age_ms};
  pending_ = mac;
  reads_since_force_ = 0;
}

BridgeTransport::Json FakeBridgeTransport::slot_map() const {
  Json out = Json::object();
  if (slots.primary.connected) out[slots.primary.mac_address] = "primary";
  if (slots.secondary.connected) out[slots.secondary.mac_address] = "secondary";
  return out;
}

BridgeTransport::Json FakeBridgeTransport::connected_macs() {
  std::lock_guard lock(mu);
  note("connected_macs");
  return slot_map();
}

BridgeTransport::Json FakeBridgeTransport::connected_macs_fresh() {
  std::lock_guard lock(mu);
  note("connected_macs_fresh");
  if (fail_conn_info) return nullptr;
  return slot_map();
}

BridgeTransport::Json FakeBridgeTransport::snapshot() {
  std::lock_guard lock(mu);
  note("snapshot");
  return heard;
}

}  // namespace talvenor::logon
