#include "ui/enrollment_window.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/dpapi_fake.h"
#include "ui/dialogs_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::ui::enrollment_window {
namespace {

using cloud::EnrollmentState;

TEST(EnrollmentWindowSame, ComparesTheSevenFieldsOnly) {
  View base;
  base.status = "ready";
  base.headline = "h";
  base.detail = "d";
  base.raw = "R";
  base.expires_str = "e";
  base.org_id = "o";
  base.ticket_id = "t";
  base.machine_id = "m";
  base.pretty = "p";
  base.url = "u";
  base.fingerprint = "f";
  base.expires_at = 5;
  struct Case {
    const char* name;
    void (*change)(View&);
    bool same;
  } cases[] = {
      {"status", [](View& v) { v.status = "expired"; }, false},
      {"headline", [](View& v) { v.headline += "!"; }, false},
      {"detail", [](View& v) { v.detail += "!"; }, false},
      {"raw", [](View& v) { v.raw += "!"; }, false},
      {"expires_str", [](View& v) { v.expires_str += "!"; }, false},
      {"org_id", [](View& v) { v.org_id += "!"; }, false},
      {"ticket_id", [](View& v) { v.ticket_id += "!"; }, false},
      {"machine_id", [](View& v) { v.machine_id += "!"; }, true},
      {"pretty", [](View& v) { v.pretty += "!"; }, true},
      {"url", [](View& v) { v.url += "!"; }, true},
      {"fingerprint", [](View& v) { v.fingerprint += "!"; }, true},
      {"expires_at", [](View& v) { v.expires_at.reset(); }, true},
  };
  for (const auto& c : cases) {
    View other = base;
    c.change(other);
    EXPECT_EQ(_same(base, other), c.same) << c.name;
  }
}

TEST(EnrollmentWindowUnpack, AnythingButAnAnswerIsBusy) {
  const AskPair up{LinkJson{{"enrolled", false}}, "up"};
  EXPECT_EQ(_unpack(WorkResult{up, nullptr}), up);
  EXPECT_EQ(_unpack(WorkResult{std::string("text"), nullptr}), (AskPair{std::nullopt, "busy"}));
  EXPECT_EQ(_unpack(WorkResult{{}, std::make_exception_ptr(std::runtime_error("x"))}), (AskPair{std::nullopt, "busy"}));
  EXPECT_EQ(_unpack(WorkResult{}), (AskPair{std::nullopt, "busy"}));
}

TEST(EnrollmentWindowInbox, DrainsEverythingAndSurvivesAFailingCallback) {
  Inbox inbox;
  std::vector<int> seen;
  inbox.push([&](const WorkResult& r) { seen.push_back(std::any_cast<int>(r.value)); }, {1, nullptr});
  inbox.push([](const WorkResult&) { throw std::runtime_error("bad callback"); }, {});
  inbox.push(
      [&](const WorkResult& r) {
        seen.push_back(std::any_cast<int>(r.value));
        inbox.push([&](const WorkResult&) { seen.push_back(4); }, {});  // added while draining
      },
      {3, nullptr});
  EXPECT_EQ(inbox.drain(), 4u);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(inbox.dropped(), 1u);
  EXPECT_EQ(inbox.drain(), 0u);

  // Many producers, one consumer: nothing lost.
  std::atomic<int> sum{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) inbox.push([&](const WorkResult&) { ++sum; }, {});
    });
  std::size_t ran = 0;
  while (ran < 1000) ran += inbox.drain();
  for (auto& w : workers) w.join();
  EXPECT_EQ(ran + inbox.drain(), 1000u);
  EXPECT_EQ(sum.load(), 1000);
}

