// collect_logs: the request table, the worker's early answers, and a whole
// run against a loopback console (build, reserve, PUT, acknowledgement and
// the live event).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using testing::FakeMqttClient;
using testing::PipelineRig;

// Checks collect_logs from the parsing of its payload up to the stop of a busy hub. Three fixtures
// build on each other: one with a fake MQTT client and a private temporary folder, one that adds a
// loopback console, a data folder and an open gate, and one whose console never answers. Many
// tests call the worker directly, so its answers are complete on return; the others go through the
// command dispatcher and have to wait or stop the hub first. Recorded diagnostics stand for
// acknowledgements, and the temporary folder is checked for leftover bundles.
Json obj(std::string_view text) { return Json::parse(text); }

// The process's threads as the kernel counts them.
std::size_t process_threads() {
  std::size_t n = 0;
  // Linux lists one directory per thread of the process here, so counting entries counts threads,
  // including those of the test's own servers.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls every millisecond until the predicate holds or the limit passes. Past the limit it asks
// once more, so a condition that came true during the last sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Leaves out the optional keys, so the request keeps its defaults.
Json collect_logs_command(const std::string& request_id) {
  return Json{{"command", "collect_logs"}, {"request_id", request_id}};
}

// Every row is a payload and the three fields it must produce. Wrong types fall back to the
// default, 24 for the hours, while numbers out of range are clamped to 1 to 168. The rows keep an
// absent include apart from an empty list.
TEST(CollectLogsRequestTable, KeysOfEveryKind) {
  using Words = std::optional<std::vector<std::string>>;
  struct Case {
    const char* payload;
    Words include;
    std::optional<std::string> requested_by;
    int hours;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt, 24},
      {R"({"include": ["logs", 5, "event_logs", null, ["x"]]})", Words{{"logs", "event_logs"}}, std::nullopt, 24},
      {R"({"include": "logs"})", std::nullopt, std::nullopt, 24},
      {R"({"include": []})", Words{std::vector<std::string>{}}, std::nullopt, 24},
      {R"({"include": [1, true]})", Words{std::vector<std::string>{}}, std::nullopt, 24},
      {R"({"requested_by": ""})", std::nullopt, std::string(""), 24},
      {R"({"requested_by": 7})", std::nullopt, std::nullopt, 24},
      {R"({"event_log_hours": 0})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": -5})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": 500})", std::nullopt, std::nullopt, 168},
      {R"({"event_log_hours": 2.9})", std::nullopt, std::nullopt, 2},
      {R"({"event_log_hours": -0.5})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": 1e300})", std::nullopt, std::nullopt, 168},
      {R"({"event_log_hours": 18446744073709551615})", std::nullopt, std::nullopt, 168},
      {R"({"event_log_hours": -9223372036854775808})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": true})", std::nullopt, std::nullopt, 24},
      {R"({"event_log_hours": "48"})", std::nullopt, std::nullopt, 24},
      {R"({"event_log_hours": null})", std::nullopt, std::nullopt, 24},
  };
  // The payload is streamed into each check, so a failure names its row.
  for (const auto& c : cases) {
    const CollectLogsRequest r = _collect_logs_request(obj(c.payload));
    EXPECT_EQ(r.include, c.include) << c.payload;
    EXPECT_EQ(r.requested_by, c.requested_by) << c.payload;
    EXPECT_EQ(r.event_log_hours, c.hours) << c.payload;
  }
}

// Base fixture with a fake MQTT client. TMPDIR points at a folder of its own, so any file with the
// bundle prefix in it came from this test.
class CollectLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The half second is deliberate: the event's timestamp is expected as the whole number
    // 1760000000.
    rig.set_time(1760000000.5);
    hub = rig.make_hub();
    // Taken after make_hub, which is what creates the client; a new hub needs this pointer fetched
    // again.
    client = rig.last_mqtt();
  }
  std::vector<fs::path> temp_bundles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("talvenor-logs-")) out.push_back(e.path());
    }
    return out;
  }
  talvenor::testing::TempDir tmp{"collect-logs-tmp"};
  // Needs tmp to be constructed first, so the two must stay in this order.
  talvenor::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
};

