// The Devices page on Xvfb: the device tree, its refreshes and pairing from it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

const std::string MAC_NEAR = "AA:BB:CC:DD:EE:01";
const std::string MAC_LINKED = "AA:BB:CC:DD:EE:02";

LinkJson topology() {
  return {{"bridges",
           {{{"device_id", "B1"},
             {"present", true},
             {"readers", {{{"name", "Reader 0"}}}},
             {"badges", {{{"mac", MAC_LINKED}, {"name", "Desk badge"}}}}}}},
          {"nearby", {{{"mac", MAC_NEAR}, {"name", "Visitor"}}}},
          {"notes", {"BLE is off"}}};
}

class DevicesOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson::object(), std::move(dialogs));
    window_->wall_clock = [this] { return now_; };
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
  }
  tk::Interp& tk() { return window_->interp(); }
  // Shows the page of that title (built on selection).
  void show(const std::string& title) {
    const std::string book = *window_->held.book;
    for (const std::string& tab : tk().call_list({book, "tabs"})) {
      if (tk().call({book, "tab", tab, "-text"}) == title) {
        tk().call({book, "select", tab});
        tk().update();
        return;
      }
    }
    FAIL() << "no page " << title;
  }
  std::string tree() { return *window_->held.tree; }
  std::vector<std::string> items(const std::string& parent = "") { return tk().call_list({tree(), "children", parent}); }
  std::string updated() { return tk().call({*window_->held.topo_label, "cget", "-text"}); }
  std::string button(const std::string& text) {
    const std::string page = tk().winfo("parent", tree());
    for (const std::string& frame : tk().call_list({"winfo", "children", page}))
      for (const std::string& w : tk().call_list({"winfo", "children", frame}))
        if (tk().winfo("class", w) == "TButton" || tk().winfo("class", w) == "TCheckbutton")
          if (tk().call({w, "cget", "-text"}) == text) return w;
    ADD_FAILURE() << "no button " << text;
    return "";
  }
  template <typename Pred>
  bool pump_until(Pred done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // The fake repeats its last reply: this one replaces it.
  void answer_next(LinkJson reply) {
    link_->reply("get_topology", std::move(reply));
    (void)link_->get_topology();
  }
  // Presses "Refresh devices" and waits for its answer.
  void refresh() {
    tk().call({button("Refresh devices"), "invoke"});
    ASSERT_TRUE(pump_until([&] { return !window_->held.topo_busy; }));
  }

  std::time_t now_ = 1766180000;
  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(DevicesOnXvfb, BuiltFromTheCachedStateWithItsColumns) {
  show("Devices");
  EXPECT_EQ(items(), std::vector<std::string>{"none"});
  EXPECT_EQ(tk().call({tree(), "item", "none", "-text"}), "This agent does not report its devices.");
  EXPECT_EQ(updated(), settings_ui::updated_text(now_));
  EXPECT_EQ(link_->count("get_topology"), 0u);  // built without a request
  // The stretching column takes the spare width once shown.
  const std::vector<std::pair<std::string, std::string>> columns = {{"#0", "210"}, {"signal", "70"}, {"version", "150"}};
  for (const auto& [column, width] : columns) EXPECT_EQ(tk().call({tree(), "column", column, "-width"}), width);
  EXPECT_GE(tk().call_int({tree(), "column", "detail", "-width"}), 340);
  EXPECT_EQ(tk().call({tree(), "column", "detail", "-stretch"}), "1");
  EXPECT_EQ(tk().call({tree(), "column", "#0", "-stretch"}), "0");
  EXPECT_EQ(tk().call({tree(), "heading", "#0", "-text"}), "Device");
  const int linespace = tk().call_int({"font", "metrics", "TkDefaultFont", "-linespace"});
  EXPECT_EQ(tk().call({"ttk::style", "configure", "Treeview", "-rowheight"}),
            std::to_string(settings_ui::tree_row_height(linespace)));
}

TEST_F(DevicesOnXvfb, RefreshesKeepCollapsedNodesAndClearTheSelection) {
  show("Devices");
  link_->reply("get_topology", {{"topology", topology()}});
  now_ += 61;
  refresh();
  EXPECT_EQ(items(), (std::vector<std::string>{"bridge:B1", "nearby", "note:0"}));
  EXPECT_EQ(items("bridge:B1"), (std::vector<std::string>{"reader:Reader 0", "badge:bridge:B1:" + MAC_LINKED}));
  EXPECT_EQ(updated(), settings_ui::updated_text(now_));
  EXPECT_EQ(window_->held.state["topology"], topology());  // what the next build shows

  tk().call({tree(), "item", "bridge:B1", "-open", "0"});
  tk().call({tree(), "selection", "set", "nearby"});
  refresh();
  EXPECT_FALSE(tk().call_bool({tree(), "item", "bridge:B1", "-open"}));
  EXPECT_TRUE(tk().call_bool({tree(), "item", "nearby", "-open"}));
  EXPECT_TRUE(tk().call_list({tree(), "selection"}).empty());

  // Gone for one refresh, then back: open again.
  answer_next({{"topology", {{"nearby", LinkJson::array()}}}});
  refresh();
  EXPECT_EQ(items(), (std::vector<std::string>{"nearby"}));
  answer_next({{"topology", topology()}});
  refresh();
  EXPECT_TRUE(tk().call_bool({tree(), "item", "bridge:B1", "-open"}));

  // An answer without a topology counts: the single row.
  answer_next(LinkJson::object());
  refresh();
  EXPECT_EQ(items(), std::vector<std::string>{"none"});
  EXPECT_TRUE(window_->held.state["topology"].is_null());
  EXPECT_TRUE(dialogs_->calls.empty());
}

// A refresh whose rows only say other things updates them in place: the tree then shows, row
// for row, what a fill of an empty tree shows, and keeps the collapsed node and clears the
// selection as every refill does.
TEST_F(DevicesOnXvfb, ARefreshOfChangedTextsShowsWhatAFillOfAnEmptyTreeShows) {
  show("Devices");
  link_->reply("get_topology", {{"topology", topology()}});
  refresh();
  tk().call({tree(), "item", "bridge:B1", "-open", "0"});
  tk().call({tree(), "selection", "set", "nearby"});
  LinkJson renamed = topology();
  renamed["bridges"][0]["badges"][0]["name"] = "Front desk";
  renamed["nearby"][0]["name"] = "Courier";
  renamed["nearby"][0]["rssi"] = -61;
  answer_next({{"topology", renamed}});
  const std::function<void(const std::string&, std::vector<std::string>&)> rows = [&](const std::string& parent,
                                                                                      std::vector<std::string>& out) {
    for (const std::string& item : items(parent)) {
      out.push_back(parent + " > " + item + " | " + tk().call({tree(), "item", item, "-text"}) + " | " +
                    tk().call({tree(), "item", item, "-values"}));
      rows(item, out);
    }
  };
  std::vector<std::string> before;
  rows("", before);
  refresh();
  std::vector<std::string> in_place;
  rows("", in_place);
  EXPECT_NE(in_place, before);
  EXPECT_FALSE(tk().call_bool({tree(), "item", "bridge:B1", "-open"}));
  EXPECT_TRUE(tk().call_bool({tree(), "item", "nearby", "-open"}));
  EXPECT_TRUE(tk().call_list({tree(), "selection"}).empty());

  std::vector<tk::Value> all;
  for (const std::string& item : items()) all.emplace_back(item);
  tk().call({tree(), "delete", tk::Value::list(all)});
  refresh();
  std::vector<std::string> afresh;
  rows("", afresh);
  EXPECT_EQ(in_place, afresh);
  EXPECT_TRUE(tk().call_bool({tree(), "item", "bridge:B1", "-open"}));  // a new item opens
}

TEST_F(DevicesOnXvfb, FailuresShowOnlyWhenPressedAndABusyRequestIsNotDoubled) {
  show("Devices");
  link_->fail("get_topology", ControlError("The agent is not running."));
  window_->_poll_topology(false);
  ASSERT_TRUE(pump_until([&] { return !window_->held.topo_busy; }));
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_EQ(items(), std::vector<std::string>{"none"});
  refresh();
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "error");
  EXPECT_EQ(dialogs_->calls[0].message, "The agent is not running.");

  // A press while a timed request is out sends nothing; its failure stays silent.
  link_->set_latency(200ms);
  window_->_poll_topology(false);
  tk().call({button("Refresh devices"), "invoke"});
  ASSERT_TRUE(pump_until([&] { return !window_->held.topo_busy; }));
  EXPECT_EQ(link_->count("get_topology"), 3u);
  EXPECT_EQ(dialogs_->calls.size(), 1u);
}

