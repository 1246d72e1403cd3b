#include <gtest/gtest.h>

#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/std_capture.h"
#include "ui/control_link_fake.h"
#include "ui/settings_cli.h"
#include "ui/settings_window.h"

namespace talvenor::ui::settings_cli {
namespace {

using platform::StdStreamName;

// Standard output and error caught for one test.
using Captured = talvenor::testing::StdCapture;

// A fake monotonic clock that only the sleeps move; every sleep is recorded.
struct Timeline {
  double now = 100.0;
  std::vector<double> sleeps;
  std::shared_ptr<FakeControlLink> link = std::make_shared<FakeControlLink>();
  int factory_calls = 0;
  RemoveDeps deps() {
    return {[this] { return now; },
            [this](double s) {
              sleeps.push_back(s);
              now += s;
            },
            [this] {
              ++factory_calls;
              return link;
            }};
  }
};

const ControlError kNotRunning("The Talvenor agent is not running.", 2);
const ControlError kBusy("Another job is still running; try again later.");

LinkJson state_with(LinkJson legacy) {
  return {{"ok", true}, {"durer", {{"version", "1.0.9"}}}, {"system", {{"legacy_cp", std::move(legacy)}}}};
}
LinkJson job(LinkJson j) { return {{"ok", true}, {"job", std::move(j)}}; }
const LinkJson kPresent = state_with({{"present", true}, {"summary", "CP1 and CP2"}, {"files", {"a.dll"}}});

TEST(RemoveOldProvider, ReportAndOutcomeTable) {
  struct Case {
    const char* name;
    LinkJson state;
    std::vector<LinkJson> jobs;  // start_job, then job_status replies in order
    int code;
    std::string out, err;
  };
  const LinkJson running = {{"id", "j1"}, {"state", "running"}, {"step", "Stopping the old service"}};
  const std::vector<Case> cases = {
      {"no system at all", {{"ok", true}}, {}, 1, "",
       "This agent (?) is too old to remove the old provider; update it first.\n"},
      {"no report", {{"ok", true}, {"durer", {{"version", "1.0.1"}}}, {"system", {{"other", 1}}}}, {}, 1, "",
       "This agent (1.0.1) is too old to remove the old provider; update it first.\n"},
      {"detection failed", state_with({{"present", nullptr}, {"error", "registry unreadable"}}), {}, 1, "",
       "Could not tell whether the old provider is installed: registry unreadable\n"},
      {"detection failed without a reason", state_with(LinkJson::object()), {}, 1, "",
       "Could not tell whether the old provider is installed: no reason given\n"},
      {"nothing to do", state_with({{"present", false}, {"files", LinkJson::array()}}), {}, 0,
       "No old Talvenor credential provider on this machine; nothing to do.\n", ""},
      {"left-over files, reboot needed", state_with({{"present", false}, {"files", {"C:\\a.dll", "C:\\b.dll"}}}),
       {job({{"id", "j1"}, {"state", "succeeded"}, {"step", "done"}, {"log", {"removed a", "removed b"}},
             {"result", {{"reboot_needed", true}}}})},
       3010,
       "Old Talvenor credential provider: left-over files: C:\\a.dll, C:\\b.dll\n  removed a\n  removed b\n"
       "Removed. Restart the machine to finish: some files were in use and go at the restart.\n",
       ""},
      {"steps printed once each",
       kPresent,
       {job(running), job(running), job({{"id", "j1"}, {"state", "running"}, {"step", ""}}),
        job({{"id", "j1"}, {"state", "running"}, {"step", "Deleting files"}}),
        job({{"id", "j1"}, {"state", "succeeded"}, {"result", {{"reboot_needed", false}}}})},
       0,
       "Old Talvenor credential provider: CP1 and CP2\n  ... Stopping the old service\n  ... Deleting files\n"
       "Removed.\n",
       ""},
      {"job failed", kPresent, {job(running), job({{"id", "j1"}, {"state", "failed"}, {"error", "access denied"}})}, 1,
       "Old Talvenor credential provider: CP1 and CP2\n  ... Stopping the old service\n",
       "Removing the old provider failed: access denied\n"},
      {"job record comes back empty", kPresent, {job(running), LinkJson{{"ok", true}}}, 1,
       "Old Talvenor credential provider: CP1 and CP2\n  ... Stopping the old service\n",
       "Removing the old provider failed: no reason given\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t;
    t.link->reply("get_state", c.state);
    if (!c.jobs.empty()) t.link->reply("start_job", c.jobs.front());
    for (std::size_t i = 1; i < c.jobs.size(); ++i) t.link->reply("job_status", c.jobs[i]);
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(300, t.deps()), c.code);
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(t.link->count("start_job"), c.jobs.empty() ? 0u : 1u);
    EXPECT_EQ(t.link->count("job_status"), c.jobs.empty() ? 0u : c.jobs.size() - 1);
    EXPECT_EQ(t.factory_calls, 1);
  }
}

TEST(RemoveOldProvider, WaitsForTheAgentWithinTheDeadline) {
  {  // a stopped agent with no wait: reported at once, no waiting line
    Timeline t;
    t.link->fail("get_state", kNotRunning);
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(0, t.deps()), 1);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), std::string(kNotRunning.what()) + "\n");
    EXPECT_TRUE(t.sleeps.empty());
  }
  {  // comes up after three tries: one waiting line, a try every 5 seconds
    Timeline t;
    t.link->fail("get_state", kNotRunning);
    t.link->fail("get_state", ControlError("Too many control clients are connected."));
    t.link->fail("get_state", ControlError("The agent did not answer before the timeout."));
    t.link->reply("get_state", state_with({{"present", false}}));
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(300, t.deps()), 0);
    EXPECT_EQ(cap.out(),
              "Waiting up to 300 s for the Talvenor agent...\n"
              "No old Talvenor credential provider on this machine; nothing to do.\n");
    EXPECT_EQ(t.sleeps, (std::vector<double>{5, 5, 5}));
  }
  {  // never comes: gives up once the wait is spent
    Timeline t;
    t.link->fail("get_state", kNotRunning);
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(12, t.deps()), 1);
    EXPECT_EQ(t.sleeps, (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(t.link->count("get_state"), 4u);
    EXPECT_EQ(cap.err(), std::string(kNotRunning.what()) + "\n");
  }
  {  // access denied is not transient
    Timeline t;
    t.link->fail("get_state", ControlError("Access to the Talvenor agent was refused.", 5));
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(300, t.deps()), 1);
    EXPECT_TRUE(t.sleeps.empty());
    EXPECT_EQ(cap.err(), "Access to the Talvenor agent was refused.\n");
  }
}

