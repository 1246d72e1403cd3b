// The fleet tool in a real terminal: run_fleet over scripted bridges with the
// default console panel, inside tmux, stopped with Ctrl+C.
#include "tools/badge_fleet_multi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/process.h"
#include "devices/upkeep/fw_push.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* CHILD_ENV = "TALVENOR_FLEET_MULTI_CHILD";
constexpr const char* CHILD_KIND_ENV = "TALVENOR_FLEET_MULTI_KIND";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void append_line(const std::filesystem::path& p, const std::string& line) {
  std::ofstream(p, std::ios::app) << line << "\n";
}

// Hears two badges every scan, or nothing.
class TerminalBridge : public badge::FleetBridge {
 public:
  TerminalBridge(std::filesystem::path dir, std::string name, std::optional<std::int64_t> hw,
                 std::optional<std::string> fw, bool hears)
      : dir_(std::move(dir)), name_(std::move(name)), hw_(hw), fw_(std::move(fw)), hears_(hears) {}
  void scan(double duration, const badge::AdvCallback& on_adv) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    if (!hears_) return;
    on_adv("AA:BB:CC:DD:EE:01", hw_, fw_, -40, "Ann", 600);
    on_adv("11:22:33:44:55:66", hw_, fw_, -60, "Bob", 600);
  }
  void disconnect_all(double) override { append_line(dir_ / "disconnected", name_); }
  void connect_exclusive(const std::string&, double) override {}
  badge::FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override {
    return {std::make_shared<Device>(), "S", 9, "1.0.1"};
  }

 private:
  struct Device : badge::BadgeDevice {
    void close() override {}
  };
  std::filesystem::path dir_;
  std::string name_;
  std::optional<std::int64_t> hw_;
  std::optional<std::string> fw_;
  bool hears_;
};

// The driver run inside tmux. "clocks": two bridges set the clocks of two
// badges; "ladder": one bridge's pushes always fail.
TEST(FleetMultiChild, Run) {
  const char* dir_env = std::getenv(CHILD_ENV);
  if (dir_env == nullptr) GTEST_SKIP() << "runs only as the terminal test's child";
  const std::filesystem::path dir(dir_env);
  const std::string kind = std::getenv(CHILD_KIND_ENV) ? std::getenv(CHILD_KIND_ENV) : "clocks";
  platform::block_stop_signals();
  core::WaitEvent ctrl_c(core::WaitEvent::Reset::manual);
  platform::StopSignalListener listener([&](int) { ctrl_c.set(); });

  bridge::VirtualBridgeRig vrig;
  UpdatePolicy policy;
  std::vector<std::optional<std::string>> keys = {R"(USB\VID_1915&PID_520B\7&1A2B3C4D&0&2)", "BRIDGE-TWO"};
  FleetRunOptions o;
  o.stop_after = 5;
  o.interrupt = &ctrl_c;
  o.log = [&](const std::string& line) {
    platform::print_stdout(line);
    append_line(dir / "log", line);
  };
  if (kind == "ladder") {
    policy.targets = {{3, {"2.0.300", "/pkg/none.zip"}}};
    keys.resize(1);
  }
  o.enumerate_keys = [keys] { return keys; };
  o.worker_deps = [&](const std::string& key) {
    WorkerDeps d;
    if (kind == "ladder") {
      d.bridge = std::make_shared<TerminalBridge>(dir, key, 3, "2.0.250", true);
    } else {
      // Only the first bridge hears the badges, so the clock jobs run in signal order.
      d.bridge = std::make_shared<TerminalBridge>(dir, key, 9, "1.0.1", key != "BRIDGE-TWO");
    }
    d.client_for = [&vrig] { return vrig.open_client_on(); };
    d.cached_routes = [](devices::MgmtHidClient&, double) {
      devices::RouteInfo r;
      r.slot_id = 1;
      r.mac = testing::hex_bytes("AA BB CC DD EE 01");
      r.connected = true;
      r.badge_tunnel_caps = 1;
      devices::RouteInfo r2 = r;
      r2.slot_id = 2;
      r2.mac = testing::hex_bytes("11 22 33 44 55 66");
      return std::make_shared<const std::vector<devices::RouteInfo>>(std::vector<devices::RouteInfo>{r, r2});
    };
    d.push_and_apply = [&dir](const bridge::MgmtClientPtr&, std::int64_t, const std::string&,
                              devices::ProgressCallback) -> std::optional<std::string> {
      append_line(dir / "pushes", "push");
      throw devices::FwPushError("Expected READY after finalize, got RECEIVING");
    };
    d.set_badge_time = [](const badge::BadgeDevicePtr&) { return true; };
    return d;
  };
  run_fleet(policy, "update-service", 0.3, 5.0, true, std::move(o));
  listener.stop();
}

