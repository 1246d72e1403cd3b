/*
 * Plays the bridge service for command tests from plain vectors that a test fills and inspects.
 * Each link notes its bridge calls as text together with the number of quiet holds open in the
 * owning service, so a test can check that a call was made inside a quiet period. Switches on the
 * objects make chosen steps throw.
 */
#include "events/bridge_command_view_fake.h"

#include <stdexcept>

namespace talvenor::events::testing {

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned, since a negative char would index before the table. 0xA0 gives
  // digits[10] and digits[0], "a0".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

// Notes the call before it throws, so a failed call is seen too. Both lists grow together:
// holds_during[i] belongs to calls[i].
void FakeBridgeLink::record(const std::string& call) {
  calls.push_back(call);
  holds_during.push_back(owner_.holds);
  if (fail) throw std::runtime_error(*fail);
}

void FakeBridgeLink::bridge_force_connect(const std::string& mac, std::int64_t addr_type, std::int64_t timeout_ms) {
  record("force " + mac + " " + std::to_string(addr_type) + " " + std::to_string(timeout_ms));
}

std::optional<std::string> FakeBridgeLink::hid_path() {
  if (path_throws) throw std::runtime_error("device closed");
  return path;
}

bool FakeBridgeLink::request_silent(const std::string& mac_bytes, std::int64_t addr_type) {
  // With fail set this throws, and silent_answer is never returned.
  record("silent " + hex(mac_bytes) + " " + std::to_string(addr_type));
  return silent_answer;
}

void FakeBridgeLink::disconnect_route(std::int64_t route_id, double timeout_s) {
  // The timeout is cut to whole seconds, so 2.9 reads as "2".
  record("route " + std::to_string(route_id) + " " + std::to_string(static_cast<int>(timeout_s)));
}

void FakeBridgeLink::disconnect_mac(const std::string& mac_bytes, double timeout_s) {
  record("mac " + hex(mac_bytes) + " " + std::to_string(static_cast<int>(timeout_s)));
}

void FakeBridgeMonitor::stop() {
  // Counted first, so a stop that throws still shows as attempted.
  ++stops;
  if (stop_throws) throw std::runtime_error("monitor thread did not end");
}

std::vector<BridgeRecordView> FakeBridgeService::connected_bridge_records() {
  if (records_fail) throw std::runtime_error("table changed during the walk");
  return records;
}

void FakeBridgeService::quiet_bridges(const void* holder) {
  ++holds;
  holders.push_back(holder);
}

void FakeBridgeService::release_bridges(const void* holder) {
  --holds;
  // Holders are not removed on release, so the comparison is with the last one taken. After taking
  // A then B, releasing B matches, but releasing A counts as a mismatch.
  if (holders.empty() || holders.back() != holder) ++release_mismatches;
}

void FakeBridgeService::registry_event(const std::string& evt, const Json& payload) {
  registry_events.emplace_back(evt, payload);
}

std::shared_ptr<BridgeMonitorView> FakeBridgeService::pop_advertisement_monitor(const std::string& connection_id) {
  for (auto it = monitors.begin(); it != monitors.end(); ++it)
    if (it->first == connection_id) {
      // The pointer is copied out first because erase() invalidates the iterator. Only the first
      // entry with the id goes.
      auto m = it->second;
      monitors.erase(it);
      return m;
    }
  return nullptr;
}

std::optional<BridgeRecordView> FakeBridgeService::pop_connected_bridge(const std::string& connection_id) {
  for (auto it = records.begin(); it != records.end(); ++it)
    if (it->connection_id == connection_id) {
      BridgeRecordView r = *it;
      records.erase(it);
      return r;
    }
  return std::nullopt;
}

bool FakeBridgeService::pop_persistent_connection(const std::string& path) {
  for (auto it = persistent.begin(); it != persistent.end(); ++it)
    if (*it == path) {
      persistent.erase(it);
      return true;
    }
  return false;
}

void FakeBridgeService::pop_connection_meta(const std::string& connection_id) {
  std::erase(meta, connection_id);
}

// The record and the caller share the link, so a test can set its switches after adding it. A
// discarded id leaves the info at {}, while a null id is stored as a null "device_id". The link
// refers back to this service and must not be used after it.
std::shared_ptr<FakeBridgeLink> FakeBridgeService::add(const Json& device_id, const std::string& connection_id) {
  auto link = std::make_shared<FakeBridgeLink>(*this);
  Json info = Json::object();
  if (!device_id.is_discarded()) info["device_id"] = device_id;
  records.push_back({connection_id, info, link});
  return link;
}

}  // namespace talvenor::events::testing
