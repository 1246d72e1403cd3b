// The rendered window against real peers: the scripted agent (python3 on the control socket)
// through the production control link, and the agent's own control pipe server in process
// with a test job, the window on Xvfb.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_window.h"

// Drives a real SettingsWindow on a virtual display and checks what its widgets, dialogs and
// requests show. WindowDriver holds the window and the ways to work it; one fixture puts a Python
// process with scripted replies behind the control link, the other an in-process pipe server that
// runs a test job. Tests press buttons through Tk and pump the event loop until an answer has
// arrived. The window needs its agent listening before it opens, since the first state is fetched
// over the link.
extern char** environ;

namespace talvenor::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/scripted_agent.py";

// What both fixtures share: a started window and ways to drive it.
class WindowDriver {
 protected:
  // Fetches the first state over the link, which uses up one get_state reply, then starts the
  // window with fake dialogs and fixed desktop metrics. The agent must be reachable by now.
  void open(std::shared_ptr<ControlLink> link) {
    auto dialogs = std::make_unique<FakeDialogs>();
    // Taken before ownership moves to the window; the pointer is good only while window_ lives.
    dialogs_ = dialogs.get();
    const LinkJson state = link->get_state();
    window_ = std::make_unique<SettingsWindow>(link, state, std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // The tests drive each topology poll themselves.
    if (window_->timers().count("topology")) tk().after_cancel(window_->timers().at("topology"));
  }
  tk::Interp& tk() { return window_->interp(); }
  // Selects the page whose tab has this title and lets Tk handle the change, so a page that is
  // built on selection exists on return. An unknown title records a failure but does not stop the
  // test.
  void show(const std::string& title) {
    const std::string book = *window_->held.book;
    for (const std::string& tab : tk().call_list({book, "tabs"})) {
      if (tk().call({book, "tab", tab, "-text"}) == title) {
        tk().call({book, "select", tab});
        tk().update();
        return;
      }
    }
    ADD_FAILURE() << "no page " << title;
  }
  // Runs the Tk event loop in 2 ms steps until the condition holds or the limit passes. Answers
  // reach the window through that loop, so a plain sleep would wait in vain. The condition is
  // checked once more at the end, and false means it still does not hold.
  template <typename Pred>
  bool pump_until(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Once the root is destroyed there is nothing left to update, but the wait goes on, since
      // the condition may depend on something other than the window.
      if (!window_->root_gone()) tk().update();
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  std::string text_of(const std::string& w) { return tk().call({w, "cget", "-text"}); }
  // The button of that text anywhere below `parent`.
  std::string find_button(const std::string& parent, const std::string& text) {
    for (const std::string& c : tk().call_list({"winfo", "children", parent})) {
      // The class is checked first because a frame, for one, has no -text option and asking for it
      // would be a Tcl error. The search goes depth first and stops at the first match.
      if (tk().winfo("class", c) == "TButton" && text_of(c) == text) return c;
      if (auto inner = find_button(c, text); !inner.empty()) return inner;
    }
    return "";
  }
  // The same depth-first walk, by widget class alone; an empty string means there is none below
  // the parent.
  std::string find_class(const std::string& parent, const std::string& cls) {
    for (const std::string& c : tk().call_list({"winfo", "children", parent})) {
      if (tk().winfo("class", c) == cls) return c;
      if (auto inner = find_class(c, cls); !inner.empty()) return inner;
    }
    return "";
  }
  // Needs a render to have run, since held.job_label is empty before that.
  std::string job_text() { return text_of(*window_->held.job_label); }

  // Owned by the window; tests queue answers in it and read the recorded calls.
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

// ---------------------------------------------------------------- the scripted agent

const LinkJson kPairings = LinkJson::parse(R"([
    {"key": "k1", "badge": "AA:BB:CC:DD:EE:01", "paired_at": 1766000000},
    {"key": "k1", "badge": "AA:BB:CC:DD:EE:02", "paired_at": 1766000000},
    {"key": "", "badge": "AA:BB:CC:DD:EE:03"},
    {"key": "none", "badge": "AA:BB:CC:DD:EE:04"}])");

// One bridge and an empty nearby list give the Devices tree its first two entries, and the policy
// error gives the banner a line of its own above the precedence label.
LinkJson scripted_state() {
  LinkJson state = LinkJson::parse(R"({
      "ok": true,
      "topology": {"bridges": [{"device_id": "B1", "present": true}], "nearby": []},
      "jobs": {"active": null, "recent": []},
      "registry": {"policy": {"error": "the policy document is not valid JSON"},
                   "local": {"sections": ["bridge_settings"],
                             "overlay": {"bridge_settings": {"rssi_connect_threshold": -60}}}}})");
  state["pairings"] = kPairings;
  return state;
}

// Runs the scripted agent as a child process. A test passes its replies to start_agent, and the
// requests it received can be counted from the record file.
class ScriptedAgentWindow : public ::testing::Test, public WindowDriver {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
  }
  // The window goes first, while its agent still runs; the child is then ended and waited for, so
  // it does not stay behind as a zombie.
  void TearDown() override {
    window_.reset();
    // pid_ stays -1 when a test was skipped or no agent was started, and kill with -1 would signal
    // every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Writes the script, starts the agent and waits up to 5 s (500 times 10 ms) for its socket
  // before opening the window. A failed assertion returns from this helper alone, so callers check
  // HasFatalFailure afterwards.
  void start_agent(const LinkJson& replies) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // agent is started.
    std::ofstream(dir_.path() / "script.json") << LinkJson{{"limit", 8}, {"replies", replies}}.dump();
    // Named strings, because argv holds bare pointers into them that must last until the spawn
    // call returns.
    const std::string folder = run_.string(), s = (dir_.path() / "script.json").string(), r = record_path().string();
    const char* argv[] = {"/usr/bin/python3", kAgent.c_str(), folder.c_str(), s.c_str(), r.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int i = 0; i < 500 && !fs::exists(run_ / "TalvenorDurerControl"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(run_ / "TalvenorDurerControl"));
    open(std::make_shared<PipeControlLink>(
        local::control_client::ControlClient((run_ / "TalvenorDurerControl").string())));
  }
  fs::path record_path() const { return dir_.path() / "record.jsonl"; }
  // Counts the recorded requests with this command, reading the file afresh on each call. The
  // agent may be writing meanwhile; a half-written line does not parse, is no object and is passed
  // over.
  std::size_t requests(const std::string& cmd) const {
    std::ifstream in(record_path());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      const LinkJson r = LinkJson::parse(line, nullptr, false);
      if (r.is_object() && r.value("cmd", "") == cmd) ++n;
    }
    return n;
  }
  // One scripted reply; the delay key is left out unless a delay is asked for.
  static LinkJson step(LinkJson reply, double delay = 0) {
    LinkJson out = {{"reply", std::move(reply)}};
    if (delay > 0) out["delay"] = delay;
    return out;
  }

