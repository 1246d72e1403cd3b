// Helpers shared by the bridge service's units.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/bridge_service.h"
#include "core/logging.h"

namespace talvenor::bridge {

// Values of one bridge's per-bridge step.
struct BridgeService::StepState {
  ConnectionPtr connection;
  std::string connection_id;  // also the cache key and the connection's text
  std::optional<BridgeSettings> settings;
  Json info = Json::object();
  std::string device_id = "Unknown";
  bool is_new_connection = false;
  bool settings_changed = false;
  bool device_info_changed = false;
  BridgeEntryPtr previous_state;
  bool connect_event_emitted = false;
  std::vector<std::string> reasons;
  bool should_generate_event = false;

  void add_reason(std::string_view r) {
    for (const auto& have : reasons)
      if (have == r) return;
    reasons.emplace_back(r);
  }
};

}  // namespace talvenor::bridge

namespace talvenor::bridge::service_detail {

core::logging::Logger& log();
// The trace of the exception being handled, on the standard error stream.
void trace_to_stderr();
// The demangled type name of the exception being handled.
std::string current_exception_type();
// The entry's info "device_id" as text, `fallback` when absent.
std::string device_id_of(const Json& info, std::string_view fallback = "Unknown");
// A field of a record by name; null for a missing record.
Json field_of(const std::optional<BridgeSettings>& s, std::string_view key);
// The settings' map form, null without a record.
Json settings_dict(const std::optional<BridgeSettings>& s);
// Whether the info qualifies for an advertisement monitor (may throw).
bool adv_capable(const Json& info);
// "1.4.15"
std::string min_adv_version_text();
// The value of `key` in `info` as a whole number, `fallback` when absent;
// throws for a value that is no number.
long long int_or(const Json& info, std::string_view key, long long fallback);

// A bridge's connected_bridges entry went while its step ran: the bridge left
// (unplugged, or restarting into its boot loader) and its going was handled
// where it was seen.
class EntryGone : public std::out_of_range {
 public:
  explicit EntryGone(const std::string& connection_id) : std::out_of_range("KeyError: " + connection_id) {}
};

}  // namespace talvenor::bridge::service_detail
