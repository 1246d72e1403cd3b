// The settings window's render, lazy pages, sidebar and footer on Xvfb.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> TITLES = {"Setup", "Devices", "Bridge", "Sign-in screen", "Updates", "Cloud",
                                         "Pairing", "Install updates", "Support switches", "Status"};

class RenderOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    window_ = std::make_unique<SettingsWindow>(link_, state_, std::make_unique<FakeDialogs>());
    window_->host_name = [] { return std::string("pc-7"); };
  }
  void start() {
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
  }
  void render(LinkJson state) {
    window_->held.state = std::move(state);
    window_->_render();
  }
  tk::Interp& tk() { return window_->interp(); }
  std::string text_of(const std::string& w) { return tk().call({w, "cget", "-text"}); }
  std::vector<std::string> children(const std::string& w) { return tk().call_list({"winfo", "children", w}); }
  std::vector<std::string> packed(const std::string& w) { return tk().call_list({"pack", "slaves", w}); }
  // The footer's buttons on show, in reading order (its lines top to bottom, each left to right).
  std::vector<std::string> footer_shown(const std::string& actions) {
    tk().call({"update", "idletasks"});
    std::vector<std::pair<std::pair<int, int>, std::string>> at;
    for (const auto& c : tk().call_list({"winfo", "children", actions}))
      if (tk().winfo("class", c) == "TButton" && !tk().winfo("manager", c).empty())
        at.push_back({{tk().winfo_int("rooty", c), tk().winfo_int("rootx", c)}, c});
    std::sort(at.begin(), at.end());
    std::vector<std::string> out;
    for (const auto& [where, c] : at) out.push_back(c);
    return out;
  }
  std::vector<std::string> texts(const std::vector<std::string>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(text_of(w));
    return out;
  }
  void select_by_sidebar(const std::string& title) {
    const auto& items = *window_->held.nav_items;
    for (const auto& item : items) {
      if (text_of(item) == title) {
        tk().call({item, "invoke"});
        tk().update();
        return;
      }
    }
    FAIL() << "no sidebar button " << title;
  }
  std::string selected_nav() {
    std::string out;
    for (const auto& item : *window_->held.nav_items) {
      if (tk().call_bool({item, "instate", "selected"})) out += text_of(item);
    }
    return out;
  }
  // Every widget below `path`.
  std::size_t widget_count(const std::string& path) {
    std::size_t n = 1;
    for (const auto& c : children(path)) n += widget_count(c);
    return n;
  }

  LinkJson state_ = LinkJson::object();
  std::shared_ptr<FakeControlLink> link_;
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(RenderOnXvfb, PagesSidebarCaptionAndFirstPage) {
  start();
  auto& held = window_->held;
  ASSERT_TRUE(held.book && held.nav_items);
  const auto tabs = tk().call_list({*held.book, "tabs"});
  std::vector<std::string> tab_titles;
  for (const auto& t : tabs) tab_titles.push_back(tk().call({*held.book, "tab", t, "-text"}));
  EXPECT_EQ(tab_titles, TITLES);
  EXPECT_EQ(texts(*held.nav_items), TITLES);
  EXPECT_EQ(window_->_current_tab(), "Setup");
  EXPECT_EQ(selected_nav(), "Setup");
  EXPECT_EQ(text_of(*held.page_title), "Setup");
  EXPECT_EQ(texts(children(held.about)), (std::vector<std::string>{"Durer (unknown)", "pc-7"}));

  // Each sidebar button selects its own page.
  for (std::size_t i = 0; i < TITLES.size(); ++i) {
    tk().call({(*held.nav_items)[i], "invoke"});
    tk().update();
    EXPECT_EQ(window_->_current_tab(), TITLES[i]);
    EXPECT_EQ(selected_nav(), TITLES[i]);
  }
  render({{"durer", {{"version", "1.0.7"}}}});
  EXPECT_EQ(text_of(children(held.about).at(0)), "Durer 1.0.7");
  EXPECT_EQ(held.nav_items->size(), TITLES.size());  // the old buttons went
  EXPECT_EQ(children(held.nav).size(), TITLES.size());
}

