// Fakes of the fleet updater service's neighbours: a scripted bridge
// transport, a push service that publishes scripted events to its listeners,
// a FIDO activity monitor and a recording host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "badge/firmware/badge_fleet_service.h"
#include "core/clock_fake.h"

namespace talvenor::badge {

class FakeFleetTransport final : public FleetTransport {
 public:
  bool available() override;
  std::vector<HeardBadge> snapshot() override;
  void acquire_lease() override;
  void release() override;
  void connect_exclusive(const std::string& mac, double timeout) override;
  TargetBadge find_target_badge(const std::set<std::int64_t>& target_hws,
                                const std::optional<std::string>& expect_mac) override;
  void _disconnect_all(double settle_sec) override;

  std::vector<std::string> calls() const;
  // Holds connect_exclusive until open_gate().
  void close_gate();
  void open_gate();

  std::atomic<bool> avail{true};
  std::atomic<bool> fail_acquire{false};
  std::atomic<bool> fail_release{false};
  std::atomic<bool> fail_disconnect{false};
  std::optional<std::string> connect_error;  // set before use
  std::function<void(const std::string& mac)> on_connect;  // runs after a connect succeeds
  TargetBadge found;                         // what discovery returns
  std::vector<HeardBadge> heard;
  std::set<std::int64_t> last_hws;
  std::optional<std::string> last_expect;
  std::atomic<int> leases{0};  // held now

 private:
  void record(std::string call);
  mutable std::mutex mu_;  // guards calls_, gate_
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool gate_closed_ = false;
};

class FakeFwPushPeer final : public FwPushPeer {
 public:
  badge_fw_push_service::ListenerId add_listener(badge_fw_push_service::Listener cb) override;
  void remove_listener(badge_fw_push_service::ListenerId id) override;
  void handle_push(const FleetJson& payload) override;
  void handle_cancel(const FleetJson& payload) override;
  void set_bridge_rescue(badge_fw_push_service::BridgeRescue fn) override;

  // Calls each listener with the event, on this thread.
  void publish(const std::string& event_type, FleetJson body);
  std::size_t listener_count() const;
  std::vector<FleetJson> pushes() const;
  std::vector<FleetJson> cancels() const;
  badge_fw_push_service::BridgeRescue rescue() const;
  int rescue_sets() const;

  // What handle_push and handle_cancel do besides recording.
  std::function<void(FakeFwPushPeer&, const FleetJson&)> on_push;
  std::function<void(FakeFwPushPeer&, const FleetJson&)> on_cancel;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::pair<badge_fw_push_service::ListenerId, badge_fw_push_service::Listener>> listeners_;
  badge_fw_push_service::ListenerId next_ = 1;
  std::vector<FleetJson> pushes_;
  std::vector<FleetJson> cancels_;
  badge_fw_push_service::BridgeRescue rescue_;
  int rescue_sets_ = 0;
};

// Publishes an applied outcome for every push it is handed.
std::function<void(FakeFwPushPeer&, const FleetJson&)> applies_every_push();

class FakeFidoActivity final : public badge_fw_push_service::FidoActivity {
 public:
  bool is_fido_in_progress() override;
  std::optional<double> seconds_since_last_fido_end() override;
  std::atomic<bool> in_progress{false};
  std::atomic<bool> fail{false};
  std::optional<double> since;  // set before use
};

// A host over the fakes; events are recorded as compact JSON lines.
struct FakeFleetHost {
  FakeFleetHost();
  FleetHost host();
  std::vector<std::pair<std::string, FleetJson>> events() const;
  std::vector<FleetJson> events_of(const std::string& type) const;
  // The records the host was given to keep for the next upload.
  std::vector<FleetJson> kept() const;

  core::FakeClock clock;
  std::shared_ptr<FakeFleetTransport> transport = std::make_shared<FakeFleetTransport>();
  std::shared_ptr<FakeFwPushPeer> peer = std::make_shared<FakeFwPushPeer>();
  std::shared_ptr<FakeFidoActivity> fido;  // none by default
  std::shared_ptr<bridge::BridgeService> bridge_service = std::make_shared<bridge::BridgeService>();
  std::atomic<bool> with_bridge{true};
  std::atomic<bool> with_peer{true};
  std::atomic<bool> push_active{false};
  std::atomic<int> locked{1};  // 1 true, 0 false, -1 none, -2 throws
  FleetJson machine = "PC-1";
  std::optional<FleetJson> qdm;
  std::atomic<bool> publish_fails{false};
  // False: a connection that takes nothing (nothing recorded, answer false).
  std::atomic<bool> publish_taken{true};
  std::atomic<int> transports_made{0};

 private:
  mutable std::mutex mu_;  // guards events_, kept_
  std::vector<std::pair<std::string, FleetJson>> events_;
  std::vector<FleetJson> kept_;
};

}  // namespace talvenor::badge
