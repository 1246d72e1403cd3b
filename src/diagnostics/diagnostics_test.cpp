/*
 * Checks the diagnostics report from the driver down to single sections, comparing the JSON with
 * exact expected text wherever key order and number formatting matter. Most tests build a Rig,
 * which wires a fake clock, a temporary registry, a temporary folder and loopback sockets into one
 * DiagnosticsInputs. They override a few of its callbacks and then call either the driver or a
 * single collector. The callbacks capture the Rig's clock or locals of the test by reference, so
 * inputs must not outlive the test that built them. Failure cases are made by callbacks that
 * throw, and the expected JSON shows how much of a section survives.
 */
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "core/transport_guard_fake.h"
#include "diagnostics/error_ring.h"
#include "platform/memory_regions_fake.h"
#include "platform/process_stats_fake.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"

namespace talvenor::diagnostics {
namespace {

namespace lg = core::logging;
using std::chrono::milliseconds;

// Owns a fresh folder for one test and removes the whole tree when the object goes out of scope,
// so files from one test cannot change the sizes another one measures.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/diag_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters because an exception leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates missing parent folders first, so tests can name deep paths directly. The exact byte
// count matters to the size tests, and a count of 0 still creates an empty file.
void write_file(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, 'x');
}

// The order is part of the expectation: the full report is compared with this table index by
// index, so a section that is added or moved in the report has to be added or moved here too.
const char* const SECTION_KEYS[] = {
    "system", "threads", "mqtt", "adv_stream", "adv_other_stream", "cloud_sync", "bridges", "bridge_hid_raw",
    "bridge_internal", "bridge_registry_events", "usb_recovery", "readers", "users", "lsa_sessions_raw",
    "recent_events", "settings", "auth", "disk", "registry", "network", "sync", "services", "recent_errors",
    "firmware", "durer_update", "webauthn", "logon_health", "enrollment", "ssl_debug"};

// A closed loopback port (bound, never listening).
struct ClosedPort {
  // The socket stays open for the object's lifetime because the bind reserves the port. Closing it
  // early would let another process take the number and start listening on it.
  int fd = -1;
  std::uint16_t port = 0;
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which makes the kernel choose a free port at bind.
    // getsockname then reads the choice back, and ntohs turns it into host byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

// Like ClosedPort but with a backlog. The kernel completes incoming handshakes for a listening
// socket by itself, so a connect succeeds although nothing here calls accept.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Inputs that touch nothing outside the test's own folders and fakes.
struct Rig {
  // The constructor body stores pointers to clock and probe, and a lambda that captures this,
  // inside `in`. A Rig therefore has to stay where it was built; a copy or move would leave `in`
  // pointing at the old object.
  TempDir dir;
  core::FakeClock clock;
  platform::TempRegistry registry;
  ClosedPort qcm;
  DiagnosticsInputs in;
  Rig() {
    in.clock = &clock;
    // Opens the gate by default. Tests of the closed gate replace this callback after
    // construction.
    in.env.allowed = [] { return true; };
    in.env.program_data_dir = dir.path / "data";
    in.env.find_install_dir = [] { return std::nullopt; };
    in.env.fw_policy = [] { return std::nullopt; };
    in.env.registry = registry.shared();
    in.env.pipe_dir = dir.path / "pipes";
    // Sends the port check to a port that refuses connections, so the result does not depend on
    // what runs on the machine.
    in.env.qcm_port = qcm.port;
    // Sleeping only advances the fake clock, so code that waits through this callback finishes at
    // once and still sees the time pass.
    in.env.sleep = [this](double s) { clock.advance(std::chrono::duration<double>(s)); };
    in.env.memory = std::make_shared<platform::FakeMemoryRegions>();
    in.env.descriptors = std::make_shared<platform::FakeDescriptorCensus>();
    // probe is declared after `in`, but all members are initialised before the constructor body
    // runs, so its address already refers to a finished object here.
    in.entra_probe = &probe;
  }
  // Loopback only: nothing listens on port 1.
  EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = 1, .discovery_url = "http://127.0.0.1:1/k",
                                    .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
};

// ---------------------------------------------------------------- driver

TEST(DiagnosticsDriver, CloudSyncOffGivesThreeKeysAndRunsNothing) {
  Rig rig;
  // With the gate closed the driver must return before it calls a section. The flag proves that
  // the callback did not run, and the exact dump proves that no section key or _timings slipped
  // in.
  rig.in.env.allowed = [] { return false; };
  rig.in.request_id = "req-7";
  bool ran = false;
  const Json report = run_report(rig.in, {{"system", [&] {
                                            ran = true;
                                            return Json::object();
                                          }}});
  EXPECT_FALSE(ran);
  EXPECT_EQ(report.dump(), R"({"request_id":"req-7","timestamp":1704067200,"cloud_sync":"off - diagnostics not collected"})");
}

TEST(DiagnosticsDriver, FullReportHasEverySectionInOrderAndTimings) {
  Rig rig;
  const Json report = collect_diagnostics(rig.in);
  // Collecting the keys in iteration order lets the test check their sequence, which a lookup by
  // name would not show.
  std::vector<std::string> keys;
  for (auto& [k, v] : report.items()) keys.push_back(k);
  // 32 is request_id and timestamp, then the 29 sections, then _timings.
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys[0], "request_id");
  EXPECT_TRUE(report["request_id"].is_null());
  EXPECT_EQ(keys[1], "timestamp");
  // Sections start at index 2, after request_id and timestamp, so SECTION_KEYS[0] is compared with
  // keys[2] and SECTION_KEYS[28] with keys[30].
  for (std::size_t i = 0; i < 29; ++i) EXPECT_EQ(keys[i + 2], SECTION_KEYS[i]);
  EXPECT_EQ(keys[31], "_timings");
  EXPECT_EQ(report["_timings"]["sections_ms"].size(), 29u);
  EXPECT_TRUE(report["cloud_sync"].is_object());
  // Without the neighbours each section answers its own way.
  EXPECT_EQ(report["system"]["machine_id"], "unknown");
  // Without a hub the uptime is null and not 0, so a reader can tell "not known" from "just
  // started".
  EXPECT_TRUE(report["system"]["uptime_seconds"].is_null());
  EXPECT_EQ(report["mqtt"].dump(), R"({"connected":false,"reason":"no client"})");
  EXPECT_EQ(report["adv_stream"].dump(), R"({"available":false})");
  EXPECT_EQ(report["cloud_sync"].dump(), "{}");
  EXPECT_EQ(report["network"].dump(), "{}");
  EXPECT_EQ(report["sync"].dump(), "{}");
  EXPECT_EQ(report["bridges"].dump(), R"({"connected":[],"count":0})");
  EXPECT_EQ(report["webauthn"].dump(), R"({"error":"WebAuthNMonitor not attached to event_processor"})");
  EXPECT_EQ(report["bridge_hid_raw"]["available"], false);
  EXPECT_EQ(report["usb_recovery"].dump(), R"({"available":false})");
  EXPECT_EQ(report["readers"].dump(), R"({"connected":[],"count":0})");
  EXPECT_EQ(report["recent_events"].dump(), R"({"events":[],"count":0})");
  // Only the prefix is fixed; the rest of the message is left open.
  EXPECT_TRUE(report["auth"]["capabilities"]["error"].get<std::string>().starts_with("import failed: "));
  EXPECT_EQ(report["enrollment"]["state"].dump(), R"({"present":false})");
  // The report carries a status for the probe even when there is no result yet, so this section
  // reads "probing" here.
  EXPECT_EQ(report["logon_health"]["entra_reachability"]["status"], "probing");
  EXPECT_EQ(report["services"]["qcm_durer"]["running"], false);
  EXPECT_EQ(report["disk"]["local_db"]["db_error"], "no event database session");
  EXPECT_TRUE(report["recent_errors"].is_array());
}

TEST(DiagnosticsDriver, TimingsSortStablyAndTotalCoversEverySection) {
  Rig rig;
  // Builds a section whose only effect is to move the fake clock by ms, so each measured duration
  // is exact. ms is captured by value because the parameter is gone by the time the section runs.
  auto taking = [&](double ms) {
    return [&rig, ms] {
      rig.clock.advance(std::chrono::duration<double, std::milli>(ms));
      return Json::object();
    };
  };
  const Json report = run_report(rig.in, {{"a", taking(0.04)},
                                          {"b", taking(2.0)},
                                          {"c", taking(5.0)},
                                          {"d", taking(2.04)},
                                          {"e", taking(0.0)}});
  // Durations are rounded to one decimal before the descending sort. That makes b (2.0) and d
  // (2.04) equal, and the stable sort keeps b first although d took longer. The total is rounded
  // once from the exact sum: 0.04 + 2.0 + 5.0 + 2.04 + 0.0 = 9.08 gives 9.1, while adding the
  // rounded figures would give 9.0.
  EXPECT_EQ(report["_timings"].dump(),
            R"({"total_ms":9.1,"sections_ms":{"c":5.0,"b":2.0,"d":2.0,"a":0.0,"e":0.0}})");
}

TEST(DiagnosticsDriver, AnErrorEscapingASectionReachesTheCaller) {
  Rig rig;
  bool later = false;
  // The driver does not catch for its sections. Turning a failure into JSON is the job of _safe
  // inside a collector, so what escapes "b" ends the run and "c" is not called.
  EXPECT_THROW(run_report(rig.in, {{"a", [] { return Json::object(); }},
                                   {"b", []() -> Json { throw std::runtime_error("escaped"); }},
                                   {"c", [&] {
                                      later = true;
                                      return Json::object();
                                    }}}),
               std::runtime_error);
  EXPECT_FALSE(later);
}

TEST(DiagnosticsDriver, SafeFormsAndTheDebugLine) {
  // Captures at DEBUG because the failure line is a debug message; a higher level would leave the
  // capture empty.
  lg::ScopedCapture capture("talvenor_durer.diagnostics", lg::DEBUG);
  auto boom = []() -> Json { throw std::runtime_error("disk gone"); };
  struct Case {
    // nullopt asks for the error object, while a given fallback is returned as it stands and hides
    // the error text from the report.
    std::optional<Json> fallback;
    std::string expected;
  } cases[] = {
      {std::nullopt, R"({"error":"disk gone"})"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"alive", Json::array()}, {"dead", Json::array()}}, R"({"alive":[],"dead":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(_safe(boom, c.fallback).dump(), c.expected);
  // One line for each of the four cases: a fallback hides the error from the JSON but not from the
  // log.
  EXPECT_EQ(capture.messages().size(), 4u);
  EXPECT_EQ(capture.messages()[0], "Diagnostics section error: disk gone");
  // Emptied so that the last check sees just the lines from the two calls that follow.
  capture.clear();
  EXPECT_TRUE(_safe([] { return Json(); }, Json::object()).is_null());  // none stays none
  // A thrown int does not derive from std::exception and has no what(), so the fixed text stands
  // in for it.
  EXPECT_EQ(_safe([]() -> Json { throw 5; }).dump(), R"({"error":"unknown error"})");
  // Exactly one line also proves that the call returning null was not logged as a failure.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Diagnostics section error: unknown error"});
}

// ---------------------------------------------------------------- process and link

HubView hub_view(core::FakeClock& clock) {
  // Builds the hub that most tests start from; they then replace single callbacks. The lambdas
  // hold the clock by reference, so the clock must outlive the view. Callbacks not set here stay
  // empty.
  HubView v;
  v.machine_info = [] { return Json{{"machine_id", "m-42"}}; };
  // Worked out at each call, so this start time moves along with the wall clock. A test that needs
  // a fixed start has to replace the callback.
  v.service_start_time = [&clock] { return clock.time() - 59.9; };
  // As the hub counts it: from a start 59.9 s ago on the monotonic clock.
  v.uptime_seconds = [&clock, start = clock.monotonic() - std::chrono::milliseconds(59'900)] {
    return static_cast<std::int64_t>(std::chrono::duration<double>(clock.monotonic() - start).count());
  };
  // 157286400 bytes are 150 × 1048576, which the system section shows as 150.0 MB.
  v.process_reading = [] { return core::ProcessReading{157286400.0, 3.5}; };
  v.cloud_sync_enabled = [] { return std::optional<bool>(true); };
  v.cloud_sync_url = [] { return std::optional<std::string>(); };
  return v;
}

// The wall clock stepped 8 h either way: the start time reported moves with
// it, the uptime does not.
TEST(DiagnosticsProcess, AWallClockStepLeavesTheUptime) {
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    Rig rig;
    const double started = rig.clock.time() - 59.9;
    rig.in.hub = hub_view(rig.clock);
    // Pins the start to a number taken before the step. The default callback would compute it from
    // the stepped clock and the final comparison could not hold.
    rig.in.hub->service_start_time = [started] { return started; };
    // set_time moves just the wall clock. Uptime is counted on the monotonic clock, so the result
    // is the same for both directions of the step.
    rig.clock.set_time(rig.clock.time() + step);
    rig.clock.advance(std::chrono::seconds(10));
    const Json s = _collect_system(rig.in);
    // 59.9 s before the test plus the 10 s advance is 69.9 s, cut to 69.
    EXPECT_EQ(s["uptime_seconds"], 69);
    EXPECT_EQ(s["service_start_time"], started);
  }
}

TEST(DiagnosticsProcess, SystemFromTheHub) {
  Rig rig;
  rig.in.hub = hub_view(rig.clock);
  const Json s = _collect_system(rig.in);
  EXPECT_EQ(s["machine_id"], "m-42");
  EXPECT_EQ(s["uptime_seconds"], 59);
  EXPECT_EQ(s["memory_mb"], 150.0);
  EXPECT_EQ(s["cpu_percent"], 3.5);
  EXPECT_EQ(s["pid"], static_cast<std::int64_t>(::getpid()));
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // Compares the whole list, so a missing, extra or reordered key fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os_version", "machine_id", "durer_version", "uptime_seconds",
                                            "service_start_time", "pid", "memory_mb", "cpu_percent", "thread_count"}));
}

