// The settings window over the real control pipe: the agent's server in process (temporary
// pipe folder and hive), the window on Xvfb.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "logon/pipe/cp_local_knobs.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_window.h"

// Tk leaks fontconfig's font patterns; a run of this binary alone takes that suppression
// from here. LSAN_OPTIONS still wins.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" TALVENOR_SOURCE_DIR "/tests/lsan_toolkit.supp";
}

namespace talvenor::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowOverThePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = pipe();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    o.topology = [this] {
      topology_asked_ = true;
      if (slow_topology_) std::this_thread::sleep_for(800ms);
      return LinkJson{{"bridges", LinkJson::array()}};
    };
    o.reapply = [this](const std::string&) { ++reapplied_; };
    o.settings.write_local = [this](const LinkJson& document, const std::string& who) {
      if (refuse_write_) return settings::registry_settings::WriteResult{false, "the registry refused the write"};
      return settings::registry_settings::write_local(document, who);
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    for (int i = 0; i < 500 && !fs::exists(pipe()); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  std::string pipe() const { return (dir_.path() / "TalvenorDurerControl").string(); }
  std::shared_ptr<ControlLink> link() {
    return std::make_shared<PipeControlLink>(local::control_client::ControlClient(pipe()));
  }
  WindowOptions options(std::function<void(SettingsWindow&)> opened) {
    WindowOptions o;
    o.dialogs = [this](tk::Interp&) {
      auto d = std::make_unique<FakeDialogs>();
      dialogs_ = d.get();
      return d;
    };
    o.metrics = [](tk::Interp&) {
      return std::make_unique<platform::FakeDesktopMetrics>(platform::FakeDesktopMetrics::full_hd());
    };
    o.opened = std::move(opened);
    return o;
  }

  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir dir_{"settings-window"};
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  core::logging::ScopedCapture quiet_{""};
  std::atomic<bool> slow_topology_{false};
  std::atomic<bool> topology_asked_{false};
  std::atomic<bool> refuse_write_{false};
  std::atomic<int> reapplied_{0};
  FakeDialogs* dialogs_ = nullptr;
};

TEST_F(WindowOverThePipe, OpensDeliversATopologyOnTheTkThreadAndAScriptedCloseEndsWithZero) {
  auto l = link();
  const LinkJson state = l->get_state();
  const auto tk_thread = std::this_thread::get_id();
  bool delivered = false;
  std::size_t timers_at_close = 99;
  const int rc = _show_window(l, state, options([&](SettingsWindow& w) {
                                EXPECT_EQ(w.held.state, state);
                                w.interp().bind(".", "<Destroy>", [&](const tk::Event& e) {
                                  if (e.widget == ".") timers_at_close = w.timers().size();
                                  return tk::Flow::proceed;
                                });
                                w._async([](ControlLink& c) { return c.get_topology(); },
                                         [&](bool ok, const CallValue& v) {
                                           EXPECT_TRUE(ok);
                                           EXPECT_EQ(std::this_thread::get_id(), tk_thread);
                                           EXPECT_EQ(std::get<LinkJson>(v)["topology"], (LinkJson{{"bridges", LinkJson::array()}}));
                                           delivered = true;
                                           w.interp().destroy({"."});
                                         });
                              }));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(timers_at_close, 0u);
}

TEST_F(WindowOverThePipe, RefreshFollowsTheAgentAndKeepsTheStateOnceItIsGone) {
  auto dialogs = std::make_unique<FakeDialogs>();
  FakeDialogs* d = dialogs.get();
  SettingsWindow w(link(), LinkJson{{"old", true}}, std::move(dialogs));
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w._start(metrics);
  w._refresh();
  EXPECT_EQ(w.held.state["durer"]["version"], "1.0.5");
  const LinkJson seen = w.held.state;

  server_->stop();
  server_.reset();
  w._refresh();
  EXPECT_EQ(w.held.state, seen);
  ASSERT_EQ(d->calls.size(), 1u);
  EXPECT_EQ(d->calls[0].kind, "error");
  EXPECT_EQ(d->calls[0].title, "Talvenor - Durer settings");
  EXPECT_EQ(d->calls[0].message.rfind("No Talvenor agent offers its control pipe", 0), 0u) << d->calls[0].message;
}

TEST_F(WindowOverThePipe, ClosingDuringASlowCallEndsItAtOnceAndDeliversNothing) {
  slow_topology_ = true;
  auto l = link();
  const LinkJson state = l->get_state();
  bool delivered = false;
  std::chrono::steady_clock::time_point closed_at{};
  std::function<void()> close_when_asked;
  const int rc = _show_window(l, state, options([&](SettingsWindow& w) {
                                w._async([](ControlLink& c) { return c.get_topology(); },
                                         [&](bool, const CallValue&) { delivered = true; });
                                // Closed once the agent holds the request, well before it answers.
                                close_when_asked = [&, win = &w] {
                                  if (topology_asked_) {
                                    closed_at = std::chrono::steady_clock::now();
                                    win->interp().destroy({"."});
                                    return;
                                  }
                                  win->_later("close", 5, close_when_asked);
                                };
                                w._later("close", 5, close_when_asked);
                              }));
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(delivered);
  ASSERT_NE(closed_at, std::chrono::steady_clock::time_point{});
  // The production link's cancel ended the call: the close did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 400ms);
}

// ---------------------------------------------------------------- saving over the pipe

class SavingOverThePipe : public WindowOverThePipe {
 protected:
  void SetUp() override {
    WindowOverThePipe::SetUp();
    if (IsSkipped()) return;
    auto dialogs = std::make_unique<FakeDialogs>();
    d_ = dialogs.get();
    auto l = link();
    window_ = std::make_unique<SettingsWindow>(l, l->get_state(), std::move(dialogs));
    window_->host_name = [] { return std::string("PC-01"); };
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // A bare content area: the rendered pages, their idle building and their editors go.
    window_->_clear(window_->body);
    window_->held.tab_pending.reset();
    window_->held.fold_pending.clear();
    window_->held.widgets.clear();
    window_->held.row_checks.clear();
    card_ = window_->interp().create("ttk::frame", ".card");
    window_->interp().pack(card_, {"-fill", "both", "-expand", "1"});
  }
  void TearDown() override {
    window_.reset();
    WindowOverThePipe::TearDown();
  }
  // The tile-count row, built unticked, then typed (which ticks it).
  void type_tiles(const std::string& text) {
    // A save renders the pages again: only this row stays to be read.
    window_->held.tab_pending.reset();
    window_->held.fold_pending.clear();
    window_->held.widgets.clear();
    window_->held.row_checks.clear();
    const settings_ui::Field* f = settings_ui::_schema_field("credential_provider", "credprov_max_tiles");
    window_->_build_field_row(card_, settings_ui::Row(f, nullptr, nullptr, "default", false, false), 0);
    window_->interp().set_var(window_->held.widgets.at(0).var, text);
  }
  LinkJson machine_document() { return settings::registry_settings::state()["local"]["overlay"]; }

  FakeDialogs* d_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  std::string card_;
};

TEST_F(SavingOverThePipe, SaveApplyAndClearBothReachTheRealLayers) {
  type_tiles("7");
  d_->answers = {true, true, true};
  window_->_save("machine");
  EXPECT_EQ(machine_document(), LinkJson::parse(R"({"credential_provider": {"credprov_max_tiles": 7}})"));
  EXPECT_EQ(window_->held.state["registry"]["local"]["sections"], LinkJson::array({"credential_provider"}));
  EXPECT_EQ(reapplied_.load(), 1);

  type_tiles("9");
  window_->_save("session");
  EXPECT_TRUE(settings::local_overrides::active());
  EXPECT_EQ(settings::local_overrides::get_overrides(),
            LinkJson::parse(R"({"credential_provider": {"credprov_max_tiles": 9}})"));
  EXPECT_TRUE(window_->held.state["overrides"]["active"].get<bool>());

  window_->_revert();
  EXPECT_FALSE(settings::local_overrides::active());
  EXPECT_FALSE(settings_ui::truthy(machine_document()));
  EXPECT_FALSE(window_->held.state["overrides"]["active"].get<bool>());
  EXPECT_TRUE(d_->of("error").empty()) << d_->of("error").at(0).message;

  // The Status page drawn from that state shows the dump's lines.
  EXPECT_NE(window_->_status_dump(window_->held.state).find("4 This session     nothing set"), std::string::npos);
}

TEST_F(SavingOverThePipe, ARefusedSaveShowsTheAgentsTextAndKeepsTheState) {
  type_tiles("7");
  refuse_write_ = true;
  d_->answers = {true};
  const LinkJson before = window_->held.state;
  window_->_save("machine");
  ASSERT_EQ(d_->of("error").size(), 1u);
  EXPECT_EQ(d_->of("error")[0].message, "the registry refused the write");
  EXPECT_EQ(window_->held.state, before);
  EXPECT_EQ(window_->held.widgets.size(), 1u);
}

TEST_F(SavingOverThePipe, SupportSwitchesGoToTheProvidersKey) {
  const std::string book = window_->interp().create("ttk::frame", ".knobs");
  window_->interp().pack(book, {"-fill", "both", "-expand", "1"});
  // The rendered window's own Support page holds rows too: only this page's count.
  window_->held.knobs.clear();
  window_->_build_local_tab(book);
  ASSERT_EQ(window_->held.knobs.size(), 7u);
  const KnobEntry& hide = window_->held.knobs.at(3);
  ASSERT_EQ(hide.knob["name"], "FidoHandoverHideMs");
  window_->interp().set_var(hide.var, "300");
  const KnobEntry& probe = window_->held.knobs.at(4);
  ASSERT_TRUE(probe.boolean);
  window_->interp().set_var(probe.var, "1");
  window_->_save_knobs();
  EXPECT_TRUE(d_->of("error").empty()) << d_->of("error").at(0).message;
  const LinkJson values = logon::cp_local_knobs::read_all()["values"];
  EXPECT_EQ(values["FidoHandoverHideMs"], 300);
  EXPECT_EQ(values["TileProbe"], 1);
  EXPECT_EQ(window_->held.state["local_knobs"]["values"], values);
}

}  // namespace
}  // namespace talvenor::ui