// The cycle over a key store, a fake timer queue and workers whose results
// are handed in when the test says.
class RefreshCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holder_.base_url = "https://qdm.corp";
    holder_.view = build_view(ks_, ks_.load_state(), holder_.base_url);
  }
  CycleEffects effects() {
    CycleEffects fx;
    fx.render = [this] { ++renders_; };
    fx.after = [this](int ms, std::function<void()> fn) { timers_.emplace_back(ms, std::move(fn)); };
    fx.bg = [this](std::function<std::any()> work, Inbox::Callback done) {
      WorkResult r;
      try {
        r.value = work();
      } catch (const std::exception&) {
        r.error = std::current_exception();
      }
      if (done) inbox_.push(std::move(done), std::move(r));
    };
    fx.ask = [this](const DurerAsk& a) -> AskPair {
      asks_.push_back(a.reply_timeout_sec);
      if (fail_ask_) throw std::runtime_error("factory failed");
      return answer_;
    };
    return fx;
  }
  EnrollmentState state(std::optional<std::string> code, std::int64_t exp, bool enrolled = false) {
    EnrollmentState s;
    s.machine_id = "m-1";
    s.approval_code = std::move(code);
    s.approval_code_expires_at = exp;
    s.enrolled = enrolled;
    return s;
  }
  std::int64_t future(int s = 3600) const { return static_cast<std::int64_t>(std::time(nullptr)) + s; }

  testing::TempDir dir_{"refresh-cycle"};
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi_;
  cloud::KeyStore ks_{dir_.path() / "store"};
  Holder holder_;
  Inbox inbox_;
  int renders_ = 0;
  std::vector<std::pair<int, std::function<void()>>> timers_;
  std::vector<double> asks_;
  AskPair answer_{LinkJson{{"enrolled", false}}, "up"};
  bool fail_ask_ = false;
};

TEST_F(RefreshCycleTest, TicksTakeChangedViewsAndAskOneAtATime) {
  RefreshCycle cycle(holder_, ks_, effects());
  cycle._refresh();
  EXPECT_EQ(renders_, 0);  // nothing stored, nothing changed
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, _REFRESH_MS);
  EXPECT_TRUE(holder_.asking);
  EXPECT_EQ(asks_.size(), 1u);

  // The answer has not been taken yet: the next tick asks nothing.
  ks_.save_state(state("abcdefgh", future()));
  timers_[0].second();
  EXPECT_EQ(holder_.view.status, "ready");
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(asks_.size(), 1u);

  // The first answer renders (the link was none); the same link again does not.
  inbox_.drain();
  EXPECT_FALSE(holder_.asking);
  EXPECT_EQ(holder_.durer_link, "up");
  EXPECT_EQ(renders_, 2);
  answer_ = {LinkJson{{"enrolled", true}}, "up"};
  timers_.back().second();
  inbox_.drain();
  EXPECT_EQ(renders_, 2);
  EXPECT_EQ(holder_.durer, (LinkJson{{"enrolled", true}}));

  // A failing worker reads as busy: stored, rendered, asking cleared.
  fail_ask_ = true;
  timers_.back().second();
  inbox_.drain();
  EXPECT_EQ(holder_.durer_link, "busy");
  EXPECT_EQ(holder_.durer, std::nullopt);
  EXPECT_FALSE(holder_.asking);
  EXPECT_EQ(renders_, 3);
  EXPECT_EQ(timers_.size(), 4u);
}