TEST_F(RenderOnXvfb, BannerLinesAndTone) {
  start();
  render({{"registry", {{"local", {{"error", "bad key"}}}, {"policy", {{"error", "bad json"}}}}}});
  auto& held = window_->held;
  const auto lines = packed(*held.banner);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "Group Policy's settings document was REFUSED and is being ignored: bad json",
                              "This machine's settings document was REFUSED and is being ignored: bad key",
                              settings_ui::precedence_line(held.state).text}));
  EXPECT_EQ(lines.back(), *held.precedence);
  EXPECT_EQ(tk().call({*held.banner, "cget", "-style"}), "BannerDanger.TFrame");
  EXPECT_EQ(tk().call({lines[0], "cget", "-style"}), "BannerDanger.TLabel");
  // The title stands above the banner, the notebook below it.
  const auto body = packed(window_->body);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[0], *held.page_title);
  EXPECT_EQ(body[1], *held.banner);
  EXPECT_EQ(body.back(), *held.book);  // the footer rows are packed from the bottom, before it

  render({{"system", {{"legacy_cp", {{"present", true}}}}}});
  const auto with_button = packed(*held.banner);
  ASSERT_EQ(with_button.size(), 3u);
  EXPECT_EQ(tk().winfo("class", with_button[1]), "TButton");
  EXPECT_EQ(text_of(with_button[1]), "Remove it");
  render(LinkJson::object());
  EXPECT_EQ(tk().call({*held.banner, "cget", "-style"}), "BannerNeutral.TFrame");
}

TEST_F(RenderOnXvfb, FooterAndPrecedenceFollowThePageOnShow) {
  start();
  auto& held = window_->held;
  const std::string actions = tk().winfo("parent", held.refresh_button.value());
  const auto all = footer_shown(actions);
  ASSERT_EQ(texts(all), (std::vector<std::string>{"Apply until restart", "Save on this machine",
                                                  "Export for Group Policy...", "Clear both", "Refresh", "Close"}));
  EXPECT_EQ(texts(*held.settings_buttons),
            (std::vector<std::string>{"Apply until restart", "Save on this machine", "Export for Group Policy...",
                                      "Clear both"}));

  select_by_sidebar("Devices");
  EXPECT_EQ(texts(footer_shown(actions)), (std::vector<std::string>{"Refresh", "Close"}));
  EXPECT_EQ(tk().winfo("manager", *held.precedence), "");
  EXPECT_EQ(tk().winfo("manager", *held.banner), "");  // the precedence line was its only line
  select_by_sidebar("Bridge");
  EXPECT_EQ(footer_shown(actions), all);
  EXPECT_EQ(packed(*held.banner), std::vector<std::string>{*held.precedence});
  EXPECT_EQ(packed(window_->body).at(1), *held.banner);  // right below the title again

  // A banner with a notice stays on a page without settings, without the precedence line.
  render({{"registry", {{"policy", {{"error", "x"}}}}}});
  select_by_sidebar("Status");
  EXPECT_EQ(packed(*held.banner).size(), 1u);
  EXPECT_NE(tk().winfo("manager", *held.banner), "");
  select_by_sidebar("Cloud");
  EXPECT_EQ(packed(*held.banner).back(), *held.precedence);
}

TEST_F(RenderOnXvfb, ThePageOnShowStaysAcrossRenders) {
  start();
  select_by_sidebar("Install updates");
  render(LinkJson::object());
  EXPECT_EQ(window_->_current_tab(), "Install updates");
  EXPECT_EQ(selected_nav(), "Install updates");
  EXPECT_EQ(text_of(*window_->held.page_title), "Install updates");
}

TEST_F(RenderOnXvfb, ARunningJobIsWatchedOnce) {
  start();
  auto& held = window_->held;
  const LinkJson state = {{"jobs", {{"active", {{"id", "j9"}, {"kind", "pair_badge"}}}}}};
  render(state);
  EXPECT_EQ(held.job_id, std::optional<std::string>("j9"));
  ASSERT_TRUE(window_->timers().count("job"));
  const std::string first = window_->timers().at("job");
  render(state);
  EXPECT_EQ(window_->timers().at("job"), first);  // no second watch
  EXPECT_EQ(held.job_id, std::optional<std::string>("j9"));
}

