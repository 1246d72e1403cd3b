#include "machine/usb_power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "machine/usb_power_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::machine::usb_power {
namespace {

using testing::FakePowercfg;
using Args = std::vector<std::string>;

const Args kQuery = {"/query", "SCHEME_CURRENT", std::string(_USB_SUBGROUP), std::string(_USB_SS_SETTING)};

Json reading(const Json& ac, const Json& dc) {
  Json r = Json::object();
  r["ac"] = ac;
  r["dc"] = dc;
  return r;
}

TEST(UsbPowerParse, IndexTail) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"    Current AC Power Setting Index: 0x00000001", 1},
      {"Current DC Power Setting Index: 0X0", 0},
      {"index: 3", 3},
      {"index:  -5 ", -5},
      {"index: +7", 7},
      {"  42  ", 42},                         // no colon: the whole line
      {"a: b: 9", 9},                          // after the last colon
      {"index: 0x1f", 31},
      {"index: 1_0", 10},                      // int() takes single underscores
      {"index: \xef\xbc\x93", 3},              // and Unicode digits (fullwidth 3)
      {"index: 0x", std::nullopt},
      {"index: -0x1", std::nullopt},           // the hex prefix must come first
      {"index: abc", std::nullopt},
      {"index:", std::nullopt},
      {"", std::nullopt},
      {"index: 1.5", std::nullopt},
      {"index: 0xFFFFFFFFFFFFFFFFFF", std::nullopt},  // past 64 bits
      {"index: 99999999999999999999", std::nullopt},
      {"index: \xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_parse_index_tail(c.line), c.expected) << c.line;
}

TEST(UsbPowerParse, QueryOutput) {
  struct Case {
    const char* output;
    Json expected;
  };
  const Case cases[] = {
      {"", reading(nullptr, nullptr)},
      {"nothing here\n", reading(nullptr, nullptr)},
      {"Current AC Power Setting Index: 0x00000001\r\nCurrent DC Power Setting Index: 0x00000000\r\n",
       reading(1, 0)},
      {"CURRENT ac POWER setting INDEX: 2\ncurrent Dc power Setting index: 0X3", reading(2, 3)},  // any case
      {"Current AC Power Setting Index: 1\nCurrent AC Power Setting Index: 4\n", reading(4, nullptr)},  // later wins
      {"Current AC Power Setting Index: 1\nCurrent AC Power Setting Index: ?\n", reading(nullptr, nullptr)},
      {"Current DC Power Setting Index: 5", reading(nullptr, 5)},
      {"Current AC Power Setting Index: 1\rCurrent DC Power Setting Index: 2", reading(1, 2)},  // lone CR
      {"Aktueller Index der Wechselstromeinstellung: 0x1\n", reading(nullptr, nullptr)},  // English only
  };
  for (const Case& c : cases) EXPECT_EQ(_parse_query_output(c.output), c.expected) << c.output;
}

