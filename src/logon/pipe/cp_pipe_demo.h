// The pieces of the logon pipe demonstration harness (cp_pipe_demo): a fixed
// table of synthetic badges, their observations, the harness's roster
// configuration and a scripted connect executor. The program itself lives in
// cp_pipe_demo_main.cpp, a tool of its own that the service never contains.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_hint_roster.h"

namespace talvenor::logon::cp_pipe_demo {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view DEMO_SDDL_DEV = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";
inline constexpr std::string_view DEMO_VERSION = "demo";

struct DemoBadge {
  std::string mac;
  Json name;  // {"display", "subtitle", "sid"}
};

// Badges 1..count (none below 1): "AA:BB:CC:DD:EE:" and n in upper-case hex
// of at least two digits, named from a five-entry table by n modulo 5.
std::vector<DemoBadge> badge_table(long long count);

// One observation per badge at wall time `now`: [mac, 403, "2.0.201", -40 - i, "", now].
Json observations(const std::vector<DemoBadge>& badges, double now);

// enabled, rssi_min -90, freshness_sec 60.0; the rest at defaults.
cp_hint_roster::RosterConfig roster_config();

// The badges the harness reports connected, as the roster's connected-badge
// source reads them: {mac: "primary"}. Any thread.
class ConnectedBadges {
 public:
  void add(const std::string& mac);
  bool remove(const std::string& mac);
  Json slots() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> macs_;
};

// A connect executor that never reaches a badge: every connect ends as
// `outcome` ("ok", "timeout" or "busy") says, after scripted pauses. With
// `connected`, a successful connect marks its badge connected there and a
// disconnect unmarks it.
class DemoExecutor : public ConnectExecutor {
 public:
  using Sleep = std::function<void(double seconds)>;
  explicit DemoExecutor(std::string outcome, Sleep sleep = {}, std::shared_ptr<ConnectedBadges> connected = {});
  bool available() override { return true; }
  ConnectResult connect(const std::string& mac, std::optional<double> budget_sec, const Progress& progress,
                        const Cancelled& cancelled, bool force_relink = false) override;
  // With `connected`: logs "DISCONNECT for <mac>", unmarks it and succeeds;
  // without: the executor has no disconnect.
  ConnectResult disconnect(const std::string& mac) override;

 private:
  std::string outcome_;
  Sleep sleep_;
  std::shared_ptr<ConnectedBadges> connected_;
};

// The call-record dump of a provider frame, for the harness's log:
// "logonui_calls record for request <id> (<n> call(s))"; nullopt for any
// other frame.
std::optional<std::string> dump_record_line(const Json& frame);

}  // namespace talvenor::logon::cp_pipe_demo