TEST_F(RenderOnXvfb, RendersLeaveNothingBehind) {
  start();
  const LinkJson state = LinkJson::parse(R"({
      "registry": {"policy": {"error": "x"}}, "system": {"legacy_cp": {"present": true}},
      "topology": {"bridges": [{"device_id": "B1", "readers": [{"name": "R"}]}],
                   "nearby": [{"mac": "AA:BB:CC:DD:EE:01"}]},
      "pairings": [{"key": "k1", "badge": "AA:BB:CC:DD:EE:01"}]})");
  // The start-up one-shots (the topmost release, the first drain) go first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(SettingsWindow::TOPMOST_MS + 50);
  while (std::chrono::steady_clock::now() < end) {
    tk().update();
    std::this_thread::sleep_for(5ms);
  }
  // Every page and every fold built in each render.
  auto full_render = [&] {
    render(state);
    window_->_finish_tabs();
    window_->_finish_folds();
    tk().update();
  };
  for (int i = 0; i < 3; ++i) full_render();
  const std::size_t commands = tk().call_list({"info", "commands"}).size();
  const auto owned = tk().owned_counts();
  const std::size_t widgets = widget_count(".");
  const std::size_t images = tk().call_list({"image", "names"}).size();
  const std::size_t fonts = tk().call_list({"font", "names"}).size();
  const std::size_t folds = window_->open_fold.size();
  EXPECT_GT(folds, 0u);
  for (int i = 0; i < 100; ++i) full_render();
  EXPECT_EQ(window_->open_fold.size(), folds);
  EXPECT_LE(window_->held.fold_pending.size(), 3u);
  EXPECT_EQ(tk().call_list({"info", "commands"}).size(), commands);
  EXPECT_EQ(tk().owned_counts().commands, owned.commands);
  EXPECT_EQ(tk().owned_counts().variables, owned.variables);
  EXPECT_EQ(tk().owned_counts().traces, owned.traces);
  EXPECT_EQ(widget_count("."), widgets);
  EXPECT_EQ(tk().call_list({"image", "names"}).size(), images);
  EXPECT_EQ(tk().call_list({"font", "names"}).size(), fonts);
}

// ---------------------------------------------------------------- the job bar and its watch

TEST_F(RenderOnXvfb, AWatchFollowsThePollsToTheEnd) {
  start();
  auto& held = window_->held;
  auto dialogs = dynamic_cast<FakeDialogs*>(&window_->dialogs());
  ASSERT_NE(dialogs, nullptr);
  const LinkJson job = {{"id", "j5"}, {"kind", "find_badge"}, {"title", "Find badge"}, {"state", "running"}};
  auto with = [&](LinkJson changes) {
    LinkJson out = job;
    out.update(changes);
    return out;
  };
  link_->reply("start_job", {{"job", with({{"step", "Starting"}, {"percent", 0}})}});
  ASSERT_TRUE(window_->_start_job("find_badge", true, {{"mac", "AA:BB:CC:DD:EE:01"}, {"seconds", 30}}));
  EXPECT_EQ(held.job_id, std::optional<std::string>("j5"));
  const std::string bar = *held.job_bar;
  EXPECT_EQ(text_of(*held.job_label), settings_ui::job_line(with({{"step", "Starting"}, {"percent", 0}})));
  // The test drives each poll itself: the filed timer goes.
  auto no_timer = [&] {
    if (window_->timers().count("job")) tk().after_cancel(window_->timers().at("job"));
  };
  EXPECT_NE(tk().winfo("manager", bar), "");

  // One poll: the answer comes back through the drain and decides the next step.
  auto poll = [&](const std::string& expected) {
    const std::size_t before = link_->count("job_status");
    no_timer();
    window_->_watch_job();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (text_of(*held.job_label) != expected && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(link_->count("job_status"), before + 1);
    EXPECT_EQ(text_of(*held.job_label), expected);
  };
  // The fake answers its queued replies in turn.
  const std::vector<LinkJson> steps = {with({{"step", "Searching"}, {"percent", 42.7}}), with({{"step", "Beeping"}})};
  const LinkJson done = with({{"state", "succeeded"}, {"step", "Found"}});
  for (const LinkJson& step : steps) link_->reply("job_status", {{"job", step}});
  link_->reply("job_status", {{"job", done}});
  for (const LinkJson& step : steps) {
    ASSERT_NE(settings_ui::job_line(step), text_of(*held.job_label));
    poll(settings_ui::job_line(step));
    EXPECT_EQ(held.job_id, std::optional<std::string>("j5"));
    EXPECT_TRUE(window_->timers().count("job"));
  }
  EXPECT_DOUBLE_EQ(tk().call_double({bar, "cget", "-value"}), 0);  // no percent: an empty bar
  const std::size_t states = link_->count("get_state");
  no_timer();
  window_->_watch_job();
  ASSERT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (dialogs->calls.empty() && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(1ms);
    }
    return !dialogs->calls.empty();
  }());
  EXPECT_EQ(dialogs->calls[0].kind, "info");
  EXPECT_EQ(dialogs->calls[0].message, settings_ui::job_line(done));
  EXPECT_FALSE(held.job_id);
  EXPECT_EQ(link_->count("get_state"), states + 1);  // the window refreshed
  EXPECT_EQ(held.job_shown, std::optional<LinkJson>(done));
  window_->_watch_job();  // no watch: nothing goes out
  EXPECT_EQ(link_->count("job_status"), 3u);

}

