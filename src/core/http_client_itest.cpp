// The HTTP client against real peers on loopback: openssl s_server (TLS,
// whole prepared responses), a Boost.Beast server (POST, reuse, redirects,
// time-outs) and tinyproxy.
#include "core/http_client.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <cstring>
#include <stop_token>
#include <thread>

#include "core/transport_guard_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/loopback_tcp.h"

namespace talvenor::core::http {
namespace {

using testing::BeastHttpServer;
using testing::HttpExchange;
using testing::HttpReply;
using Call = RecordingTransportGuard::Call;
using namespace std::chrono_literals;

struct NoProxyEnv {
  NoProxyEnv() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
  }
};

platform::tls::TlsContextPtr trusting(const std::filesystem::path& ca) {
  auto ctx = platform::tls::TlsContext::create_client();
  ctx->load_verify_locations({.cafile = ca.string()});
  return ctx;
}

// Maps test names to 127.0.0.1 and counts look-ups.
struct LoopbackResolver {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  Resolver resolver() {
    return [count = count](const std::string&, int) {
      ++*count;
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
};

class HttpClientPeers : public ::testing::Test {
 protected:
  NoProxyEnv env_;
  std::shared_ptr<RecordingTransportGuard> guard_ = std::make_shared<RecordingTransportGuard>();
};

TEST_F(HttpClientPeers, GetsWholeResponsesFromOpensslOverTrustedTls) {
  const auto& pki = testing::TestPki::shared();
  testing::OpenSslHttpServer srv({
      {"ok.txt", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Test: yes\r\n\r\nhello"},
      {"fail.txt", "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\nboom"},
  });
  Session s(guard_);
  RequestOptions o{.timeout = Seconds(10), .tls_context = trusting(pki.ca_cert)};
  Response ok = s.get(srv.base_url() + "/ok.txt", o);
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.content, "hello");
  EXPECT_EQ(ok.headers.get("x-test"), "yes");
  // A 500 answer is a response, not an error.
  Response fail = s.get(srv.base_url() + "/fail.txt", o);
  EXPECT_EQ(fail.status_code, 500);
  EXPECT_EQ(fail.reason, "Internal Server Error");
  EXPECT_EQ(fail.content, "boom");
  EXPECT_FALSE(fail.ok());
  EXPECT_THROW(fail.raise_for_status(), HttpError);
  EXPECT_EQ(guard_->calls().front(), (Call{TransportUse::kLookup, "127.0.0.1"}));
}

TEST_F(HttpClientPeers, TrustsThePlatformDefaultContextWhenNoneIsGiven) {
  const auto& pki = testing::TestPki::shared();
  testing::OpenSslHttpServer srv(std::map<std::string, std::string>{{"ok.txt", "HTTP/1.0 200 OK\r\n\r\nfine"}});
  auto saved = platform::tls::default_https_context_factory();
  platform::tls::set_default_https_context_factory(
      [&](const platform::tls::HttpsContextRequest&) { return trusting(pki.ca_cert); });
  try {
    Session s(guard_);
    EXPECT_EQ(s.get(srv.base_url() + "/ok.txt", {.timeout = Seconds(10)}).content, "fine");
  } catch (...) {
    platform::tls::set_default_https_context_factory(saved);
    throw;
  }
  platform::tls::set_default_https_context_factory(saved);
}

TEST_F(HttpClientPeers, RefusesAnUntrustedCertificateUnlessVerificationIsOff) {
  const auto& pki = testing::TestPki::shared();
  testing::OpenSslHttpServer srv(std::map<std::string, std::string>{{"ok.txt", "HTTP/1.0 200 OK\r\n\r\nfine"}});
  Session s(guard_);
  RequestOptions o{.timeout = Seconds(10), .tls_context = trusting(pki.other_ca_cert)};
  EXPECT_THROW(s.get(srv.base_url() + "/ok.txt", o), SslError);
  o.verify = false;
  EXPECT_EQ(s.get(srv.base_url() + "/ok.txt", o).content, "fine");
  // A name the certificate does not hold fails the host check.
  Session named(guard_, {.resolver = LoopbackResolver().resolver()});
  RequestOptions trusted{.timeout = Seconds(10), .tls_context = trusting(pki.ca_cert)};
  EXPECT_THROW(named.get("https://not-in-cert.test:" + std::to_string(srv.port()) + "/ok.txt", trusted),
               SslError);
}

TEST_F(HttpClientPeers, NeverReusesAConnectionVerifiedUnderAnotherTrust) {
  const auto& pki = testing::TestPki::shared();
  BeastHttpServer srv(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  Session s(guard_);
  auto trusted = trusting(pki.ca_cert);
  EXPECT_EQ(s.get(srv.base_url() + "/a", {.tls_context = trusted}).content, "ok");
  EXPECT_THROW(s.get(srv.base_url() + "/b", {.tls_context = trusting(pki.other_ca_cert)}), SslError);
  EXPECT_THROW(s.get(srv.base_url() + "/c"), SslError);  // the default trust does not know the test CA
  EXPECT_EQ(s.get(srv.base_url() + "/d", {.tls_context = trusted}).content, "ok");
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(HttpClientPeers, PostsJsonAndRawBodies) {
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange& x) {
    return HttpReply{201, {{"Content-Type", "application/json"}}, R"({"got": )" + nlohmann::json(x.body).dump() + "}"};
  });
  Session s(guard_);
  Response r = s.post(srv.base_url() + "/push", {.json = nlohmann::ordered_json{{"b", 2}, {"a", "x"}},
                                                 .timeout = Seconds(10)});
  EXPECT_EQ(r.status_code, 201);
  EXPECT_EQ(r.json()["got"], R"({"b": 2, "a": "x"})");
  r = s.put(srv.base_url() + "/raw", {.headers = {{"Content-Type", "text/plain"}}, .data = std::string("a\0b", 3)});
  EXPECT_EQ(r.json()["got"], std::string("a\0b", 3));
  r = s.post(srv.base_url() + "/empty");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[2].header("Content-Type"));
  EXPECT_FALSE(reqs[2].header("Expect"));
}

// A body served from a string in blocks, counting reads and rewinds.
struct StringBody {
  std::string data;
  std::size_t pos = 0;
  int reads = 0;
  int rewinds = 0;
  std::size_t largest = 0;
  int fail_at_read = -1;  // throw on this read (0-based)
  BodyReader reader() {
    return BodyReader{data.size(),
                      [this](char* buf, std::size_t max) -> std::size_t {
                        if (reads++ == fail_at_read) throw std::runtime_error("reader refused");
                        largest = std::max(largest, max);
                        std::size_t n = std::min(max, data.size() - pos);
                        std::memcpy(buf, data.data() + pos, n);
                        pos += n;
                        return n;
                      },
                      [this] {
                        ++rewinds;
                        pos = 0;
                      }};
  }
};

TEST_F(HttpClientPeers, StreamsABodyInBoundedBlocksAndResendsItAfter307) {
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange& x) {
    if (x.target == "/moved") return HttpReply{307, {{"Location", "/up"}}, ""};
    return HttpReply{200, {}, std::to_string(x.body.size())};
  });
  StringBody body;
  body.data.resize(300'000);
  for (std::size_t i = 0; i < body.data.size(); ++i) body.data[i] = static_cast<char>(i % 251);
  Session s(guard_);
  Response r = s.put(srv.base_url() + "/moved", {.headers = {{"Content-Type", "application/octet-stream"}},
                                                 .body_reader = body.reader()});
  EXPECT_EQ(r.status_code, 200);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& x : reqs) {
    EXPECT_EQ(x.method, "PUT");
    EXPECT_EQ(x.header("Content-Length"), "300000");
    EXPECT_EQ(x.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(x.header("Expect"));
    EXPECT_FALSE(x.header("Transfer-Encoding"));
  }
  EXPECT_EQ(reqs[1].body, body.data);
  EXPECT_GE(body.rewinds, 1);
  EXPECT_LE(body.largest, BODY_READER_BLOCK_BYTES);
}

TEST_F(HttpClientPeers, AThrowingBodyReaderAbandonsTheTransfer) {
  BeastHttpServer srv;
  StringBody body;
  body.data.assign(1'000'000, 'z');
  body.fail_at_read = 4;
  Session s(guard_);
  try {
    s.put(srv.base_url() + "/up", {.body_reader = body.reader(), .timeout = Seconds(10)});
    FAIL() << "no error";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "reader refused");
  }
  EXPECT_EQ(body.reads, 5);
  for (const auto& x : srv.requests()) EXPECT_LT(x.body.size(), body.data.size());
  // The session still works afterwards.
  EXPECT_EQ(s.get(srv.base_url() + "/after").status_code, 200);
}

