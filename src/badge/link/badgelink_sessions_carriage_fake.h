#pragma once

// A scripted world for the carriage's tests: a session table on a fake clock,
// badge paths that only carry labels, a bridge with a route list and relay
// information, a console with a command queue, and plug-in operations that
// the test scripts. Every call is recorded in `calls`.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "core/clock_fake.h"

namespace talvenor::badge::badgelink_sessions::fake {

namespace bt = badgelink_transport;

// A path that carries nothing; its label tells USB from a bridge.
class LabelPath final : public bt::TunnelPath {
 public:
  LabelPath(std::string label, std::shared_ptr<std::atomic<int>> closes)
      : label_(std::move(label)), closes_(std::move(closes)) {}
  bt::SubAnswer sub_call(int, const Bytes&, double) override { throw bt::BadgeTransportError("nothing carried"); }
  void close() override {
    if (closes_) ++*closes_;
  }
  std::string label() const override { return label_; }

 private:
  std::string label_;
  std::shared_ptr<std::atomic<int>> closes_;
};

inline const Bytes KEY = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
inline const std::string TAG = "112233445566";

struct World {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  PluginPtr machine = badgelink::durer_plugin::DurerPlugin::create(std::make_shared<badgelink::InMemoryKeyStore>());
  bool org = true;  // `current` gives `machine`
  std::shared_ptr<badgelink::paired_plugin::PairedPlugin> paired;
  std::shared_ptr<BridgeServiceTransport> bridge;

  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
  void call(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }
  std::size_t count(const std::string& what) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
  }

  // ---- paths
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  TunnelPtr tunnel(const std::string& label) {
    auto t = std::make_shared<bt::BadgeTunnel>(std::make_unique<LabelPath>(label, closes));
    t->bridge_id = "B1";
    return t;
  }
  std::set<Bytes> usb;  // badge keys on USB
  std::atomic<bool> usb_busy{false};
  std::function<TunnelPtr(const MacArg&)> transport_for = [](const MacArg&) { return TunnelPtr(); };
  std::function<TunnelPtr(const MacArg&)> silent_for = [](const MacArg&) { return TunnelPtr(); };

  // ---- bridge
  std::vector<devices::RouteInfo> routes;
  bool routes_fail = false;
  std::optional<bt::BridgeInfo> info;
  bool info_fail = false;
  std::vector<bt::BridgePair> bridges;
  std::function<std::optional<devices::SlotInfo>(const HidPtr&, bool request)> slot_of =
      [](const HidPtr&, bool) { return std::optional<devices::SlotInfo>(); };
  std::function<bool(const HidPtr&)> request = [](const HidPtr&) { return false; };

  // ---- console
  CommandList queue;
  Bytes status_nonce;
  std::function<void()> fetch_error;
  std::vector<std::pair<std::string, std::string>> results;  // (id, "reply:<hex>" or "sw:<n>")
  int result_failures = 0;  // report calls that fail first
  std::function<Bytes(const std::string&, const Bytes&)> sign = [](const std::string& id, const Bytes& nonce) {
    Bytes out(id.begin(), id.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
  };
  Json status_reply = Json::object();
  std::function<Bytes()> membership = [] { return Bytes{0x4d}; };

  // ---- plug-in
  std::function<std::pair<Bytes, Bytes>(const Bytes& command)> run = [](const Bytes& c) {
    return std::pair<Bytes, Bytes>(Bytes{0x01}, c);
  };
  std::function<Bytes()> challenge = [] { return Bytes{0xc0}; };
  std::function<Bytes(const Bytes&)> apdu = [](const Bytes& a) { return Bytes{a.rbegin(), a.rend()}; };
  std::function<std::string()> correct = [] { return std::string("reset"); };
  bool can_correct = true;
  std::function<Bytes()> attest = [] { return Bytes{0x5a}; };
  std::function<void()> renew = [] {};
  std::function<bool()> renewal_due = [] { return false; };
  std::function<std::int64_t(std::int64_t, std::int64_t)> find = [](std::int64_t s, std::int64_t) { return s; };
  std::function<std::int64_t(std::int64_t)> message = [](std::int64_t id) { return id; };
  std::function<AgentSession()> open = [] {
    auto r = std::make_shared<badgelink::durer_pairing::PairingResult>();
    r->session_id = Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9};
    return AgentSession(r);
  };
  std::function<std::string()> handoff = []() -> std::string { throw HandoffSkipped("not on the bridge"); };
  std::deque<std::uint32_t> draws;