TEST(DiagnosticsProcess, SystemWithoutTheHubsSamplerSamplesOverATenthOfASecond) {
  Rig rig;
  rig.in.hub = hub_view(rig.clock);
  // An empty reading makes the collector fall back to its own sampler, made through the
  // environment below.
  rig.in.hub->process_reading = [] { return std::nullopt; };
  double cpu = 10.0;
  // The sampler reads CPU seconds through the reference to cpu, so the change made during the
  // sleep shows up in its next reading.
  rig.in.env.make_process_sampler = [&] {
    return core::make_self_process_sampler(rig.clock, [&cpu] { return cpu; }, 0.0);
  };
  // Replaces the Rig's sleep so that clock and CPU time move together. The gain of 0.05 CPU
  // seconds over 0.1 s elapsed is 50 percent; the starting value of 10.0 cancels out because the
  // difference is what counts.
  rig.in.env.sleep = [&](double s) {
    rig.clock.advance(std::chrono::duration<double>(s));
    cpu += 0.05;  // half of the 0.1 s
  };
  EXPECT_EQ(_collect_system(rig.in)["cpu_percent"], 50.0);
}

TEST(DiagnosticsProcess, ThreadsSortByCodePointAndKeepDuplicates) {
  // "W" (0x57) has a lower code point than "w" (0x77), so "Worker" comes first. Two threads may
  // share a name, and both must stay in the list.
  const Json t = threads_section({{"worker", true}, {"Worker", true}, {"worker", true}, {"gone", false}});
  EXPECT_EQ(t.dump(), R"({"alive":["Worker","worker","worker"],"dead":["gone"]})");
  // The live list may hold other threads as well, so the test looks for the main thread instead of
  // comparing the whole list.
  const Json live = _collect_threads();
  EXPECT_NE(std::find(live["alive"].begin(), live["alive"].end(), Json("MainThread")), live["alive"].end());
}

