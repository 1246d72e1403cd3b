// Badge firmware pushes end to end: the push service publishing through the
// pipeline's real MQTT client to mosquitto, over a scripted sign-in monitor,
// fake devices and a fast fake clock.
#include "events/badge_fw_push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/clock_fake.h"
#include "core/process.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
namespace push = badge::badge_fw_push_service;

constexpr const char* kPrefix = "fwpushtest";

// The test thread and the listener set busy while the service may be reading it, hence the atomic.
// idle is an optional and cannot be read in one step, so it goes under mu; empty means that no end
// of a sign-in is known.
class ScriptedFido final : public push::FidoActivity {
 public:
  bool is_fido_in_progress() override { return busy.load(); }
  std::optional<double> seconds_since_last_fido_end() override {
    std::lock_guard lock(mu);
    return idle;
  }
  std::atomic<bool> busy{false};
  std::mutex mu;
  std::optional<double> idle;
};

// push() reports READY at once without touching a device, and apply() notes its mode, so the test
// can tell how often and with which mode the apply ran.
class RecordingPush final : public push::PushSession {
 public:
  std::optional<push::PushResult> push(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return push::PushResult{std::string("READY")};
  }
  void abort() override {}
  void apply(int mode) override { modes.push_back(mode); }
  std::vector<int> modes;
};