TEST_F(RenderOnXvfb, AFailingPollEndsTheWatchAndMarksTheJobLost) {
  start();
  auto& held = window_->held;
  const LinkJson job = {{"id", "j5"}, {"kind", "find_badge"}, {"title", "Find badge"}, {"state", "running"}};
  link_->reply("start_job", {{"job", job}});
  window_->_start_job("find_badge");
  tk().after_cancel(window_->timers().at("job"));
  link_->fail("job_status", ControlError("no such job (the agent may have restarted)"));
  auto poll = [&](const std::string& expected) {
    window_->_watch_job();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (text_of(*held.job_label) != expected && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(text_of(*held.job_label), expected);
  };
  const std::string lost = settings_ui::job_line(
      settings_ui::lost_job(job, "j5", "no such job (the agent may have restarted)"));
  poll(lost);
  EXPECT_NE(lost.find("Lost the agent while waiting: no such job (the agent may have restarted). Press Refresh"),
            std::string::npos);
  EXPECT_EQ(tk().call({*held.job_label, "cget", "-foreground"}), std::string(ui_theme::DANGER));
  EXPECT_FALSE(held.job_id);
}

// Runs Tk's loop until `done` holds (5 s at most).
template <typename Pred>
bool pump_until(tk::Interp& tk, SettingsWindow& w, Pred done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!w.root_gone()) tk.update();
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST_F(RenderOnXvfb, TheAgentInstallWatchClosesTheWindowOnceTheInstallerWaits) {
  start();
  auto& held = window_->held;
  auto dialogs = dynamic_cast<FakeDialogs*>(&window_->dialogs());
  const LinkJson job = {{"id", "d1"}, {"kind", "install_durer"}, {"title", "Durer 1.0.700"}, {"state", "running"}};
  LinkJson downloading = job;
  downloading["step"] = "Downloading";
  downloading["percent"] = 40;
  LinkJson waits = job;
  waits["step"] = "Waiting for the settings window to close";
  link_->reply("job_status", {{"job", downloading}});
  link_->reply("job_status", {{"job", waits}});

  window_->_watch_durer_download("");
  window_->_watch_durer_download("d1");
  ASSERT_TRUE(pump_until(tk(), *window_, [&] { return window_->timers().count("durer_download") > 0; }));
  EXPECT_EQ(text_of(*held.job_label), settings_ui::job_line(downloading));
  EXPECT_EQ(link_->count("job_status"), 1u);
  EXPECT_FALSE(held.job_id);  // the ordinary watch is not touched
  EXPECT_FALSE(window_->timers().count("job"));
  EXPECT_TRUE(dialogs->calls.empty());

  tk().after_cancel(window_->timers().at("durer_download"));
  window_->_watch_durer_download("d1");
  ASSERT_TRUE(pump_until(tk(), *window_, [&] { return window_->root_gone(); }));
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].kind, "info");
  EXPECT_EQ(dialogs->calls[0].title, "Talvenor - Durer settings");
  EXPECT_EQ(dialogs->calls[0].message, settings_ui::DURER_CLOSING_TEXT);
  EXPECT_EQ(link_->count("job_status"), 2u);
  EXPECT_EQ(link_->requests().back().args, LinkJson({{"job_id", "d1"}}));
}

