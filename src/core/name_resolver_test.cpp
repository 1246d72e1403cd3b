// Look-ups and HTTP requests beside a name server that answers every UDP
// query "truncated" and holds every TCP retry: each ends by its own deadline
// or cancel, leaves no thread behind, and the first one after the name server
// turns prompt finds the name. Beside one that drops AAAA, the A answer is
// used at once; resolv.conf's options and a name server's interface hold; a
// kept answer lives its TTL, and a kept connection needs no look-up.
#include "core/name_resolver.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/process.h"
#include "core/transport_guard_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/scratch.h"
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

TEST_F(NameResolverHttp, AKeptConnectionCarriesRequestsWhileTheNameServerFails) {
  talvenor::testing::BeastHttpServer peer;
  peer.set_handler([](const talvenor::testing::HttpExchange&) { return talvenor::testing::HttpReply{200, {}, "up"}; });
  const std::string name = fresh_name("kept-alive");
  server.add_name(name, "127.0.0.1");
  server.set_prompt(true);
  const std::string url = "http://" + name + ":" + std::to_string(peer.port()) + "/ping";
  http::Session session(std::make_shared<RecordingTransportGuard>());
  session.trust_env = false;
  ASSERT_EQ(session.get(url, {.timeout = http::Seconds(5)}).status_code, 200);

  // The answer kept is forgotten and the name server stalls: the open
  // connection still carries every request, and nobody is asked.
  set_name_servers(server.servers());
  server.set_prompt(false);
  const std::size_t asked = server.udp_queries();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    try {
      EXPECT_EQ(session.get(url, {.timeout = http::Seconds(2)}).status_code, 200);
    } catch (const http::RequestError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(server.udp_queries(), asked);
  EXPECT_EQ(peer.connection_count(), 1u);
  EXPECT_EQ(peer.request_count(), 4u);

  // Once that connection is closed, the next request must look the host up.
  EXPECT_EQ(session.get(url, {.headers = {{"Connection", "close"}}, .timeout = http::Seconds(2)}).status_code, 200);
  EXPECT_THROW(session.get(url, {.timeout = http::Seconds(0.5)}), http::ConnectTimeout);
  EXPECT_EQ(peer.request_count(), 5u);

  // A session without that connection must look the host up, and cannot.
  http::Session other(std::make_shared<RecordingTransportGuard>());
  other.trust_env = false;
  EXPECT_THROW(other.get(url, {.timeout = http::Seconds(0.5)}), http::ConnectTimeout);
  EXPECT_GT(server.udp_queries(), asked);
}

TEST_F(NameResolver, AKeptAnswerLivesItsTtlThenServesOnceMoreWhenTheNameServerFails) {
  const std::string name = fresh_name("ttl");
  server.add_name(name, "127.0.0.1", 1);
  server.set_prompt(true);
  ASSERT_EQ(look_up_cached(name, Clock::now() + 5s).status, LookupStatus::ok);
  std::size_t asked = server.udp_queries();
  EXPECT_EQ(look_up_cached(name, Clock::now() + 5s).status, LookupStatus::ok);
  EXPECT_EQ(server.udp_queries(), asked) << "kept within its TTL";
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(look_up_cached(name, Clock::now() + 5s).status, LookupStatus::ok);
  EXPECT_GT(server.udp_queries(), asked) << "asked again once its TTL of 1 s has passed";

  // Past its life again, and the name server stalls: the kept answer serves
  // once, leaving half the time for the connect, then no more.
  std::this_thread::sleep_for(1100ms);
  server.set_prompt(false);
  const auto start = Clock::now();
  const LookupResult again = look_up_cached(name, start + 2s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(again.status, LookupStatus::ok) << again.error;
  EXPECT_EQ(again.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(look_up_cached(name, Clock::now() + 300ms).status, LookupStatus::timed_out);
}

// Runs `body` on a thread in a network namespace of its own (its loopback up,
// then `ip` run with each of `setup`); empty, or why it could not.
std::string in_own_network(const std::vector<std::vector<std::string>>& setup, const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("no network namespace of its own here: ") + std::strerror(errno);
      return;
    }
    std::vector<std::vector<std::string>> all{{"link", "set", "lo", "up"}};
    all.insert(all.end(), setup.begin(), setup.end());
    for (std::vector<std::string> command : all) {
      command.insert(command.begin(), "ip");
      ProcessOptions o;
      o.timeout = 10s;
      const ProcessResult r = run_process(command, o);
      if (r.timed_out || r.exit_code != 0) {
        why = "ip " + command[1] + " " + command[2] + " failed: " + r.output;
        return;
      }
    }
    body();
  });
  t.join();
  return why;
}

// Name servers on port 53 of loopback addresses, named by a resolv.conf of the test's own.
struct ResolvConfFixture : ::testing::Test {
  void TearDown() override { set_resolv_conf(""); }
  // A resolv.conf naming `servers`, with `extra` lines after them.
  void write_resolv_conf(const std::vector<std::string>& servers, const std::string& extra) {
    std::ofstream out(path);
    for (const auto& s : servers) out << "nameserver " << s << "\n";
    out << extra;
    out.close();
    set_resolv_conf(path.string());
  }
  // In a network namespace of its own (with a global IPv6 address when
  // said), a name server on port 53 that knows one name and drops every
  // query of type `dropped`, named by the test's resolv.conf with `extra`.
  std::string with_dropping_server(bool global_ipv6, std::uint16_t dropped, const std::string& extra,
                                   const std::function<void(StallingNameServer&, const std::string&)>& body) {
    std::vector<std::vector<std::string>> setup;
    if (global_ipv6) setup.push_back({"-6", "addr", "add", "2001:db8::1/64", "dev", "lo", "nodad"});
    return in_own_network(setup, [&] {
      auto server = StallingNameServer::on_port_53();
      ASSERT_TRUE(server);
      const std::string name = fresh_name("dropping");
      server->add_name(name, "127.0.0.1");
      server->set_prompt(true);
      server->drop_type(dropped);
      write_resolv_conf({server->ip()}, extra);
      body(*server, name);
    });
  }
  talvenor::testing::TempDir dir{"resolv-conf"};
  std::filesystem::path path = dir.path() / "resolv.conf";
};