TEST(DiagnosticsProcess, MqttClientWithoutConfiguration) {
  cloud::DurerMqtt::Dependencies d;
  // A closed gate keeps this test about the section's output for a client that is not connected.
  d.gate_allowed = [] { return false; };
  auto client = cloud::DurerMqtt::create(Json{{"machine_id", "m1"}}, d);
  const Json m = _collect_mqtt(client);
  EXPECT_EQ(m["connected"], false);
  // Host and port each show as "?" when the configuration lacks them, so the key keeps its
  // host:port form.
  EXPECT_EQ(m["broker"], "?:?");
  EXPECT_EQ(m["tls"], false);
  EXPECT_TRUE(m["grants"].is_object());
}

TEST(DiagnosticsProcess, StreamSections) {
  Rig rig;
  rig.in.hub = hub_view(rig.clock);
  // The snapshot leaves out three fields the section promises. Its own fields must come first in
  // their order, followed by the absent ones as null.
  rig.in.hub->adv_stream_snapshot = [] {
    return std::optional<Json>(Json{{"requested_format", "compact"}, {"frames_published", 3}});
  };
  EXPECT_EQ(_collect_adv_stream(rig.in, ADV_STREAM).dump(),
            R"({"available":true,"requested_format":"compact","frames_published":3,)"
            R"("topic_granted":null,"topic":null,"reconnect_pending":null})");
  EXPECT_EQ(_collect_adv_stream(rig.in, ADV_OTHER_STREAM).dump(), R"({"available":false})");
  // A snapshot that throws gives an empty object, which differs from {"available":false} for a
  // stream that has no snapshot. The call without a stream name must reach this same callback.
  rig.in.hub->adv_stream_snapshot = []() -> std::optional<Json> { throw std::runtime_error("lock broken"); };
  EXPECT_EQ(_collect_adv_stream(rig.in).dump(), "{}");
  EXPECT_EQ(_collect_cloud_sync(rig.in).dump(), R"({"enabled":true,"url":null})");
}

