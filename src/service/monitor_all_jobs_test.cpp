// The local jobs' factories and runs over stand-in components, run to their
// end by a job runner that runs each job on the caller's thread.
#include "service/monitor_all_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "local/local_jobs.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using local::local_jobs::JobRunner;

// Runs each job before start() returns.
std::thread inline_starter(std::function<void()> target, const std::string&) {
  // The job is finished when this returns, so the snapshot from start() already holds the final
  // state, step and result. The empty thread has nothing to join.
  target();
  return std::thread();
}

// Drives a job the way the pipe does: look up the factory by kind, build the spec, hand its work
// to the runner. A test sets just the members of deps that its job calls.
class LocalJobs : public ::testing::Test {
 protected:
  JobJson run(const std::string& kind, const JobJson& request) {
    const auto table = job_factories(deps);
    const auto spec = table.at(kind)(request, "admin");
    last_title = spec.title;
    last_params = spec.params;
    // Cleared before each run so that steps() cannot return lines of an earlier job.
    jobs_log.clear();
    return runner.start(kind, spec.title, spec.work, "admin", spec.params);
  }
  // The factory's refusal, or "" when it accepted.
  std::string refusal(const std::string& kind, const JobJson& request) {
    // The returned spec is dropped and its work never runs. Only std::invalid_argument counts as a
    // refusal; another exception escapes and fails the test.
    try {
      job_factories(deps).at(kind)(request, "admin");
      return "";
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  }
  // What the last run wrote to the service log: its steps and log lines.
  std::vector<std::string> steps(const JobJson& snapshot) {
    // Job lines start with the job's id and kind. Cutting that prefix leaves the bare step text,
    // and lines that lack it are skipped.
    const std::string prefix = "job " + snapshot["id"].get<std::string>() + " (" + snapshot["kind"].get<std::string>() + "): ";
    std::vector<std::string> out;
    for (const std::string& m : jobs_log.messages())
      if (m.starts_with(prefix)) out.push_back(m.substr(prefix.size()));
    return out;
  }

  core::logging::ScopedCapture jobs_log{std::string(local::local_jobs::LOGGER_NAME)};
  JobDeps deps;
  JobRunner runner{inline_starter};
  std::string last_title;
  JobJson last_params;
};

// Both install kinds share the channel rules, so one test covers the order of checks, the cleaned
// parameters and what reaches each installer.
TEST_F(LocalJobs, InstallFactoriesResolveTheChannelFirstAndKeepNormalisedParams) {
  // This request names two channels and also lacks the device and version. Getting a sentence
  // other than the missing-fields one shows that the channel is checked first.
  const std::string both = refusal("flash_bridge", {{"channel", "stable"}, {"channel_url", "https://x.invalid/"}});
  EXPECT_FALSE(both.empty());
  EXPECT_NE(both, "Say which bridge and which version.");
  // Three spaces trim to "", which counts as missing.
  EXPECT_EQ(refusal("flash_bridge", {{"device_id", "   "}, {"version", "1.2"}, {"channel", "stable"}}),
            "Say which bridge and which version.");
  // A false version reads as "" and not as the text "false", so it is refused as missing.
  EXPECT_EQ(refusal("install_durer", {{"version", false}, {"channel", "stable"}}), "Say which agent version.");

  // Each call is flattened to one line, with "-" for an unset optional, so a single comparison
  // below checks all the arguments.
  std::vector<std::string> seen;
  deps.install_bridge_firmware = [&](core::JobContext& ctx, const std::string& id,
                                     const std::optional<std::string>& channel, const std::string& version,
                                     bridge::InstallOptions o) {
    ctx.progress(50, "flashing");
    seen.push_back(id + "|" + channel.value_or("-") + "|" + version + "|" + (o.allow_downgrade ? "down" : "up") + "|" +
                   o.channel_url.value_or("-") + "|" + (o.report ? "report" : "no report"));
    EXPECT_TRUE(o.bridge_records);
    EXPECT_EQ(o.bridge_records(), nlohmann::json::object());  // no bridge service: an empty table
    return JobJson{{"device_id", id}, {"to", version}};
  };
  // Every field needs some cleaning: " BR-1 " is trimmed, the number 12 becomes "12", "stable"
  // becomes "STABLE" and "yes" becomes true. wait_pid is not a parameter of this kind and is
  // dropped.
  JobJson snap = run("flash_bridge", {{"device_id", " BR-1 "}, {"version", 12}, {"channel", "stable"},
                                      {"allow_downgrade", "yes"}, {"wait_pid", 5}});
  EXPECT_EQ(snap["state"], "succeeded") << snap.dump();
  EXPECT_EQ(last_title, "Bridge BR-1: firmware 12 from STABLE");
  // JobJson keeps insertion order, so comparing the dump fixes the order of the keys as well as
  // their values.
  EXPECT_EQ(last_params.dump(), R"({"device_id":"BR-1","channel":"STABLE","version":"12","allow_downgrade":true})");
  EXPECT_EQ(snap["result"].dump(), R"({"device_id":"BR-1","to":"12"})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "BR-1|STABLE|12|down|-|no report");

  std::vector<update::InstallArgs> installs;
  // The running version is not part of the request; the job reads it through control_version and
  // passes it on as current_version.
  deps.control_version = [] { return std::string("1.0.700"); };
  deps.install_durer = [&](core::JobContext&, const update::InstallArgs& a) {
    installs.push_back(a);
    return JobJson{{"version", a.version}};
  };
  snap = run("install_durer", {{"version", "1.0.800"}, {"channel", "stable"}});
  EXPECT_EQ(snap["state"], "succeeded") << snap.dump();
  EXPECT_EQ(last_title, "Durer 1.0.800 from STABLE");
  EXPECT_EQ(last_params.dump(), R"({"channel":"STABLE","version":"1.0.800"})");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].current_version, "1.0.700");
  // The request had no wait_pid, and the installer sees that as JSON null.
  EXPECT_TRUE(installs[0].wait_pid.is_null());
  EXPECT_EQ(installs[0].channel, "STABLE");
}