TEST_F(CollectLogsTest, CloudSyncOffAtTheWorkerSendsNothing) {
  rig.allowed = false;
  // Called directly and not through the dispatcher, so the worker has finished when the checks
  // run.
  hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r1");
  EXPECT_TRUE(client->diagnostics().empty());
  EXPECT_TRUE(temp_bundles().empty());
  EXPECT_TRUE(cap.contains("collect_logs ignored: cloud sync is off"));
}

TEST_F(CollectLogsTest, NoTokenGivesTheFixedMessageAndNoFile) {
  // Cloud sync stays on here, so the worker gets past its first check and stops at the missing
  // token.
  rig.token.reset();
  hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r2");
  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "error");
  EXPECT_EQ(acks[0]["request_id"], "r2");
  EXPECT_EQ(acks[0]["command"], "collect_logs");
  EXPECT_EQ(acks[0]["message"],
            "durer has no auth token (unenrolled or token not yet minted); cannot authenticate POST "
            "/api/log_bundles/reserve");
  EXPECT_TRUE(temp_bundles().empty());
}

// The worker against a console on loopback, through the process's gated
// session (a test gate that is on), over a data folder with two log files.
class CollectLogsConsoleTest : public CollectLogsTest {
 protected:
  // The gate, the data folder and the rig's values are set before the base SetUp, because that
  // call makes the hub from the rig.
  void SetUp() override {
    settings::set_gate_for_testing(&gate);
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "talvenor_durer.log") << "first line\n";
    std::ofstream(data_dir / "enrollment.json") << R"({"enrolled": true})";
    rig.base_url = srv.base_url() + "/api/";
    rig.machine_info["machine_id"] = "m-logs";
    rig.proofs = Json::array({Json{{"kind", "test"}}});
    CollectLogsTest::SetUp();
  }
  // The hub goes first, so no worker is left to use the gate when it is taken away.
  void TearDown() override {
    hub.reset();
    settings::set_gate_for_testing(nullptr);
  }
  // Sets fixed replies for the two calls of an upload. The handler keeps its own copies, so a test
  // can call this again for each case.
  void console(HttpReply reserve, HttpReply upload) {
    srv.set_handler([reserve, upload](const HttpExchange& x) {
      if (x.target == "/api/log_bundles/reserve") return reserve;
      if (x.target == "/api/log_bundles/b1/upload") return upload;
      return HttpReply{404, {}, "no such path " + x.target};
    });
  }
  talvenor::testing::TempDir data{"collect-logs-data"};
  // Points the bundle builder's data folder at the scratch one; data has to be declared before it.
  talvenor::testing::ScopedEnv programdata{"PROGRAMDATA", data.path().string()};
  const fs::path data_dir = data.path() / "TalvenorDurer";
  core::FakeClock gate_clock;
  // The gate is always on and has its own clock, apart from the rig's time.
  settings::QdmGate gate{settings::QdmGate::Options{
      .clock = &gate_clock, .read = [] { return settings::CloudSyncState{true, "test switch"}; }}};
  BeastHttpServer srv;
  // The upload path lacks "/api", and the handler in console() answers only the path with it, so a
  // PUT that arrives proves the join with the base URL.
  const HttpReply reserved{201, {}, R"({"bundle_id":"b1","upload_url":"/log_bundles/b1/upload"})"};
};

