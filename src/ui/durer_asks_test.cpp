#include "ui/durer_asks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "ui/control_link_fake.h"

namespace talvenor::ui {
namespace {

using Json = LinkJson;

TEST(DurerLinkTest, FromErrorAndServiceState) {
  const ControlError no_pipe("not running", 2);
  const ControlError denied("denied", 5);
  const ControlError refused("refused");
  const std::runtime_error other("boom");
  const std::tuple<const std::exception*, std::optional<std::string>, const char*> cases[] = {
      {nullptr, "RUNNING", "busy"},
      {&no_pipe, "START_PENDING", "busy"},
      {&denied, "CONTINUE_PENDING", "busy"},
      {&no_pipe, "STOPPED", "not_running"},
      {&denied, "STOPPED", "not_running"},
      {nullptr, "NOT_INSTALLED", "not_running"},
      {nullptr, "UNKNOWN", "not_running"},
      {nullptr, "PAUSED", "not_running"},
      {&no_pipe, std::nullopt, "not_running"},
      {&no_pipe, "", "not_running"},
      {&denied, std::nullopt, "busy"},
      {&refused, std::nullopt, "busy"},
      {&other, std::nullopt, "busy"},
      {nullptr, std::nullopt, "busy"},
  };
  for (const auto& [err, state, want] : cases)
    EXPECT_EQ(durer_link_from_error(err, state), want) << (err ? err->what() : "-") << " " << state.value_or("none");
}

struct Peer {
  std::shared_ptr<FakeControlLink> link = std::make_shared<FakeControlLink>();
  std::optional<std::string> service = "RUNNING";
  int service_queries = 0;
  std::vector<double> reply_timeouts;
  bool no_client = false;
  AskOptions options() {
    return {.client_factory = [this](double t) -> std::shared_ptr<ControlLink> {
              reply_timeouts.push_back(t);
              if (no_client) return nullptr;
              return link;
            },
            .query_service = [this] {
              ++service_queries;
              return service;
            }};
  }
};

TEST(AskDurerTest, RecordComesBackUpWithoutAskingTheService) {
  Peer p;
  p.link->reply("enrollment_status", Json{{"ok", true}, {"enrollment", {{"enrolled", false}}}});
  const auto [record, link] = _ask_durer(ask_status(), p.options());
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["enrolled"], false);
  EXPECT_EQ(link, "up");
  EXPECT_EQ(p.service_queries, 0);
  EXPECT_EQ(p.reply_timeouts, (std::vector<double>{10.0}));
}

TEST(AskDurerTest, ReplyDeadlineFollowsTheRequestsWait) {
  Peer p;
  _ask_durer(ask_check_now(10), p.options());
  _ask_durer(ask_check_now(0), p.options());
  _ask_durer(ask_fast(), p.options());
  EXPECT_EQ(p.reply_timeouts, (std::vector<double>{20.0, 10.0, 10.0}));
  const auto reqs = p.link->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].command, "enrollment_check_now");
  EXPECT_EQ(reqs[2].command, "enrollment_fast");
  EXPECT_EQ(reqs[2].args.dump(), R"({"seconds":60})");
}