  talvenor::testing::TempDir dir_{"scripted-window"};
  fs::path run_;
  // -1 means no child to stop.
  pid_t pid_ = -1;
};

// get_topology has three replies, used in order by three refreshes: a delayed one with a nearby
// badge and no bridges, a failure, and a success without any topology.
TEST_F(ScriptedAgentWindow, PairingsWithOddKeysTopologyAnswersAndRefusedLayers) {
  start_agent({{"get_state", {step(scripted_state())}},
               {"get_topology",
                {step({{"ok", true}, {"topology", {{"nearby", {{{"mac", "AA:BB:CC:DD:EE:09"}}}}}}}, 0.3),
                 step({{"ok", false}, {"error", "the bridge service is not running"}}),
                 step({{"ok", true}})}}});
  // A skip or a fatal failure inside start_agent does not end this body, and window_ would be null
  // below.
  if (IsSkipped() || HasFatalFailure()) return;
  // The refused policy layer shows in the banner, above the precedence line.
  std::vector<std::string> banner;
  for (const std::string& w : tk().call_list({"winfo", "children", *window_->held.banner})) banner.push_back(text_of(w));
  ASSERT_GE(banner.size(), 2u);
  EXPECT_EQ(banner.back(), text_of(*window_->held.precedence));

  // Each remembered badge, one key twice, an empty key and "none" among them, can be picked.
  show("Pairing");
  const std::string table = find_class(tk().call({*window_->held.book, "select"}), "Treeview");
  ASSERT_FALSE(table.empty());
  const std::vector<std::string> items = tk().call_list({table, "children", ""});
  ASSERT_EQ(items.size(), 4u);
  const std::string forget = find_button(tk().call({*window_->held.book, "select"}), "Forget the selected badge");
  // One "no" for each of the four rows, so the questions are asked but no job starts.
  dialogs_->answers = {false, false, false, false};
  for (const std::string& item : items) {
    tk().call({table, "selection", "set", tk::Value::list({item})});
    tk().call({forget, "invoke"});
    ASSERT_FALSE(dialogs_->calls.empty());
    EXPECT_EQ(dialogs_->calls.back().kind, "ask_yes_no");
    // rfind from position 0 compares the start of the message only, so the wording after the badge
    // is free to change.
    EXPECT_EQ(dialogs_->calls.back().message.rfind("Forget badge " + tk().call({table, "item", item, "-text"}), 0), 0u);
  }
  EXPECT_EQ(requests("start_job"), 0u);  // every question answered no

  // The Devices page: a late answer fills the tree, a failure is told once, then none.
  show("Devices");
  const std::string tree = *window_->held.tree;
  EXPECT_EQ(tk().call_list({tree, "children", ""}), (std::vector<std::string>{"bridge:B1", "nearby"}));
  const std::string refresh = find_button(tk().call({*window_->held.book, "select"}), "Refresh devices");
  // The 0.3 delay on the first reply keeps this request out while the second press comes, which is
  // how the single get_topology request below is proved.
  tk().call({refresh, "invoke"});
  tk().call({refresh, "invoke"});  // while the first is out: nothing
  ASSERT_TRUE(pump_until([&] { return !window_->held.topo_busy; }));
  EXPECT_EQ(requests("get_topology"), 1u);
  EXPECT_EQ(tk().call_list({tree, "children", "nearby"}), std::vector<std::string>{"badge:nearby:AA:BB:CC:DD:EE:09"});
  // Counted beforehand so that the check is on one more box, whatever was shown earlier.
  const std::size_t boxes = dialogs_->of("error").size();
  tk().call({refresh, "invoke"});
  ASSERT_TRUE(pump_until([&] { return !window_->held.topo_busy; }));
  ASSERT_EQ(dialogs_->of("error").size(), boxes + 1);
  EXPECT_EQ(dialogs_->of("error").back().message, "the bridge service is not running");
  // The first answer listed no bridges, so "bridge:B1" had already gone; the failure changes
  // nothing further.
  EXPECT_EQ(tk().call_list({tree, "children", ""}), std::vector<std::string>{"nearby"});  // kept
  tk().call({refresh, "invoke"});
  ASSERT_TRUE(pump_until([&] { return !window_->held.topo_busy; }));
  // A success without a topology replaces the old entries with a single "none" row.
  EXPECT_EQ(tk().call_list({tree, "children", ""}), std::vector<std::string>{"none"});
}