TEST(UsbPowerParse, StepDetail) {
  const std::string long_text(300, 'x');
  struct Case {
    std::string out, err, expected;
  };
  const Case cases[] = {
      {"done\r\n", "ignored", "done"},
      {"", "  failed: access denied \n", "failed: access denied"},
      {"", "", ""},
      {"  \n", "error text", ""},  // output that is only blanks still wins over the error
      {"line one\r\nline two\r\n", "", "line one line two"},
      {"a\nb", "", "a\nb"},  // only CR LF pairs become a blank
      {long_text, "", std::string(120, 'x')},
      {"  " + long_text + "  ", "", std::string(120, 'x')},
      {std::string(119, 'x') + "\xc3\xa9z", "", std::string(119, 'x') + "\xc3\xa9"},  // characters, not bytes
      {"bad \xff byte", "", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(_step_detail(c.out, c.err), c.expected) << c.out << "|" << c.err;
}

TEST(UsbPowerRun, TimeOutAndMissingProgramAreRunFailures) {
  FakePowercfg fake;
  fake.set_sleep("query", 30);
  const auto start = std::chrono::steady_clock::now();
  try {
    _run({"powercfg", "/query"}, 0.3);
    FAIL() << "no time-out";
  } catch (const RunFailure& e) {
    EXPECT_EQ(e.kind(), "TimeoutExpired");
    EXPECT_EQ(std::string(e.what()), "TimeoutExpired: Command '['powercfg', '/query']' timed out after 0.3 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  try {
    _run({"talvenor-no-such-powercfg"});
    FAIL() << "a missing program ran";
  } catch (const RunFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "FileNotFoundError: [Errno 2] No such file or directory: 'talvenor-no-such-powercfg'");
  }
  EXPECT_THROW(_run({}), RunFailure);
}

TEST(UsbPowerRun, OutputAndErrorComeApartWithTheExitStatus) {
  FakePowercfg fake;
  fake.set_stdout("setactive", "out text");
  fake.set_stderr("setactive", "err text");
  fake.set_exit("setactive", 3);
  const RunOutput out = _run({"powercfg", "/setactive", "SCHEME_CURRENT"});
  EXPECT_EQ(out.returncode, 3);
  EXPECT_EQ(out.stdout_text, "out text");
  EXPECT_EQ(out.stderr_text, "err text");
}

TEST(UsbPowerQuery, ReadsBothValuesWithTheFixedArguments) {
  FakePowercfg fake;
  fake.set_values(1, 0);
  EXPECT_EQ(query_usb_selective_suspend(), reading(1, 0));
  ASSERT_EQ(fake.calls().size(), 1u);
  Args expected = {"/query", "SCHEME_CURRENT", std::string(_USB_SUBGROUP), std::string(_USB_SS_SETTING)};
  EXPECT_EQ(fake.calls()[0], expected);
}

TEST(UsbPowerQuery, ExitStatusAndErrorOutputAreNotConsulted) {
  FakePowercfg fake;
  fake.set_query_output("");
  fake.set_stderr("query", "The power scheme, subgroup or setting specified does not exist.");
  fake.set_exit("query", 1);
  const Json r = query_usb_selective_suspend();
  EXPECT_EQ(r, reading(nullptr, nullptr));  // no `error`: the program ran
}

TEST(UsbPowerQuery, ProgramOnlyInARelativeOrEmptyPathEntryIsNotRun) {
  talvenor::testing::TempDir dir;
  {
    FakePowercfg fake;
    std::filesystem::copy_file(fake.bin_dir() / "powercfg", dir.path() / "powercfg");
  }
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::setenv("PATH", ":.:/usr/bin:/bin", 1);
  const Json r = query_usb_selective_suspend();
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(r["ac"], nullptr);
  EXPECT_EQ(r["dc"], nullptr);
  EXPECT_EQ(r["error"], "FileNotFoundError: [Errno 2] No such file or directory: 'powercfg'");
}

TEST(UsbPowerDisable, SwitchesBothOffReappliesAndReportsEveryStep) {
  FakePowercfg fake;
  fake.set_values(1, 1);
  fake.set_stdout("setactive", "");
  std::vector<std::string> lines;
  const Json report = disable_usb_selective_suspend([&](const std::string& l) { lines.push_back(l); });

  const Json expected = Json::parse(R"({
    "applied": true,
    "before": {"ac": 1, "dc": 1},
    "after": {"ac": 0, "dc": 0},
    "steps": [{"verb": "/setacvalueindex", "ok": true, "detail": ""},
              {"verb": "/setdcvalueindex", "ok": true, "detail": ""},
              {"verb": "/setactive", "ok": true, "detail": ""}]})");
  EXPECT_EQ(report, expected);
  EXPECT_EQ(report.dump(), expected.dump());  // members in their order
  const std::string sub(_USB_SUBGROUP), set(_USB_SS_SETTING);
  const std::vector<Args> calls = {kQuery,
                                   {"/setacvalueindex", "SCHEME_CURRENT", sub, set, "0"},
                                   {"/setdcvalueindex", "SCHEME_CURRENT", sub, set, "0"},
                                   {"/setactive", "SCHEME_CURRENT"},
                                   kQuery};
  EXPECT_EQ(fake.calls(), calls);
  EXPECT_EQ(lines, std::vector<std::string>{"disable_usb_selective_suspend: before={'ac': 1, 'dc': 1} "
                                            "after={'ac': 0, 'dc': 0} applied=True"});
}

TEST(UsbPowerDisable, WithoutTheProgramEveryStepIsALaunchFailureAndTheReportStillComes) {
  FakePowercfg fake;  // only to restore PATH afterwards
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const Json without_log = disable_usb_selective_suspend();
  std::vector<std::string> lines;
  const Json with_log = disable_usb_selective_suspend([&](const std::string& l) { lines.push_back(l); });
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(without_log, with_log);
  EXPECT_EQ(with_log["applied"], false);
  const std::string missing = "FileNotFoundError: [Errno 2] No such file or directory: 'powercfg'";
  for (const char* key : {"before", "after"}) {
    EXPECT_EQ(with_log[key]["ac"], nullptr);
    EXPECT_EQ(with_log[key]["dc"], nullptr);
    EXPECT_EQ(with_log[key]["error"], missing);
  }
  ASSERT_EQ(with_log["steps"].size(), 3u);
  for (const Json& step : with_log["steps"]) {
    EXPECT_EQ(step["ok"], false);
    EXPECT_EQ(step["detail"], "launch failed: " + missing);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("applied=False"), std::string::npos);
  EXPECT_NE(lines[0].find("'error': "), std::string::npos);
}

TEST(UsbPowerDisable, FailedStepsAndReadBacksOtherThanZeroLeaveAppliedFalse) {
  struct Case {
    const char* name;
    std::function<void(FakePowercfg&)> setup;
    bool applied;
    std::vector<bool> ok;
  };
  const Case cases[] = {
      {"ac refused", [](FakePowercfg& f) {
         f.set_exit("setac", 1);
         f.set_stderr("setac", "Access denied.");
         f.ignore_writes();
       }, false, {false, true, true}},
      {"steps succeed but nothing changes", [](FakePowercfg& f) { f.ignore_writes(); }, false, {true, true, true}},
      {"read-back with ac 0 and no dc line", [](FakePowercfg& f) {
         f.set_query_output("Current AC Power Setting Index: 0x0\n");
       }, false, {true, true, true}},
  };
  for (const Case& c : cases) {
    FakePowercfg fake;
    fake.set_values(1, 1);
    c.setup(fake);
    const Json report = disable_usb_selective_suspend();
    EXPECT_EQ(report["applied"], c.applied) << c.name;
    ASSERT_EQ(report["steps"].size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(report["steps"][i]["ok"], c.ok[i]) << c.name << " step " << i;
    EXPECT_EQ(fake.calls().size(), 5u) << c.name;  // no early stop
  }
  FakePowercfg fake;
  fake.set_values(1, 1);
  fake.set_exit("setac", 1);
  fake.set_stderr("setac", "Access denied.");
  EXPECT_EQ(disable_usb_selective_suspend()["steps"][0]["detail"], "Access denied.");
}

TEST(UsbPowerDisable, AFailingLogCallbackReachesTheCaller) {
  FakePowercfg fake;
  fake.set_values(0, 0);
  EXPECT_THROW(disable_usb_selective_suspend([](const std::string&) { throw std::runtime_error("sink broken"); }),
               std::runtime_error);
  EXPECT_EQ(fake.calls().size(), 5u);  // the runs were made before the line
}

}  // namespace
}  // namespace talvenor::machine::usb_power