TEST_F(HttpClientPeers, StreamsTheFinalBodyToOnBodyAndStopsWhenItThrows) {
  BeastHttpServer srv;
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  srv.set_handler([&](const HttpExchange& x) {
    if (x.target == "/moved") return HttpReply{302, {{"Location", "/big"}}, "redirect body"};
    if (x.target == "/missing") return HttpReply{404, {}, "not here"};
    return HttpReply{200, {}, big};
  });
  Session s(guard_);
  std::string got;
  std::size_t largest = 0;
  std::vector<std::pair<int, std::optional<std::string>>> heads;
  RequestOptions o;
  o.on_body = [&](std::string_view chunk) {
    EXPECT_EQ(heads.size(), 1u);  // the head comes before the first chunk
    got.append(chunk);
    largest = std::max(largest, chunk.size());
  };
  o.on_body_head = [&](int status, const Headers& headers) { heads.emplace_back(status, headers.get("Content-Length")); };
  Response r = s.get(srv.base_url() + "/moved", o);
  EXPECT_EQ(heads, (std::vector<std::pair<int, std::optional<std::string>>>{{200, std::to_string(big.size())}}));
  heads.clear();
  EXPECT_EQ(r.status_code, 200);
  EXPECT_TRUE(r.content.empty());
  EXPECT_EQ(got, big);  // the redirect's own body is dropped
  EXPECT_LE(largest, BODY_READER_BLOCK_BYTES);
  // An error answer is collected as usual, for raise_for_status.
  got.clear();
  r = s.get(srv.base_url() + "/missing", o);
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(r.content, "not here");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(heads.empty());
  // A throwing sink ends the request with its own error.
  RequestOptions stop;
  int calls = 0;
  stop.on_body = [&](std::string_view) {
    if (++calls == 2) throw std::out_of_range("sink full");
  };
  EXPECT_THROW(s.get(srv.base_url() + "/big", stop), std::out_of_range);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.get(srv.base_url() + "/big").content, big);
}