  State st{StateOptions{.clock = &clock,
                        .sleeper = &sleeper,
                        .current = [this] { return org ? machine : PluginPtr(); },
                        .plugin_for = [this](const MacArg&) { return paired; },
                        .latest_bridge = [this] { return bridge; },
                        .report = [this](const std::string& change, const Json& fields) {
                          call("report " + change + " " + fields.dump());
                        }}};

  CarriageDeps deps() {
    CarriageDeps d;
    d.on_usb = [this](const MacArg& m) { return usb.count(bt::mac_key(m)) > 0; };
    d.usb_badges = [this] { return std::vector<Bytes>(usb.begin(), usb.end()); };
    d.usb_was_busy = [this](const MacArg&) { return usb_busy.load(); };
    d.badge_transport_for = [this](const MacArg& m) {
      call("badge_transport_for");
      return transport_for(m);
    };
    d.usb_transport_for = [this](const MacArg& m, double) {
      return usb.count(bt::mac_key(m)) ? tunnel("USB") : TunnelPtr();
    };
    d.silent_transport_for = [this](const MacArg& m) { return silent_for(m); };
    d.connected_bridges = [this] { return bridges; };
    d.mgmt_client = [](const HidDevice*) { return ClientPtr(); };
    d.bridge_key = [](const HidDevice* h) { return h ? Bytes{'b', '1'} : Bytes{'b', '2'}; };
    d.routes = [this](const ClientPtr&, double max_age, double) {
      call("routes " + std::to_string(max_age));
      if (routes_fail) throw bt::BadgeTransportError("route read failed");
      return routes;
    };
    d.relay_info = [this](const ClientPtr&, const std::optional<std::string>&, double) {
      call("relay_info");
      if (info_fail) throw bt::BadgeTransportError("no answer");
      return info;
    };
    d.bridge_tunnel = [this](const ClientPtr&, const devices::RouteInfo&, double) { return tunnel("bridge"); };
    d.find_silent_slot = [this](const HidPtr& h, const Bytes&) { return slot_of(h, false); };
    d.find_silent_request = [this](const HidPtr& h, const Bytes&) { return slot_of(h, true); };
    d.request_silent = [this](const HidPtr& h, const Bytes&) { return request(h); };
    d.fetch_commands = [this](const Bytes&) {
      call("fetch");
      if (fetch_error) fetch_error();
      return std::pair<CommandList, Bytes>(queue, status_nonce);
    };
    d.sign_command_from_qdm = [this](const std::string& id, const Bytes& nonce) {
      call("sign " + id);
      return sign(id, nonce);
    };
    d.command_result_to_qdm = [this](const std::string& id, const std::optional<Bytes>& reply,
                                     std::optional<std::int64_t> sw) {
      call("result " + id);
      if (result_failures > 0) {
        --result_failures;
        throw std::runtime_error("QDM unreachable");
      }
      results.emplace_back(id, reply ? "reply:" + bt::hex_of(*reply) : "sw:" + std::to_string(sw.value_or(-1)));
    };
    d.membership_from_qdm = [this](const Bytes&) {
      call("membership_from_qdm");
      return membership();
    };
    d.status_to_qdm = [this](const Bytes&, const Bytes& nonce, const Bytes& signed_status) {
      call("status " + bt::hex_of(nonce) + " " + bt::hex_of(signed_status));
      return status_reply;
    };
    d.current = [this] { return org ? machine : PluginPtr(); };
    d.open = [this](const Plugin&, bt::BadgeTunnel& t, const MacArg&) {
      call("open " + t.label());
      return open();
    };
    d.handoff = [this](const Plugin&, BridgeServiceTransport&, const MacArg&, double, bool reuse, bool followups) {
      call(std::string("handoff reuse=") + (reuse ? "1" : "0") + " followups=" + (followups ? "1" : "0"));
      return handoff();
    };
    d.remembers_a_badge = [this] { return paired != nullptr; };
    d.retired_seen = [this](const MacArg&, const std::string& where) { call("retired " + where); };
    d.ticket_refused = [this](const Plugin&, const MacArg&, const std::exception&) { call("ticket_refused"); };
    d.collect_late_release = [this](const MacArg&, bt::BadgeTunnel&) { call("collect_late_release"); };
    d.random32 = [this] {
      const std::uint32_t v = draws.empty() ? 7u : draws.front();
      if (!draws.empty()) draws.pop_front();
      return v;
    };
    AgentOps& a = d.agent;
    a.owner_pub = [](const AgentSession&) { return Bytes(65, 0x04); };
    a.run_command = [this](const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& c) {
      call("run " + std::string(c.begin(), c.end()));
      return run(c);
    };
    a.command_challenge = [this](const PluginPtr&, const AgentSession&, const FrameFn&) {
      call("challenge");
      return challenge();
    };
    a.ext_apdu = [this](const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& x) {
      call("apdu");
      return apdu(x);
    };
    a.membership_needs_renewal = [this](const Plugin&, const AgentSession&) { return renewal_due(); };
    a.renew_membership = [this](const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes&) {
      call("renew");
      renew();
    };
    a.attest_status = [this](const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes&) {
      call("attest");
      return attest();
    };
    a.can_correct_clock = [this](const PluginPtr&) { return can_correct; };
    a.correct_clock = [this](const PluginPtr&, const AgentSession&, const FrameFn&) {
      call("correct");
      return correct();
    };
    a.find = [this](const AgentSession&, const FrameFn&, std::int64_t s, std::int64_t f) {
      call("find " + std::to_string(s) + " " + std::to_string(f));
      return find(s, f);
    };
    a.show_message = [this](const AgentSession&, const FrameFn&, std::int64_t id, const std::string& text, bool,
                            bool) {
      call("message " + std::to_string(id) + " " + text);
      return message(id);
    };
    return d;
  }

  // A live session relayed through a bridge on slot 2, or one over USB.
  LivePtr relayed(bool relay_key = false, Bytes session_id = {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    auto r = std::make_shared<badgelink::durer_pairing::PairingResult>();
    r->session_id = std::move(session_id);
    return std::make_shared<LiveSession>(AgentSession(r), nullptr, Bytes{'b', '1'}, std::string("B1"),
                                         std::int64_t{2}, KEY, st.mono(),
                                         relay_key ? std::optional<std::string>("B1") : std::nullopt);
  }
  LivePtr over_usb() {
    auto r = std::make_shared<badgelink::durer_pairing::PairingResult>();
    r->session_id = Bytes{5, 5, 5, 5, 5, 5, 5, 5};
    return std::make_shared<LiveSession>(AgentSession(r), nullptr, Bytes{}, std::nullopt, std::nullopt, KEY,
                                         st.mono(), std::nullopt, true);
  }
  // The badge's route on slot `slot`, connected.
  void route_on(std::uint8_t slot) {
    devices::RouteInfo r;
    r.slot_id = slot;
    r.mac = std::string(KEY.begin(), KEY.end());
    r.connected = true;
    routes = {r};
  }
};

}  // namespace talvenor::badge::badgelink_sessions::fake