TEST(RemoveOldProvider, BusyJobRunnerIsRetriedUntilTheDeadline) {
  for (int wait : {0, 11}) {
    SCOPED_TRACE(wait);
    Timeline t;
    t.link->reply("get_state", kPresent);
    t.link->fail("start_job", kBusy);
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(wait, t.deps()), 1);
    EXPECT_EQ(cap.err(), std::string(kBusy.what()) + "\n");
    EXPECT_EQ(t.link->count("start_job"), wait == 0 ? 1u : 4u);
  }
  Timeline t;
  t.link->reply("get_state", kPresent);
  t.link->fail("start_job", kBusy);
  t.link->reply("start_job", job({{"id", "j2"}, {"state", "succeeded"}}));
  Captured cap;
  EXPECT_EQ(_cli_remove_old_provider(60, t.deps()), 0);
  EXPECT_EQ(t.sleeps, std::vector<double>{5});
  // Another refusal is not retried.
  Timeline u;
  u.link->reply("get_state", kPresent);
  u.link->fail("start_job", ControlError("Unknown job kind."));
  Captured cap2;
  EXPECT_EQ(_cli_remove_old_provider(60, u.deps()), 1);
  EXPECT_EQ(cap2.err(), "Unknown job kind.\n");
  EXPECT_TRUE(u.sleeps.empty());
}

TEST(RemoveOldProvider, LostJobAndTheHourLimit) {
  {
    Timeline t;
    t.link->reply("get_state", kPresent);
    t.link->reply("start_job", job({{"id", "j1"}, {"state", "running"}}));
    t.link->fail("job_status", ControlError("No such job."));
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(300, t.deps()), 1);
    EXPECT_EQ(cap.err(), "Lost track of the removal: No such job.\n");
    ASSERT_EQ(t.link->count("job_status"), 1u);
    EXPECT_EQ(t.link->requests().back().args["job_id"], "j1");
  }
  {
    Timeline t;
    t.link->reply("get_state", kPresent);
    t.link->reply("start_job", job({{"id", "j1"}, {"state", "running"}, {"step", "s"}}));
    t.link->reply("job_status", job({{"id", "j1"}, {"state", "running"}, {"step", "s"}}));
    Captured cap;
    EXPECT_EQ(_cli_remove_old_provider(300, t.deps()), 1);
    EXPECT_EQ(cap.err(), "The removal is still running after an hour; the agent carries on with it.\n");
    EXPECT_EQ(t.link->count("job_status"), 3601u);
    EXPECT_EQ(cap.out(), "Old Talvenor credential provider: CP1 and CP2\n  ... s\n");
  }
}