TEST_F(HttpClientPeers, SendsParamsAndHeadersOfSessionAndRequest) {
  BeastHttpServer srv;
  Session s(guard_);
  s.headers.set("Authorization", "Bearer session");
  s.headers.set("X-Keep", "1");
  s.get(srv.base_url() + "/q?x=1", {.headers = {{"authorization", "Bearer request"}},
                                    .params = {{"a b", "c&d"}, {"e", "é"}}});
  auto x = srv.requests().at(0);
  EXPECT_EQ(x.target, "/q?x=1&a+b=c%26d&e=%C3%A9");
  EXPECT_EQ(x.header("Authorization"), "Bearer request");
  EXPECT_EQ(x.header("X-Keep"), "1");
}

TEST_F(HttpClientPeers, ReusesOneConnectionPerSession) {
  BeastHttpServer srv;
  Session s(guard_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.get(srv.base_url() + "/x").status_code, 200);
  EXPECT_EQ(srv.connection_count(), 1u);
  // One-shots make a connection each.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(guard_, srv.base_url() + "/y").status_code, 200);
  EXPECT_EQ(srv.connection_count(), 3u);
}

TEST_F(HttpClientPeers, ReusesTlsConnectionsAndServesThreadsAtOnce) {
  const auto& pki = testing::TestPki::shared();
  BeastHttpServer srv(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  Session s(guard_);
  RequestOptions o{.timeout = Seconds(10), .tls_context = trusting(pki.ca_cert)};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get(srv.base_url() + "/t", o).content, "ok");
  EXPECT_EQ(srv.connection_count(), 1u);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (s.get(srv.base_url() + "/t", o).content == "ok") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_LE(srv.connection_count(), 5u);  // at most one per thread, plus the first
}

// This process's sockets to `port` still open both ways (ESTABLISHED), from
// the system's table: the client's idle connections once no request is running.
// (Only this process's: another test's old connection can hold the same port.)
std::size_t established_to(int port) {
  std::set<std::string> own;  // socket inodes
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01" || !own.contains(inode)) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// Fetches and uploads in turn, to two hosts, with one upload held open while a
// fetch runs beside it (a second handle, so a second connection): once requests
// come in turn again one idle connection per host stays, and the alternation
// between hosts made no new ones.
TEST_F(HttpClientPeers, KeepsAtMostOneIdleConnectionPerHost) {
  const auto& pki = testing::TestPki::shared();
  const testing::TlsServerFiles files{pki.server_cert.string(), pki.server_key.string()};
  BeastHttpServer console(files), other(files);
  Session s(guard_);
  const auto trust = trusting(pki.ca_cert);
  const RequestOptions fetch{.timeout = Seconds(10), .tls_context = trust};
  const RequestOptions upload{.json = nlohmann::ordered_json{{"events", 3}}, .timeout = Seconds(10), .tls_context = trust};
  ASSERT_EQ(s.get(console.base_url() + "/settings", fetch).status_code, 200);
  ASSERT_EQ(s.post(console.base_url() + "/events", upload).status_code, 200);
  EXPECT_EQ(console.connection_count(), 1u);

  std::mutex mu;
  std::condition_variable cv;
  bool sending = false, fetched = false;
  BodyReader held{5, [&, sent = false](char* buf, std::size_t) mutable -> std::size_t {
                    if (sent) return 0;
                    std::unique_lock l(mu);
                    sending = true;
                    cv.notify_all();
                    cv.wait_for(l, 10s, [&] { return fetched; });
                    std::memcpy(buf, "hello", 5);
                    sent = true;
                    return 5;
                  }};
  std::thread uploader([&] {
    EXPECT_EQ(s.post(console.base_url() + "/upload", {.body_reader = held, .timeout = Seconds(10), .tls_context = trust})
                  .status_code,
              200);
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return sending; }));
  }
  EXPECT_EQ(s.get(console.base_url() + "/settings", fetch).status_code, 200);
  {
    std::lock_guard l(mu);
    fetched = true;
    cv.notify_all();
  }
  uploader.join();
  EXPECT_EQ(console.connection_count(), 2u) << "the fetch beside the upload had a connection of its own";
  EXPECT_LE(established_to(console.port()), 2u);
  // The next request, made in turn, shows the second is not needed.
  EXPECT_EQ(s.post(console.base_url() + "/events", upload).status_code, 200);
  EXPECT_EQ(established_to(console.port()), 1u);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.get(console.base_url() + "/settings", fetch).status_code, 200);
    EXPECT_EQ(s.post(other.base_url() + "/crash", upload).status_code, 200);
    EXPECT_EQ(s.post(console.base_url() + "/events", upload).status_code, 200);
    EXPECT_EQ(s.get(other.base_url() + "/release", fetch).status_code, 200);
  }
  EXPECT_EQ(established_to(console.port()), 1u);
  EXPECT_EQ(established_to(other.port()), 1u);
  EXPECT_EQ(console.connection_count(), 2u) << "each request reused its host's connection";
  EXPECT_EQ(other.connection_count(), 1u);

  // A request that fails (a trust that refuses the host) leaves the working connection.
  EXPECT_THROW(s.get(console.base_url() + "/settings", {.timeout = Seconds(10), .tls_context = trusting(pki.other_ca_cert)}),
               SslError);
  const std::size_t accepted = console.connection_count();
  EXPECT_EQ(s.get(console.base_url() + "/settings", fetch).status_code, 200);
  EXPECT_EQ(console.connection_count(), accepted);
  EXPECT_EQ(established_to(console.port()), 1u);
}