// ---------------------------------------------------------------- disk

TEST(DiagnosticsDisk, TreeTotalsAndBreakdown) {
  TempDir t;
  const fs::path root = t.path / "data";
  // Sizes are in units of 1048576 bytes, so this file counts as 1.0 and the log below as 2.0. With
  // the file link counted at its target's size, the total is 1 + 2 + 1 = 4.0.
  write_file(root / "a.txt", 1048576);
  write_file(root / "logs" / "sub" / "big.log", 2097152);
  fs::create_directories(root / "empty");
  // Lies outside the root and is reached through a directory link. If the walk followed that link,
  // the total would grow by about 2.86.
  write_file(t.path / "elsewhere" / "huge", 3000000);
  fs::create_directory_symlink(t.path / "elsewhere", root / "linked");
  fs::create_symlink(root / "a.txt", root / "alias.txt");  // a file link counts its target
  auto [total, breakdown] = _dir_total_and_breakdown(root);
  EXPECT_EQ(total, 4.0);
  // Files and folders directly under the root get one entry each, folders with a trailing slash
  // and their nested content summed. Entries without any size, such as the empty folder and the
  // directory link, are left out.
  EXPECT_EQ(breakdown.size(), 3u);
  EXPECT_EQ(breakdown["a.txt"], 1.0);
  EXPECT_EQ(breakdown["alias.txt"], 1.0);
  EXPECT_EQ(breakdown["logs/"], 2.0);
  EXPECT_FALSE(breakdown.contains("empty/"));
  EXPECT_FALSE(breakdown.contains("linked/"));
  EXPECT_EQ(_dir_size_mb(root), 4.0);

  write_file(t.path / "mb" / "f", 1000000);
  EXPECT_EQ(core::pytext::round(_dir_size_mb(t.path / "mb"), 2), 0.95);
  // 1000000 / 1048576 is 0.95367, and breakdown entries are rounded to three decimals, giving
  // 0.954.
  EXPECT_EQ(_dir_total_and_breakdown(t.path / "mb").second["f"], 0.954);

  // A path that is a plain file or does not exist counts as 0.0 and does not throw.
  EXPECT_EQ(_dir_size_mb(root / "a.txt"), 0.0);
  EXPECT_EQ(_dir_size_mb(t.path / "missing"), 0.0);
  EXPECT_EQ(_dir_total_and_breakdown(t.path / "missing").second.dump(), "{}");
  // For a single file, absence is an empty optional, which keeps a missing file apart from one of
  // size zero.
  EXPECT_FALSE(_file_size_mb(t.path / "missing"));
}

