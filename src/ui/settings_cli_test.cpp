/*
 * Checks the settings command line from argument list to exit status, with recorders standing in
 * for the agent, the elevation prompt, the window and the output. A typical test builds a fresh
 * Harness, scripts its fake link, hands its hooks to _run, then compares the returned code with
 * the recorded text and calls. The tables pin an order of decisions: help, then unknown options,
 * then other problems, then a scripted action or a get_state request that ends in a report, a
 * window or an elevated relaunch. Exit codes stay distinct: 2 for refused arguments, 1 for a
 * failed request, 3 for a window that cannot start.
 */
#include "ui/settings_cli.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "core/pytext.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "ui/control_link_fake.h"
#include "ui/settings_window.h"
#include "ui/silent_agent_fake.h"

namespace talvenor::ui::settings_cli {
namespace {

// getline drops each newline and adds no empty element after a final one, so a text ending in a
// newline gives exactly as many elements as it has lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(SettingsCliUsage, HasThirtySevenLinesWithTheDefaultWaitAndTheStatusAShellSees) {
  const std::string& u = _USAGE();
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u.back(), '\n');
  const auto lines = lines_of(u);
  // The count is asserted, not merely expected, because the fixed indexes below would read past
  // the end of a shorter vector.
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[0], "Talvenor - Durer settings");
  EXPECT_EQ(lines[6], "With neither, it decides for itself: when its standard output is a terminal");
  EXPECT_EQ(lines[33], "    --wait SECONDS  how long to wait for the agent to start (default 300)");
  // A POSIX shell sees only the low eight bits of an exit status: 3010 - 11 * 256 = 194.
  EXPECT_EQ(lines[36], "there: 3010 arrives as 194, so a script tests for 194.");
  EXPECT_EQ(lines[21], "                    key HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer (default)");
}

// Records what `_run` reached.
struct Harness {
  std::string out, err;
  // One ordered list for all hooks, so comparing it whole proves both the sequence of calls and
  // that nothing else was reached.
  std::vector<std::string> calls;
  std::shared_ptr<FakeControlLink> link = std::make_shared<FakeControlLink>();
  bool inherited = true, elevated = false, relaunch_ok = true;
  int relaunch_status = 0;
  std::vector<std::string> relaunch_args;

  // The lambdas capture this, so the Harness must stay in place and outlive the hooks it hands
  // out.
  RunHooks hooks() {
    RunHooks h;
    h.export_settings = [this](const std::string& p, const std::optional<std::string>& f, const std::string& t,
                               const std::string& s) {
      // A missing format is recorded as "-", which keeps "none given" apart from a format that was
      // passed on.
      calls.push_back("export " + p + " " + f.value_or("-") + " " + t + " " + s);
      return 0;
    };
    h.import_settings = [this](const std::string& p) {
      calls.push_back("import " + p);
      // The three actions return different codes (0, 1 and 3010), so a test can tell that _run
      // hands back the action's own result and not a fixed one.
      return 1;
    };
    h.remove_old_provider = [this](int w) {
      calls.push_back("remove " + std::to_string(w));
      return 3010;
    };
    h.prepare_scripted_output = [this] { calls.push_back("scripted"); };
    // Hands out the same shared link as the member, so a test can script replies beforehand and
    // count requests afterwards.
    h.make_link = [this] { return link; };
    h.is_inherited_console = [this] { return inherited; };
    h.is_elevated = [this] { return elevated; };
    h.relaunch_elevated = [this](const std::vector<std::string>& raw, bool foreground) -> std::optional<int> {
      relaunch_args = raw;
      calls.push_back(foreground ? "relaunch in the foreground" : "relaunch");
      // No value stands for a prompt that was declined. A relaunch that took place gives a status,
      // and that may itself be 0. The call is recorded above in either case.
      if (!relaunch_ok) return std::nullopt;
      return relaunch_status;
    };
    // The prefix records which way the message went, so one string comparison checks both the
    // route and the wording.
    h.report = [this](const std::string& m, bool gui) { err += (gui ? "box: " : "stderr: ") + m + "\n"; };
    h.as_text = [](const LinkJson& st) { return "report of " + st.value("name", std::string("?")); };
    h.print_text = [this](const std::string& t) { out += t + "\n"; };
    h.print_line = [this](const std::string& t) { out += t + "\n"; };
    h.show_window = [this](std::shared_ptr<ControlLink>, const LinkJson& st) {
      calls.push_back("window " + st.value("name", std::string("?")));
      return 0;
    };
    return h;
  }
};