// Connections made on two threads at once verify with one context's store and leave it as it
// was: libcurl's set-up of each connection (its verification flags) never reaches the shared
// store, so what else verifies with that context keeps its rules. A leaf trusted alone, without
// its CA, still serves a request, as libcurl's partial chains allow.
TEST_F(HttpClientPeers, ConnectionsOnTwoThreadsLeaveTheSharedTrustAsItWas) {
  const auto& pki = testing::TestPki::shared();
  BeastHttpServer srv(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  for (const bool leaf_alone : {false, true}) {
    SCOPED_TRACE(leaf_alone ? "the leaf alone trusted" : "the CA trusted");
    const platform::tls::TlsContextPtr trust = trusting(leaf_alone ? pki.server_cert : pki.ca_cert);
    const X509_VERIFY_PARAM* shared = X509_STORE_get0_param(trust->cert_store());
    const unsigned long before = X509_VERIFY_PARAM_get_flags(shared);
    const RequestOptions o{.timeout = Seconds(10), .tls_context = trust};
    std::atomic<int> good{0};
    // A session per request: each makes a connection of its own.
    const auto requests = [&] {
      for (int i = 0; i < 5; ++i) {
        try {
          if (Session(guard_).get(srv.base_url() + "/t", o).content == "ok") ++good;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    };
    std::thread other(requests);
    requests();
    other.join();
    EXPECT_EQ(good.load(), 10);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(shared), before);
  }
}

class Redirects : public HttpClientPeers {
 protected:
  void SetUp() override {
    srv_.set_handler([this](const HttpExchange& x) -> HttpReply {
      if (x.target.starts_with("/r/")) {
        // /r/<code>/<location>
        auto rest = x.target.substr(3);
        int code = std::stoi(rest.substr(0, 3));
        std::string location = rest.size() > 4 ? rest.substr(4) : "/final";
        if (location.starts_with("host/")) location = "http://other.test:" + std::to_string(srv_.port()) + "/final";
        return HttpReply{code, {{"Location", location}}, "moved"};
      }
      if (x.target == "/loop") return HttpReply{302, {{"Location", "/loop"}}, ""};
      return HttpReply{200, {}, x.method + "|" + x.body + "|" + x.header("Authorization").value_or("-")};
    });
  }
  BeastHttpServer srv_;
};

TEST_F(Redirects, FollowTheUsualMethodRules) {
  struct Case {
    std::string method;
    int code;
    std::string expected;  // method|body|authorization at the final URL
  };
  const Case cases[] = {
      {"POST", 301, "GET||Bearer t"}, {"POST", 302, "GET||Bearer t"}, {"POST", 303, "GET||Bearer t"},
      {"POST", 307, "POST|data|Bearer t"}, {"POST", 308, "POST|data|Bearer t"},
      {"PUT", 301, "PUT||Bearer t"}, {"PUT", 302, "GET||Bearer t"}, {"HEAD", 303, "HEAD||Bearer t"},
  };
  for (const auto& c : cases) {
    Session s(guard_);
    Response r = s.request(c.method, srv_.base_url() + "/r/" + std::to_string(c.code),
                           {.headers = {{"Authorization", "Bearer t"}}, .data = "data", .allow_redirects = true});
    EXPECT_EQ(r.status_code, 200) << c.method << " " << c.code;
    EXPECT_EQ(srv_.requests().back().method, c.expected.substr(0, c.expected.find('|')));
    if (c.method != "HEAD") {
      EXPECT_EQ(r.content, c.expected) << c.method << " " << c.code;
    }
    EXPECT_EQ(r.url, srv_.base_url() + "/final");
    EXPECT_EQ(r.history, std::vector<std::string>{srv_.base_url() + "/r/" + std::to_string(c.code)});
  }
}

TEST_F(Redirects, DropAuthorizationOnAnotherHostAndAskTheGuardEachHop) {
  LoopbackResolver names;
  Session s(guard_, {.resolver = names.resolver()});
  Response r = s.get(srv_.base_url() + "/r/302/host/", {.headers = {{"Authorization", "Bearer t"}}});
  EXPECT_EQ(r.content, "GET||-");
  std::vector<Call> expected = {{TransportUse::kLookup, "127.0.0.1"}, {TransportUse::kLookup, "other.test"}};
  EXPECT_EQ(guard_->calls(), expected);
  EXPECT_EQ(*names.count, 1);

  // A refused hop stops the chain before anything reaches that host.
  guard_->refuse("other.test");
  const auto before = srv_.request_count();
  EXPECT_THROW(s.get(srv_.base_url() + "/r/307/host/"), GuardRefused);
  EXPECT_EQ(srv_.request_count(), before + 1);
  EXPECT_EQ(*names.count, 1);
}

TEST_F(Redirects, StopAfterThirtyHopsOrWhenNotAllowed) {
  Session s(guard_);
  try {
    s.get(srv_.base_url() + "/loop");
    ADD_FAILURE() << "no error";
  } catch (const TooManyRedirects& e) {
    EXPECT_STREQ(e.what(), "Exceeded 30 redirects.");
  }
  EXPECT_EQ(srv_.request_count(), 31u);
  Response r = s.get(srv_.base_url() + "/r/302", {.allow_redirects = false});
  EXPECT_EQ(r.status_code, 302);
  EXPECT_EQ(r.headers.get("Location"), "/final");
  EXPECT_EQ(s.head(srv_.base_url() + "/r/302").status_code, 302);  // HEAD does not follow by default
}

// An upload is done only by a 2xx of the origin it was sent to, with the body
// its caller reads (of the shape it names, when it names one). A captive
// portal's redirect to its login page is not followed (it would go on as a
// GET), nor is a 307 to another origin (it would have the body), and a page
// or JSON of another shape answered in the console's place is no delivery. A
// 4xx/5xx is the caller's to read, and a request that is no upload keeps the
// usual rules.
TEST_F(HttpClientPeers, AnUploadIsDoneOnlyByItsOwnOriginsAnswer) {
  BeastHttpServer portal;  // another origin: its login page for any request
  portal.set_handler([](const HttpExchange&) {
    return HttpReply{200, {{"Content-Type", "text/html"}}, "<html><form>Log in</form></html>"};
  });
  BeastHttpServer console;
  std::mutex mu;
  HttpReply answer;
  console.set_handler([&](const HttpExchange& x) {
    if (x.target == "/final") return HttpReply{200, {}, R"({"method":")" + x.method + R"("})"};
    std::lock_guard lock(mu);
    return answer;
  });
  const std::string login = portal.base_url() + "/login";
  const std::string html = "<html><form>Log in</form></html>";
  struct Case {
    const char* name;
    HttpReply answer;
    std::optional<UploadAnswer> upload;
    bool shaped;  // the answer must carry "receipt"
    bool done;    // false: NotDelivered
    int status;  // of the answer that came back last
    std::size_t at_portal;
  };
  const Case cases[] = {
      {"302 to a login page", {302, {{"Location", login}}, ""}, UploadAnswer::json, false, false, 302, 0},
      {"303 to a login page", {303, {{"Location", login}}, ""}, UploadAnswer::json, false, false, 303, 0},
      {"301 to a login page", {301, {{"Location", login}}, ""}, UploadAnswer::json, false, false, 301, 0},
      {"302 within the origin", {302, {{"Location", "/final"}}, ""}, UploadAnswer::any, false, false, 302, 0},
      {"307 to another origin", {307, {{"Location", login}}, ""}, UploadAnswer::any, false, false, 307, 0},
      {"308 to another origin", {308, {{"Location", login}}, ""}, UploadAnswer::json, true, false, 308, 0},
      {"308 within the origin", {308, {{"Location", "/final"}}, ""}, UploadAnswer::json, false, true, 200, 0},
      {"a page in the console's place", {200, {{"Content-Type", "text/html"}}, html}, UploadAnswer::json, false, false, 200, 0},
      {"a 200 without a body", {200, {}, ""}, UploadAnswer::json, false, false, 200, 0},
      {"a 3xx that is no redirect", {300, {}, "{}"}, UploadAnswer::any, false, false, 300, 0},
      {"a page, any body taken", {200, {}, html}, UploadAnswer::any, false, true, 200, 0},
      {"JSON", {200, {}, R"({"ok":true})"}, UploadAnswer::json, false, true, 200, 0},
      {"a gateway's JSON in the console's place", {200, {}, R"({"status":"ok","message":"inspected"})"}, UploadAnswer::json, true, false, 200, 0},
      {"a gateway's JSON array", {200, {}, "[]"}, UploadAnswer::json, true, false, 200, 0},
      {"JSON of the console's shape", {200, {}, R"({"receipt":1})"}, UploadAnswer::json, true, true, 200, 0},
      {"no content", {204, {}, ""}, UploadAnswer::json, false, true, 204, 0},
      {"no content, a shape named", {204, {}, ""}, UploadAnswer::json, true, true, 204, 0},
      {"refused", {503, {}, "down"}, UploadAnswer::json, false, true, 503, 0},
      {"307 to another origin of a request that is no upload", {307, {{"Location", login}}, ""}, std::nullopt, false, true, 200, 1},
      {"302 of a request that is no upload", {302, {{"Location", login}}, ""}, std::nullopt, false, true, 200, 1},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      answer = c.answer;
    }
    const std::size_t portal_before = portal.request_count();
    Session s(guard_);
    RequestOptions o{.headers = {{"Authorization", "Bearer t"}}, .timeout = Seconds(10)};
    o.json = nlohmann::ordered_json::array({1, 2});
    o.upload = c.upload;
    if (c.shaped) o.upload_shape = [](const nlohmann::ordered_json& j) { return j.is_object() && j.contains("receipt"); };
    if (!c.done) {
      try {
        s.post(console.base_url() + "/push", o);
        ADD_FAILURE() << c.name << ": taken as delivered";
      } catch (const NotDelivered& e) {
        EXPECT_EQ(e.status_code, c.status) << c.name;
        EXPECT_NE(std::string(e.what()).find("(POST " + console.base_url() + "/push)"), std::string::npos)
            << c.name << ": " << e.what();
      }
    } else {
      const Response r = s.post(console.base_url() + "/push", o);
      EXPECT_EQ(r.status_code, c.status) << c.name;
    }
    EXPECT_EQ(portal.request_count() - portal_before, c.at_portal) << c.name;
  }
  // What the portal saw: a 307 of a request that is no upload keeps the
  // method and body (and drops the Authorization); a 302 went on as a GET.
  const auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "[1, 2]");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[1].method, "GET");
}