// Follows one job id from refusal to loss: two refused starts, an accepted one, three running
// polls, the finished poll, and a last poll the agent answers with no such job.
TEST_F(ScriptedAgentWindow, JobStartsRefusedThenPolledToItsEndAndLost) {
  const LinkJson job = {{"id", "0123456789ab"}, {"kind", "find_badge"}, {"title", "Find badge AA:BB:CC:DD:EE:01"},
                        {"state", "running"}, {"step", "Starting"}, {"percent", 0}};
  // A copy of the base job with some keys replaced. With percent 42.7 and step "Searching", for
  // example, the id, kind, title and state stay as they were.
  auto with = [&](LinkJson changes) {
    LinkJson out = job;
    out.update(changes);
    return out;
  };
  LinkJson no_percent = with({{"step", "Beeping"}});
  // Merging can replace a key but not remove one, so the snapshot without a percent is made by
  // erasing it.
  no_percent.erase("percent");
  const LinkJson done = with({{"state", "succeeded"}, {"step", "Found"}, {"percent", 100}});
  // The replies for each command are listed in the order the test uses them, so an extra request
  // would shift every later expectation.
  start_agent(
      {{"get_state", {step(scripted_state())}},
       {"start_job",
        {step({{"ok", false},
               {"error", "Flash bridge B1 is still running (started by PC\\ann). Wait for it to finish."}}),
         step({{"ok", false}, {"error", "unknown job 'reboot'"}}), step({{"ok", true}, {"job", job}})}},
       {"job_status",
        {step({{"ok", true}, {"job", job}}), step({{"ok", true}, {"job", with({{"percent", 42.7}, {"step", "Searching"}})}}),
         step({{"ok", true}, {"job", no_percent}}), step({{"ok", true}, {"job", done}}),
         step({{"ok", false}, {"error", "no such job (the agent may have restarted)"}})}}});
  if (IsSkipped() || HasFatalFailure()) return;
  auto& held = window_->held;

  for (const char* refusal : {"Flash bridge B1 is still running (started by PC\\ann). Wait for it to finish.",
                              "unknown job 'reboot'"}) {
    EXPECT_FALSE(window_->_start_job("find_badge", true, {{"mac", "AA:BB:CC:DD:EE:01"}}));
    ASSERT_FALSE(dialogs_->of("error").empty());
    EXPECT_EQ(dialogs_->of("error").back().message, refusal);
    // A refused start must leave neither a watched id nor a poll timer, or the window would go on
    // asking about a job that does not exist.
    EXPECT_FALSE(held.job_id);
    EXPECT_FALSE(window_->timers().count("job"));
  }

  ASSERT_TRUE(window_->_start_job("find_badge", true, {{"mac", "AA:BB:CC:DD:EE:01"}, {"seconds", 30}}));
  EXPECT_EQ(held.job_id, std::optional<std::string>("0123456789ab"));
  // The polls, driven one by one instead of the 1 s timer.
  const std::string bar = *held.job_bar;
  // Makes exactly one job_status request and returns once its answer has been handled, or after
  // the pump's limit.
  auto poll = [&] {
    const std::size_t before = requests("job_status");
    // A poll from the timer would take the next scripted reply and push the count past before + 1,
    // which the wait below would then never match.
    if (window_->timers().count("job")) tk().after_cancel(window_->timers().at("job"));
    window_->_watch_job();
    // The record shows that the request arrived, and no calls in flight shows that its answer is
    // back; either alone could be true too early.
    pump_until([&] { return window_->calls_in_flight() == 0 && requests("job_status") == before + 1; });
    tk().update();
  };
  // Each snapshot is paired with the bar value it must give; without a percent the bar goes back
  // to 0, not to the 42.7 of the poll before.
  const std::vector<std::pair<LinkJson, double>> running = {
      {job, 0}, {with({{"percent", 42.7}, {"step", "Searching"}}), 42.7}, {no_percent, 0}};
  for (const auto& [snapshot, percent] : running) {
    poll();
    EXPECT_TRUE(pump_until([&] { return job_text() == settings_ui::job_line(snapshot); }));
    EXPECT_DOUBLE_EQ(tk().call_double({bar, "cget", "-value"}), percent);
    EXPECT_EQ(held.job_id, std::optional<std::string>("0123456789ab"));
  }
  const std::size_t infos = dialogs_->of("info").size();
  poll();
  ASSERT_TRUE(pump_until([&] { return dialogs_->of("info").size() == infos + 1; }));
  EXPECT_EQ(dialogs_->of("info").back().message, settings_ui::job_line(done));
  // The end of the job clears the id, which is why the test sets it again by hand for the next
  // poll.
  EXPECT_FALSE(held.job_id);

  // A second watch of the same id: the agent restarted.
  held.job_id = "0123456789ab";
  poll();
  // The expected line is built from the last known snapshot, the id and the agent's error, so the
  // lost job still carries what was known about it.
  const std::string lost =
      settings_ui::job_line(settings_ui::lost_job(done, "0123456789ab", "no such job (the agent may have restarted)"));
  EXPECT_TRUE(pump_until([&] { return job_text() == lost; }));
  EXPECT_FALSE(held.job_id);
}

