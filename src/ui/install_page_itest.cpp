// The Install updates page end to end: the control pipe server in process lists a
// bridge channel from a loopback TLS release server, the window's check recommends a
// build, and its Install button sends the flash job with the request's fields.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "local/local_jobs.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_window.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using Json = LinkJson;

// The parts are wired in one chain: the window speaks to the pipe server through its link, the
// server's lister fetches from release_, and its flash_bridge factory records requests in flashes_
// instead of flashing. The update transport, the firmware source checks, the settings stores and
// TALVENOR_PIPE_DIR belong to the whole process, so SetUp replaces them and TearDown puts them
// back for the next test.
class InstallPageAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    const auto& pki = talvenor::testing::TestPki::shared();
    release_ = std::make_unique<talvenor::testing::BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    // The index holds a trap: 3.9.0 is the highest version but is built for hardware 200. A check
    // that ignored hw_version would recommend it for a hardware 3 bridge instead of 3.2.0. Any
    // other target gets a 404, so a wrongly built channel path fails the listing.
    release_->set_handler([](const HttpExchange& x) -> HttpReply {
      if (x.target == "/Firmware/STABLE/firmware_database.json") {
        return {200, {}, R"([{"filepath": "bridge_main/a.zip", "app_version": "3.2.0", "hw_version": 3},
                             {"filepath": "bridge_main/b.zip", "app_version": "3.1.0", "hw_version": 3},
                             {"filepath": "bridge_main/c.zip", "app_version": "3.9.0", "hw_version": 200}])"};
      }
      return {404, {}, "not here"};
    });
    talvenor::testing::install_test_ca_update_transport();
    update::FirmwareSourceChecks checks;
    checks.firmware_url_allowed = [](std::optional<std::string_view> u) {
      return update::https_url_on_hosts(u, {"127.0.0.1"});
    };
    checks.require_firmware_url = [](std::string_view u) {
      if (!update::https_url_on_hosts(u, {"127.0.0.1"})) throw update::UntrustedFirmwareSource("refused");
      return std::string(u);
    };
    update::set_firmware_source_checks(checks);

    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = pipe();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    // One present bridge on hardware 3 runs 3.1.0, so of the two builds for its hardware only
    // 3.2.0 is newer.
    o.topology = [] {
      return Json{{"bridges", {{{"device_id", "B1"}, {"fw_version", "3.1.0"}, {"hw_version_integer", 3},
                                {"served", true}, {"present", true}}}}};
    };
    // The base address is captured by value, so the lister needs neither the fixture nor release_
    // to build its request.
    const std::string base = release_->base_url();
    o.release_lister = [base](const Json& kind, const Json& channel, const Json& hw,
                              const std::optional<std::string>& url) {
      update::ListingRequest request;
      request.base = base;
      request.url = url;
      // A channel that is not a JSON string becomes an empty name rather than a type error from
      // get.
      const std::string name = channel.is_string() ? channel.get<std::string>() : std::string();
      if (kind == update::KIND_BRIDGE) {
        request.hw_version = hw;
        return update::list_bridge_releases(name, request);
      }
      return update::list_durer_releases(name, request);
    };
    o.jobs = std::make_shared<local::local_jobs::JobRunner>();
    // mu_ guards flashes_ because the pipe server may call the factory on a thread other than the
    // test's. The returned job does nothing and ends with an empty object.
    o.job_factories["flash_bridge"] = [this](const Json& request, const std::string&) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        flashes_.push_back(request);
      }
      return local::control_pipe::JobSpec{"Bridge update", [](local::local_jobs::JobContext&) { return Json::object(); },
                                          Json::object()};
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    // Waits at most 500 times 5 ms, about 2.5 seconds, for the pipe's path to appear, so that the
    // test body does not connect before the server listens.
    for (int i = 0; i < 500 && !fs::exists(pipe()); ++i) std::this_thread::sleep_for(5ms);
  }
  // Users go before what they use: the window talks to the pipe server, and the server's lister
  // reads from the release server. googletest runs this even after SetUp skipped, hence the null
  // check on server_.
  void TearDown() override {
    window_.reset();
    if (server_) server_->stop();
    server_.reset();
    release_.reset();
    update::set_transport({});
    update::set_firmware_source_checks({});
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  std::string pipe() const { return (dir_.path() / "TalvenorDurerControl").string(); }

  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv hosts_{"TALVENOR_FIRMWARE_HOSTS", "127.0.0.1"};
  talvenor::testing::TempDir dir_{"install-page"};
  std::unique_ptr<talvenor::testing::BeastHttpServer> release_;
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  std::unique_ptr<SettingsWindow> window_;
  core::logging::ScopedCapture quiet_{""};
  std::mutex mu_;
  std::vector<Json> flashes_;
};