// Builds the whole expected output: one problem to a line, a blank line, then the usage. The last
// newline is the one print_line adds after a text that already ends in one.
std::string refusal(const std::vector<std::string>& problems) {
  std::string s;
  for (const auto& p : problems) s += p + "\n";
  return s + "\n" + _USAGE() + "\n";
}

const std::string kExt =
    "The file name's extension does not say which form to write; name one with --format (json, line, reg, gpp, ps1, "
    "gpo).";

TEST(SettingsCliRun, RefusalsPrintEveryProblemThenUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> problems;
  };
  // Problems are listed in a fixed order, as the last row shows: stray arguments, then options
  // without their action, then bad values. A value made of blanks counts as missing. In the row
  // with --export and --gui, the second word is taken as the file name, and it has no extension.
  // For --wait, 3601 is one past the top of the range, and the twenty-digit number does not fit in
  // 64 bits.
  const std::vector<Case> cases = {
      {{"--export"}, {"--export needs a value."}},
      {{"--export="}, {"--export needs a value."}},
      {{"--export=  \t"}, {"--export needs a value."}},
      {{"--export", "a.json", "--export", "b.json"}, {"--export is given twice."}},
      {{"--export", "--gui"}, {kExt}},
      {{"settings.json"}, {"Unexpected argument: settings.json"}},
      {{"--export", "a.json", "--import", "b.json"}, {"Use one of --export, --import at a time."}},
      {{"--export=a.json", "--import=b.json", "--remove-old-provider"},
       {"Use one of --export, --import, --remove-old-provider at a time."}},
      {{"--format", "json", "--to", "policy", "--from", "machine"},
       {"--format goes with --export.", "--to goes with --export.", "--from goes with --export."}},
      {{"--wait", "5"}, {"--wait goes with --remove-old-provider."}},
      {{"--remove-old-provider", "--wait", "3601"}, {"--wait is a number of seconds, 0 to 3600."}},
      {{"--remove-old-provider", "--wait", "-5"}, {"--wait is a number of seconds, 0 to 3600."}},
      {{"--remove-old-provider", "--wait=+5"}, {"--wait is a number of seconds, 0 to 3600."}},
      {{"--remove-old-provider", "--wait", " 5"}, {"--wait is a number of seconds, 0 to 3600."}},
      {{"--remove-old-provider", "--wait", "99999999999999999999"}, {"--wait is a number of seconds, 0 to 3600."}},
      {{"--export", "a.json", "--format", "xml"}, {"--format is one of: json, line, reg, gpp, ps1, gpo."}},
      {{"--export", "a.json", "--to", "Policy"}, {"--to is policy or machine."}},
      {{"--export", "a.json", "--from", "all"}, {"--from is machine or effective."}},
      {{"--export", "a.doc"}, {kExt}},
      {{"x", "--to", "nowhere", "--wait", "x"},
       {"Unexpected argument: x", "--to goes with --export.", "--wait goes with --remove-old-provider.",
        "--to is policy or machine.", "--wait is a number of seconds, 0 to 3600."}},
  };
  for (const auto& c : cases) {
    Harness h;
    const int code = _run(c.args, h.hooks());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(code, 2);
    EXPECT_EQ(h.out, refusal(c.problems));
    EXPECT_TRUE(h.calls.empty());
    // A refusal has to come before the agent is asked for anything, so bad arguments give the same
    // answer whether or not it is running.
    EXPECT_EQ(h.link->count("get_state"), 0u);
  }
}

TEST(SettingsCliRun, UnknownOptionsAloneAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::string listed;
  };
  // An unknown option hides the other problems: in the second row neither the stray word nor the
  // --export without a value is mentioned. Names are matched whole and by case, so --expo and
  // --GUI are unknown, and repeats are listed in the order given.
  const std::vector<Case> cases = {
      {{"--gui=yes"}, "--gui=yes"},
      {{"--bogus", "word", "--export"}, "--bogus"},
      {{"-x", "--GUI", "-x"}, "-x --GUI -x"},
      {{"--expo", "a.json"}, "--expo"},
  };
  for (const auto& c : cases) {
    Harness h;
    SCOPED_TRACE(c.listed);
    EXPECT_EQ(_run(c.args, h.hooks()), 2);
    EXPECT_EQ(h.out, "Unknown option(s): " + c.listed + "\n\n" + _USAGE() + "\n");
  }
}