// An exception from the installer must end as a failed job whose error is the exception's text,
// word for word, and must not escape from the runner.
TEST_F(LocalJobs, AFailingInstallEndsTheJobWithTheInstallersSentence) {
  deps.install_durer = [](core::JobContext&, const update::InstallArgs&) -> JobJson {
    throw std::runtime_error("There is no Windows Installer on this system.");
  };
  const JobJson snap = run("install_durer", {{"version", "1.0.800"}, {"channel", "stable"}, {"wait_pid", "42"}});
  EXPECT_EQ(snap["state"], "failed");
  EXPECT_EQ(snap["error"], "There is no Windows Installer on this system.");
}

// This kind takes no parameters: the unknown key in the request is ignored and the kept parameters
// are an empty object. The cleanup's own progress text is the one step logged, as the job adds no
// closing sentence.
TEST_F(LocalJobs, RemovalHandsItsContextToTheCleanupAndReturnsItsReport) {
  deps.remove_legacy = [](core::JobContext& ctx) {
    ctx.progress(60, "Removing registrations");
    return JobJson{{"products", JobJson::array()}, {"reboot_needed", false}};
  };
  const JobJson snap = run("remove_legacy_cp", {{"anything", 1}});
  EXPECT_EQ(last_title, "Remove the old Talvenor credential provider");
  EXPECT_EQ(last_params, JobJson::object());
  EXPECT_EQ(snap["state"], "succeeded");
  EXPECT_EQ(snap["result"]["reboot_needed"], false);
  EXPECT_EQ(steps(snap), std::vector<std::string>{"Removing registrations"});
}