// A connection that brought an upload an answer that was not its peer's (a
// portal or gateway that holds it) is closed: the next request, an upload or
// not, makes a new one. An answer that was the peer's keeps it.
TEST_F(HttpClientPeers, AConnectionThatBroughtAnotherPeersAnswerIsNotKept) {
  BeastHttpServer console;
  std::mutex mu;
  std::optional<HttpReply> in_its_place;
  std::vector<std::size_t> connections;
  console.set_handler([&](const HttpExchange& x) {
    std::lock_guard lock(mu);
    connections.push_back(x.connection);
    HttpReply r = in_its_place.value_or(HttpReply{200, {}, R"({"receipt":1})"});
    in_its_place.reset();
    return r;
  });
  const struct {
    const char* name;
    HttpReply reply;
    bool kept;
  } cases[] = {
      {"the peer's answer", {200, {}, R"({"receipt":2})"}, true},
      {"a gateway's JSON", {200, {}, R"({"status":"ok"})"}, false},
      {"a page", {200, {{"Content-Type", "text/html"}}, "<html>Log in</html>"}, false},
      {"a redirect to a login page", {302, {{"Location", "https://portal.invalid/login"}}, ""}, false},
      {"a refusal, the peer's to read", {503, {}, R"({"detail":"busy"})"}, true},
  };
  Session s(guard_);
  RequestOptions o{.timeout = Seconds(10)};
  o.json = nlohmann::ordered_json::array({1});
  o.upload = UploadAnswer::json;
  o.upload_shape = [](const nlohmann::ordered_json& j) { return j.is_object() && j.contains("receipt"); };
  s.post(console.base_url() + "/push", o);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      in_its_place = c.reply;
    }
    try {
      s.post(console.base_url() + "/push", o);
    } catch (const NotDelivered&) {
    }
    s.get(console.base_url() + "/settings", {.timeout = Seconds(10)});
    std::lock_guard lock(mu);
    ASSERT_GE(connections.size(), 2u);
    const std::size_t answered_on = connections[connections.size() - 2];
    EXPECT_EQ(connections.back() == answered_on, c.kept) << c.name << ": on " << answered_on << ", then "
                                                         << connections.back();
  }
}