TEST_F(RefreshCycleTest, MessagesFollowTheirStatusAndBadStatesKeepTheView) {
  ks_.save_state(state("abcdefgh", future()));
  RefreshCycle cycle(holder_, ks_, effects());
  cycle._refresh();
  ASSERT_EQ(holder_.view.status, "ready");
  holder_.asking = true;  // no questions in this test

  struct Step {
    std::function<void()> change;
    std::optional<std::string> message_for;
    bool kept;
  } steps[] = {
      // A new code under the same status keeps a message of that status.
      {[this] { ks_.save_state(state("zzzzzzzz", future())); }, "ready", true},
      // Another status clears it.
      {[this] { ks_.save_state(state("zzzzzzzz", 1000)); }, "ready", false},
      // A message of no status stays whatever the view does.
      {[this] { ks_.save_state(state("yyyyyyyy", future())); }, std::nullopt, true},
  };
  for (const auto& s : steps) {
    holder_.message = "note";
    holder_.message_for = s.message_for;
    const View before = holder_.view;
    s.change();
    cycle._refresh();
    EXPECT_FALSE(_same(before, holder_.view));
    EXPECT_EQ(holder_.message.empty(), !s.kept);
    EXPECT_EQ(holder_.message_for, s.kept ? s.message_for : std::nullopt);
  }

  // A malformed file keeps the shown view; a deleted one gives the view of none.
  const View shown = holder_.view;
  const int renders = renders_;
  std::ofstream(ks_.state_path) << "{ not json";
  cycle._refresh();
  EXPECT_EQ(holder_.view, shown);
  EXPECT_EQ(renders_, renders);
  std::filesystem::remove(ks_.state_path);
  cycle._refresh();
  EXPECT_EQ(holder_.view.status, "never_ran");
}

TEST_F(RefreshCycleTest, ATickThatFailsStillArmsTheNext) {
  CycleEffects fx = effects();
  fx.render = [] { throw std::runtime_error("render failed"); };
  RefreshCycle cycle(holder_, ks_, fx);
  ks_.save_state(state("abcdefgh", future()));
  cycle._refresh();
  EXPECT_EQ(timers_.size(), 1u);
}

TEST_F(RefreshCycleTest, RenewalsSkipEnrolledButKeepTheirTimer) {
  RefreshCycle cycle(holder_, ks_, effects());
  struct Case {
    const char* status;
    std::size_t asks;
  } cases[] = {{"never_ran", 1}, {"enrolled", 1}, {"ready", 2}};
  for (const auto& c : cases) {
    holder_.view.status = c.status;
    cycle._renew_fast();
    EXPECT_EQ(asks_.size(), c.asks) << c.status;
  }
  ASSERT_EQ(timers_.size(), 3u);
  for (const auto& t : timers_) EXPECT_EQ(t.first, _FAST_RENEW_MS);
  EXPECT_EQ(inbox_.drain(), 0u);  // a renewal's answer is dropped
  EXPECT_FALSE(holder_.durer_link);
}

class WindowActionsTest : public RefreshCycleTest {
 protected:
  ActionEffects action_effects() {
    ActionEffects fx;
    const CycleEffects c = effects();
    fx.render = c.render;
    fx.bg = [this](std::function<std::any()> work, Inbox::Callback done) {
      ++workers_;
      WorkResult r;
      try {
        r.value = work();
      } catch (const std::exception&) {
        r.error = std::current_exception();
      }
      if (done) inbox_.push(std::move(done), std::move(r));
    };
    fx.ask = c.ask;
    fx.probe = [this](const std::string& url) -> Probe {
      probed_.push_back(url);
      if (!probe_) throw std::runtime_error("no answer within 5 seconds");
      return *probe_;
    };
    fx.browse = [this](const std::string& url) { browsed_.push_back(url); };
    fx.dialogs = &dialogs_;
    return fx;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& c : dialogs_.calls) out.push_back(c.kind + ": " + c.message);
    return out;
  }

  FakeDialogs dialogs_;
  int workers_ = 0;
  std::optional<Probe> probe_;
  std::vector<std::string> probed_, browsed_;
};

TEST_F(WindowActionsTest, CheckAddressShowsCheckingThenTheProbe) {
  RefreshCycle cycle(holder_, ks_, effects());
  WindowActions actions(holder_, ks_, cycle, action_effects());
  holder_.setting.url = "https://qdm.corp/api/";
  holder_.probe = Probe{"ok", "old", true};
  actions._check_address();
  EXPECT_FALSE(holder_.probe);  // "checking..." until the answer is taken
  EXPECT_EQ(renders_, 1);
  inbox_.drain();
  EXPECT_EQ(probed_, std::vector<std::string>{"https://qdm.corp/api/"});
  ASSERT_TRUE(holder_.probe);
  EXPECT_EQ(*holder_.probe, (Probe{"unreachable", "no answer within 5 seconds", false}));
  EXPECT_NE(holder_.view.detail.find("no answer within 5 seconds"), std::string::npos);  // rebuilt with the probe
  EXPECT_EQ(renders_, 2);
  EXPECT_TRUE(holder_.message.empty());
}