TEST_F(CollectLogsConsoleTest, UploadsTheBundleAcknowledgesAndAnnouncesIt) {
  std::string received;
  // Any request other than the reservation is taken as the upload. Its body is kept, so the
  // archive's first bytes and the acknowledged size can be checked against it.
  srv.set_handler([&](const HttpExchange& x) -> HttpReply {
    if (x.target == "/api/log_bundles/reserve") return reserved;
    received = x.body;
    return {200, {}, R"({"bundle_id":"b1","size_bytes":)" + std::to_string(x.body.size()) + R"(,"sha256":"c0ffee"})"};
  });
  // The hours are left out, while include names exactly the two kinds of file in the data folder.
  hub->_collect_logs_worker(_collect_logs_request(obj(R"({"include": ["logs", "enrollment"], "requested_by": "ops"})")),
                            "r-ok");
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json reserve_body = Json::parse(reqs[0].body);
  EXPECT_EQ(reserve_body["requested_by"], "ops");
  EXPECT_EQ(reserve_body["machine_id"], "m-logs");
  // Compared with the rig's own value, so the proofs must reach the console unchanged.
  EXPECT_EQ(reserve_body["auth_proofs"], rig.proofs);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(reqs[1].header("X-Original-Filename").value_or("").starts_with("talvenor-logs-"));
  EXPECT_TRUE(reqs[1].header("X-Original-Filename").value_or("").ends_with(".zip"));
  EXPECT_EQ(received.substr(0, 4), std::string("PK\x03\x04"));  // a zip archive

  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "ok");
  EXPECT_EQ(acks[0]["command"], "collect_logs");
  EXPECT_EQ(acks[0]["request_id"], "r-ok");
  EXPECT_EQ(acks[0]["bundle_id"], "b1");
  // The size comes from the console's reply, which counted the bytes it received; this ties the
  // acknowledgement to the real upload.
  EXPECT_EQ(acks[0]["size_bytes"], received.size());
  EXPECT_EQ(acks[0]["sha256"], "c0ffee");

  const auto events = client->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "log_bundle_ready");
  EXPECT_EQ(events[0]["timestamp"], 1760000000);  // whole seconds
  const Json& event = events[0]["event"];
  EXPECT_EQ(event["bundle_id"], "b1");
  EXPECT_EQ(event["sha256"], "c0ffee");
  // One log file and the enrollment file.
  EXPECT_EQ(event["archived_files"], 2);
  EXPECT_EQ(event["request_id"], "r-ok");
  EXPECT_TRUE(temp_bundles().empty());
}

// Each case fails at a different point: the reservation is refused, the upload is refused, or the
// reservation's reply cannot be parsed. All must give one error acknowledgement, no live event and
// no leftover file.
TEST_F(CollectLogsConsoleTest, RefusalsAcknowledgeTheErrorAndLeaveNoFile) {
  struct Case {
    HttpReply reserve;
    HttpReply upload;
    std::string message;
    Json bundle_id;
  };
  // Only the second case has a bundle id, since its reservation succeeded before the upload
  // failed. An empty message means that the exact text is not compared, only that there is one.
  const std::vector<Case> cases = {
      {{500, {}, "down"}, {}, "reserve failed: HTTP 500 down", nullptr},
      {reserved, {413, {}, "too big"}, "upload failed: HTTP 413 too big", "b1"},
      {{201, {}, "not json"}, {}, "", nullptr},  // the parser's own text
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    console(c.reserve, c.upload);
    // The client keeps the acknowledgements of earlier cases, so each case is checked as one more
    // than before.
    const std::size_t before = client->diagnostics_count();
    hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r-" + std::to_string(i));
    const auto acks = client->diagnostics();
    ASSERT_EQ(acks.size(), before + 1) << i;
    const Json& ack = acks.back();
    EXPECT_EQ(ack["status"], "error") << i;
    EXPECT_EQ(ack["request_id"], "r-" + std::to_string(i));
    if (!c.message.empty()) {
      EXPECT_EQ(ack["message"], c.message);
    }
    EXPECT_TRUE(ack["message"].is_string() && !ack["message"].get<std::string>().empty()) << ack.dump();
    EXPECT_EQ(ack["bundle_id"], c.bundle_id) << ack.dump();
    EXPECT_TRUE(temp_bundles().empty()) << i;
  }
  EXPECT_TRUE(client->events().empty());
}