TEST_F(RenderOnXvfb, TheAgentInstallWatchEndsOnAFailureOrALostAgent) {
  start();
  auto& held = window_->held;
  auto dialogs = dynamic_cast<FakeDialogs*>(&window_->dialogs());
  const LinkJson failed = {{"id", "d1"}, {"kind", "install_durer"}, {"title", "Durer 1.0.700"},
                           {"state", "failed"}, {"error", "signature mismatch"}};
  link_->reply("job_status", {{"job", failed}});
  const std::size_t states = link_->count("get_state");
  window_->_watch_durer_download("d1");
  ASSERT_TRUE(pump_until(tk(), *window_, [&] { return !dialogs->calls.empty(); }));
  EXPECT_EQ(dialogs->calls[0].kind, "error");
  EXPECT_EQ(dialogs->calls[0].message, settings_ui::job_line(failed));
  EXPECT_EQ(text_of(*held.job_label), settings_ui::job_line(failed));
  EXPECT_EQ(link_->count("get_state"), states);  // no refresh
  EXPECT_FALSE(window_->timers().count("durer_download"));
  EXPECT_FALSE(window_->root_gone());

  link_->fail("job_status", ControlError("pipe timed out."));
  (void)link_->job_status("d1");  // the fake's repeating reply goes; the failure answers next
  window_->_watch_durer_download("d2");
  const std::string lost = settings_ui::job_line(settings_ui::lost_job(failed, "d2", "pipe timed out."));
  ASSERT_TRUE(pump_until(tk(), *window_, [&] { return text_of(*held.job_label) == lost; }));
  EXPECT_EQ((*held.job_shown)["title"], "The operation");
  EXPECT_EQ(dialogs->calls.size(), 1u);
  EXPECT_FALSE(window_->timers().count("durer_download"));
}

TEST_F(RenderOnXvfb, TheSetupsRemovalJobEndsWithoutItsOwnBox) {
  start();
  auto& held = window_->held;
  auto dialogs = dynamic_cast<FakeDialogs*>(&window_->dialogs());
  const LinkJson removal = {{"id", "r1"}, {"kind", "remove_legacy_cp"}, {"title", "Remove old provider"},
                            {"state", "succeeded"}};
  const std::string own_box = settings_ui::job_line(removal);
  const auto boxes_of_the_job = [&] {
    std::size_t n = 0;
    for (const auto& c : dialogs->calls) n += c.message == own_box;
    return n;
  };
  // The one-button setup takes over: whatever it shows, the job's own box is not among it.
  held.setup_run = LinkJson{{"method", "badge"}};
  window_->_job_finished(removal);
  EXPECT_FALSE(held.setup_run);
  EXPECT_EQ(boxes_of_the_job(), 0u);

  // Another kind with a setup waiting, and the removal on its own, end as any job.
  dialogs->calls.clear();
  const std::size_t states = link_->count("get_state");
  held.setup_run = LinkJson{{"method", "badge"}};
  LinkJson find = removal;
  find["kind"] = "find_badge";
  find["title"] = "Find badge";
  window_->_job_finished(find);
  EXPECT_TRUE(held.setup_run);
  held.setup_run.reset();
  window_->_job_finished(removal);
  ASSERT_EQ(dialogs->calls.size(), 2u);
  EXPECT_EQ(dialogs->calls[1].kind, "info");
  EXPECT_EQ(boxes_of_the_job(), 1u);
  EXPECT_EQ(link_->count("get_state"), states + 2);
}

TEST_F(RenderOnXvfb, ARenderSettlesAJobTheAgentNoLongerRuns) {
  start();
  window_->_show_job({{"id", "j1"}, {"title", "Pairing"}, {"state", "running"}});
  render({{"jobs", {{"active", nullptr}, {"recent", {{{"id", "j1"}, {"title", "Pairing"}, {"state", "failed"},
                                                     {"error", "badge walked away"}}}}}}});
  tk().update();
  ASSERT_TRUE(window_->held.job_shown);
  EXPECT_EQ((*window_->held.job_shown)["state"], "failed");
  // The render's page sync draws the settled job in the new job bar.
  EXPECT_EQ(text_of(*window_->held.job_label), settings_ui::job_line(*window_->held.job_shown));
}

// ---------------------------------------------------------------- lazy pages