using NameResolverFamilies = ResolvConfFixture;

TEST_F(NameResolverFamilies, AnAAnswerIsUsedAtOnceBesideANameServerThatDropsAaaa) {
  const struct {
    const char* what;
    bool global_ipv6;
    const char* options;
  } rows[] = {
      {"a global IPv6 address", true, ""},
      {"single-request", true, "options single-request\n"},
      {"no global IPv6 address: AAAA not asked", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string why = with_dropping_server(row.global_ipv6, 28, row.options, [&](auto& server, auto& name) {
      const auto start = Clock::now();
      const LookupResult r = look_up(name, start + 5s);
      const auto took = Clock::now() - start;
      EXPECT_EQ(r.status, LookupStatus::ok) << r.error;
      EXPECT_EQ(r.addresses, std::vector<std::string>{"127.0.0.1"});
      EXPECT_LT(took, 1s);
      EXPECT_EQ(server.queries_of(1), 1u);
      if (row.global_ipv6) EXPECT_GE(server.dropped(), 1u);
      else EXPECT_EQ(server.queries_of(28), 0u);
      // A name that does not exist needs no AAAA answer either.
      const auto asked_at = Clock::now();
      EXPECT_EQ(look_up(fresh_name("unknown"), asked_at + 5s).status, LookupStatus::not_found);
      EXPECT_LT(Clock::now() - asked_at, 1s);
    });
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

using NameResolverOptions = ResolvConfFixture;

TEST_F(NameResolverOptions, TimeoutAttemptsAndSingleRequestHoldAndEveryAttemptFitsTheDeadline) {
  // A name server that drops every A query, in a namespace without a global
  // IPv6 address (A alone is asked) unless said.
  const struct {
    const char* what;
    const char* options;
    Clock::duration deadline;
    LookupStatus expected;
    Clock::duration at_least, below;
    std::size_t a_queries;
    bool global_ipv6 = false;
    std::size_t aaaa_queries = 0;
  } rows[] = {
      {"timeout:1 attempts:1", "options timeout:1 attempts:1\n", 10s, LookupStatus::failed, 900ms, 1600ms, 1},
      {"timeout:1 attempts:2 (1 s, then 2 s)", "options attempts:2 timeout:1\n", 10s, LookupStatus::failed, 2800ms,
       3600ms, 2},
      {"defaults: the retry comes before a 3 s deadline", "", 3s, LookupStatus::timed_out, 2900ms, 3500ms, 2},
      {"single-request: AAAA waits for A", "options single-request attempts:1\n", 1s, LookupStatus::timed_out, 900ms,
       1500ms, 1, true, 0},
      {"AAAA asked beside A without it", "options attempts:1\n", 1s, LookupStatus::timed_out, 900ms, 1500ms, 1, true,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string why = with_dropping_server(row.global_ipv6, 1, row.options, [&](auto& server, auto& name) {
      const auto start = Clock::now();
      const LookupResult r = look_up(name, start + row.deadline);
      const auto took = Clock::now() - start;
      EXPECT_EQ(r.status, row.expected) << r.error;
      EXPECT_GE(took, row.at_least);
      EXPECT_LT(took, row.below);
      EXPECT_EQ(server.queries_of(1), row.a_queries);
      EXPECT_EQ(server.queries_of(28), row.aaaa_queries);
    });
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

TEST_F(NameResolverOptions, RotateSharesLookUpsAmongTheNameServers) {
  const struct {
    const char* options;
    bool both_asked;
  } rows[] = {{"options rotate\n", true}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    const std::string why = in_own_network({}, [&] {
      auto first = StallingNameServer::on_port_53();
      auto second = StallingNameServer::on_port_53();
      ASSERT_TRUE(first && second);
      const std::string name = fresh_name("rotated");
      for (auto* s : {first.get(), second.get()}) {
        s->add_name(name, "127.0.0.1");
        s->set_prompt(true);
      }
      write_resolv_conf({first->ip(), second->ip()}, row.options);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(look_up(name, Clock::now() + 5s).status, LookupStatus::ok);
      EXPECT_GE(first->queries_of(1), 1u);
      if (row.both_asked) EXPECT_GE(second->queries_of(1), 1u);
      else EXPECT_EQ(second->queries_of(1), 0u);
    });
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

TEST_F(NameResolverOptions, ALinkLocalNameServerIsAskedOnItsInterface) {
  const std::string why = in_own_network({{"-6", "addr", "add", "fe80::53/64", "dev", "lo", "nodad"}}, [&] {
    StallingNameServer server("fe80::53%lo", 53);
    ASSERT_TRUE(server.ready());
    const std::string name = fresh_name("link-local");
    server.add_name(name, "127.0.0.1");
    server.set_prompt(true);
    write_resolv_conf({"fe80::53%lo"}, "");
    const LookupResult r = look_up(name, Clock::now() + 5s);
    EXPECT_EQ(r.status, LookupStatus::ok) << r.error;
    EXPECT_EQ(r.addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_GE(server.queries_of(1), 1u);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace talvenor::core::names