[[gnu::noinline]] int window_that_fails_deep_inside(int depth) {
  if (depth == 0) throw std::runtime_error("disk on fire");
  const int status = window_that_fails_deep_inside(depth - 1);
  asm volatile("");  // keeps the call a call
  return status;
}

// The trace printed before "could not start" is taken where the failure was thrown: it
// names the thrower, not only the entry that caught it.
TEST(SettingsEntry, AnEscapingFailuresTraceNamesWhereItWasThrown) {
  RunHooks h;
  h.prepare_scripted_output = [] {};
  h.make_link = [] { return std::make_shared<FakeControlLink>(); };
  h.show_window = [](std::shared_ptr<ControlLink>, const LinkJson&) -> int { return window_that_fails_deep_inside(2); };
  h.is_inherited_console = [] { return true; };
  h.report = [](const std::string&, bool) {};
  Captured cap;
  EXPECT_EQ(main({"--gui"}, h), 3);
  const std::string err = cap.err();
  EXPECT_NE(err.find("Stack where it was thrown (most recent call first):\n"), std::string::npos) << err;
  EXPECT_NE(err.find("window_that_fails_deep_inside"), std::string::npos) << err;
  EXPECT_NE(err.find("std::runtime_error: disk on fire"), std::string::npos) << err;
}

// Without a display the trace starts where Tk's failure was thrown, one short name a frame.
TEST(SettingsEntry, ADisplayThatCannotOpenIsTracedFromTheToolkitInReadableFrames) {
  const talvenor::testing::ScopedEnv display("DISPLAY", std::string(":9917"));
  RunHooks h;
  h.prepare_scripted_output = [] {};
  h.make_link = [] {
    auto link = std::make_shared<FakeControlLink>();
    link->reply("get_state", LinkJson{{"ok", true}, {"name", "pc1"}});
    return link;
  };
  h.show_window = [](std::shared_ptr<ControlLink> link, const LinkJson& state) {
    return _show_window(std::move(link), state);
  };
  h.is_inherited_console = [] { return true; };
  h.report = [](const std::string&, bool) {};
  Captured cap;
  EXPECT_EQ(main({"--gui"}, h), 3);
  const std::string err = cap.err();
  const auto first = err.find("  #0 ");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.substr(first, err.find('\n', first) - first), "  #0 talvenor::ui::tk::Interp::Interp") << err;
  EXPECT_NE(err.find("talvenor::ui::tk::Unavailable: couldn't connect to display"), std::string::npos) << err;
  EXPECT_EQ(err.find('<'), std::string::npos) << err;
  EXPECT_LT(err.size(), 2000u) << err;
}

TEST(SettingsEntry, AnEscapingFailureIsReportedAndEndsWithThree) {
  struct Case {
    std::vector<std::string> args;
    bool inherited;
    bool gui;
  };
  const std::vector<Case> cases = {
      {{"--export=x.json"}, false, false},
      {{"--import", "x.json"}, false, false},
      {{"--gui"}, false, true},
      {{"--gui"}, true, false},
  };
  for (const auto& c : cases) {
    RunHooks h;
    int console_asked = 0;
    std::vector<std::pair<std::string, bool>> reports;
    h.prepare_scripted_output = [] {};
    h.export_settings = [](const std::string&, const std::optional<std::string>&, const std::string&,
                           const std::string&) -> int { throw std::runtime_error("disk on fire"); };
    h.import_settings = [](const std::string&) -> int { throw std::runtime_error("disk on fire"); };
    h.make_link = [] { return std::make_shared<FakeControlLink>(); };
    h.show_window = [](std::shared_ptr<ControlLink>, const LinkJson&) -> int {
      throw std::runtime_error("disk on fire");
    };
    h.is_inherited_console = [&] {
      ++console_asked;
      return c.inherited;
    };
    h.report = [&](const std::string& m, bool gui) { reports.emplace_back(m, gui); };
    Captured cap;
    EXPECT_EQ(main(c.args, h), 3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "The settings window could not start.\n\ndisk on fire");
    EXPECT_EQ(reports[0].second, c.gui);
    EXPECT_NE(cap.err().find("disk on fire"), std::string::npos);
    EXPECT_EQ(console_asked > 0, c.args[0] == "--gui");
  }
}

}  // namespace
}  // namespace talvenor::ui::settings_cli
