// libFuzzer target: the input becomes a run of observe, assign and complete
// calls on a fleet view (addresses, names and versions of any bytes, any
// signal and clock), then a snapshot and the panel; and the labels of any
// text. Nothing may throw, and no badge is ever held by two bridges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/badge_fleet_multi.h"
#include "tools/badge_fleet_orchestrator.h"

using namespace talvenor;
using namespace talvenor::tools;

namespace {

class Input {
 public:
  explicit Input(std::string_view d) : d_(d) {}
  bool more() const { return at_ < d_.size(); }
  std::uint8_t u8() { return more() ? static_cast<std::uint8_t>(d_[at_++]) : 0; }
  std::int64_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return static_cast<std::int32_t>(v);
  }
  std::string text() {
    const std::size_t n = u8() % 24;
    const std::size_t take = std::min(n, d_.size() - at_);
    std::string s(d_.substr(at_, take));
    at_ += take;
    return s;
  }
  std::optional<std::string> opt_text() {
    if (u8() & 1) return text();
    return std::nullopt;
  }
  std::optional<std::int64_t> opt_int() {
    if (u8() & 1) return i32();
    return std::nullopt;
  }

 private:
  std::string_view d_;
  std::size_t at_ = 0;
};

class QuietBridge final : public badge::FleetBridge {
 public:
  void scan(double, const badge::AdvCallback&) override {}
  void disconnect_all(double) override {}
  void connect_exclusive(const std::string&, double) override {}
  badge::FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Input in(std::string_view(reinterpret_cast<const char*>(bytes), size));
  double now = 0.0;
  const std::time_t wall = static_cast<std::time_t>(in.i32());

  std::vector<std::string> keys;
  for (int i = in.u8() % 4; i > 0; --i) keys.push_back(in.text());
  UpdatePolicy policy;
  for (int i = in.u8() % 3; i > 0; --i) policy.targets[in.i32()] = {in.text(), "/x.zip"};
  policy.min_rssi = static_cast<int>(in.i32() % 200);
  policy.min_current_version = in.opt_text();

  OrchestratorOptions o;
  o.on_render = [](const std::string&) {};
  o.log = [](const std::string&) {};
  o.view_now = [&now] { return now; };
  o.view_wall = [wall] { return wall; };
  o.worker_deps = [](const std::string&) {
    WorkerDeps d;
    d.bridge = std::make_shared<QuietBridge>();
    return d;
  };
  o.stop_after = in.opt_int();
  {
    FleetOrchestrator orch(keys, policy, o);
    FleetView& v = orch.view;
    std::map<std::string, std::string> held;  // address -> bridge
    std::vector<std::string> bridges = keys;
    bridges.push_back("B");
    while (in.more()) {
      const std::string& bkey = bridges[in.u8() % bridges.size()];
      switch (in.u8() % 5) {
        case 0: {
          const std::string mac = in.text();
          const auto hw = in.opt_int();
          const auto fw = in.opt_text();
          const int rssi = static_cast<int>(in.i32());
          const std::string name = in.text();
          const auto rtc = in.opt_int();
          v.observe(bkey, mac, hw, fw, rssi, name,
                    rtc ? std::optional<int>(static_cast<int>(*rtc)) : std::nullopt);
          break;
        }
        case 1: {
          const std::optional<Assignment> a = v.assign(bkey, in.u8() & 1);
          if (a) {
            if (held.contains(a->mac)) std::abort();  // held by two bridges
            held[a->mac] = bkey;
          }
          break;
        }
        case 2: {
          if (held.empty()) break;
          auto it = held.begin();
          std::advance(it, in.u8() % held.size());
          const std::string mac = it->first;
          held.erase(it);
          const bool ok = in.u8() & 1;
          v.complete(mac, (in.u8() & 1) ? "fw" : "time", ok,
                     {.serial = in.opt_text(), .from_fw = in.opt_text(), .to_fw = in.opt_text(),
                      .reason = in.text(), .soft = static_cast<bool>(in.u8() & 1)});
          break;
        }
        case 3: {
          const std::string mac = in.text();
          held.erase(mac);  // completing releases any hold
          v.complete(mac, in.text(), in.u8() & 1, {.reason = in.text()});
          break;
        }
        default:
          now += static_cast<double>(in.u8());
      }
      if (v.snapshot(2).in_flight != static_cast<std::int64_t>(held.size())) std::abort();
    }
    const FleetSnapshot s = v.snapshot(static_cast<int>(in.i32() % 2000));
    if (s.recent.size() > RECENT_EVENTS_MAX) std::abort();
    (void)orch.render_panel();
  }
  const std::string t = in.text();
  (void)key_tail(t);
  (void)_mac8(t);
  (void)_distinct_keys({t, std::nullopt, in.text(), t});
  return 0;
}
