// HTTP client behaviour that needs no peer: values, URL helpers, errors, and
// the order guard -> resolver that every request keeps (requests below never
// reach the network: the guard refuses, or the injected resolver finds
// nothing).
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/transport_guard_fake.h"

namespace talvenor::core::http {
namespace {

using Call = RecordingTransportGuard::Call;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable for the test's duration.
struct NoProxyEnv {
  ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"https_proxy", nullptr},
      d{"HTTPS_PROXY", nullptr}, e{"all_proxy", nullptr}, f{"ALL_PROXY", nullptr}, g{"no_proxy", nullptr},
      h{"NO_PROXY", nullptr};
};

TEST(HttpErrors, FormOneTreeWithASingleStdException) {
  try {
    throw ConnectTimeout("slow");
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "slow");
  }
  try {
    throw SslError("bad cert");
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "bad cert");
  }
  try {
    throw Timeout("no data");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no data");
  }
  EXPECT_FALSE((std::is_base_of_v<ConnectionError, Timeout>));
  EXPECT_TRUE((std::is_base_of_v<RequestError, TooManyRedirects>));
  EXPECT_TRUE((std::is_base_of_v<RequestError, JsonError>));
  // Callers that retry on any request error treat a cancelled one alike.
  EXPECT_TRUE((std::is_base_of_v<RequestError, Cancelled>));
  EXPECT_FALSE((std::is_base_of_v<ConnectionError, Cancelled>));
}

TEST(Headers, CompareNamesWithoutCaseAndKeepOrder) {
  Headers h{{"Content-Type", "a"}, {"X-One", "1"}};
  h.add("x-one", "2");
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.get("X-ONE"), "1");
  h.set("X-One", "3");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.items()[1], (Headers::Item{"X-One", "3"}));
  EXPECT_TRUE(h.erase("CONTENT-TYPE"));
  EXPECT_FALSE(h.erase("content-type"));
  EXPECT_FALSE(h.get("Content-Type"));
  h.set("New", "v");
  EXPECT_EQ(h.items().back(), (Headers::Item{"New", "v"}));
}

TEST(Response, RaisesForErrorStatusesAndParsesJson) {
  Response r;
  r.status_code = 404;
  r.reason = "Not Found";
  r.url = "http://127.0.0.1/x";
  EXPECT_FALSE(r.ok());
  try {
    r.raise_for_status();
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status_code, 404);
    EXPECT_STREQ(e.what(), "404 Client Error: Not Found for url: http://127.0.0.1/x");
  }
  r.status_code = 204;
  EXPECT_NO_THROW(r.raise_for_status());
  r.content = R"({"a": [1, 2]})";
  EXPECT_EQ(r.json()["a"][1], 2);
  r.content = "not json";
  EXPECT_THROW(r.json(), JsonError);
  r.content = std::string(200, '[') + std::string(200, ']');
  EXPECT_THROW(r.json(), JsonError);  // deeper than the parser allows
}

TEST(UrlSplit, FollowsPythonsSplitter) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string netloc;
    std::string path;
    std::optional<std::string> hostname;
  };
  const Case cases[] = {
      {"HTTPS://User:pw@QDM.Example.com:8443/api?x=1#f", "https", "User:pw@QDM.Example.com:8443", "/api",
       "qdm.example.com"},
      {"http://[::1]:80/", "http", "[::1]:80", "/", "::1"},
      {"qdm.example.com/api", "", "", "qdm.example.com/api", std::nullopt},
      {"//host.example/p", "", "host.example", "/p", "host.example"},
      {"mailto:a@b.example", "mailto", "", "a@b.example", std::nullopt},
      {"  https://h.example/", "https", "h.example", "/", "h.example"},
      {"https://h.ex\tample/", "https", "h.example", "/", "h.example"},
      {"1http://x/", "", "", "1http://x/", std::nullopt},
      {"", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = urlsplit(c.url);
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->netloc, c.netloc) << c.url;
    EXPECT_EQ(p->path, c.path) << c.url;
    EXPECT_EQ(p->hostname, c.hostname) << c.url;
  }
  EXPECT_FALSE(urlsplit("https://[::1/x"));
  EXPECT_FALSE(urlsplit("https://::1]/x"));
}