TEST(DiagnosticsDisk, SectionWithCountsAndFailures) {
  Rig rig;
  write_file(*rig.in.env.program_data_dir / "local_db.db", 2048);
  rig.in.env.find_install_dir = [&] { return std::optional<fs::path>(rig.dir.path); };
  // An otherwise empty hub is enough here, since the section takes its event counts from the one
  // callback set below.
  rig.in.hub = HubView{};
  int calls = 0;
  // The argument selects the count: nullopt for all events, false for unsent and true for sent.
  rig.in.hub->count_events = [&](std::optional<bool> sent) -> std::int64_t {
    ++calls;
    if (sent && *sent) throw std::runtime_error("database disk image is malformed");
    // Tests whether a filter was given, not its value. A filter of true has already thrown, so 40
    // is the answer for unsent and 1040 for all.
    return sent ? 40 : 1040;
  };
  const Json d = _collect_disk(rig.in);
  EXPECT_EQ(d["install_dir"]["path"], rig.dir.path.string());
  // The failing sent count must not discard the two counts that worked, so both stay next to
  // db_error. The file's 2048 bytes are about 0.002 MB and round to 0.0.
  EXPECT_EQ(d["local_db"].dump(), R"({"path":")" + (*rig.in.env.program_data_dir / "local_db.db").string() +
                                      R"(","size_mb":0.0,"total_events":1040,"events_unsent":40,)"
                                      R"("db_error":"database disk image is malformed"})");
  EXPECT_EQ(calls, 3);

  rig.in.hub->count_events = [](std::optional<bool>) -> std::int64_t { return 0; };
  fs::remove(*rig.in.env.program_data_dir / "local_db.db");
  EXPECT_EQ(_collect_disk(rig.in)["local_db"]["size_mb"].dump(), "0");  // missing file: the integer 0
}

