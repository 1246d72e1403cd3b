// The settings window's road end to end: the supervisor's real start-up
// builds the control pipe, and our client reaches it through the pipe folder.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "local/control_client.h"
#include "local/local_setup_topology.h"
#include "service/enrollment_adapter.h"
#include "service/monitor_all_fake.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using local::control_client::ControlClient;
using local::control_client::ControlError;

TEST(MonitorAllControlPipe, TheSettingsWindowsRoadThroughTheRealStartUp) {
  // This build's enrollment service, its console calls sent to a closed
  // loopback port.
  ::talvenor::testing::ScopedEnv api("TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api");
  set_enrollment_factory(cloud_enrollment_factory());
  struct Unregister {
    ~Unregister() { set_enrollment_factory({}); }
  } unregister;
  testing::MonitorAllRig rig;
  // A pipeline over fakes, so the settings commands' convergence is seen.
  events::testing::PipelineRig pipeline;
  rig.options.steps.make_event_processor = [&] { return std::shared_ptr<events::EventProcessor>(pipeline.make_hub()); };
  core::logging::ScopedCapture hub_log("talvenor_durer.event_processor", core::logging::INFO);
  auto reapplied = [&](const std::string& reason) {
    int n = 0;
    for (const auto& m : hub_log.messages()) n += m.rfind("reapply_settings(" + reason + ")", 0) == 0;
    return n;
  };
  rig.options.steps.job_factories = [] {
    local::control_pipe::JobFactories f;
    f["test_job"] = [](const Json& request, const std::string& caller) {
      return local::control_pipe::JobSpec{"Test job for " + caller,
                                          [n = request.value("n", 0)](local::local_jobs::JobContext& ctx) -> Json {
                                            ctx.log("counting");
                                            return Json{{"n", n}};
                                          },
                                          Json{{"n", request.value("n", 0)}}};
    };
    return f;
  };
  rig.start();
  ControlClient client;  // the default pipe name, in the rig's pipe folder
  Json pong;
  for (int i = 0; i < 500 && pong.is_null(); ++i) {
    try {
      pong = client.ping();
    } catch (const ControlError& e) {
      ASSERT_EQ(e.winerror, 2) << e.what();
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(pong.is_object());
  const std::string user = pong["caller"];
  EXPECT_NE(user.find("\\root"), std::string::npos) << user;

  Json state = client.get_state();
  EXPECT_EQ(state["durer"]["boot_id"], pong["boot_id"]);
  for (const char* key : {"durer", "qdm", "qdm_complaints", "effective", "overrides", "pairings", "registry", "cp_plan",
                          "local_knobs", "bridges", "system", "topology", "jobs"}) {
    EXPECT_TRUE(state.contains(key)) << key;
  }
  EXPECT_TRUE(state["system"].is_object()) << state["system"].dump();
  EXPECT_TRUE(state["system"].contains("legacy_cp"));
  EXPECT_EQ(state["bridges"], Json::array());
  const Json notes = state["topology"]["notes"];
  bool noted = false;
  for (const auto& n : notes) noted |= n == local::local_setup::NOTE_NO_BRIDGE;
  EXPECT_TRUE(noted) << state["topology"].dump();

  // The session layer changes the effective settings.
  const Json layer{{"bridge_settings", {{"fido_bridge_enabled", false}}}};
  Json reply = client.set_overrides(layer);
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["effective"]["bridge_settings"]["fido_bridge_enabled"], false) << reply["effective"].dump();
  EXPECT_EQ(settings::settings_cache::get_effective_settings_json()["bridge_settings"]["fido_bridge_enabled"], false);
  EXPECT_EQ(reapplied("local override by " + user), 1);
  EXPECT_EQ(client.set_overrides(layer)["changed"], false);
  EXPECT_EQ(reapplied("local override by " + user), 1);
  EXPECT_EQ(client.clear_overrides()["changed"], true);

  // The machine settings document goes to the hive.
  const Json machine{{"bridge_settings", {{"rssi_connect_threshold", -60}}}};
  reply = client.set_machine_settings(machine);
  EXPECT_EQ(reply["changed"], true) << reply.dump();
  EXPECT_EQ(settings::registry_settings::state()["local"]["overlay"], machine);
  EXPECT_EQ(reply["registry"]["local"]["overlay"], machine);
  EXPECT_EQ(reapplied("machine settings written by " + user), 1);

  // A job started by name and followed to its end.
  const Json started = client.start_job("test_job", Json{{"n", 3}});
  const std::string id = started["job"]["id"];
  Json job;
  for (int i = 0; i < 500; ++i) {
    job = client.job_status(id)["job"];
    if (job["state"] != "running") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(job["state"], "succeeded");
  EXPECT_EQ(job["result"], (Json{{"n", 3}}));
  EXPECT_EQ(job["caller"], user);
  try {
    client.start_job("flash_bridge");
    ADD_FAILURE() << "no error";
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(), "unknown job 'flash_bridge'");
  }

  // The release listing is the catalog's: a custom address off the update
  // hosts is refused before anything is fetched.
  try {
    client.list_releases("durer", std::nullopt, std::nullopt, "https://elsewhere.invalid/ch/");
    ADD_FAILURE() << "no error";
  } catch (const ControlError& e) {
    EXPECT_NE(std::string(e.what()).find("is not an allowed agent update host"), std::string::npos) << e.what();
  }

  // The enrollment service runs on the supervisor's thread once its factory
  // has built it; until then the pipe calls it unavailable.
  Json enrollment;
  for (int i = 0; i < 500 && enrollment.is_null(); ++i) {
    try {
      enrollment = client.enrollment_status().at("enrollment");
    } catch (const ControlError& e) {
      EXPECT_TRUE(e.unavailable);
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(enrollment.is_object()) << enrollment.dump();
  EXPECT_EQ(enrollment["enrolled"], false);
  EXPECT_TRUE(enrollment.contains("fast_until"));
  EXPECT_TRUE(rig.stop());
  // Once the service has stopped the pipe is gone: the window says so.
  try {
    client.ping();
    ADD_FAILURE() << "no error";
  } catch (const ControlError& e) {
    EXPECT_EQ(e.winerror, 2);
  }
}

}  // namespace
}  // namespace talvenor::service