TEST_F(WindowActionsTest, CheckNowSaysItsSentenceForTheStatusShown) {
  ks_.save_state(state("abcdefgh", future()));
  RefreshCycle cycle(holder_, ks_, effects());
  WindowActions actions(holder_, ks_, cycle, action_effects());
  answer_ = {std::nullopt, "not_running"};
  actions._check_now();
  EXPECT_EQ(holder_.message, CHECKING_WITH_QDM);
  EXPECT_FALSE(holder_.message_for);
  inbox_.drain();
  EXPECT_EQ(holder_.durer_link, "not_running");
  EXPECT_EQ(holder_.message, SERVICE_NOT_RUNNING);
  EXPECT_EQ(holder_.message_for, "ready");
  EXPECT_EQ(holder_.view.status, "ready");
  EXPECT_EQ(asks_, std::vector<double>{CHECK_NOW_WAIT_SEC + ASK_REPLY_GRACE_SEC});
  EXPECT_FALSE(holder_.asking);
}

TEST_F(WindowActionsTest, ChangingActionsConfirmWriteAndNudge) {
  struct Case {
    const char* name;
    bool stored, answer;
    void (WindowActions::*action)();
    std::vector<std::string> dialogs;
    int nudges;
  } cases[] = {
      {"declined new code", true, false, &WindowActions::_request_new,
       {"ask_yes_no: " + std::string(CONFIRM_NEW_CODE)}, 0},
      {"new code without a state", false, true, &WindowActions::_request_new,
       {"ask_yes_no: " + std::string(CONFIRM_NEW_CODE), "error: There is no enrollment state to reset yet."}, 0},
      {"declined reset", true, false, &WindowActions::_reset_identity,
       {"ask_yes_no: " + std::string(CONFIRM_RESET_IDENTITY)}, 0},
      {"new code", true, true, &WindowActions::_request_new, {"ask_yes_no: " + std::string(CONFIRM_NEW_CODE)}, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ks_.state_path);
    if (c.stored) ks_.save_state(state("abcdefgh", 1000));
    const auto before = ks_.load_state();
    dialogs_ = FakeDialogs();
    dialogs_.answers = {c.answer};
    workers_ = 0;
    holder_.message.clear();
    RefreshCycle cycle(holder_, ks_, effects());
    WindowActions actions(holder_, ks_, cycle, action_effects());
    (actions.*c.action)();
    EXPECT_EQ(kinds(), c.dialogs) << c.name;
    EXPECT_EQ(workers_, c.nudges) << c.name;
    if (c.nudges == 0) {
      EXPECT_EQ(ks_.load_state(), before) << c.name;
    }
  }
  // The new code's sentence is a message of no status; the view is rebuilt.
  EXPECT_FALSE(holder_.message.empty());
  EXPECT_FALSE(holder_.message_for);
  EXPECT_EQ(holder_.view.status, "no_code");
  EXPECT_EQ(asks_.back(), ASK_REPLY_GRACE_SEC);  // the nudge waits 0

  // A reset asks with the warning icon, "no" by default, and reports in a box.
  ks_.save_state(state("abcdefgh", 1000));
  const std::string key_before = _safe_fingerprint(ks_);
  dialogs_ = FakeDialogs();
  dialogs_.answers = {true};
  workers_ = 0;
  RefreshCycle cycle(holder_, ks_, effects());
  WindowActions actions(holder_, ks_, cycle, action_effects());
  actions._reset_identity();
  ASSERT_EQ(dialogs_.calls.size(), 2u);
  EXPECT_EQ(dialogs_.calls[0].icon, Dialogs::Icon::warning);
  EXPECT_FALSE(dialogs_.calls[0].default_yes);
  EXPECT_EQ(dialogs_.calls[1].kind, "info");
  EXPECT_NE(_safe_fingerprint(ks_), key_before);
  EXPECT_TRUE(_same(holder_.view, build_view(ks_, ks_.load_state(), holder_.base_url)));
  EXPECT_EQ(workers_, 1);
}