TEST(SettingsCliRun, HelpWinsOverEverythingElse) {
  for (const char* help : {"--help", "-h", "/?"}) {
    Harness h;
    // The help word stands between an unknown option and an --export without a value, so a check
    // made before the search for help would end with 2.
    EXPECT_EQ(_run({"--bogus", "x", help, "--export"}, h.hooks()), 0);
    EXPECT_EQ(h.out, _USAGE() + "\n");
    EXPECT_TRUE(h.calls.empty());
  }
}

TEST(SettingsCliRun, ScriptedActionsReceiveTheirValues) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string call;
  };
  // The capital extension in the first row is accepted without --format, while out.bin passes only
  // because a format is named. File names are kept to the letter, so a leading space shows up as
  // two spaces in the record. Leading zeros are plain decimal: 0003600 is 3600, the largest wait
  // allowed. Repeating --remove-old-provider still runs it once.
  const std::vector<Case> cases = {
      {{"--export", "out.JSON"}, 0, "export out.JSON - policy machine"},
      {{"--export=out.bin", "--format=reg", "--to", "machine", "--from", "effective"}, 0,
       "export out.bin reg machine effective"},
      {{"--export", " spaced name.txt"}, 0, "export  spaced name.txt - policy machine"},
      {{"--import", "-in.json"}, 1, "import -in.json"},
      {{"--remove-old-provider"}, 3010, "remove 300"},
      {{"--remove-old-provider", "--wait", "0"}, 3010, "remove 0"},
      {{"--wait=0003600", "--remove-old-provider", "--remove-old-provider"}, 3010, "remove 3600"},
  };
  for (const auto& c : cases) {
    Harness h;
    SCOPED_TRACE(c.call);
    EXPECT_EQ(_run(c.args, h.hooks()), c.code);
    // The output has to be prepared before the action runs, since the action may print. The full
    // comparison also shows that no window or relaunch was reached.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"scripted", c.call}));
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(h.link->count("get_state"), 0u);
  }
}

TEST(SettingsCliRun, PresentationFollowsFlagsThenConsole) {
  struct Case {
    std::vector<std::string> args;
    bool inherited;
    bool text;
  };
  // With no flag the console decides. A flag overrides it, and --terminal-only beats --gui when
  // both are given.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{}, false, false},
      {{"--gui"}, true, false},
      {{"--terminal-only"}, false, true},
      {{"--gui", "--terminal-only"}, false, true},
      {{"--already-elevated", "--gui"}, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.inherited = c.inherited;
    h.link->reply("get_state", LinkJson{{"ok", true}, {"name", "pc1"}});
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(_run(c.args, h.hooks()), 0);
    if (c.text) {
      EXPECT_EQ(h.out, "report of pc1\n");
      EXPECT_TRUE(h.calls.empty());
    } else {
      EXPECT_EQ(h.out, "");
      EXPECT_EQ(h.calls, std::vector<std::string>{"window pc1"});
    }
  }
}

TEST(SettingsCliRun, RightsRefusalRelaunchesOnceUnlessElevated) {
  // The code 5, Windows' access denied, is what marks a rights refusal. The test after this one
  // shows that wording alone does not.
  const ControlError denied("Access to the agent was refused; run as an administrator.", 5);
  struct Case {
    std::vector<std::string> args;
    bool elevated, relaunch_ok;
    int elevated_status;  // what the elevated run ends with
    int code;
    std::string err;
    std::string relaunch;  // empty: none
  };
  const std::string declined = "This window needs to run as an administrator, and the prompt was declined.";
  const std::string back = "relaunch", fore = "relaunch in the foreground";
  // A rights refusal leads to one relaunch, and only a run that is not yet elevated may try it.
  // Either the process's own state or --already-elevated stops it, so an elevated copy that is
  // refused again reports the error and does not start another. The status 7 can only have come
  // from the relaunched run.
  const std::vector<Case> cases = {
      {{"--gui"}, false, true, 0, 0, "", back},
      {{"--gui"}, false, false, 0, 1, "box: " + declined + "\n", back},
      {{"--terminal-only"}, false, false, 0, 1, "stderr: " + declined + "\n", fore},
      // The report's elevated run wrote to our streams; its status is ours.
      {{"--terminal-only"}, false, true, 7, 7, "", fore},
      {{"--terminal-only"}, false, true, 0, 0, "", fore},
      {{"--terminal-only"}, true, true, 0, 1, std::string("stderr: ") + denied.what() + "\n", ""},
      {{"--already-elevated", "--terminal-only"}, false, true, 0, 1, std::string("stderr: ") + denied.what() + "\n",
       ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.elevated = c.elevated;
    h.relaunch_ok = c.relaunch_ok;
    h.relaunch_status = c.elevated_status;
    h.link->fail("get_state", denied);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(_run(c.args, h.hooks()), c.code);
    EXPECT_EQ(h.err, c.err);
    EXPECT_EQ(h.calls, c.relaunch.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.relaunch});
    if (!c.relaunch.empty()) {
      // The relaunched copy must get the arguments exactly as typed, or it would choose another
      // presentation than the one asked for.
      EXPECT_EQ(h.relaunch_args, c.args);
    }
  }
}