TEST(UrlJoin, ResolvesReferencesAsRfc3986) {
  // RFC 3986 section 5.4's normal examples, and the health probe's form.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},     {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},           {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"", "http://a/b/c/d;p?q"},    {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},        {"../..", "http://a/"},        {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},    {"/./g", "http://a/g"},        {"g/../h", "http://a/b/c/h"},
      {"https://h.invalid/api/../health", "https://h.invalid/health"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(urljoin(base, ref), want) << ref;
  EXPECT_EQ(remove_dot_segments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(remove_dot_segments("mid/content=5/../6"), "mid/6");
}

TEST(UrlHelpers, LoopbackHostsQuotingAndCurlHosts) {
  for (const char* h : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LOCALHOST.", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "::2", "::ffff:127.0.0.1", "localhost.example", "", "10.0.0.1"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  EXPECT_EQ(quote_plus("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(curl_url_host("https://Q%44M.example.com./x"), "QDM.example.com.");
  EXPECT_EQ(curl_url_host("https://[::1]:9/"), "::1");
  EXPECT_FALSE(curl_url_host("no scheme/path"));
}

TEST(Session, CannotBeMadeWithoutAGuard) {
  EXPECT_THROW(Session(nullptr), std::invalid_argument);
}

struct CountingResolver {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> hosts = std::make_shared<std::vector<std::string>>();
  Resolver resolver() {
    return [count = count, hosts = hosts](const std::string& host, int) {
      ++*count;
      hosts->push_back(host);
      return std::vector<std::string>{};  // nothing found: no connection is tried
    };
  }
};

TEST(Session, AsksTheGuardBeforeAnyLookupOnEveryRoad) {
  NoProxyEnv clean;
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> proxy;
    std::vector<Call> calls;
    std::string resolved;
  };
  const Case cases[] = {
      {"direct", "https://API.test:8443/x", std::nullopt, {{TransportUse::kLookup, "API.test"}}, "API.test"},
      {"ipv6 literal host", "http://[::1]:1/", std::nullopt, {{TransportUse::kLookup, "::1"}}, ""},
      {"through a proxy",
       "https://api.test/x",
       "http://proxy.test:3128",
       {{TransportUse::kTunnel, "api.test"}, {TransportUse::kLookup, "proxy.test"}},
       "proxy.test"},
      {"plain http through a proxy",
       "http://api.test/x",
       "proxy.test:3128",
       {{TransportUse::kTunnel, "api.test"}, {TransportUse::kLookup, "proxy.test"}},
       "proxy.test"},
  };
  for (const auto& c : cases) {
    auto guard = std::make_shared<RecordingTransportGuard>();
    CountingResolver r;
    Session s(guard, {.resolver = r.resolver()});
    if (c.proxy) s.proxy = c.proxy;
    if (c.resolved.empty()) {
      // An IP literal is never resolved; refuse it to stay off the network.
      guard->refuse("::1");
      EXPECT_THROW(s.get(c.url), ConnectionError) << c.name;
    } else {
      EXPECT_THROW(s.get(c.url), ConnectionError) << c.name;
    }
    EXPECT_EQ(guard->calls(), c.calls) << c.name;
    if (c.resolved.empty()) {
      EXPECT_EQ(*r.count, 0) << c.name;
    } else {
      ASSERT_EQ(*r.count, 1) << c.name;
      EXPECT_EQ(r.hosts->front(), c.resolved) << c.name;
    }
  }
}

TEST(Session, ARefusedHostIsNeverResolved) {
  NoProxyEnv clean;
  auto guard = std::make_shared<RecordingTransportGuard>();
  guard->refuse("qdm.test");
  CountingResolver r;
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    Session s(guard, {.resolver = r.resolver()});
    EXPECT_THROW(s.request(method, "https://QDM.test./x", {.data = "x"}), ConnectionError) << method;
  }
  // Through a proxy, the tunnel target is refused before the proxy's host
  // is even looked up.
  Session s(guard, {.resolver = r.resolver()});
  s.proxy = "http://proxy.test:3128";
  EXPECT_THROW(s.get("https://qdm.test/x"), ConnectionError);
  EXPECT_EQ(guard->calls().back(), (Call{TransportUse::kTunnel, "qdm.test"}));
  EXPECT_EQ(*r.count, 0);
}

TEST(Session, TakesProxiesFromTheEnvironmentUnlessTold) {
  NoProxyEnv clean;
  ScopedEnv https("https_proxy", "http://env-proxy.test:8080");
  ScopedEnv no("NO_PROXY", "skip.test, .internal.test");
  struct Case {
    std::string url;
    bool trust_env;
    std::optional<std::string> request_proxy;
    std::string resolved;
  };
  const Case cases[] = {
      {"https://api.test/", true, std::nullopt, "env-proxy.test"},
      {"http://api.test/", true, std::nullopt, "api.test"},  // no http_proxy set
      {"https://skip.test/", true, std::nullopt, "skip.test"},
      {"https://a.internal.test/", true, std::nullopt, "a.internal.test"},
      {"https://api.test/", false, std::nullopt, "api.test"},
      {"https://api.test/", true, "", "api.test"},  // "" = no proxy for this request
      {"https://api.test/", true, "http://req-proxy.test:1", "req-proxy.test"},
  };
  for (const auto& c : cases) {
    auto guard = std::make_shared<RecordingTransportGuard>();
    CountingResolver r;
    Session s(guard, {.resolver = r.resolver()});
    s.trust_env = c.trust_env;
    RequestOptions o;
    o.proxy = c.request_proxy;
    EXPECT_THROW(s.get(c.url, o), ConnectionError);
    ASSERT_EQ(r.hosts->size(), 1u) << c.url;
    EXPECT_EQ(r.hosts->front(), c.resolved) << c.url << " trust_env=" << c.trust_env;
  }
}

TEST(Session, RefusesBadInputBeforeSending) {
  NoProxyEnv clean;
  auto guard = std::make_shared<RecordingTransportGuard>();
  Session s(guard);
  EXPECT_THROW(s.get("ftp://files.test/x"), InvalidUrl);
  EXPECT_THROW(s.get("files.test/x"), InvalidUrl);
  EXPECT_THROW(s.get("https://"), InvalidUrl);
  EXPECT_THROW(s.get("https://a b/"), InvalidUrl);
  EXPECT_THROW(s.get("https://api.test/", {.headers = {{"X-A", "1\r\nInjected: yes"}}}), InvalidHeader);
  EXPECT_THROW(s.get("https://api.test/", {.headers = {{"Bad Name", "1"}}}), InvalidHeader);
  EXPECT_THROW(s.get("https://api.test/", {.timeout = Seconds(0)}), std::invalid_argument);
  EXPECT_THROW(s.get("https://api.test/", {.timeout = Seconds(-1)}), std::invalid_argument);
  EXPECT_THROW(s.get("https://api.test/", {.proxy = "socks5://p.test:1"}), InvalidUrl);
  EXPECT_THROW(s.request("G ET", "https://api.test/"), std::invalid_argument);
  EXPECT_TRUE(guard->calls().empty());
}

TEST(Session, HopCheckSeesWhatWouldBeSentAndCanRefuse) {
  NoProxyEnv clean;
  auto guard = std::make_shared<RecordingTransportGuard>();
  std::vector<std::string> seen;
  SessionOptions o;
  o.hop_check = [&](const Hop& hop) {
    seen.push_back(std::string(hop.method) + " " + std::string(hop.scheme) + " " + std::string(hop.host) + " " +
                   hop.headers.get("Content-Type").value_or("-") + " " + (hop.body ? *hop.body : "-") + " " +
                   (hop.json ? "json" : "raw"));
    throw RequestError("refused by hop check");
  };
  Session s(guard, o);
  s.headers.set("X-Session", "1");
  EXPECT_THROW(s.post("http://[::1]:9/p", {.json = nlohmann::ordered_json{{"a", "é"}}}), RequestError);
  EXPECT_THROW(s.put("https://api.test/p", {.data = "raw"}), RequestError);
  ASSERT_EQ(seen.size(), 2u);
  // JSON bodies are written as Python's json.dumps writes them.
  EXPECT_EQ(seen[0], "POST http ::1 application/json {\"a\": \"\\u00e9\"} json");
  EXPECT_EQ(seen[1], "PUT https api.test - raw raw");
  EXPECT_TRUE(guard->calls().empty());  // refused before the guard was asked
}

TEST(OneShot, UsesAFreshSessionWithTheGivenGuard) {
  NoProxyEnv clean;
  auto guard = std::make_shared<RecordingTransportGuard>();
  guard->refuse("api.test");
  EXPECT_THROW(get(guard, "https://api.test/"), ConnectionError);
  EXPECT_THROW(post(guard, "https://api.test/", {.data = "x"}), ConnectionError);
  EXPECT_THROW(request(guard, "DELETE", "https://api.test/"), ConnectionError);
  EXPECT_EQ(guard->calls().size(), 3u);
  EXPECT_THROW(get(nullptr, "https://api.test/"), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::core::http