std::string tmux(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-S", socket});
  core::ProcessOptions o;
  o.timeout = 20s;
  const auto r = core::run_process(args, o);
  if (!r.ok()) throw std::runtime_error("tmux failed: " + r.output);
  return r.output;
}

class Terminal {
 public:
  explicit Terminal(const std::string& kind) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The shell outlives the Ctrl+C (a handler, not an ignore: the child must see it).
    const std::string cmd = std::string("trap true INT; env ") + CHILD_ENV + "=" + dir.path().string() + " " +
                            CHILD_KIND_ENV + "=" + kind + " " + exe +
                            " --gtest_filter=FleetMultiChild.Run; echo $? > " + (dir.path() / "exit").string() +
                            "; sleep 60";
    tmux(socket, {"new-session", "-d", "-x", "160", "-y", "40", "sh", "-c", cmd});
  }
  ~Terminal() {
    try {
      tmux(socket, {"kill-server"});
    } catch (...) {
    }
  }
  std::string capture() { return tmux(socket, {"capture-pane", "-p"}); }
  std::vector<std::string> screen_lines() {
    std::vector<std::string> lines;
    std::istringstream in(capture());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool wait_screen(const std::string& text, std::chrono::milliseconds t = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool wait_exit(std::chrono::milliseconds t = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(dir.path() / "exit") && !read_file(dir.path() / "exit").empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void ctrl_c() { tmux(socket, {"send-keys", "C-c"}); }

  TempDir dir{"fleet-multi-tmux"};
  const std::string socket = (dir.path() / "tmux.sock").string();
};

TEST(FleetMultiTerminal, PanelBytesThenCtrlCStopsInOrder) {
  Terminal term("clocks");
  ASSERT_TRUE(term.wait_screen("recent: TIME 11223344  ·  TIME AABBCCDD")) << term.capture();
  const std::vector<std::string> lines = term.screen_lines();
  ASSERT_GE(lines.size(), 8u) << term.capture();
  // The repaint cleared the screen and homed the cursor: the panel starts the pane.
  EXPECT_EQ(lines[0], "══ Badge Fleet Orchestrator — update-service ══");
  EXPECT_EQ(lines[1], "target clocks only · 2 bridges · min_rssi -74 · pushes ≤2");
  EXPECT_EQ(lines[2].rfind("seen 2 · last10s 2 · updated 0/5 · failed 0 · in-flight ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "  hw9: 1.0.1×2");
  EXPECT_EQ(lines[4], "bridges:");
  EXPECT_EQ(lines[5].substr(0, 15), "  1A2B3C4D&0&2 ");
  EXPECT_EQ(lines[6].substr(0, 15), "  BRIDGE-TWO   ");
  EXPECT_EQ(lines[7], "recent: TIME 11223344  ·  TIME AABBCCDD");

  term.ctrl_c();
  ASSERT_TRUE(term.wait_exit());
  EXPECT_EQ(read_file(term.dir.path() / "exit"), "0\n");
  const std::string log = read_file(term.dir.path() / "log");
  EXPECT_EQ(log.rfind("orchestrating 2 bridge(s) · up to 2 concurrent push(es)\n", 0), 0u) << log;
  EXPECT_NE(log.find("\ninterrupted — stopping workers…\n"), std::string::npos) << log;
  const std::string disconnected = read_file(term.dir.path() / "disconnected");
  EXPECT_NE(disconnected.find("BRIDGE-TWO"), std::string::npos);
  EXPECT_NE(disconnected.find("1A2B3C4D&0&2"), std::string::npos);
  // The final panel shows both workers cleaned up.
  const std::string screen = term.capture();
  EXPECT_NE(screen.find("  1A2B3C4D&0&2 cleanup"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  BRIDGE-TWO   cleanup"), std::string::npos) << screen;
}

TEST(FleetMultiTerminal, CtrlCDuringTheLadderEndsAfterTheAttemptUnderWay) {
  Terminal term("ladder");
  const auto pushes = [&] {
    const std::string p = read_file(term.dir.path() / "pushes");
    return static_cast<std::size_t>(std::count(p.begin(), p.end(), '\n'));
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pushes() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(pushes(), 2u) << term.capture();
  term.ctrl_c();
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(term.wait_exit());
  // Without the stop test the ladder would run on for 20 more seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 8s);
  EXPECT_EQ(read_file(term.dir.path() / "exit"), "0\n");
  EXPECT_LE(pushes(), 4u);
  const std::string log = read_file(term.dir.path() / "log");
  EXPECT_NE(log.find("[1A2B3C4D&0&2] FAIL AA:BB:CC:DD:EE:01: stopped\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvenor::tools