// "Open dashboard" in the elevated window, with the opener the window ships: under the
// environment pkexec gives the relaunch, the xdg-open first on PATH (a stand-in) runs as the
// account pkexec named, with that account's groups and an environment of its own; with no
// account named, nothing starts and the box shows the address.
TEST_F(WindowActionsTest, LinksOpenAsTheDesktopUserWhoAskedForTheWindowAndNeverAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the window runs as root";
  const passwd* who = ::getpwnam("nobody");
  if (who == nullptr || who->pw_uid == 0) GTEST_SKIP() << "no account named nobody";
  const uid_t uid = who->pw_uid;
  const std::string name = who->pw_name, home = who->pw_dir;
  testing::TempDir dir{"open-as-user"};
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::all);  // the account writes what it saw here
  fs::create_directories(dir.path() / "bin");
  const fs::path seen = dir.path() / "seen";
  std::ofstream(dir.path() / "bin" / "xdg-open")
      << "#!/bin/sh\n{ id -u; id -G; printf '%s\\n' \"$1\"; tr '\\000' '\\n' < /proc/$$/environ; } > "
      << seen.string() << ".part\nmv " << seen.string() << ".part " << seen.string() << "\n";
  fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
  // What pkexec leaves the relaunched window (its own variables, and the display the
  // relaunch passes through `env`), and what the window's own process holds besides.
  const std::string auth = (dir.path() / "Xauthority").string();
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"PKEXEC_UID", std::to_string(uid)}, {"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"},
           {"SHELL", "/bin/bash"}, {"PATH", (dir.path() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
           {"DISPLAY", ":7"}, {"XAUTHORITY", auth}, {"TALVENOR_API_TOKEN", "secret"},
           {"XCURSOR_PATH", "/usr/share/icons"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/root-bus"}})
    env.push_back(std::make_unique<testing::ScopedEnv>(k, v));
  env.push_back(std::make_unique<testing::ScopedEnv>("SUDO_UID", std::nullopt));

  RefreshCycle cycle(holder_, ks_, effects());
  ActionEffects fx = action_effects();
  fx.browse = {};  // the window's own opener
  WindowActions actions(holder_, ks_, cycle, fx);
  const std::string url = "https://qdm.example.invalid/enroll#X";
  actions._open(url);
  EXPECT_TRUE(dialogs_.calls.empty()) << dialogs_.calls.front().message;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> lines;
  std::ifstream in(seen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << "the stand-in never ran";
  EXPECT_EQ(lines[0], std::to_string(uid)) << "not the account pkexec named";
  std::vector<gid_t> groups(64);
  int n = 64;
  ::getgrouplist(name.c_str(), who->pw_gid, groups.data(), &n);
  std::vector<std::string> want_groups, got_groups;
  for (int i = 0; i < n; ++i) want_groups.push_back(std::to_string(groups[static_cast<std::size_t>(i)]));
  std::istringstream listed(lines[1]);
  for (std::string g; listed >> g;) got_groups.push_back(g);
  std::sort(want_groups.begin(), want_groups.end());
  std::sort(got_groups.begin(), got_groups.end());
  EXPECT_EQ(got_groups, want_groups) << "root's groups kept";
  EXPECT_EQ(lines[2], url);
  std::vector<std::string> vars(lines.begin() + 3, lines.end());
  std::sort(vars.begin(), vars.end());
  std::vector<std::string> want{"DISPLAY=:7", "HOME=" + home, "LOGNAME=" + name,
                                "PATH=/usr/local/bin:/usr/bin:/bin", "USER=" + name, "XAUTHORITY=" + auth};
  const fs::path bus = "/run/user/" + std::to_string(uid) + "/bus";
  if (fs::is_socket(bus)) want.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(vars, want);

  // No account named: the address in the box, and no browser.
  fs::remove(seen);
  testing::ScopedEnv none("PKEXEC_UID", std::nullopt);
  actions._open(url);
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].message,
            "Could not open a browser.\n\nThe desktop user who opened this window is not known.\n\n" + url);
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(WindowActionsTest, OpenTakesOnlyWebAddressesAndCopyConfirms) {
  RefreshCycle cycle(holder_, ks_, effects());
  WindowActions actions(holder_, ks_, cycle, action_effects());
  for (const std::string url : {"https://qdm.corp/enroll#X", "HTTP://qdm.corp", "file:///etc/passwd", "/bin/sh",
                                "javascript:alert(1)", "https:/x", ""})
    actions._open(url);
  EXPECT_EQ(browsed_, (std::vector<std::string>{"https://qdm.corp/enroll#X", "HTTP://qdm.corp"}));
  ASSERT_EQ(dialogs_.calls.size(), 5u);
  EXPECT_EQ(dialogs_.calls[0].message, "Could not open a browser.\n\nnot a web address\n\nfile:///etc/passwd");
  EXPECT_EQ(dialogs_.calls[0].title, _WINDOW_TITLE);

  ActionEffects fx = action_effects();
  fx.browse = [](const std::string&) { throw std::runtime_error("xdg-open is not installed"); };
  WindowActions failing(holder_, ks_, cycle, fx);
  failing._open("https://qdm.corp");
  EXPECT_EQ(dialogs_.calls.back().message, "Could not open a browser.\n\nxdg-open is not installed\n\nhttps://qdm.corp");

  actions._copy("ABCDEFGH", "Code");
  EXPECT_EQ(dialogs_.clipboard, "ABCDEFGH");
  EXPECT_EQ(dialogs_.calls.back().message, "Code copied.");

  EXPECT_TRUE(actions._close());
  holder_.restarting = 1;
  EXPECT_FALSE(actions._close());
  EXPECT_EQ(holder_.message, CLOSE_WHILE_RESTARTING);
}

// Service start and the undo of an address change, workers run inline and
// progress texts posted through the queue.
class FollowUpTest : public WindowActionsTest {
 protected:
  ActionEffects follow_up_effects() {
    ActionEffects fx = action_effects();
    fx.on_ui = [this](std::function<void()> fn) { inbox_.push([fn](const WorkResult&) { fn(); }, {}); };
    fx.start_service = [this](const Progress& progress) -> ServiceResult {
      progress("Starting the Talvenor agent...");
      if (start_throws_) throw std::runtime_error("the service manager is not reachable");
      return start_result_;
    };
    fx.undo = [this](const std::optional<std::string>& previous, const Progress& progress) -> ChangeOutcome {
      undone_.push_back(previous.value_or("(none)"));
      progress(std::string(RESTART_PROGRESS));
      if (undo_throws_) throw std::runtime_error("restart failed");
      return undo_outcome_;
    };
    fx.read_setting = [this] {
      if (!setting_) throw std::runtime_error("hive unreadable");
      return *setting_;
    };
    fx.dashboard_base_url = [] { return std::string("https://new.corp"); };
    return fx;
  }

  ServiceResult start_result_{true, "The Talvenor agent is running."};
  bool start_throws_ = false, undo_throws_ = false;
  ChangeOutcome undo_outcome_{true, "Put back.", false, std::nullopt, std::nullopt};
  std::optional<QdmSetting> setting_ = QdmSetting{"https://old.corp/api/", "local", "https://old.corp/api/", {}};
  std::vector<std::string> undone_;
};

TEST_F(FollowUpTest, StartServiceClearsTheLinkOnlyWhenItStarted) {
  struct Case {
    ServiceResult result;
    bool throws;
    std::optional<std::string> link_after;
    std::string message;
  } cases[] = {
      {{true, "The Talvenor agent is running."}, false, std::nullopt, "The Talvenor agent is running."},
      {{false, "The Talvenor agent service is not installed on this PC."}, false, "not_running",
       "The Talvenor agent service is not installed on this PC."},
      {{true, "x"}, true, "not_running", "the service manager is not reachable"},
  };
  for (const auto& c : cases) {
    holder_.durer_link = "not_running";
    start_result_ = c.result;
    start_throws_ = c.throws;
    RefreshCycle cycle(holder_, ks_, effects());
    WindowActions actions(holder_, ks_, cycle, follow_up_effects());
    actions._start_service();
    EXPECT_EQ(holder_.message, STARTING_AGENT);
    inbox_.drain();
    EXPECT_EQ(holder_.durer_link, c.link_after) << c.message;
    EXPECT_EQ(holder_.message, c.message);
  }
}

TEST_F(FollowUpTest, UndoRunsOnceRestoresTheCounterAndKeepsAFailedRecord) {
  RefreshCycle cycle(holder_, ks_, effects());
  WindowActions actions(holder_, ks_, cycle, follow_up_effects());
  std::vector<std::string> reports;
  std::vector<ChangeOutcome> done;
  const auto report = [&](const std::string& t) { reports.push_back(t); };
  const auto on_done = [&](const ChangeOutcome& o) { done.push_back(o); };

  actions._undo_change(report, on_done);  // no record: nothing
  holder_.undo = UndoRecord{"https://prev.corp/api/", "m"};
  holder_.restarting = 1;
  actions._undo_change(report, on_done);  // a restart runs: nothing
  EXPECT_TRUE(undone_.empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(done.empty());

  struct Case {
    bool ok, throws;
    bool kept;
    std::string message;
  } cases[] = {{false, false, true, "The old QDM does not answer."},
               {true, true, true, "restart failed"},
               {true, false, false, "Put back."}};
  for (const auto& c : cases) {
    holder_.restarting = 0;
    holder_.durer_link = "busy";
    holder_.probe = Probe{"ok", "old probe", true};
    undo_outcome_ = ChangeOutcome{c.ok, c.message, false, std::nullopt, std::nullopt};
    undo_throws_ = c.throws;
    reports.clear();
    done.clear();
    actions._undo_change(report, on_done);
    EXPECT_EQ(holder_.restarting, 1);
    inbox_.drain();
    EXPECT_EQ(holder_.restarting, 0);
    EXPECT_EQ(holder_.undo.has_value(), c.kept) << c.message;
    EXPECT_EQ(holder_.message, c.message);
    EXPECT_EQ(reports, std::vector<std::string>{std::string(RESTART_PROGRESS)});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, c.message);
    EXPECT_EQ(holder_.base_url, "https://new.corp");
    EXPECT_EQ(holder_.setting.url, "https://old.corp/api/");
    EXPECT_FALSE(holder_.durer_link);
    EXPECT_EQ(holder_.probe, (Probe{"unreachable", "no answer within 5 seconds", false}));  // checked again
  }
  EXPECT_EQ(undone_, std::vector<std::string>(3, "https://prev.corp/api/"));
}

TEST_F(FollowUpTest, AfterAChangeAnUnreadableSettingStays) {
  RefreshCycle cycle(holder_, ks_, effects());
  WindowActions actions(holder_, ks_, cycle, follow_up_effects());
  holder_.setting = QdmSetting{"https://kept.corp/api/", "default", std::nullopt, {}};
  holder_.durer_link = "up";
  setting_.reset();
  actions._after_qdm_change();
  EXPECT_EQ(holder_.setting.url, "https://kept.corp/api/");
  EXPECT_EQ(holder_.base_url, "https://new.corp");
  EXPECT_FALSE(holder_.durer_link);
  EXPECT_FALSE(holder_.probe);  // a new check runs
  inbox_.drain();
  EXPECT_EQ(probed_, std::vector<std::string>{"https://kept.corp/api/"});
}

}  // namespace
}  // namespace talvenor::ui::enrollment_window