TEST_F(LocalJobs, FindSecondsAreWholeNumbersFromZeroToSixty) {
  // An object stands for a request without the key, which is accepted, while an explicit null is
  // refused. true and false count as 1 and 0. 30.0 fails for being a float, and
  // 18446744073709551615 does not fit a signed 64-bit number, so it must not wrap into range.
  const std::vector<std::pair<JobJson, std::string>> cases = {
      {JobJson::object(), ""}, {0, ""}, {60, ""}, {true, ""}, {false, ""},
      {61, "seconds is 0..60"}, {-1, "seconds is 0..60"}, {30.5, "seconds is 0..60"}, {30.0, "seconds is 0..60"},
      {"30", "seconds is 0..60"}, {nullptr, "seconds is 0..60"}, {18446744073709551615ull, "seconds is 0..60"},
  };
  for (const auto& [seconds, want] : cases) {
    JobJson request = {{"mac", "AA:BB:CC:DD:EE:FF"}};
    // The object marker is left out of the request, so that case tests a missing key.
    if (!seconds.is_object()) request["seconds"] = seconds;
    EXPECT_EQ(refusal("find_badge", request), want) << seconds.dump();
  }
  EXPECT_EQ(refusal("find_badge", {{"mac", "  "}}), "select a badge first");

  std::vector<std::int64_t> asked;
  // Confirms 30 s and answers 0 to other durations, so the badge's answer can differ from what was
  // asked. -1 would show that the job left the seconds unset.
  deps.notify_paired = [&](const std::string& mac, const BadgeNotice& n) -> std::int64_t {
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(n.action, "find");
    asked.push_back(n.seconds.value_or(-1));
    return n.seconds.value_or(0) == 30 ? 30 : 0;
  };
  // No seconds in the request: the job asks for 30.
  JobJson snap = run("find_badge", {{"mac", "AA:BB:CC:DD:EE:FF"}});
  EXPECT_EQ(snap["result"].dump(), R"({"seconds":30})");
  EXPECT_EQ(snap["step"], "The badge beeps and blinks for 30 s.");
  // The sentence follows the badge's answer: it stopped although 1 s was asked.
  snap = run("find_badge", {{"mac", "AA:BB:CC:DD:EE:FF"}, {"seconds", true}});
  EXPECT_EQ(snap["result"].dump(), R"({"seconds":0})");
  EXPECT_EQ(snap["step"], "The badge stopped.");
  // Zero is a request to stop, so the opening step differs from that of a normal find.
  snap = run("find_badge", {{"mac", "AA:BB:CC:DD:EE:FF"}, {"seconds", 0}});
  EXPECT_EQ(steps(snap).front(), "Stopping the badge");
  // The durations as the badge link got them: the default 30, true as 1, and the explicit 0.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{30, 1, 0}));
}

// The order is blank text, then length, then characters. It matters when a message breaks more
// than one rule, since the user sees a single sentence.
TEST_F(LocalJobs, MessageChecksRunInOrderAndCountBytes) {
  // Two bytes in UTF-8, so 300 copies are exactly 600 bytes and 301 copies are 602. Counting
  // characters would accept both.
  const std::string two_byte = "\xC3\xA9";  // é
  std::string e300, e301;
  for (int i = 0; i < 300; ++i) e300 += two_byte;
  e301 = e300 + two_byte;
  // The limit applies after CR LF becomes LF: 598 + 2 + 1 is 601 bytes as sent but 600 as counted.
  // A lone CR is not converted and is refused as a control character. 601 letters and a tab break
  // two rules, and the length is reported. Values that are not strings count as no message, not as
  // their text form.
  const std::vector<std::pair<JobJson, std::string>> cases = {
      {std::string(600, 'a'), ""},
      {std::string(601, 'a'), "the message is 601 bytes; a badge shows at most 600"},
      {e300, ""},
      {e301, "the message is 602 bytes; a badge shows at most 600"},
      {std::string(598, 'a') + "\r\n" + "b", ""},  // CR LF counts as one byte
      {"a\rb", "the message has characters a badge cannot show (control characters, tabs)"},
      {"a\tb", "the message has characters a badge cannot show (control characters, tabs)"},
      {std::string(601, 'a') + "\t", "the message is 602 bytes; a badge shows at most 600"},
      {"   ", "write the message first"},
      {5, "write the message first"},
      {JobJson::array({"a"}), "write the message first"},
      {nullptr, "write the message first"},
  };
  // "AA" is enough here because the factory asks just for a badge address that is not blank.
  for (const auto& [text, want] : cases)
    EXPECT_EQ(refusal("message_badge", {{"mac", "AA"}, {"text", text}}), want) << text.dump();

  std::vector<BadgeNotice> sent;
  deps.notify_paired = [&](const std::string&, const BadgeNotice& n) -> std::int64_t {
    sent.push_back(n);
    return 7;
  };
  const JobJson snap =
      run("message_badge", {{"mac", "AA"}, {"text", " one\r\ntwo "}, {"needs_ack", "x"}, {"urgent", 0}});
  // The parameters kept with the job hold the address alone; the message text stays out of them.
  EXPECT_EQ(last_params.dump(), R"({"mac":"AA"})");
  // The identifier in the result is the number notify_paired returned.
  EXPECT_EQ(snap["result"].dump(), R"({"msg_id":7})");
  EXPECT_EQ(snap["step"], "The message is on the badge's screen.");
  ASSERT_EQ(sent.size(), 1u);
  // Line ends are converted but the outer spaces survive, so text that is not blank is sent
  // untrimmed.
  EXPECT_EQ(sent[0].text, " one\ntwo ");
  // The flags are read by truth, not by type: the text "x" is true and the number 0 is false.
  EXPECT_TRUE(sent[0].needs_ack);
  EXPECT_FALSE(sent[0].urgent);
}