TEST_F(HttpClientPeers, TimesOutWhenNoDataComes) {
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange&) { return HttpReply{.stall = true}; });
  Session s(guard_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(s.get(srv.base_url() + "/slow", {.timeout = Seconds(1)}), Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpClientPeers, StallBoundsBelowASecondAreKeptAsGiven) {
  const struct {
    const char* what;
    double timeout;
    HttpReply reply;
  } cases[] = {
      {"no answer at all", 0.3, HttpReply{.stall = true}},
      {"head and a few bytes, then nothing", 0.4,
       HttpReply{.stall = true, .raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")}},
  };
  // Whole seconds took 1 to 7 s more on every try; a loaded machine stretches one try now and
  // then, so the best of a few is judged (the first within the margin ends them).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BeastHttpServer srv;
    srv.set_handler([&c](const HttpExchange&) { return c.reply; });
    Session s(guard_);
    const auto bound = std::chrono::duration<double>(c.timeout);
    auto best = std::chrono::duration<double>::max();
    for (int attempt = 0; attempt < 5 && best >= bound + std::chrono::duration<double>(0.5); ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_THROW(s.get(srv.base_url() + "/slow", {.timeout = Seconds(c.timeout)}), Timeout);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, bound);
      best = std::min(best, took);
    }
    EXPECT_LT(best, bound + std::chrono::duration<double>(0.5));
  }
}

// A peer that sends a byte now and then never meets the stall bound: only the
// deadline ends the request, counted from the call across every hop.
TEST_F(HttpClientPeers, ADeadlineEndsATrickleThatNoStallBoundMeets) {
  const std::string slow_body(100, ' ');  // 10 s at one byte per 100 ms
  const struct {
    const char* what;
    const char* path;
    std::optional<double> deadline;
    bool times_out;
  } cases[] = {
      {"a trickled body", "/trickle", 0.8, true},
      {"a trickled redirect, then a trickled body", "/r", 0.8, true},
      {"a prompt answer within its deadline", "/fast", 0.8, false},
  };
  BeastHttpServer srv;
  srv.set_handler([&](const HttpExchange& x) {
    if (x.target == "/fast") return HttpReply{200, {}, "ok"};
    HttpReply r{200, {}, slow_body};
    if (x.target == "/r") r = HttpReply{302, {{"Location", "/trickle"}}, std::string(5, ' ')};
    r.trickle = 100ms;
    return r;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(guard_);
    const auto start = std::chrono::steady_clock::now();
    const RequestOptions o{.timeout = Seconds(1), .deadline = Seconds(*c.deadline)};
    if (!c.times_out) {
      EXPECT_EQ(s.get(srv.base_url() + c.path, o).text(), "ok");
      continue;
    }
    try {
      s.get(srv.base_url() + c.path, o);
      ADD_FAILURE() << "no error";
    } catch (const Timeout& e) {
      EXPECT_EQ(std::string(e.what()), "Request not done within its deadline of 0.8 seconds (GET " + srv.base_url() +
                                           (std::string(c.path) == "/r" ? "/trickle" : c.path) + ")");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::duration<double>(*c.deadline));
    // Far below the 10 s the trickle takes, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::duration<double>(*c.deadline + 3.0));
  }
  Session s(guard_);
  for (double bad : {0.0, -1.0, std::nan("")})
    EXPECT_THROW(s.get(srv.base_url() + "/fast", {.deadline = Seconds(bad)}), std::invalid_argument) << bad;
}

// A floor on the pace ends a trickle that meets neither the stall bound nor a
// deadline, and lets a slow transfer that keeps above it finish.
TEST_F(HttpClientPeers, APaceFloorEndsATrickleButNotASlowSteadyTransfer) {
  const struct {
    const char* what;
    std::chrono::milliseconds trickle;
    std::size_t body_bytes;
    bool too_slow;
  } cases[] = {
      {"ten bytes a second under a floor of fifty", 100ms, 400, true},  // 40 s in all
      // Several times the floor, so a pause of most of a second on a loaded machine keeps above it.
      {"a few hundred bytes a second over a floor of fifty", 2ms, 1000, false},
  };
  const PaceFloor floor{.bytes_per_sec = 50, .window = Seconds(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BeastHttpServer srv;
    const std::string body(c.body_bytes, 'x');
    srv.set_handler([&](const HttpExchange&) {
      HttpReply r{200, {}, body};
      r.trickle = c.trickle;
      return r;
    });
    Session s(guard_);
    const RequestOptions o{.timeout = Seconds(10), .pace_floor = floor};
    const auto start = std::chrono::steady_clock::now();
    if (!c.too_slow) {
      EXPECT_EQ(s.get(srv.base_url() + "/steady", o).text(), body);
      continue;
    }
    try {
      s.get(srv.base_url() + "/trickle", o);
      ADD_FAILURE() << "no error";
    } catch (const TooSlow& e) {
      EXPECT_EQ(std::string(e.what()), "Operation too slow: less than 50 bytes a second over 1.0 seconds (GET " +
                                           srv.base_url() + "/trickle)");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);  // far below the 40 s the trickle takes
  }
  Session s(guard_);
  BeastHttpServer srv;
  for (double bad : {0.0, -1.0, std::nan("")})
    EXPECT_THROW(s.get(srv.base_url() + "/", {.pace_floor = PaceFloor{100, Seconds(bad)}}), std::invalid_argument)
        << bad;
}

// Answers one GET with `body` in pieces of `piece` bytes every `every`, with
// `pause` of silence after `pause_after` bytes: a link that keeps its pace
// but for a stretch (a roam, a reconnecting VPN).
class PacedServer {
 public:
  PacedServer(std::string body, std::size_t piece, std::chrono::milliseconds every, std::size_t pause_after,
              std::chrono::milliseconds pause)
      : body_(std::move(body)) {
    listener_ = testing::listen_loopback("paced server", &port_);
    thread_ = std::thread([=, this] { serve(piece, every, pause_after, pause); });
  }
  ~PacedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  PacedServer(const PacedServer&) = delete;
  PacedServer& operator=(const PacedServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/paced"; }

 private:
  void serve(std::size_t piece, std::chrono::milliseconds every, std::size_t pause_after,
             std::chrono::milliseconds pause) {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    bool ok = testing::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n");
    // On a schedule, so a late wake-up is made up rather than slowing the pace.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; ok && !stop_ && at < body_.size(); at += piece) {
      if (at == pause_after) next += pause;
      std::this_thread::sleep_until(next);
      ok = testing::send_all(fd, std::string_view(body_).substr(at, piece));
      next += every;
    }
    ::close(fd);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor is one for the whole download and ends only a pace that stays
// under it for its whole window. Scaled from 1 KiB/s over 120 s to 1000 B/s
// over 4 s: two redirects that each send next to nothing for 0.8 of the
// window before a trickle end one window in, during the second (one window
// a hop would take 2.6); a link at four times the floor that pauses for
// 100/120 of the window completes (a byte count over the last window would
// end it).
TEST_F(HttpClientPeers, OnePaceFloorCoversTheRedirectsAndWaitsOutAPauseShorterThanItsWindow) {
  const PaceFloor floor{.bytes_per_sec = 1000, .window = Seconds(4)};
  const auto window = 4s;
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange& x) {
    HttpReply r{200, {}, std::string(1000, 't')};  // 100 s at one byte per 100 ms
    r.trickle = 100ms;
    if (x.target == "/hop1" || x.target == "/hop2") {
      r = HttpReply{302, {{"Location", x.target == "/hop1" ? "/hop2" : "/trickle"}}, std::string(16, ' ')};
      r.trickle = 200ms;  // 3.2 s for the body
    }
    return r;
  });
  {
    SCOPED_TRACE("two slow redirect hops before a trickle");
    Session s(guard_);
    const auto start = std::chrono::steady_clock::now();
    try {
      s.get(srv.base_url() + "/hop1", {.timeout = Seconds(30), .pace_floor = floor});
      ADD_FAILURE() << "no error";
    } catch (const TooSlow& e) {
      EXPECT_EQ(std::string(e.what()), "Operation too slow: less than 1000 bytes a second over 4.0 seconds (GET " +
                                           srv.base_url() + "/hop2)");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, window);
    EXPECT_LT(took, window * 1.4);
    EXPECT_EQ(srv.request_count(), 2u);
  }
  {
    SCOPED_TRACE("a pause of 100/120 of the window on a link at four times the floor");
    // 4000 B/s for 1.5 s, silence for 3.33 s, 4000 B/s for 1.5 s.
    const std::string body(12000, 'p');
    PacedServer paced(body, 80, 20ms, 6000, std::chrono::milliseconds(3333));
    Session s(guard_);
    EXPECT_EQ(s.get(paced.url(), {.timeout = Seconds(30), .pace_floor = floor}).text(), body);
  }
}

TEST_F(HttpClientPeers, StopTokenAbandonsAStalledRequestLongBeforeItsTimeout) {
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange& x) {
    if (x.target == "/slow") return HttpReply{.stall = true};
    return HttpReply{200, {}, "ok"};
  });
  Session s(guard_);
  std::stop_source stop;
  std::thread stopper([&] {
    while (srv.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    s.post(srv.base_url() + "/slow", {.data = std::string("body"), .timeout = Seconds(60), .cancel = stop.get_token()});
    ADD_FAILURE() << "no error";
  } catch (const Cancelled& e) {
    EXPECT_EQ(std::string(e.what()), "request cancelled (POST " + srv.base_url() + "/slow)");
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The session's pooled handle serves the next request without the token.
  EXPECT_EQ(s.get(srv.base_url() + "/fast", {.timeout = Seconds(10)}).text(), "ok");
}

TEST_F(HttpClientPeers, StoppedTokenSendsNothingAndLiveTokenChangesNothing) {
  BeastHttpServer srv;
  Session s(guard_);
  std::stop_source live;
  EXPECT_EQ(s.get(srv.base_url() + "/a", {.cancel = live.get_token()}).text(), "ok");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(s.get(srv.base_url() + "/b", {.cancel = stopped.get_token()}), Cancelled);
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(guard_->calls().size(), 1u);  // not even the guard was asked
}

TEST_F(HttpClientPeers, ReportsRefusedConnectionsAndOversizedBodies) {
  Session s(guard_);
  int port = testing::free_loopback_port();
  EXPECT_THROW(s.get("http://127.0.0.1:" + std::to_string(port) + "/"), ConnectionError);
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange&) { return HttpReply{200, {}, std::string(1000, 'x')}; });
  EXPECT_THROW(s.get(srv.base_url() + "/big", {.max_response_bytes = 100}), RequestError);
  EXPECT_EQ(s.get(srv.base_url() + "/big", {.max_response_bytes = 1000}).content.size(), 1000u);
  // A streamed body is held to the same bound, and so is a followed redirect's dropped body.
  srv.set_handler([](const HttpExchange& x) {
    if (x.target == "/moved") return HttpReply{302, {{"Location", "/big"}}, std::string(2000, 'r')};
    return HttpReply{200, {}, std::string(1000, 'x')};
  });
  std::size_t streamed = 0;
  RequestOptions o;
  o.on_body = [&](std::string_view chunk) { streamed += chunk.size(); };
  o.max_response_bytes = 100;
  try {
    s.get(srv.base_url() + "/big", o);
    FAIL() << "a streamed body past its bound passed";
  } catch (const RequestError& e) {
    EXPECT_NE(std::string(e.what()).find("response body larger than 100 bytes"), std::string::npos) << e.what();
  }
  EXPECT_LE(streamed, 100u);
  o.max_response_bytes = 1000;
  streamed = 0;
  EXPECT_THROW(s.get(srv.base_url() + "/moved", o), RequestError);
  EXPECT_EQ(streamed, 0u);
  EXPECT_EQ(s.get(srv.base_url() + "/big", o).status_code, 200);
  EXPECT_EQ(streamed, 1000u);
}

// A request that names no bound is held to the console's: only a download names a larger one.
TEST_F(HttpClientPeers, AnAnswerWithoutItsOwnBoundIsHeldToTheConsoleBound) {
  Session s(guard_);
  BeastHttpServer srv;
  const std::string over(DEFAULT_MAX_RESPONSE_BYTES + 1, 'x');
  srv.set_handler([&](const HttpExchange&) { return HttpReply{200, {}, over}; });
  try {
    s.get(srv.base_url() + "/big");
    FAIL() << "an answer past the default bound passed";
  } catch (const RequestError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than " + std::to_string(DEFAULT_MAX_RESPONSE_BYTES)), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(s.get(srv.base_url() + "/big", {.max_response_bytes = DOWNLOAD_MAX_RESPONSE_BYTES}).content.size(),
            over.size());
  EXPECT_LE(DEFAULT_MAX_RESPONSE_BYTES, 4u * 1024u * 1024u);
}

TEST_F(HttpClientPeers, CountsLookupsThroughTheInjectedResolver) {
  BeastHttpServer srv;
  LoopbackResolver names;
  Session s(guard_, {.resolver = names.resolver()});
  const std::string url = "http://api.test:" + std::to_string(srv.port()) + "/n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get(url).status_code, 200);
  EXPECT_EQ(*names.count, 3);
  EXPECT_EQ(srv.requests().at(0).header("Host"), "api.test:" + std::to_string(srv.port()));
  guard_->refuse("api.test");
  EXPECT_THROW(s.get(url), GuardRefused);
  EXPECT_EQ(*names.count, 3);
  EXPECT_EQ(srv.request_count(), 3u);
}

TEST_F(HttpClientPeers, GoesThroughTinyproxyOnlyAfterTheGuardAgrees) {
  const auto& pki = testing::TestPki::shared();
  testing::TinyProxy proxy;
  BeastHttpServer plain;
  BeastHttpServer tls(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  Session s(guard_);
  s.proxy = proxy.url();
  const int before = proxy.connection_count();
  EXPECT_EQ(s.get(plain.base_url() + "/via", {.timeout = Seconds(10)}).content, "ok");
  EXPECT_EQ(s.get(tls.base_url() + "/tunnel", {.timeout = Seconds(10), .tls_context = trusting(pki.ca_cert)}).content,
            "ok");
  EXPECT_GE(proxy.connection_count(), before + 1);
  EXPECT_EQ(plain.request_count(), 1u);
  EXPECT_EQ(tls.request_count(), 1u);

  // Refused target: no connection to the proxy at all.
  guard_->refuse("localhost");
  Session s2(guard_);
  s2.proxy = proxy.url();
  const int connections = proxy.connection_count();
  EXPECT_THROW(s2.get("https://localhost:" + std::to_string(tls.port()) + "/x",
                      {.tls_context = trusting(pki.ca_cert)}),
               GuardRefused);
  EXPECT_EQ(guard_->calls().back(), (Call{TransportUse::kTunnel, "localhost"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let a stray log line land
  EXPECT_EQ(proxy.connection_count(), connections);
  EXPECT_EQ(tls.request_count(), 1u);
}

}  // namespace
}  // namespace talvenor::core::http
