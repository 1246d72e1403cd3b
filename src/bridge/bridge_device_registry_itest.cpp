// The registry viewer's JSON against python3's json.loads, and the viewer
// program's exit statuses.
#include "bridge/bridge_device_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_device_registry_fake.h"
#include "core/clock_fake.h"
#include "core/process.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
const std::filesystem::path kViewer = std::filesystem::path(TALVENOR_BINARY_DIR) / "src/bridge/bridge_device_registry";

// Runs a python3 program over `input` on its standard input; its output, and
// whether it ended with status 0.
std::pair<bool, std::string> python(const std::string& program, const std::string& input) {
  core::ProcessOptions o;
  o.input = input;
  o.timeout = 30s;
  const auto r = core::run_process({kPython, "-c", program}, o);
  return {r.ok(), r.output};
}

// A registry over stub devices (one path with bytes outside ASCII), after its first pass.
class ViewerJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeDeviceRegistryOptions o;
    o.clock = &clock_;
    o.bridge_exclusive_active = [] { return false; };
    o.list_devices = [] {
      return RegistryDevices{make_stub_registry_device("/dev/hidraw3"),
                             make_stub_registry_device(std::string("/dev/hid\xE9raw\x01\"", 14))};
    };
    reg_ = std::make_unique<BridgeDeviceRegistry>(std::move(o));
  }

  int viewer(std::vector<std::string> args, std::ostringstream& out) {
    ViewerOptions v;
    v.registry = reg_.get();
    v.sleeper = &sleeper_;
    v.setup_logging = [](int) {};
    std::ostringstream err;
    return registry_viewer_main(args, out, err, v);
  }

  core::FakeClock clock_;
  core::FakeSleeper sleeper_{clock_};
  std::unique_ptr<BridgeDeviceRegistry> reg_;
};

TEST_F(ViewerJsonTest, OnceJsonLoadsInPythonWithEveryPathAsText) {
  reg_->start();
  for (int i = 0; i < 10000 && reg_->get_state().count < 2; ++i) std::this_thread::sleep_for(1ms);
  std::ostringstream out;
  ASSERT_EQ(viewer({"--once", "--json"}, out), 0);
  const auto [ok, text] = python(
      "import json, sys\n"
      "s = json.loads(sys.stdin.read())\n"
      "assert list(s) == ['count', 'devices'], s\n"
      "assert s['count'] == 2, s\n"
      "assert [d['device_path'] for d in s['devices']] == ['/dev/hidraw3', '/dev/hid\\u00e9raw\\x01\"'], s\n"
      "assert s['devices'][0]['repr'] == 'CtapHidDevice(/dev/hidraw3)', s\n"
      "print('ok')\n",
      out.str());
  EXPECT_TRUE(ok) << text << "\n" << out.str();
  EXPECT_EQ(text, "ok\n");
}

TEST_F(ViewerJsonTest, WatchJsonLinesLoadInPythonWithTheEventFirst) {
  std::ostringstream out;
  std::function<void()> interrupt;
  std::mutex mu;
  ViewerOptions v;
  v.registry = reg_.get();
  v.setup_logging = [](int) {};
  v.on_watch = [&](std::function<void()> stop) {
    std::lock_guard g(mu);
    interrupt = std::move(stop);
  };
  std::atomic<bool> passed{false};
  reg_->add_listener(make_registry_listener([&](const std::string& evt, const RegistryPayload&) {
    if (evt == "STATE") passed = true;
  }));
  std::ostringstream err;
  std::thread watch([&] { registry_viewer_main({"--json"}, out, err, v); });
  const auto armed = [&] {
    std::lock_guard g(mu);
    return passed.load() && static_cast<bool>(interrupt);
  };
  for (int i = 0; i < 10000 && !armed(); ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard g(mu);
    ASSERT_TRUE(interrupt);
    interrupt();
  }
  watch.join();
  const auto [ok, text] = python(
      "import json, sys\n"
      "lines = [json.loads(l) for l in sys.stdin.read().splitlines()]\n"
      "assert [l['event'] for l in lines] == ['CONNECTED', 'CONNECTED', 'STATE'], lines\n"
      "assert all(list(l)[0] == 'event' for l in lines), lines\n"
      "assert lines[1] == {'event': 'CONNECTED', 'device_path': '/dev/hid\\u00e9raw\\x01\"', 'count': 2}, lines\n"
      "assert lines[2]['count'] == 2 and len(lines[2]['devices']) == 2, lines\n"
      "print('ok')\n",
      out.str());
  EXPECT_TRUE(ok) << text << "\n" << out.str();
}

// ---------------------------------------------------------------- the program

TEST(RegistryViewerProgram, UsageErrorsEndWithStatus2AndTheUsageOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--once", "--watch"}, {"--nope"}, {"--interval", "x"}, {"--log-level", "CRITICAL"}};
  for (auto args : cases) {
    args.insert(args.begin(), kViewer.string());
    core::ProcessOptions o;
    o.timeout = 30s;
    o.separate_error = true;
    const auto r = core::run_process(args, o);
    EXPECT_EQ(r.returncode(), 2) << args[1];
    EXPECT_EQ(r.error_output.rfind("usage: bridge_device_registry ", 0), 0u) << r.error_output;
    EXPECT_EQ(r.output, "");
  }
}

TEST(RegistryViewerProgram, OnceJsonOnThisMachineLoadsInPython) {
  core::ProcessOptions o;
  o.timeout = 30s;
  o.separate_error = true;
  const auto r = core::run_process({kViewer.string(), "--once", "--json", "--interval", "0.05"}, o);
  ASSERT_EQ(r.returncode(), 0) << r.error_output;
  const auto [ok, text] = python(
      "import json, sys\n"
      "s = json.loads(sys.stdin.read())\n"
      "assert isinstance(s['count'], int) and len(s['devices']) == s['count'], s\n"
      "print('ok')\n",
      r.output);
  EXPECT_TRUE(ok) << text << "\n" << r.output;
  EXPECT_NE(r.error_output.find("BridgeDeviceRegistry started"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::bridge