// ---------------------------------------------------------------- registry, network, sync, services

TEST(DiagnosticsRegistry, ValueMapsAndEffective) {
  platform::TempRegistry reg;
  auto policy = reg->create_key(platform::HKLM, POLICY_KEY);
  policy.set_value("CloudSyncUrl", platform::RegistryValue::sz(""));
  // The explicit length fixes the value at two bytes. Binary data is shown as lower-case hex
  // without separators, here 01ab.
  policy.set_value("LogLevel", platform::RegistryValue::binary(std::string("\x01\xAB", 2)));
  auto durer = reg->create_key(platform::HKLM, DURER_KEY);
  durer.set_value("CloudSyncEnabled", platform::RegistryValue::dword(1));
  // The %HOST% part must come back as written; the report shows the stored text and does not
  // expand it.
  durer.set_value("CloudSyncUrl", platform::RegistryValue::expand_sz("https://%HOST%/api/"));
  durer.set_value("ApiAuthToken", platform::RegistryValue::sz("secret-token"));
  // The reader takes a fixed set of names, so this value must not appear in the output.
  durer.set_value("Other", platform::RegistryValue::sz("ignored"));
  const Json p = _read_values(reg.hive(), POLICY_KEY);
  const Json a = _read_values(reg.hive(), DURER_KEY);
  EXPECT_EQ(p.dump(), R"({"CloudSyncUrl":"","LogLevel":"01ab"})");
  // The custom delimiter j is needed because the text contains a closing parenthesis followed by a
  // quote, after "(set", which would end a plain raw string early.
  EXPECT_EQ(a.dump(), R"j({"CloudSyncEnabled":1,"CloudSyncUrl":"https://%HOST%/api/","ApiAuthToken":"(set)"})j");
  // Each name is resolved on its own: a policy value wins where one is present, and the other key
  // fills in the rest. CloudSyncUrl is set in both and comes from policy.
  EXPECT_EQ(registry_section(p, a)["effective"].dump(),
            R"({"CloudSyncEnabled":{"value":1,"source":"durer"},"CloudSyncUrl":{"value":"","source":"policy"},)"
            R"j("LogLevel":{"value":"01ab","source":"policy"},"ApiAuthToken":{"value":"(set)","source":"durer"}})j");
  EXPECT_EQ(registry_section(p, a)["policy_path"], "HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer");

  // The token itself must not reach the report, so its value is reduced to a marker. Zero numbers
  // and empty lists count as empty, and a non-zero number or a filled list or byte string as set.
  struct Case {
    platform::RegistryValue value;
    std::string shown;
  } tokens[] = {{platform::RegistryValue::sz(""), "(empty)"},
                {platform::RegistryValue::dword(0), "(empty)"},
                {platform::RegistryValue::qword(7), "(set)"},
                {platform::RegistryValue::multi_sz({}), "(empty)"},
                {platform::RegistryValue::multi_sz({"a"}), "(set)"},
                {platform::RegistryValue::binary("x"), "(set)"}};
  for (const Case& c : tokens) {
    durer.set_value("ApiAuthToken", c.value);
    EXPECT_EQ(_read_values(reg.hive(), DURER_KEY)["ApiAuthToken"], c.shown);
  }
  durer.set_value("LogLevel", platform::RegistryValue::multi_sz({"DEBUG", "x"}));
  // 5000000000 is above the 32-bit limit of 4294967295, so a reader that narrowed the value would
  // fail here.
  durer.set_value("CloudSyncEnabled", platform::RegistryValue::qword(5000000000ULL));
  EXPECT_EQ(_read_values(reg.hive(), DURER_KEY)["LogLevel"].dump(), R"(["DEBUG","x"])");
  EXPECT_EQ(_read_values(reg.hive(), DURER_KEY)["CloudSyncEnabled"], 5000000000ULL);

  // A key that does not exist gives an empty object, while a key that cannot be opened, below,
  // gives an _error entry.
  EXPECT_EQ(_read_values(reg.hive(), "SOFTWARE\\Nothing\\Here").dump(), "{}");
  platform::Registry::Options denied;
  denied.vfs = platform::access_denied_vfs();
  platform::Registry shut(reg.path(), denied);
  const Json err = _read_values(shut, DURER_KEY);
  ASSERT_TRUE(err.contains("_error"));
  // The _error entry describes the failed read and must not be merged as though it were a setting.
  EXPECT_FALSE(registry_section(err, Json::object())["effective"].contains("_error"));
}

TEST(DiagnosticsNetwork, HealthUrlResolvesTheDotSegment) {
  // Trailing slashes are dropped and the last path segment gives way to "health", so /a/b///
  // becomes /a/health. A base without a path stays at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"https://qdm.talvenor.invalid/api/", "https://qdm.talvenor.invalid/health"},
      {"https://qdm.talvenor.invalid/api", "https://qdm.talvenor.invalid/health"},
      {"http://127.0.0.1:8443/a/b///", "http://127.0.0.1:8443/a/health"},
      {"https://host.invalid", "https://host.invalid/health"},
  };
  for (const auto& [base, probe] : cases) EXPECT_EQ(health_url(base), probe) << base;
}