// ---------------------------------------------------------------- the agent's pipe server

// The production link, counting the job_status requests in flight at once.
class CountingLink final : public ControlLink {
 public:
  // Shares ownership of the wrapped link. Every override forwards to it unchanged, and job_status
  // alone also counts.
  explicit CountingLink(std::shared_ptr<ControlLink> inner) : inner_(std::move(inner)) {}
  LinkJson ping() override { return inner_->ping(); }
  LinkJson get_state() override { return inner_->get_state(); }
  LinkJson get_topology() override { return inner_->get_topology(); }
  LinkJson set_overrides(const LinkJson& o) override { return inner_->set_overrides(o); }
  LinkJson clear_overrides() override { return inner_->clear_overrides(); }
  LinkJson set_machine_settings(const LinkJson& s) override { return inner_->set_machine_settings(s); }
  LinkJson clear_machine_settings() override { return inner_->clear_machine_settings(); }
  LinkJson set_local_knobs(const LinkJson& v) override { return inner_->set_local_knobs(v); }
  LinkJson list_releases(const std::string& kind, const std::optional<std::string>& channel,
                         std::optional<std::int64_t> hw_version,
                         const std::optional<std::string>& channel_url) override {
    return inner_->list_releases(kind, channel, hw_version, channel_url);
  }
  LinkJson start_job(const std::string& kind, const LinkJson& params) override {
    return inner_->start_job(kind, params);
  }
  LinkJson job_status(const std::string& job_id) override {
    // Two overlapping polls make this 2 in the second one, and most_ then goes from 1 to 2; polls
    // that follow one another leave it at 1.
    const int now = ++in_flight_;
    int seen = most_.load();
    // A failed exchange reloads seen, so the loop ends when this value is stored or another thread
    // has stored one at least as high.
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    ++polls_;
    // The destructor lowers the count after the inner call, also when that call throws; otherwise
    // one failed poll would make every later one look like an overlap.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight_};
    return inner_->job_status(job_id);
  }
  LinkJson enrollment_status() override { return inner_->enrollment_status(); }
  LinkJson enrollment_check_now(const LinkJson& wait) override { return inner_->enrollment_check_now(wait); }
  LinkJson enrollment_fast(const LinkJson& seconds) override { return inner_->enrollment_fast(seconds); }