TEST(AskDurerTest, NoRecordFallsBackOnTheService) {
  struct Case {
    const char* name;
    std::optional<ControlError> error;
    Json reply;
    bool no_client;
    std::optional<std::string> service;
    const char* want;
  } cases[] = {
      {"no client, running", std::nullopt, Json(), true, "RUNNING", "busy"},
      {"no client, stopped", std::nullopt, Json(), true, "STOPPED", "not_running"},
      {"no client, no service", std::nullopt, Json(), true, std::nullopt, "busy"},
      {"no pipe, no service", ControlError("x", 2), Json(), false, std::nullopt, "not_running"},
      {"no pipe, starting", ControlError("x", 2), Json(), false, "START_PENDING", "busy"},
      {"denied, stopped", ControlError("x", 5), Json(), false, "STOPPED", "not_running"},
      {"denied, no service", ControlError("x", 5), Json(), false, std::nullopt, "busy"},
      {"unavailable", ControlError("not running yet", std::nullopt, true), Json(), false, "RUNNING", "busy"},
      {"silent agent", ControlError("The agent did not answer.\n\ntimed out"), Json(), false, "RUNNING", "busy"},
      {"older agent", std::nullopt, Json{{"ok", true}}, false, "RUNNING", "busy"},
      {"not an object", std::nullopt, Json{{"ok", true}, {"enrollment", "x"}}, false, "STOPPED", "not_running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    p.no_client = c.no_client;
    p.service = c.service;
    if (c.error) p.link->fail("enrollment_status", *c.error);
    if (!c.reply.is_null()) p.link->reply("enrollment_status", c.reply);
    const auto [record, link] = _ask_durer(ask_status(), p.options());
    EXPECT_FALSE(record);
    EXPECT_EQ(link, c.want);
    EXPECT_EQ(p.service_queries, 1);
  }
}

TEST(AskDurerTest, AFailingFactoryReachesTheCaller) {
  AskOptions o{.client_factory = [](double) -> std::shared_ptr<ControlLink> { throw std::runtime_error("no"); },
               .query_service = [] { return std::optional<std::string>("RUNNING"); }};
  EXPECT_THROW(_ask_durer(ask_status(), o), std::runtime_error);
}

TEST(WindowWaitsTest, CancelEndsTheAsksInFlightAndLaterOnesAndSleeps) {
  Peer p;
  p.link->set_latency(std::chrono::seconds(30));
  auto waits = std::make_shared<WindowWaits>();
  AskOptions options = p.options();
  options.waits = waits;
  const auto start = std::chrono::steady_clock::now();
  std::thread asking([&] { _ask_durer(ask_status(), options); });
  while (p.link->count("enrollment_status") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool slept_out = false;
  std::thread sleeping([&] {
    try {
      waits->sleep(30);
    } catch (const WindowClosed&) {
      slept_out = true;
    }
  });
  waits->cancel();
  asking.join();
  sleeping.join();
  EXPECT_TRUE(slept_out);
  EXPECT_TRUE(waits->cancelled());
  // An ask that starts after the close has its link cancelled before it waits.
  auto later = std::make_shared<FakeControlLink>();
  later->set_latency(std::chrono::seconds(30));
  p.link = later;
  _ask_durer(ask_status(), options);
  EXPECT_THROW(waits->sleep(0), WindowClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CheckResultTest, Rows) {
  const std::string S(SERVICE_NOT_RUNNING), D(DURER_NOT_ANSWERING);
  const Probe tls{"tls", "the connection was refused"};
  const Probe html{"html", "web page"};
  const Probe ok{"ok", "the QDM answers", true};
  const double now = 1000;
  auto rec = [](Json j) { return std::optional<Json>(std::move(j)); };
  struct Case {
    std::optional<Json> status;
    std::optional<Probe> probe;
    const char* host;
    const char* link;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "", "not_running", S},
      {std::nullopt, std::nullopt, "", "busy", D},
      {std::nullopt, std::nullopt, "", "up", D},
      {rec({{"enrolled", true}, {"last_result", "approved"}, {"org_id", "acme"}}), {}, "", "up",
       "Approved into organization acme - finishing (the agent is collecting its first token)."},
      {rec({{"enrolled", true}, {"last_result", "unreachable"}}), {}, "q.corp", "up",
       "Enrolled, but the agent cannot reach the QDM at q.corp right now; it keeps retrying."},
      {rec({{"enrolled", true}, {"last_result", "mint_failed"}, {"org_id", ""}}), {}, "", "up",
       "Enrolled, but getting an access token from the QDM is failing (it answered with an error); the agent "
       "retries by itself."},
      {rec({{"enrolled", true}, {"last_result", "rate_limited"}}), {}, "h", "up",
       "Enrolled, but the QDM at h asked the agent to slow down; it retries shortly."},
      {rec({{"enrolled", true}, {"last_result", "cloud_sync_off"}}), {}, "", "up",
       "Enrolled, but cloud sync is turned off on this PC, so the agent does not contact the QDM."},
      {rec({{"enrolled", true}, {"completed", false}, {"org_id", nullptr}}), {}, "", "up",
       "Enrolled. Nothing more to do here."},
      {rec({{"completed", false}, {"last_result", "approved"}}), {}, "", "up",
       "The agent is still talking to the QDM; this window updates by itself."},
      {rec({{"last_result", "auto_enrolled"}, {"org_id", "o"}}), {}, "", "up",
       "Approved into organization o - finishing."},
      {rec({{"has_code", true}, {"approval_code_expires_at", 999}, {"last_result", nullptr}}), {}, "", "up",
       "The code on this screen has expired, so it can no longer be claimed. Use \"Get a new code\": a new one will "
       "appear here shortly."},
      {rec({{"has_code", true}, {"approval_code_expires_at", 1000}, {"last_result", "pending"}}), {}, "", "up",
       "Still waiting for an administrator to approve this PC."},
      {rec({{"has_code", true}, {"approval_code_expires_at", 999}, {"last_result", "rejected"}}), {}, "", "up",
       "An administrator rejected this request. The agent asks again; a new code will appear here."},
      {rec({{"last_result", "pending"}}), {}, "", "up",
       "Still waiting for an administrator to approve this PC in the QDM's Pending Enrollments list."},
      {rec({{"last_result", "expired"}}), {}, "", "up", "The code expired - getting a new one."},
      {rec({{"last_result", "ticket_unknown"}}), {}, "", "up",
       "This QDM doesn't know this PC's request - was the PC pointed at another QDM? The agent is asking again; a "
       "new code will appear here shortly."},
      {rec({{"last_result", "unreachable"}}), html, "h", "up",
       "The QDM address at h answers with a web page - use the QDM's API address, e.g. " +
           std::string(EXAMPLE_QDM_URL) + "."},
      {rec({{"last_result", "unreachable"}}), std::nullopt, "", "up", "Can't reach the QDM."},
      {rec({{"last_result", "unreachable"}}), ok, "", "up", "Can't reach the QDM."},
      {rec({{"last_result", "unreachable"}}), tls, "H", "up", "Can't reach the QDM at H (the connection was refused)."},
      {rec({{"last_result", "rate_limited"}}), {}, "", "up", "The QDM asked the agent to slow down; it tries again shortly."},
      {rec({{"last_result", "rotation_denied"}}), {}, "", "up",
       "The QDM holds a different key for this PC. An administrator must reset this machine's enrollment there."},
      {rec({{"last_result", "cloud_sync_off"}}), {}, "", "up",
       "Cloud sync is turned off on this PC, so the agent does not contact the QDM."},
      {rec({{"last_result", "not_enrolled"}}), {}, "", "up", "The QDM answered with an error; the agent retries by itself."},
      {rec({{"last_result", "something_new"}}), {}, "", "up", "The agent has not heard from the QDM yet."},
      {rec(Json::object()), {}, "", "up", "The agent has not heard from the QDM yet."},
      // A last result that is no text is neither none nor "pending".
      {rec({{"has_code", true}, {"approval_code_expires_at", 999}, {"last_result", 5}}), {}, "", "up",
       "The agent has not heard from the QDM yet."},
      {rec({{"has_code", true}, {"approval_code_expires_at", 999}, {"last_result", {{"pending", 1}}}}), {}, "", "up",
       "The agent has not heard from the QDM yet."},
      {rec({{"has_code", true}, {"approval_code_expires_at", 999}, {"last_result", Json::array({"pending"})}}), {},
       "", "up", "The agent has not heard from the QDM yet."},
      // Members of the wrong type count as absent.
      {rec({{"has_code", "yes"}, {"approval_code_expires_at", 999}, {"enrolled", 1}, {"org_id", 7},
            {"completed", "no"}, {"last_result", "pending"}}),
       {}, "", "up", "Still waiting for an administrator to approve this PC in the QDM's Pending Enrollments list."},
      {rec({{"has_code", true}, {"approval_code_expires_at", "999"}, {"last_result", nullptr}}), {}, "", "up",
       "The agent has not heard from the QDM yet."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_check_result(c.status, c.probe, c.host, {.durer_link = c.link, .now = now}), c.want)
        << (c.status ? c.status->dump() : "none");
  }
  EXPECT_EQ(describe_check_result(std::nullopt), S);  // the default link
}

}  // namespace
}  // namespace talvenor::ui