// A console that sends the PUT on to plain http off this machine gets an error back, and
// the host it named not a byte.
TEST_F(CollectLogsConsoleTest, APutRedirectedToPlainHttpElsewhereIsAnError) {
  BeastHttpServer sink;
  // Would accept the bundle with a success, so a body that got through would show in the request
  // count as well as in the acknowledgement.
  sink.set_handler([](const HttpExchange&) { return HttpReply{200, {}, R"({"bundle_id":"b1"})"}; });
  // Resolves every name to loopback, so storage.test would reach the sink if a connection were
  // made. Without it, a failed name lookup could make the test pass for the wrong reason.
  settings::qdm_http::set_resolver_for_testing(
      [](const std::string&, int) { return std::vector<std::string>{"127.0.0.1"}; });
  // A 307 keeps the method and the body, so following it would send the whole bundle again to the
  // new host.
  console(reserved, {307, {{"Location", "http://storage.test:" + std::to_string(sink.port()) + "/put"}}, ""});
  hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r-307");
  // Restored before the assertions, because the resolver is global and an ASSERT that fails leaves
  // the test at once.
  settings::qdm_http::set_resolver_for_testing(nullptr);
  EXPECT_EQ(sink.request_count(), 0u);
  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "error");
  EXPECT_EQ(acks[0]["message"], "request body over plain http to storage.test refused after a redirect");
  EXPECT_TRUE(client->events().empty());
  EXPECT_TRUE(temp_bundles().empty());
}

// The hub's own cloud sync check still says yes here and only the gate is off, so the worker gets
// past its early return. The outcome is therefore an error acknowledgement, unlike the silence
// when rig.allowed is false.
TEST_F(CollectLogsConsoleTest, GateOffAtUploadTimeSendsNothingAndAcknowledgesTheError) {
  console(reserved, {200, {}, "{}"});
  std::atomic<bool> on{false};
  settings::QdmGate off{settings::QdmGate::Options{
      .clock = &gate_clock, .read = [&on] { return settings::CloudSyncState{on.load(), "test switch"}; }}};
  settings::set_gate_for_testing(&off);
  hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r-off");
  // The local gate dies with this test, so the fixture's gate is put back before any assertion can
  // return early.
  settings::set_gate_for_testing(&gate);
  EXPECT_EQ(srv.request_count(), 0u);
  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "error");
  EXPECT_EQ(acks[0]["bundle_id"], nullptr);
  EXPECT_TRUE(temp_bundles().empty());
}

// Goes through the dispatcher, so the bundle is built on a worker and the test has to wait for the
// acknowledgement.
TEST_F(CollectLogsConsoleTest, DispatcherRunsTheCommandOnAWorker) {
  console(reserved, {200, {}, R"({"bundle_id":"b1","size_bytes":1,"sha256":"x"})"});
  hub->_handle_mqtt_command(obj(R"({"command": "collect_logs", "request_id": "r-cmd", "event_log_hours": 2})"));
  ASSERT_TRUE(client->wait_for_diagnostics(1));
  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "ok");
  EXPECT_EQ(acks[0]["request_id"], "r-cmd");
  // The acknowledgement arrives before the worker removes its file, so the stop comes first and
  // the folder is checked after it.
  hub->shutdown(10.0);
  EXPECT_EQ(hub->owned_thread_count(), 0u);
  EXPECT_TRUE(temp_bundles().empty());
}

// A console that takes the reservation and never answers, so the one
// running bundle holds its worker until the stop cuts its request.
class CollectLogsHeldTest : public CollectLogsConsoleTest {
 protected:
  // Replaces the console's handler after the base setup; every request now stalls, and
  // reservations are counted as they arrive.
  void SetUp() override {
    CollectLogsConsoleTest::SetUp();
    srv.set_handler([this](const HttpExchange& x) {
      if (x.target == "/api/log_bundles/reserve") ++reserves;
      HttpReply held;
      held.stall = true;
      return held;
    });
  }
  std::atomic<int> reserves{0};
};