class FwPushOverPipeline : public cloud::mqtt::testing::MosquittoSuite {
 protected:
  std::unique_ptr<EventProcessor> make_hub(const std::string& machine_id) {
    const Json block = {{"host", "127.0.0.1"},       {"port", broker_->plain_port()},
                        {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},   {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    // The id becomes part of the client's topics, so it must be set before the dependencies are
    // taken and must match the topic the test subscribes to.
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns the hub.
    EXPECT_TRUE(hub->mqtt()->connected());
    return hub;
  }

  // Builds a small package with the zip tool. It runs inside the package folder with bare file
  // names, so the members lie at the top of the archive, where the manifest names them.
  std::string dfu_zip() {
    pkg_.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
    pkg_.write("app.dat", talvenor::testing::hex_bytes("12 34 50 DB 4F 99"));
    pkg_.write("app.bin", std::string(777, 'q'));
    core::ProcessOptions o;
    o.cwd = pkg_.path();
    o.timeout = 60s;
    const auto r = core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, o);
    EXPECT_TRUE(r.ok()) << r.output;
    std::ifstream in(pkg_.path() / "pkg.zip", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::PipelineRig rig;
  // Names the host that the command's fw_url uses. It is set for the fixture's whole life, so it
  // is in place before the service is made.
  talvenor::testing::ScopedEnv env_{std::string(push::BADGE_FW_HOSTS_ENV), std::string("fw.talvenor.invalid")};
  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir pkg_{"fwpush-pipe-pkg"}, base_{"fwpush-pipe-dl"};
};

// The command asks for a quiet window before the push and another before the apply. The first is
// granted by ending the sign-in; the second is kept closed and then overridden by the console, and
// the broker must see the records of both steps in order.
TEST_F(FwPushOverPipeline, QuiescentPushAndApplyNowReachTheConsoleInOrder) {
  const std::string machine = "fwpush-pipe";
  auto hub = make_hub(machine);
  const std::string zip = dfu_zip();
  auto fido = std::make_shared<ScriptedFido>();
  fido->busy = true;  // a sign-in runs when the push arrives
  auto target = std::make_shared<RecordingPush>();

  core::FakeClock clock;
  std::atomic<bool> stop{false};
  // Moves fake time on by 50 ms about every 200 microseconds while someone waits on the clock, so
  // a 5 s window takes 100 steps, some 20 ms of real time. It must run until the service is gone,
  // or a wait on the clock would not end.
  std::thread ticker([&] {
    while (!stop) {
      if (clock.waiter_count() > 0) clock.advance(50ms);
      std::this_thread::sleep_for(200us);
    }
  });
  push::ServiceOptions o;
  o.clock = &clock;
  o.download_base = base_.path();
  o.download_fn = [&](const std::string&, const std::string& dest, core::Clock::MonoTime) -> std::int64_t {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the size is returned.
    std::ofstream(dest, std::ios::binary) << zip;
    return static_cast<std::int64_t>(zip.size());
  };
  o.device_finder = [](const std::string&, double, bool) -> badge::BadgeDevicePtr {
    struct D final : badge::BadgeDevice {
      void close() override {}
    };
    return std::make_shared<D>();
  };
  // Hands out the shared target, which the test can still read after the service is gone.
  o.fwpush_factory = [&](const badge::BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) {
    return target;
  };
  // The getter holds a bare pointer to the hub, so the service must be gone before the hub is.
  auto svc = std::make_shared<push::BadgeFwPushService>(
      fido, badge_fw_push::mqtt_getter([h = hub.get()] { return h->mqtt(); }), o);
  hub->set_badge_fw_push_service(svc);
  ASSERT_EQ(hub->badge_fw_push_service(), svc);

  std::mutex mu;
  std::vector<std::string> seen;
  svc->add_listener([&](const std::string& t, const std::shared_ptr<const Json>& p) {
    {
      std::lock_guard lock(mu);
      seen.push_back(t + ":" + (*p).value("phase", std::string()));
    }
    // Starts a new sign-in before the apply looks for its quiet window. Otherwise the idle time of
    // 10 s, already above the window of 5 s, would let the apply go ahead by itself and the forced
    // path would go untested.
    if (t == "badge_fw_push_progress" && (*p)["phase"] == "downloaded") fido->busy = true;
  });
  auto captured = std::async(std::launch::async, [&] {
    return broker_->subscribe_once(std::string(kPrefix) + "/machines/" + machine + "/events", 6, 20);
  });
  // The command is sent only once the broker has logged the subscription; an earlier "started"
  // record could be missed and the count of six not reached.
  ASSERT_TRUE(broker_->wait_for_log(std::string(kPrefix) + "/machines/" + machine + "/events (QoS", 10s));

  hub->badge_fw_push_service()->handle_push(Json{{"command_id", "pipe-0001"},
                                                 {"badge_serial", "B77"},
                                                 {"fw_url", "https://fw.talvenor.invalid/p.zip"},
                                                 {"push_init_type", "quiescent"},
                                                 {"apply_init_type", "quiescent"},
                                                 {"quiescent_window_sec", 5}});
  // The push waits in push_init while the sign-in runs.
  std::this_thread::sleep_for(30ms);
  // In the 30 ms just slept the ticker can make up to 150 steps, or 7.5 s of fake time. That is
  // more than the window, so it is the running sign-in that holds the push back.
  EXPECT_EQ(svc->session("pipe-0001")->phase(), "push_init");
  EXPECT_EQ(seen, std::vector<std::string>{"badge_fw_push_started:"});
  {
    std::lock_guard lock(fido->mu);
    // Set before busy is cleared, so the service cannot see the sign-in over while its end is
    // still unknown.
    fido->idle = 10.0;  // quiet for longer than the window
  }
  fido->busy = false;
  // The apply then waits for its own quiet window (a sign-in runs again)
  // until the console forces it.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    // The session may be absent, so the pointer is checked before its phase is read.
    if (auto s = svc->session("pipe-0001"); s && s->phase() == "apply_init") break;
    std::this_thread::sleep_for(1ms);
  }
  // Gives the apply some more fake time in which it could wrongly go ahead before its phase is
  // checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(svc->session("pipe-0001")->phase(), "apply_init");
  hub->badge_fw_push_service()->handle_apply_now(Json{{"command_id", "pipe-0001"}});
  while (svc->session_count() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  // The hub holds a share of the service too. It is given up first, so that the reset below can
  // drop the last one, and only then does the ticker stop.
  hub->set_badge_fw_push_service(nullptr);
  svc.reset();
  stop = true;
  ticker.join();

  EXPECT_EQ(target->modes, std::vector<int>{0});
  std::vector<std::string> records;
  // get() blocks until the subscriber has its six messages or its 20 s are over.
  std::istringstream in(captured.get());
  for (std::string line; std::getline(in, line);) {
    // "<topic> <payload>"; mosquitto_sub's own notes are no messages.
    const auto space = line.find(' ');
    if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) records.push_back(line.substr(space + 1));
  }
  // An ASSERT, because the loop and the checks below index into types and records.
  ASSERT_EQ(records.size(), 6u);
  const std::vector<std::string> types = {"badge_fw_push_started", "badge_fw_push_progress", "badge_fw_push_progress",
                                          "badge_fw_push_finished", "badge_fw_apply_triggered",
                                          "badge_fw_apply_finished"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json rec = Json::parse(records[i]);
    EXPECT_EQ(rec["event_type"], types[i]) << records[i];
    EXPECT_EQ(rec["event"]["command_id"], "pipe-0001");
  }
  EXPECT_EQ(Json::parse(records[0])["event"]["init_type_used"], "quiescent");
  // The command asked for a quiescent apply, so "force_now" shows that the console's order was
  // what set it off.
  EXPECT_EQ(Json::parse(records[4])["event"]["apply_init_type_used"], "force_now");
  // The downloaded package must not be left behind once the session has ended.
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

}  // namespace
}  // namespace talvenor::events