  int most_in_flight() const { return most_.load(); }
  int polls() const { return polls_.load(); }

 private:
  std::shared_ptr<ControlLink> inner_;
  // Atomic, because requests may come from other threads than the one that reads the counts.
  std::atomic<int> in_flight_{0}, most_{0}, polls_{0};
};

// Runs the production pipe server in the test process, with a find_badge job that waits until the
// test lets it go.
class WindowOverTheAgentsPipe : public ::testing::Test, public WindowDriver {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    // These settings modules keep state for the whole process, so it is reset before and after
    // each test to keep one test's values out of the next.
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = pipe();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    o.topology = [] { return LinkJson{{"bridges", LinkJson::array()}}; };
    o.pairings = [] { return kPairings; };
    o.jobs = std::make_shared<local::local_jobs::JobRunner>();
    // Called for each find_badge request. The badge goes into the title and the job's params,
    // which the test later reads back from the window; a request without one gives an empty
    // string.
    o.job_factories["find_badge"] = [this](const LinkJson& request, const std::string&) {
      const std::string mac = request.value("mac", "");
      return local::control_pipe::JobSpec{
          "Find badge " + mac, [this](local::local_jobs::JobContext& job) -> LinkJson {
            // Reported before the wait, so the window has a step to show for as long as the job is
            // held.
            job.progress(10, "Searching");
            job.log("asked the bridge to look for the badge");
            // Gives up after 20 s, so a test that fails before setting release_ does not leave the
            // job waiting for good.
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!release_.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
            job.log("the badge beeped");
            return LinkJson{{"found", true}};
          },
          LinkJson{{"mac", mac}}};
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    // Allows up to 2.5 s (500 times 5 ms) for the socket to appear before the window makes its
    // first request.
    for (int i = 0; i < 500 && !fs::exists(pipe()); ++i) std::this_thread::sleep_for(5ms);
    link_ = std::make_shared<CountingLink>(
        std::make_shared<PipeControlLink>(local::control_client::ControlClient(pipe())));
    open(link_);
  }
  void TearDown() override {
    // Set first so that a job still waiting ends at its next 2 ms check. The job reads release_
    // through the fixture, so it has to be over before the fixture's members go.
    release_ = true;
    window_.reset();
    // Null when SetUp skipped before making the server, as TearDown runs in that case too.
    if (server_) server_->stop();
    server_.reset();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  std::string pipe() const { return (dir_.path() / "TalvenorDurerControl").string(); }

  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir dir_{"render-window"};
  core::logging::ScopedCapture quiet_{""};
  // Written by the test and read by the running job, hence atomic.
  std::atomic<bool> release_{false};
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  std::shared_ptr<CountingLink> link_;
};

// Starts a job from the Pairing page, renders again while it runs, then lets it finish and
// compares the window with the agent's own list of jobs.
TEST_F(WindowOverTheAgentsPipe, FindTheSelectedBadgeIsFollowedToItsEndAcrossARender) {
  auto& held = window_->held;
  show("Pairing");
  const std::string page = tk().call({*held.book, "select"});
  const std::string table = find_class(page, "Treeview");
  ASSERT_EQ(tk().call_list({table, "children", ""}).size(), 4u);
  // Index 3 is the fourth pairing, the one whose key is "none" and whose badge ends in 04, so the
  // job must be started with the badge and not the key.
  tk().call({table, "selection", "set", tk::Value::list({tk().call_list({table, "children", ""}).at(3)})});
  tk().call({find_button(page, "Find the selected badge"), "invoke"});
  // Checked without pumping the event loop, so the start has to be complete when the button's
  // command returns.
  ASSERT_TRUE(held.job_id);
  ASSERT_TRUE(held.job_shown);
  EXPECT_EQ((*held.job_shown)["params"], (LinkJson{{"mac", "AA:BB:CC:DD:EE:04"}}));

  // The job's step reaches the job bar, and the 1 s polls follow the job. The
  // step may already be in start_job's answer, when the job ran before the
  // agent answered, so the bar can show it before the first poll.
  ASSERT_TRUE(pump_until([&] { return job_text().find("Searching") != std::string::npos; }));
  ASSERT_TRUE(pump_until([&] { return link_->polls() >= 1; }));
  // A render while the job runs starts no second watch.
  const std::string watched = *held.job_id;
  window_->_refresh();
  EXPECT_EQ(held.job_id, std::optional<std::string>(watched));
  // Taken after the refresh, so two more polls prove that the watch outlived the render.
  const int polls = link_->polls();
  ASSERT_TRUE(pump_until([&] { return link_->polls() >= polls + 2; }));

  // Until now the job could not end, so everything above was seen with it running.
  release_ = true;
  ASSERT_TRUE(pump_until([&] { return !dialogs_->of("info").empty(); }));
  EXPECT_EQ(dialogs_->of("info").back().message.rfind("Find badge AA:BB:CC:DD:EE:04 - done.", 0), 0u)
      << dialogs_->of("info").back().message;
  EXPECT_FALSE(held.job_id);
  // Lets Tk finish what the end of the job has queued before the final state is read.
  tk().update();
  ASSERT_TRUE(held.job_shown);
  EXPECT_EQ((*held.job_shown)["state"], "succeeded");
  EXPECT_EQ((*held.job_shown)["log"],
            (LinkJson{"asked the bridge to look for the badge", "the badge beeped"}));
  // The refreshed window shows the ended job and the agent lists it as its newest.
  EXPECT_EQ(job_text(), settings_ui::job_line(*held.job_shown));
  // Ties the window to the agent: the id watched from the start is the one in the state fetched
  // after the job ended.
  EXPECT_EQ(held.state["jobs"]["recent"][0]["id"], watched);
  // A second watch begun by the render could have had its request out together with the first,
  // which would show here as 2.
  EXPECT_EQ(link_->most_in_flight(), 1);
}

}  // namespace
}  // namespace talvenor::ui