TEST_F(DevicesOnXvfb, TheTimerPollsOnlyOnTheDevicesPageWithTheBoxTicked) {
  auto tick = [&] {
    window_->_topology_timer();
    pump_until([&] { return !window_->held.topo_busy; });
    EXPECT_TRUE(window_->timers().count("topology"));
  };
  show("Status");
  tick();
  EXPECT_EQ(link_->count("get_topology"), 0u);
  show("Devices");
  tick();
  EXPECT_EQ(link_->count("get_topology"), 1u);
  tk().call({button("Refresh every 3 seconds"), "invoke"});
  EXPECT_FALSE(window_->held.auto_topology);
  tick();
  EXPECT_EQ(link_->count("get_topology"), 1u);
  // The box's state outlives a rebuild of the page.
  window_->_render();
  show("Devices");
  const std::string box = button("Refresh every 3 seconds");
  EXPECT_FALSE(tk().call_bool({box, "instate", "selected"}));
  tk().call({box, "invoke"});
  tick();
  EXPECT_EQ(link_->count("get_topology"), 2u);
}

TEST_F(DevicesOnXvfb, PairStartsTheJobForTheFirstSelectedBadge) {
  show("Devices");
  link_->reply("get_topology", {{"topology", topology()}});
  refresh();
  const std::string pair = button("Pair the selected badge with this PC");
  for (const char* not_a_badge : {"", "bridge:B1", "reader:Reader 0", "nearby", "note:0"}) {
    SCOPED_TRACE(not_a_badge);
    tk().call({tree(), "selection", "set", *not_a_badge == 0 ? tk::Value::list({}) : tk::Value::list({not_a_badge})});
    tk().call({pair, "invoke"});
    ASSERT_FALSE(dialogs_->calls.empty());
    EXPECT_EQ(dialogs_->calls.back().kind, "info");
    EXPECT_EQ(dialogs_->calls.back().message, "Select a badge in the list first.");
  }
  EXPECT_EQ(link_->count("start_job"), 0u);
  link_->reply("start_job", {{"job", {{"id", "p1"}, {"kind", "pair_badge"}, {"state", "running"}}}});
  tk().call({tree(), "selection", "set",
             tk::Value::list({"badge:nearby:" + MAC_NEAR, "badge:bridge:B1:" + MAC_LINKED})});
  tk().call({pair, "invoke"});
  ASSERT_EQ(link_->count("start_job"), 1u);
  // The selection comes back in tree order: the bridge's badge stands first.
  EXPECT_EQ(link_->requests().back().args, LinkJson({{"kind", "pair_badge"}, {"params", {{"mac", MAC_LINKED}}}}));
  EXPECT_EQ(window_->held.job_id, std::optional<std::string>("p1"));
  tk().call({tree(), "selection", "set", tk::Value::list({"badge:nearby:" + MAC_NEAR})});
  tk().call({pair, "invoke"});
  EXPECT_EQ(link_->requests().back().args, LinkJson({{"kind", "pair_badge"}, {"params", {{"mac", MAC_NEAR}}}}));
}

}  // namespace
}  // namespace talvenor::ui
