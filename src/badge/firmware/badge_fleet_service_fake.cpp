#include "badge/firmware/badge_fleet_service_fake.h"

#include <algorithm>
#include <stdexcept>

#include "core/pytext.h"

namespace talvenor::badge {

// ---------------------------------------------------------------- transport

void FakeFleetTransport::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeFleetTransport::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeFleetTransport::close_gate() {
  std::lock_guard lock(mu_);
  gate_closed_ = true;
}

void FakeFleetTransport::open_gate() {
  {
    std::lock_guard lock(mu_);
    gate_closed_ = false;
  }
  cv_.notify_all();
}

bool FakeFleetTransport::available() { return avail.load(); }

std::vector<HeardBadge> FakeFleetTransport::snapshot() {
  std::lock_guard lock(mu_);
  return heard;
}

void FakeFleetTransport::acquire_lease() {
  record("acquire");
  ++leases;
  if (fail_acquire) throw std::runtime_error("bridge list failed");
}

void FakeFleetTransport::release() {
  record("release");
  leases = 0;
  if (fail_release) throw std::runtime_error("release failed");
}

void FakeFleetTransport::connect_exclusive(const std::string& mac, double timeout) {
  record("connect " + mac + " " + core::pytext::repr_float(timeout));
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !gate_closed_; });
  if (connect_error) throw BridgeError(*connect_error);
  lock.unlock();
  if (on_connect) on_connect(mac);
}

TargetBadge FakeFleetTransport::find_target_badge(const std::set<std::int64_t>& target_hws,
                                                  const std::optional<std::string>& expect_mac) {
  record("find");
  std::lock_guard lock(mu_);
  last_hws = target_hws;
  last_expect = expect_mac;
  return found;
}

void FakeFleetTransport::_disconnect_all(double settle_sec) {
  record("disconnect_all " + core::pytext::repr_float(settle_sec));
  if (fail_disconnect) throw std::runtime_error("slots stuck");
}

// ---------------------------------------------------------------- push service

badge_fw_push_service::ListenerId FakeFwPushPeer::add_listener(badge_fw_push_service::Listener cb) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(next_, std::move(cb));
  return next_++;
}

void FakeFwPushPeer::remove_listener(badge_fw_push_service::ListenerId id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void FakeFwPushPeer::handle_push(const FleetJson& payload) {
  {
    std::lock_guard lock(mu_);
    pushes_.push_back(payload);
  }
  if (on_push) on_push(*this, payload);
}

void FakeFwPushPeer::handle_cancel(const FleetJson& payload) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(payload);
  }
  if (on_cancel) on_cancel(*this, payload);
}

void FakeFwPushPeer::set_bridge_rescue(badge_fw_push_service::BridgeRescue fn) {
  std::lock_guard lock(mu_);
  rescue_ = std::move(fn);
  ++rescue_sets_;
}

void FakeFwPushPeer::publish(const std::string& event_type, FleetJson body) {
  std::vector<badge_fw_push_service::Listener> ls;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) ls.push_back(l.second);
  }
  auto shared = std::make_shared<const FleetJson>(std::move(body));
  for (const auto& l : ls) l(event_type, shared);
}

std::size_t FakeFwPushPeer::listener_count() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}
std::vector<FleetJson> FakeFwPushPeer::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}
std::vector<FleetJson> FakeFwPushPeer::cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}
badge_fw_push_service::BridgeRescue FakeFwPushPeer::rescue() const {
  std::lock_guard lock(mu_);
  return rescue_;
}
int FakeFwPushPeer::rescue_sets() const {
  std::lock_guard lock(mu_);
  return rescue_sets_;
}

std::function<void(FakeFwPushPeer&, const FleetJson&)> applies_every_push() {
  return [](FakeFwPushPeer& peer, const FleetJson& cmd) {
    const FleetJson id = cmd.at("command_id");
    const FleetJson serial = cmd.at("badge_serial");
    peer.publish("badge_fw_push_finished", {{"command_id", id}, {"badge_serial", serial}, {"success", true}});
    peer.publish("badge_fw_apply_finished", {{"command_id", id}, {"badge_serial", serial}, {"success", true}});
  };
}

// ---------------------------------------------------------------- FIDO monitor

bool FakeFidoActivity::is_fido_in_progress() {
  if (fail) throw std::runtime_error("monitor gone");
  return in_progress.load();
}

std::optional<double> FakeFidoActivity::seconds_since_last_fido_end() {
  if (fail) throw std::runtime_error("monitor gone");
  return since;
}

// ---------------------------------------------------------------- host

FakeFleetHost::FakeFleetHost() {
  transport->found = TargetBadge{tunnel_sentinel(), "AABBCCDDEE01", 403, "2.0.200"};
}

FleetHost FakeFleetHost::host() {
  FleetHost h;
  h.publish_event = [this](const std::string& type, const FleetJson& event) {
    if (publish_fails) throw std::runtime_error("broker gone");
    if (!publish_taken) return false;
    std::lock_guard lock(mu_);
    events_.emplace_back(type, event);
    return true;
  };
  h.keep_undelivered = [this](const FleetJson& record) {
    std::lock_guard lock(mu_);
    kept_.push_back(record);
  };
  h.fido_activity = [this]() -> std::shared_ptr<badge_fw_push_service::FidoActivity> { return fido; };
  h.bridge_service = [this] { return with_bridge ? bridge_service : nullptr; };
  h.push_service = [this]() -> std::shared_ptr<FwPushPeer> {
    if (!with_peer) return nullptr;
    return peer;
  };
  h.machine_id = [this] { return machine; };
  h.is_workstation_locked = [this]() -> std::optional<bool> {
    switch (locked.load()) {
      case 1:
        return true;
      case 0:
        return false;
      case -1:
        return std::nullopt;
      default:
        throw std::runtime_error("logind gone");
    }
  };
  h.as_bool = [](const FleetJson* v, bool d) {
    if (!v || v->is_null()) return d;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    return d;
  };
  h.qdm_settings = [this] { return qdm; };
  h.is_push_active = [this] { return push_active.load(); };
  h.make_transport = [this](const std::shared_ptr<bridge::BridgeService>&) -> std::shared_ptr<FleetTransport> {
    ++transports_made;
    return transport;
  };
  h.clock = &clock;
  return h;
}

std::vector<std::pair<std::string, FleetJson>> FakeFleetHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<FleetJson> FakeFleetHost::events_of(const std::string& type) const {
  std::vector<FleetJson> out;
  for (const auto& [t, e] : events())
    if (t == type) out.push_back(e);
  return out;
}

std::vector<FleetJson> FakeFleetHost::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace talvenor::badge
