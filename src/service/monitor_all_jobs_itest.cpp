// The local jobs through the supervisor's real start-up: the window's client
// starts each kind over the control pipe and reads the factories' refusals,
// and a started job is followed to its end.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "local/control_client.h"
#include "service/monitor_all_fake.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using local::control_client::ControlClient;
using local::control_client::ControlError;

// Uses one real client connection path for both outcomes: refused starts answer the caller with an
// error, and an accepted start returns a job that is then polled by its id.
TEST(MonitorAllJobs, TheWindowStartsEachKindOverTheRealPipe) {
  testing::MonitorAllRig rig;
  events::testing::PipelineRig pipeline;
  rig.options.steps.make_event_processor = [&] { return std::shared_ptr<events::EventProcessor>(pipeline.make_hub()); };
  rig.start();
  ControlClient client;
  // The pipe may not exist yet after start(), so ping is retried up to 500 times, 10 ms apart,
  // about 5 s of sleeping. Error 2 (file not found) means not there yet; another code ends the
  // test at once.
  for (int i = 0; i < 500; ++i) {
    try {
      client.ping();
      break;
    } catch (const ControlError& e) {
      ASSERT_EQ(e.winerror, 2) << e.what();
      std::this_thread::sleep_for(10ms);
    }
  }
  // Each row is kind, parameters and the exact refusal. 30.0 is refused although it is whole,
  // because it is a JSON float; 601 letters is one byte over the limit.
  const std::vector<std::tuple<std::string, Json, std::string>> refusals = {
      {"flash_bridge", Json{{"channel", "stable"}}, "Say which bridge and which version."},
      {"install_durer", Json{{"channel", "stable"}}, "Say which agent version."},
      {"pair_badge", Json{{"mac", "  "}}, "select a badge first"},
      {"find_badge", Json{{"mac", "AA:BB:CC:DD:EE:FF"}, {"seconds", 30.0}}, "seconds is 0..60"},
      {"message_badge", Json{{"mac", "AA:BB:CC:DD:EE:FF"}, {"text", std::string(601, 'a')}},
       "the message is 601 bytes; a badge shows at most 600"},
      {"message_badge", Json{{"mac", "AA:BB:CC:DD:EE:FF"}, {"text", "tab\there"}},
       "the message has characters a badge cannot show (control characters, tabs)"},
      {"forget_pairing", Json::object(), "select a badge first"},
  };
  for (const auto& [kind, params, sentence] : refusals) {
    try {
      client.start_job(kind, params);
      // start_job must throw here; a normal return means the factory accepted bad parameters.
      ADD_FAILURE() << kind << " started";
    } catch (const ControlError& e) {
      EXPECT_EQ(std::string(e.what()), sentence) << kind;
    }
  }

  // A badge address that does not parse fails the job with the pairing's sentence.
  const Json started = client.start_job("forget_pairing", Json{{"mac", "zz"}});
  // "zz" is not blank, so the factory accepts it and the title is built from it; the address is
  // parsed later, when the job runs.
  EXPECT_EQ(started["job"]["title"], "Forget the pairing with badge zz");
  const std::string id = started["job"]["id"];
  Json job;
  // The job runs on its own after start_job answers. If it is still running after 500 polls, the
  // state check below fails and prints the last snapshot.
  for (int i = 0; i < 500; ++i) {
    job = client.job_status(id)["job"];
    if (job["state"] != "running") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(job["state"], "failed") << job.dump();
  EXPECT_TRUE(job["error"].is_string() && !job["error"].get<std::string>().empty()) << job.dump();
  EXPECT_TRUE(rig.stop());
}

}  // namespace
}  // namespace talvenor::service