TEST(SettingsCliRun, OtherPipeFailuresAreReportedWithoutElevation) {
  // A refusal text from the agent that merely names administrators is not a rights refusal.
  for (const ControlError& e : {ControlError("The agent is not running.", 2),
                                ControlError("Only an administrator may do this."), ControlError("timed out")}) {
    Harness h;
    h.link->fail("get_state", e);
    EXPECT_EQ(_run({"--gui"}, h.hooks()), 1);
    EXPECT_EQ(h.err, std::string("box: ") + e.what() + "\n");
    EXPECT_TRUE(h.calls.empty());
  }
}

TEST(SettingsCliRun, TheReportAndTheWindowsStartEndAtTheDeadlineOfASilentAgent) {
  talvenor::testing::TempDir dir("settings-cli");
  ::chmod(dir.path().c_str(), 0755);
  SilentAgent agent((dir.path() / "TalvenorDurerControl").string());
  SteppingClock clock;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--terminal-only"},
                                               std::vector<std::string>{"--gui"}}) {
    SCOPED_TRACE(args[0]);
    Harness h;
    RunHooks hooks = h.hooks();
    // Replaces only the link: the request goes to a listener that gives no answer, while messages
    // and calls are still recorded by the Harness.
    hooks.make_link = [&] { return silent_agent_link(agent.path(), &clock); };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_run(args, hooks), 1);
    // Three real seconds is less than the ten-second get_state deadline asserted in the next test,
    // so a run that waited that long in real time would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(h.err, std::string(args[0] == "--gui" ? "box: " : "stderr: ") + "The agent did not answer.\n\ntimed out\n");
    EXPECT_TRUE(h.calls.empty());
  }
}

TEST(SettingsCliRun, TheProductionLinkWaitsForEachReplyByItsCommandsDeadline) {
  const auto link = default_hooks().make_link();
  // The pointer is borrowed from link, which has to stay alive while the checks use it.
  const auto* pipe = dynamic_cast<const PipeControlLink*>(link.get());
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(pipe->client().reply_timeout());  // none given: each command's own deadline
  EXPECT_EQ(local::control_client::reply_deadline_sec(LinkJson{{"cmd", "get_state"}}), 10.0);
}

TEST(SettingsCliRun, ADisplayThatCannotBeOpenedIsAFailureToStartWithTksText) {
  const talvenor::testing::ScopedEnv display("DISPLAY", std::string(":9917"));
  Harness h;
  h.inherited = false;  // started from the desktop: the report is a box
  h.link->reply("get_state", LinkJson{{"ok", true}, {"name", "pc1"}});
  RunHooks hooks = h.hooks();
  // Puts the real window function back in place of the recorder, so the failure comes from an
  // actual attempt to open the display.
  hooks.show_window = [](std::shared_ptr<ControlLink> link, const LinkJson& state) {
    return _show_window(std::move(link), state);
  };
  // Goes through main and not _run, because a window that fails to start is expected to become
  // status 3 with a message, apart from the 1 of a failed request.
  EXPECT_EQ(main({"--gui"}, hooks), 3);
  EXPECT_EQ(h.err, "box: The settings window could not start.\n\ncouldn't connect to display \":9917\"\n");
}

TEST(SettingsCliParse, ValuesStayUnchangedAndFlagsRepeatHarmlessly) {
  // Only the first equals sign separates name from value, so --format==json leaves "=json". That
  // value is kept as well as reported, and a word starting with a dash is still accepted as the
  // value of --export.
  const auto r = _parse_args({"--gui", "--gui", "--export", "-weird name.json", "--format==json"});
  EXPECT_EQ(r.flags, (std::set<std::string>{"--gui"}));
  EXPECT_EQ(r.values.at("--export"), "-weird name.json");
  EXPECT_EQ(r.values.at("--format"), "=json");
  EXPECT_TRUE(r.unknown.empty());
  EXPECT_EQ(r.problems, std::vector<std::string>{"--format is one of: json, line, reg, gpp, ps1, gpo."});
}

}  // namespace
}  // namespace talvenor::ui::settings_cli