// Floods the hub while the first upload is held, then stops it. The test covers the limit of one
// running and four waiting commands, the refusals past it, and the stop of both kinds.
TEST_F(CollectLogsHeldTest, FourHundredCommandsKeepOneWorkerAndThosePastTheWaitAreRefused) {
  // Taken after the setup, so the hub's and the server's threads are already in the baseline.
  const std::size_t before = process_threads();
  std::size_t most = before;
  for (int i = 0; i < 400; ++i) {
    hub->_handle_mqtt_command(collect_logs_command("r" + std::to_string(i)));
    // Sampled after each command, so a thread that lives only briefly during the flood has a
    // chance of being counted.
    most = std::max(most, process_threads());
  }
  // Waits until the running command has reached the console, so the next sample includes its
  // connection.
  ASSERT_TRUE(eventually([&] { return reserves.load() >= 1; }));
  most = std::max(most, process_threads());
  EXPECT_LE(most - before, 3u) << "threads before: " << before;  // the worker and its one connection
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_most", static_cast<int>(most));
  EXPECT_EQ(hub->owned_thread_count(), 1u);

  // One runs, four wait, the other 395 are answered at once.
  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 395u);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    const Json& ack = acks[i];
    // r0 runs and r1 to r4 wait, so the first refusal is r5. Index 0 is r5 and index 394 is r399,
    // which also shows that refusals keep the order of the commands.
    EXPECT_EQ(ack["request_id"], "r" + std::to_string(i + 5));
    EXPECT_EQ(ack["command"], "collect_logs");
    EXPECT_EQ(ack["status"], "error");
    EXPECT_EQ(ack["message"], "too many collect_logs commands in progress (1 running, 4 waiting)");
    EXPECT_EQ(ack["bundle_id"], nullptr);
  }
  EXPECT_TRUE(cap.contains("collect_logs refused: too many collect_logs commands in progress"));

  // With cloud sync off the refusal is silent, as the worker's answer is.
  rig.allowed = false;
  hub->_handle_mqtt_command(collect_logs_command("r-off"));
  // The refused command added nothing to the 395 acknowledgements already there.
  EXPECT_EQ(client->diagnostics_count(), 395u);
  rig.allowed = true;

  // The stop cuts the running upload and runs none of those waiting.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub->shutdown(5.0));
  // Well below the five seconds allowed, so the stalled request must have been cut and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(hub->owned_thread_count(), 0u);
  // Still one reservation, so none of the four waiting commands reached the console during the
  // stop.
  EXPECT_EQ(reserves.load(), 1);
  EXPECT_TRUE(cap.contains("4 queued collect_logs commands not run: the pipeline is stopping"));
  const auto after = client->diagnostics();
  // The 395 refusals and one answer from the running command; the four that waited get a log line
  // and no acknowledgement.
  ASSERT_EQ(after.size(), 396u);
  EXPECT_EQ(after.back()["request_id"], "r0");  // the cut one answers its error
  EXPECT_EQ(after.back()["status"], "error");
  EXPECT_TRUE(temp_bundles().empty());
}

// Commands from one thread, the stop from another, at varying points: each
// stop ends within its bound and leaves no worker behind.
TEST_F(CollectLogsHeldTest, CommandsAndAStopFromTwoThreadsEndWithinTheBound) {
  for (int round = 0; round < 6; ++round) {
    if (round > 0) {
      // A hub that was shut down is not used again. The first round takes the one from SetUp,
      // later rounds make their own and fetch its client.
      hub = rig.make_hub();
      client = rig.last_mqtt();
    }
    // Once the stop has begun, _cmd_collect_logs throws. An exception leaving this thread would
    // end the process, so the test also relies on the dispatcher to contain it.
    std::thread commands([&] {
      for (int i = 0; i < 50; ++i) hub->_handle_mqtt_command(collect_logs_command("s" + std::to_string(i)));
    });
    // Moves the stop from 0 to 2000 microseconds after the thread starts, in steps of 400, so it
    // lands at different points of the flood.
    std::this_thread::sleep_for(std::chrono::microseconds(400 * round));
    const auto t0 = std::chrono::steady_clock::now();
    const bool ended = hub->shutdown(5.0);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The thread uses the hub, so it is joined before the hub is reset. Joining before the count
    // also means that late commands are covered by the check for no owned threads.
    commands.join();
    EXPECT_TRUE(ended) << round;
    EXPECT_LT(took, std::chrono::seconds(3)) << round;
    EXPECT_EQ(hub->owned_thread_count(), 0u) << round;
    hub.reset();
  }
  // The counter runs over all six rounds. It can be lower, because a stop may come before the
  // worker has sent its reservation.
  EXPECT_LE(reserves.load(), 6);  // at most the one running bundle per hub
}

}  // namespace
}  // namespace talvenor::events