TEST(DiagnosticsNetwork, GateOffAndMissingUrl) {
  Rig rig;
  // The gate is checked before the hub, so the section explains itself even though this Rig has no
  // hub.
  rig.in.env.allowed = [] { return false; };
  EXPECT_EQ(_collect_network(rig.in).dump(), R"({"cloud_sync":"off - QDM not probed"})");
  rig.in.env.allowed = [] { return true; };
  EXPECT_EQ(_collect_network(rig.in).dump(), "{}");
  rig.in.hub = hub_view(rig.clock);
  rig.in.hub->cloud_sync_url = [] { return std::optional<std::string>(""); };
  EXPECT_EQ(_collect_network(rig.in).dump(), "{}");
}

TEST(DiagnosticsNetwork, UnreachableConsoleStillChecksTheName) {
  Rig rig;
  ClosedPort closed;
  rig.in.hub = hub_view(rig.clock);
  // The host is a numeric loopback address, so it resolves without a name server and the
  // connection fails at the closed port instead.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port) + "/api/";
  rig.in.hub->cloud_sync_url = [url] { return std::optional<std::string>(url); };
  rig.in.env.http_guard = std::make_shared<core::RecordingTransportGuard>();
  const Json n = _collect_network(rig.in);
  // The two checks are independent: a refused connection gives an error and no response time, yet
  // the name check still runs and succeeds.
  EXPECT_EQ(n["backend_reachable"], false);
  EXPECT_EQ(n["backend_url"], url);
  EXPECT_TRUE(n.contains("backend_error"));
  EXPECT_FALSE(n.contains("backend_response_ms"));
  EXPECT_EQ(n["dns_resolution_ok"], true);
}