TEST_F(InstallPageAgent, ARecommendedBridgeBuildIsListedAndFlashed) {
  auto link = std::make_shared<PipeControlLink>(local::control_client::ControlClient(pipe()));
  auto dialogs = std::make_unique<FakeDialogs>();
  // The window takes ownership of the dialogs, so this raw pointer is valid only while window_
  // lives.
  FakeDialogs* asked = dialogs.get();
  window_ = std::make_unique<SettingsWindow>(link, Json::object(), std::move(dialogs));
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  window_->_start(metrics);
  window_->_clear(window_->body);
  window_->held.tab_pending.reset();
  window_->held.book.reset();
  // The state is filled by hand from one topology request over the real pipe, so the tab can be
  // built at once in a bare frame without the window's own refresh.
  window_->held.state = {{"topology", link->get_topology()["topology"]}, {"durer", {{"version", ""}}}};
  const std::string frame = window_->interp().create("ttk::frame", window_->child(window_->body, "p"));
  window_->interp().pack(frame, {"-fill", "both"});
  window_->_build_install_tab(frame);
  window_->_check_updates();
  // The slot is keyed by kind, device, running version and hardware, so it has to match the
  // topology's bridge exactly.
  const std::string slot = settings_ui::check_slot(Json::array({"bridge", "B1", "3.1.0", 3}));
  // Results reach the window only when _drain runs, so the loop plays the part of the event loop.
  // It ends once the slot has left "checking", or after 10000 rounds of at least 1 ms each.
  for (int i = 0; i < 10000; ++i) {
    window_->_drain();
    const Json& checks = window_->held.update_checks.value_or(Json::object());
    if (checks.contains(slot) && checks[slot]["state"] != "checking") break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(window_->held.update_checks->contains(slot)) << window_->held.update_checks->dump()
                                                           << window_->held.state.dump();
  const Json record = (*window_->held.update_checks)[slot];
  ASSERT_EQ(record["state"], "available") << record.dump();
  EXPECT_EQ(record["rec"]["version"], "3.2.0");
  const Json cached = (*window_->held.bridge_release_cache)[settings_ui::bridge_cache_slot("STABLE", 3)];
  ASSERT_TRUE(cached.is_array());
  EXPECT_EQ(cached.size(), 2u);  // hardware 200's build is not listed for hardware 3

  // The scripted yes answers the confirmation; exactly one question may be asked before the job is
  // sent.
  asked->answers = {true};
  window_->_install_recommended("bridge:B1");
  ASSERT_EQ(asked->of("ask_yes_no").size(), 1u) << (asked->calls.empty() ? "" : asked->calls.back().message);
  std::lock_guard<std::mutex> lock(mu_);
  // Nothing waits here, so _install_recommended must have delivered the request by the time it
  // returns.
  ASSERT_EQ(flashes_.size(), 1u);
  EXPECT_EQ(flashes_[0]["device_id"], "B1");
  EXPECT_EQ(flashes_[0]["version"], "3.2.0");
  EXPECT_EQ(flashes_[0]["allow_downgrade"], false);
  EXPECT_EQ(flashes_[0]["channel"], "STABLE");
  // A build from a named channel is requested by channel and version; the channel_url key must be
  // absent, not just null.
  EXPECT_FALSE(flashes_[0].contains("channel_url"));
}

}  // namespace
}  // namespace talvenor::ui