// Having nothing to forget is an answer, not an error: the job still gives a result and a closing
// sentence.
TEST_F(LocalJobs, ForgetJobsSayWhatWasThere) {
  deps.forget = [](const std::string& mac) { return mac == "AA"; };
  JobJson snap = run("forget_pairing", {{"mac", "AA"}});
  EXPECT_EQ(snap["result"].dump(), R"({"forgotten":true})");
  EXPECT_EQ(snap["step"], "Forgotten.");
  snap = run("forget_pairing", {{"mac", "BB"}});
  EXPECT_EQ(snap["result"].dump(), R"({"forgotten":false})");
  EXPECT_EQ(snap["step"], "This PC had no ticket for that badge.");

  // Covers the three wordings: none, the singular for exactly 1, and the plural from 2.
  for (const auto& [count, sentence] : std::vector<std::pair<int, std::string>>{
           {0, "This PC had no pairings."}, {1, "Forgot 1 pairing."}, {2, "Forgot 2 pairings."}}) {
    // The init-capture gives the stored function its own copy of the loop's count.
    deps.forget_all = [count = count] { return std::int64_t{count}; };
    // The request is JSON null, which works because this kind reads nothing from it.
    snap = run("forget_all_pairings", nullptr);
    EXPECT_EQ(snap["result"]["forgotten"], count);
    EXPECT_EQ(snap["step"], sentence);
  }
}

// Pairing over a fake clock: the sleeper moves the clock forward, so the job's waits pass without
// real time. By default the badge is reachable at the first look, one code is shown and a ticket
// is given.
class PairJob : public LocalJobs {
 protected:
  void SetUp() override {
    deps.clock = &clock;
    deps.sleeper = &sleeper;
    deps.pairing_enabled = [] { return true; };
    deps.console_agent_present = [] { return false; };
    // Counts the looks and finds the badge once the fake time reaches reachable_at.
    deps.badge_reachable = [this](const std::string&) {
      ++looks;
      return clock.monotonic() >= reachable_at;
    };
    deps.force_connect = [this](const std::string&, std::int64_t timeout_ms) { connects.push_back(timeout_ms); };
    // Runs inside the job, so the runner still lists it as active. Reading the step straight after
    // on_code catches the code while it is on show; the next step replaces it.
    deps.pair = [this](const std::string&, const std::function<void(const std::string&)>& on_code) {
      for (const auto& code : codes) {
        on_code(code);
        shown.push_back(runner.state()["active"]["step"].get<std::string>());
      }
      return ticket;
    };
    deps.remembered_until = [this](const std::string&) { return until; };
  }
  // Declared before the sleeper and reachable_at, since members are built in this order and both
  // need the clock.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  core::Clock::MonoTime reachable_at = clock.monotonic();
  int looks = 0;
  std::vector<std::int64_t> connects;
  std::vector<std::string> codes{"123456"};
  std::vector<std::string> shown;  // the window's step after each code
  bool ticket = true;
  std::optional<std::int64_t> until = 1706659200;  // 2024-01-31 00:00:00 UTC
};