class LazyTabsOnXvfb : public RenderOnXvfb {
 protected:
  void SetUp() override {
    RenderOnXvfb::SetUp();
    if (IsSkipped()) return;
    start();
    window_->_clear(window_->body);
    book_ = tk().create("ttk::notebook", window_->body + ".lazy");
    tk().pack(book_, {"-fill", "both", "-expand", "1"});
    window_->held.book = book_;
  }
  std::vector<std::pair<std::string, PageBuild>> pages(const std::vector<std::string>& titles) {
    std::vector<std::pair<std::string, PageBuild>> out;
    for (const auto& title : titles) {
      out.emplace_back(title, [this, title](const std::string& slot) {
        built_.push_back(title);
        tk().pack(tk().create("ttk::frame", slot + ".content"));
      });
    }
    return out;
  }
  // Runs the starter the way a render does, then lets the idle chain go.
  void run_chain() {
    if (auto next = window_->held.tab_next) {
      window_->held.tab_next.reset();
      tk().after_idle(*next);
    }
    for (int i = 0; i < 20; ++i) tk().update();
  }
  std::string book_;
  std::vector<std::string> built_;
};

TEST_F(LazyTabsOnXvfb, ShownPageFirstThenTheOthersInOrderEachOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> titles;
    std::string keep;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"kept later page", {"A", "B", "C"}, "C", {"C", "A", "B"}},
      {"no kept page", {"A", "B", "C"}, "", {"A", "B", "C"}},
      {"kept name unknown", {"A", "B"}, "Z", {"A", "B"}},
      {"kept name twice: the last", {"A", "B", "B"}, "B", {"B", "A", "B"}},
      {"no pages", {}, "A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built_.clear();
    window_->_lazy_tabs(book_, pages(c.titles), c.keep);
    ASSERT_EQ(built_.size(), c.titles.empty() ? 0u : 1u);
    run_chain();
    EXPECT_EQ(built_, c.order);
    // Selecting a built page builds nothing more.
    for (const auto& t : tk().call_list({book_, "tabs"})) tk().call({book_, "select", t});
    tk().update();
    window_->_finish_tabs();
    EXPECT_EQ(built_, c.order);
    for (const auto& t : tk().call_list({book_, "tabs"})) tk().call({book_, "forget", t});
  }
}

TEST_F(LazyTabsOnXvfb, SelectionAndFinishBuildPendingPagesAndAnOldChainStops) {
  window_->_lazy_tabs(book_, pages({"A", "B", "C", "D"}), "");
  auto old_next = window_->held.tab_next;
  const auto tabs = tk().call_list({book_, "tabs"});
  tk().call({book_, "select", tabs[2]});
  tk().update();
  EXPECT_EQ(built_, (std::vector<std::string>{"A", "C"}));
  window_->_finish_tabs();
  EXPECT_EQ(built_, (std::vector<std::string>{"A", "C", "B", "D"}));

  // A newer page set: the old chain's step builds nothing.
  for (const auto& t : tabs) tk().destroy({t});
  built_.clear();
  window_->_lazy_tabs(book_, pages({"E", "F"}), "");
  ASSERT_TRUE(old_next);
  (*old_next)();
  EXPECT_EQ(built_, std::vector<std::string>{"E"});
  run_chain();
  EXPECT_EQ(built_, (std::vector<std::string>{"E", "F"}));

  // A slot gone before its turn is dropped without a build.
  built_.clear();
  window_->_lazy_tabs(book_, pages({"G", "H"}), "");
  tk().destroy({tk().call_list({book_, "tabs"}).back()});
  window_->_finish_tabs();
  EXPECT_EQ(built_, std::vector<std::string>{"G"});
  EXPECT_TRUE(window_->held.tab_pending->empty());
}

TEST_F(LazyTabsOnXvfb, FinishFoldsFillsTheCurrentGenerationAndDropsOlder) {
  auto& held = window_->held;
  held.tab_gen = 4;
  std::vector<std::string> filled;
  auto fill = [&](FoldKey key, const std::string& name) {
    return [&held, &filled, key, name] {
      filled.push_back(name);
      std::erase_if(held.fold_pending, [&](const auto& e) { return e.first == key; });
    };
  };
  held.fold_pending = {{{3, "Bridge"}, fill({3, "Bridge"}, "old")},
                       {{4, "Bridge"}, fill({4, "Bridge"}, "bridge")},
                       {{4, "Cloud"}, fill({4, "Cloud"}, "cloud")}};
  window_->_finish_folds();
  EXPECT_EQ(filled, (std::vector<std::string>{"bridge", "cloud"}));
  EXPECT_TRUE(held.fold_pending.empty());
}

}  // namespace
}  // namespace talvenor::ui