TEST(DiagnosticsSync, CountsAndSilentFailure) {
  Rig rig;
  EXPECT_EQ(_collect_sync(rig.in).dump(), "{}");
  rig.in.hub = HubView{};
  rig.in.hub->count_events = [](std::optional<bool> sent) -> std::int64_t {
    // This section needs just the sent and unsent counts; a request for the total is made to fail.
    if (!sent) throw std::logic_error("total not asked");
    if (*sent) throw std::runtime_error("no such table: event");
    return 40;
  };
  // The failed count simply leaves its key out. Unlike the disk section, nothing here reports the
  // error text.
  EXPECT_EQ(_collect_sync(rig.in).dump(), R"({"events_unsent":40})");
}

TEST(DiagnosticsServices, PipeAndPort) {
  Rig rig;
  const Json none = _collect_services(rig.in);  // pipe folder missing, port closed
  EXPECT_EQ(none.dump(), R"({"qcm_durer":{"port":17620,"running":false},)"
                         R"("named_pipe":{"pipe_name":"\\\\.\\pipe\\talvenor_durer_reader_event_pipe","exists":false}})");
  // write_file also creates the missing pipe folder. The upper-case name must not match, because
  // the lookup is case-sensitive.
  write_file(*rig.in.env.pipe_dir / "TALVENOR_DURER_READER_EVENT_PIPE", 0);  // case counts
  EXPECT_EQ(_collect_services(rig.in)["named_pipe"]["exists"], false);
  write_file(*rig.in.env.pipe_dir / "talvenor_durer_reader_event_pipe", 0);
  Listener listening;
  rig.in.env.qcm_port = listening.port;
  const Json some = _collect_services(rig.in);
  EXPECT_EQ(some["named_pipe"]["exists"], true);
  EXPECT_EQ(some["qcm_durer"]["running"], true);
  // The report names the fixed port 17620 even though the check went to the listener's port, so
  // the environment setting redirects the check without changing what is shown.
  EXPECT_EQ(some["qcm_durer"]["port"], 17620);
}

// ---------------------------------------------------------------- recent errors and firmware

TEST(DiagnosticsFirmware, PolicyBridgesAndCache) {
  TempDir t;
  const Json pinned = {{"mode", "pinned"}, {"target_version", "2.1.0"}};
  // Every entry counts toward the total, including the empty object and the null, but just the
  // first has the target version: 1 of 4.
  const std::vector<Json> infos = {Json{{"fw_version", "2.1.0"}}, Json{{"fw_version", "2.0.9"}}, Json::object(),
                                   Json()};
  EXPECT_EQ(firmware_section(pinned, infos, t.path).dump(),
            R"({"policy":{"mode":"pinned","target_version":"2.1.0"},"bridges_on_target":1,"bridges_total":4})");
  const Json hold = {{"mode", "hold"}};
  // Without bridge data the two counts are left out, and without a cache folder so are the cache
  // keys.
  EXPECT_EQ(firmware_section(hold, std::nullopt, t.path).dump(), R"({"policy":{"mode":"hold"}})");
  // An entry without fw_version must not match a policy without target_version; two missing values
  // are not an equal version.
  EXPECT_EQ(firmware_section(hold, infos, t.path)["bridges_on_target"], 0);  // no target: none on it
  EXPECT_EQ(firmware_section(Json::object(), std::nullopt, t.path).dump(), "{}");
  // An existing but empty cache folder gives a size of 0.0 and an empty list, whereas a missing
  // one gives neither key.
  fs::create_directories(t.path / ".firmware_cache");
  EXPECT_EQ(firmware_section(std::nullopt, std::nullopt, t.path).dump(),
            R"({"cache_dir_size_mb":0.0,"cached_files":[]})");
  write_file(t.path / ".firmware_cache" / "bridge-2.1.0.zip", 1048576);
  EXPECT_EQ(firmware_section(std::nullopt, std::nullopt, t.path).dump(),
            R"({"cache_dir_size_mb":1.0,"cached_files":["bridge-2.1.0.zip"]})");
}

TEST(DiagnosticsRecentErrors, IsTheRingsSnapshot) {
  const Json recent = _collect_recent_errors();
  EXPECT_TRUE(recent.is_array());
  // Compares sizes from two snapshots taken one after the other, which holds as long as no error
  // is recorded between them.
  EXPECT_EQ(recent.size(), error_ring::snapshot().size());
}

}  // namespace
}  // namespace talvenor::diagnostics