TEST_F(PairJob, AReachableBadgeIsPairedAtOnceAndRemembered) {
  const JobJson snap = run("pair_badge", {{"mac", "AA:BB:CC:DD:EE:FF"}});
  EXPECT_EQ(snap["state"], "succeeded") << snap.dump();
  EXPECT_EQ(last_title, "Pair badge AA:BB:CC:DD:EE:FF with this PC");
  // The first look found the badge, so no connect request went out and there was no wait.
  EXPECT_TRUE(connects.empty());
  EXPECT_EQ(looks, 1);
  // The window sees the code; the service log only its mask.
  EXPECT_EQ(shown, std::vector<std::string>{"Enter 123 456 on the badge"});
  // The closing sentence appears twice because _outcome writes it as a log line and then as the
  // current step.
  EXPECT_EQ(steps(snap), (std::vector<std::string>{"Connecting the badge", "Enter *** *** on the badge",
                                                   "The badge remembers this PC until 2024-01-31.",
                                                   "The badge remembers this PC until 2024-01-31."}));
  EXPECT_EQ(snap["result"].dump(), R"({"remembered_until":"2024-01-31"})");
}

TEST_F(PairJob, ABadgeThatArrivesDuringTheWaitIsPairedAtTheNextLook) {
  // Looks come every 0.5 s, so 3.2 s falls between two of them: the look at 3.0 s misses and the
  // one at 3.5 s finds the badge.
  reachable_at = clock.monotonic() + 3s + 200ms;
  codes = {"12"};
  until = 0;  // zero counts as none
  const JobJson snap = run("pair_badge", {{"mac", "AA"}});
  EXPECT_EQ(snap["state"], "succeeded") << snap.dump();
  // The connect request is made once, not at each look. Its 65 s timeout is longer than the job's
  // own 20 s wait.
  EXPECT_EQ(connects, std::vector<std::int64_t>{65000});
  EXPECT_EQ(sleeper.sleeps().size(), 7u);  // found at 3.5 s, the first look after 3.2 s
  // The code is split after its third character. "12" leaves the second group empty, which gives
  // the two spaces.
  EXPECT_EQ(shown, std::vector<std::string>{"Enter 12  on the badge"});
  EXPECT_EQ(snap["step"],
            "Paired for this session only: this PC is set not to keep pairings, so the code is needed next time.");
  // The result keeps the key with a null value when there is no day to report.
  EXPECT_EQ(snap["result"].dump(), R"({"remembered_until":null})");
}

TEST_F(PairJob, RefusalsAndTheEndOfTheWait) {
  // One hour is far beyond the 20 s wait, and the fake time used by the first run does not bring
  // the badge into reach for the second.
  reachable_at = clock.monotonic() + 1h;
  JobJson snap = run("pair_badge", {{"mac", "AA"}});
  EXPECT_EQ(snap["error"], "the badge is not on this PC's bridge, or its firmware cannot pair");
  EXPECT_EQ(sleeper.sleeps().size(), 40u);  // 20 s of 0.5 s looks

  deps.force_connect = [](const std::string&, std::int64_t) { throw std::runtime_error("No bridges connected"); };
  snap = run("pair_badge", {{"mac", "AA"}});
  // The failure of the connect request ends the job with its own sentence, not with the one for a
  // badge that was not found.
  EXPECT_EQ(snap["error"], "No bridges connected");

  deps.pairing_enabled = [] { return false; };
  snap = run("pair_badge", {{"mac", "AA"}});
  EXPECT_EQ(snap["error"], "pairing is switched off on this PC (Pairing tab, or TALVENOR_LOCAL_PAIRING=0)");
  deps.console_agent_present = [] { return true; };
  snap = run("pair_badge", {{"mac", "AA"}});
  EXPECT_EQ(snap["error"], "this PC belongs to an organisation: its badges are claimed and trusted through QDM");
  // A blank address is refused by the factory, before the organisation and switch checks that
  // belong to the run.
  EXPECT_EQ(refusal("pair_badge", {{"mac", " "}}), "select a badge first");
}

