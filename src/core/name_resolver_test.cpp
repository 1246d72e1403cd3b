// Look-ups and HTTP requests beside a name server that answers every UDP
// query "truncated" and holds every TCP retry: each ends by its own deadline
// or cancel, leaves no thread behind, and the first one after the name server
// turns prompt finds the name.
#include "core/name_resolver.h"

#include <gtest/gtest.h>


#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "core/http_client.h"
#include "core/transport_guard_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/stalling_name_server.h"

namespace talvenor::core::names {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvenor::testing::StallingNameServer;

// A name no earlier look-up of this process asked for.
std::string fresh_name(const char* what) {
  static int n = 0;
  return std::string(what) + "-" + std::to_string(++n) + ".test";
}

struct NameServerFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    set_name_servers(server.servers());
  }
  void TearDown() override { set_name_servers(""); }
  StallingNameServer server;
};

using NameResolver = NameServerFixture;

// Stops `stop` after `after`, on a thread of the test's own.
std::jthread stop_after(std::stop_source& stop, Clock::duration after) {
  return std::jthread([&stop, after] {
    std::this_thread::sleep_for(after);
    stop.request_stop();
  });
}

TEST_F(NameResolver, ALookupBesideAStallingServerEndsByItsDeadlineOrItsCancelAndLeavesNoThread) {
  const std::string name = fresh_name("stalled");
  server.add_name(name, "127.0.0.1");
  const std::size_t threads_before = talvenor::testing::process_thread_count();
  const struct {
    const char* what;
    Clock::duration deadline;
    std::optional<Clock::duration> cancel_at;
    LookupStatus expected;
  } rows[] = {
      {"deadline", 300ms, std::nullopt, LookupStatus::timed_out},
      {"cancel", 30s, 300ms, LookupStatus::cancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::stop_source stop;
    std::jthread canceller;
    const auto start = Clock::now();
    if (row.cancel_at) canceller = stop_after(stop, *row.cancel_at);
    const LookupResult r = look_up(name, start + row.deadline, stop.get_token());
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, row.expected) << r.error;
    EXPECT_TRUE(r.addresses.empty());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  // The truncated answers sent the resolver to TCP, where it was held.
  EXPECT_GE(server.truncated_answers(), 1u);
  EXPECT_GE(server.tcp_held(), 1u);
  EXPECT_EQ(talvenor::testing::process_thread_count(), threads_before);

  // The next look-up asks again and finds the name; a name not served is not found.
  server.set_prompt(true);
  LookupResult found = look_up(name, Clock::now() + 5s);
  EXPECT_EQ(found.status, LookupStatus::ok) << found.error;
  EXPECT_EQ(found.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(look_up(fresh_name("unknown"), Clock::now() + 5s).status, LookupStatus::not_found);
  EXPECT_GE(server.tcp_held(), 1u) << "the held connections stay held";
}

TEST_F(NameResolver, AddressesAndHostsFileNamesNeedNoNameServer) {
  const std::size_t asked = server.udp_queries();
  const struct {
    const char* host;
    const char* address;
  } rows[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const LookupResult r = look_up(row.host, Clock::now() + 2s);
    ASSERT_EQ(r.status, LookupStatus::ok) << r.error;
    if (row.address) EXPECT_EQ(r.addresses, std::vector<std::string>{row.address});
    else EXPECT_FALSE(r.addresses.empty());
  }
  EXPECT_EQ(server.udp_queries(), asked);
}

TEST_F(NameResolver, OnlyAnAnswerFoundIsKeptAndAStallIsAskedAgain) {
  const std::string name = fresh_name("kept");
  server.add_name(name, "127.0.0.1");
  EXPECT_EQ(look_up_cached(name, Clock::now() + 300ms).status, LookupStatus::timed_out);
  server.set_prompt(true);
  EXPECT_EQ(look_up_cached(name, Clock::now() + 5s).status, LookupStatus::ok);
  const std::size_t asked = server.udp_queries();
  server.set_prompt(false);
  const LookupResult again = look_up_cached(name, Clock::now() + 300ms);
  EXPECT_EQ(again.status, LookupStatus::ok);
  EXPECT_EQ(server.udp_queries(), asked) << "a kept answer asks nobody";
}

// HTTP requests to a name only that name server knows.
using NameResolverHttp = NameServerFixture;

TEST_F(NameResolverHttp, ARequestEndsByItsDeadlineItsCancelAndItsConnectTimeoutThenReachesItsHost) {
  talvenor::testing::BeastHttpServer peer;
  peer.set_handler([](const talvenor::testing::HttpExchange&) { return talvenor::testing::HttpReply{200, {}, "up"}; });
  const std::string name = fresh_name("console");
  server.add_name(name, "127.0.0.1");
  const std::string url = "http://" + name + ":" + std::to_string(peer.port()) + "/ping";
  http::Session session(std::make_shared<RecordingTransportGuard>());
  session.trust_env = false;
  const std::size_t threads_before = talvenor::testing::process_thread_count();

  using Fails = std::function<void(const std::string&)>;
  const struct {
    const char* what;
    http::Seconds timeout;
    std::optional<http::Seconds> deadline;
    std::optional<Clock::duration> cancel_at;
    Fails check;
  } rows[] = {
      {"deadline", http::Seconds(30), http::Seconds(0.4), std::nullopt,
       [](const std::string& e) { EXPECT_NE(e.find("not done within its deadline"), std::string::npos) << e; }},
      {"cancel", http::Seconds(30), std::nullopt, 400ms,
       [](const std::string& e) { EXPECT_NE(e.find("request cancelled"), std::string::npos) << e; }},
      {"connect time-out", http::Seconds(0.4), std::nullopt, std::nullopt,
       [](const std::string& e) { EXPECT_NE(e.find("Resolving timed out"), std::string::npos) << e; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::stop_source stop;
    std::jthread canceller;
    http::RequestOptions o;
    o.timeout = row.timeout;
    o.deadline = row.deadline;
    o.cancel = stop.get_token();
    const auto start = Clock::now();
    if (row.cancel_at) canceller = stop_after(stop, *row.cancel_at);
    std::string error = "no error";
    try {
      session.get(url, o);
    } catch (const http::RequestError& e) {
      error = e.what();
    }
    const auto took = Clock::now() - start;
    row.check(error);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
  }
  EXPECT_GE(server.tcp_held(), 1u);
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(talvenor::testing::process_thread_count(), threads_before) << "no look-up is left running";

  server.set_prompt(true);
  try {
    session.get("http://" + fresh_name("unknown") + "/", {.timeout = http::Seconds(5)});
    ADD_FAILURE() << "a name the server does not know was found";
  } catch (const http::ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not resolve host: unknown-"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Domain name not found"), std::string::npos) << e.what();
  }
  const http::Response r = session.get(url, {.timeout = http::Seconds(5)});
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.text(), "up");
}

}  // namespace
}  // namespace talvenor::core::names
