// "Save on this machine" against the real control pipe: the window's link
// sends the machine settings to the agent's control pipe server, which writes
// them into a temporary registry hive and has the event pipeline re-apply
// its settings (over the pipeline's fakes); the reply carries the new state.
// Each round saves a document other than the last, so every save changes the
// hive and re-applies. Reported beside it, in the same loop: the pipeline's
// re-apply measured alone. No bound is set for these figures.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"
#include "ui/control_link.h"

namespace {

using namespace talvenor;
using Clock = std::chrono::steady_clock;
using Json = ui::LinkJson;

void BM_SaveOnThisMachineOverTheRealPipe(benchmark::State& state) {
  settings::registry_settings::reset_for_tests();
  settings::local_overrides::reset_for_tests();
  settings::settings_cache::reset_for_tests();
  platform::TempRegistry hive(true);
  talvenor::testing::TempDir dir("talvenor-save-bench");
  ::setenv("TALVENOR_PIPE_DIR", dir.path().c_str(), 1);
  const std::string pipe = (dir.path() / "TalvenorDurerControl").string();
  core::logging::ScopedCapture quiet("");
  events::testing::PipelineRig rig;
  std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
  int reapplied = 0;
  local::control_pipe::Options o;
  o.pipe_name = pipe;
  o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
  o.durer_version = "1.0.5";
  o.topology = [] { return Json{{"bridges", Json::array()}}; };
  o.reapply = [&](const std::string& reason) {
    ++reapplied;
    hub->reapply_settings(reason);
  };
  auto server = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
  const auto finish = [&] {
    server->stop();
    server.reset();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  };
  if (!server->start()) {
    state.SkipWithError("the control pipe did not start");
    finish();
    return;
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(pipe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui::PipeControlLink link{local::control_client::ControlClient(pipe)};
  const Json documents[2] = {Json{{"bridge_settings", {{"rssi_connect_threshold", -60}}}},
                             Json{{"bridge_settings", {{"rssi_connect_threshold", -61}}}}};
  Clock::duration in_save{}, in_reapply{};
  double rounds = 0;
  int which = 0;
  for (auto _ : state) {
    const int before = reapplied;
    auto t0 = Clock::now();
    const Json reply = link.set_machine_settings(documents[which]);
    in_save += Clock::now() - t0;
    which ^= 1;
    if (reapplied != before + 1) {
      state.SkipWithError(("the save did not re-apply: " + reply.dump()).c_str());
      break;
    }
    t0 = Clock::now();
    hub->reapply_settings("bench");
    in_reapply += Clock::now() - t0;
    ++rounds;
  }
  finish();
  if (rounds == 0) return;
  const double save_us = std::chrono::duration<double, std::micro>(in_save).count() / rounds;
  const double reapply_us = std::chrono::duration<double, std::micro>(in_reapply).count() / rounds;
  state.counters["round_trip_us"] = save_us;
  state.counters["reapply_alone_us"] = reapply_us;
  state.counters["reapply_share"] = save_us > 0 ? reapply_us / save_us : 0;
}
BENCHMARK(BM_SaveOnThisMachineOverTheRealPipe)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