// Without a ticket there is no remembered day, so asking for one is a test failure. The sentence
// also differs from the case of a ticket with no day, which names this PC's setting as the reason.
TEST_F(PairJob, WithoutATicketTheRememberedDayIsNotAsked) {
  ticket = false;
  deps.remembered_until = [](const std::string&) -> std::optional<std::int64_t> {
    ADD_FAILURE() << "asked";
    return 1;
  };
  const JobJson snap = run("pair_badge", {{"mac", "AA"}});
  EXPECT_EQ(snap["step"], "Paired for this session only: the code is needed next time.");
}

// Both callbacks pass the current list of badges on the cable to the slots before they tell the
// sessions. They differ on failure: the event handler catches and logs, the tick handler lets it
// through.
TEST(UsbBadgeCallbacks, SlotsFirstThenTheSessionsAndOneLogLinePerFailedEvent) {
  core::logging::ScopedCapture cap("talvenor_durer.monitor_all");
  std::vector<std::string> calls;
  // One address as six raw bytes, not as text with colons.
  std::vector<std::string> on_cable = {"\xAA\xBB\xCC\xDD\xEE\x01"};
  bool fail_update = false;
  JobDeps deps;
  deps.usb_badges = [&] { return on_cable; };
  // Records the size of the list, so "update 0" shows that the slots were told the cable is empty.
  deps.usb_update = [&](const std::vector<std::string>& macs) {
    if (fail_update) throw std::runtime_error("slot store down");
    calls.push_back("update " + std::to_string(macs.size()));
  };
  deps.usb_changed = [&](const std::string& kind, const badge::DirectBadgeRecord& rec) {
    calls.push_back(kind + " " + rec.path);
  };
  deps.usb_tick = [&] { calls.push_back("tick"); };

  badge::DirectBadgeRecord rec;
  rec.path = "/dev/hidraw3";
  _badge_usb_event(deps, "CONNECTED", rec);
  // Emptied before the event because the slots are updated from the list on the cable, not from
  // the event's record.
  on_cable.clear();
  _badge_usb_event(deps, "DISCONNECTED", rec);
  _badge_usb_tick(deps);
  // The tick refreshes the slots too, which accounts for the last "update 0" before "tick".
  EXPECT_EQ(calls, (std::vector<std::string>{"update 1", "CONNECTED /dev/hidraw3", "update 0",
                                             "DISCONNECTED /dev/hidraw3", "update 0", "tick"}));

  calls.clear();
  fail_update = true;
  _badge_usb_event(deps, "CONNECTED", rec);  // caught: the monitor never sees it
  // The slot update threw first, so the sessions were not told about this badge either.
  EXPECT_TRUE(calls.empty());
  std::size_t lines = 0;
  // Adds 1 for each exact match, so a second line for the same failure would be noticed.
  for (const std::string& m : cap.messages()) lines += m == "badgelink: USB badge CONNECTED not handled";
  EXPECT_EQ(lines, 1u);
  EXPECT_THROW(_badge_usb_tick(deps), std::runtime_error);  // the tick's failure reaches the monitor
  // The failed update also kept usb_tick from running.
  EXPECT_TRUE(calls.empty());
  // One failure leaves nothing behind in the callbacks: the next tick does both steps again.
  fail_update = false;
  _badge_usb_tick(deps);
  EXPECT_EQ(calls, (std::vector<std::string>{"update 0", "tick"}));
}

}  // namespace
}  // namespace talvenor::service
