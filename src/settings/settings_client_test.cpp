/*
 * Runs the settings client against fakes and checks what it returns, requests and logs. The
 * fixture installs callbacks for the network, the token mint, the environment and the machine
 * identifier; most read its fields, so a test sets fields, calls the client, then looks at the
 * recorded requests and the captured log. Registry reads go to a temporary hive. The two threaded
 * tests replace the GET with one that blocks until released, and move on once a count shows that
 * the earlier callers are in place.
 */
#include "settings/settings_client.h"

#include "core/logging_fake.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace talvenor::settings::settings_client {
namespace {

using core::http::RequestOptions;
using core::http::Response;

struct Sent {
  std::string url;
  RequestOptions options;
};

class SettingsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  // The installed callbacks capture `this`, so they are replaced before the fixture is destroyed.
  void TearDown() override { set_dependencies({}); }

  // The callbacks look at the fields when they are called, not when they are installed, so a test
  // may change `allowed_`, `base_` or `env_` after SetUp without installing again.
  void install() {
    Dependencies d;
    d.allowed = [this] { return allowed_; };
    d.base_url = [this] { return base_; };
    d.get = [this](std::string_view url, const RequestOptions& options) {
      // Recorded before the failure is thrown, so a refused request still counts as sent.
      sent_.push_back({std::string(url), options});
      if (fail_) throw std::runtime_error("connection refused");
      return response_;
    };
    d.machine_id = [] { return std::string("mid-2103"); };
    d.minted_token = [this] { return minted_; };
    d.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    set_dependencies(d);
  }
  void answer(int status, std::string body) {
    response_ = Response{};
    response_.status_code = status;
    response_.content = std::move(body);
  }
  void put(std::string_view key, const platform::RegistryValue& v) {
    hive_->create_key(platform::HKLM, key).set_value("ApiAuthToken", v);
  }

  platform::TempRegistry hive_{true};
  bool allowed_ = true;
  bool fail_ = false;
  std::string base_ = "https://qdm.test/api";
  std::optional<std::string> minted_;
  std::map<std::string, std::string> env_;
  Response response_;
  std::vector<Sent> sent_;
  core::logging::ScopedCapture cap_{""};
};

TEST_F(SettingsClientTest, CloudSyncOffSendsAndLogsNothing) {
  allowed_ = false;
  EXPECT_FALSE(get_effective_settings("m"));
  EXPECT_FALSE(get_effective_bridge_settings());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(cap_.messages().size(), 0u);
}

TEST_F(SettingsClientTest, NoBaseUrlSkipsTheFetch) {
  base_ = "";
  EXPECT_FALSE(get_effective_settings());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(cap_.contains("No API base URL resolved; skipping settings fetch."));
}

TEST_F(SettingsClientTest, RequestShape) {
  // The padding around the token must be gone from the header: " tok-env " is sent as "Bearer
  // tok-env".
  env_["TALVENOR_API_TOKEN"] = " tok-env ";
  answer(200, R"({"fw_policy": {"mode": "hold"}})");
  EXPECT_EQ(get_effective_settings("m-1"), Json::parse(R"({"fw_policy": {"mode": "hold"}})"));
  // An empty machine identifier counts as none given: the client asks the `machine_id` callback,
  // so the second URL holds mid-2103.
  EXPECT_EQ(get_effective_settings(""), Json::parse(R"({"fw_policy": {"mode": "hold"}})"));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].url, "https://qdm.test/api/machines/m-1/settings/effective");
  EXPECT_EQ(sent_[1].url, "https://qdm.test/api/machines/mid-2103/settings/effective");
  EXPECT_EQ(sent_[0].options.headers.get("Accept"), "application/json");
  EXPECT_EQ(sent_[0].options.headers.get("Authorization"), "Bearer tok-env");
  ASSERT_TRUE(sent_[0].options.timeout);
  EXPECT_EQ(sent_[0].options.timeout->count(), 10.0);
  for (const std::string& line : cap_.lines()) EXPECT_EQ(line.find("tok-env"), std::string::npos) << line;
}

TEST_F(SettingsClientTest, AnswersOtherThanAnObject) {
  // Valid JSON that is not an object yields nothing, and must not be logged at INFO or ERROR; the
  // other levels are left open here.
  answer(200, "[1, 2]");
  EXPECT_FALSE(get_effective_settings("m"));
  EXPECT_EQ(cap_.handler().messages_at(core::logging::INFO).size() + cap_.handler().messages_at(core::logging::ERROR).size(), 0u);

  // A 200 whose body does not parse is an ERROR. `rfind(prefix, 0) == 0` tests for a prefix, so
  // the rest of the message may change freely.
  answer(200, "<html>");
  EXPECT_FALSE(get_effective_settings("m"));
  ASSERT_EQ(cap_.handler().messages_at(core::logging::ERROR).size(), 1u);
  EXPECT_EQ(cap_.handler().messages_at(core::logging::ERROR)[0].rfind("Error fetching effective settings: ", 0), 0u);

  // An HTTP failure is logged at INFO, with a JSON body shown in Python's notation, hence the
  // single quotes. Comparing the whole INFO list also proves that the two earlier answers added
  // nothing there.
  answer(404, R"({"detail": "no such machine"})");
  EXPECT_FALSE(get_effective_settings("m"));
  EXPECT_EQ(cap_.handler().messages_at(core::logging::INFO),
            std::vector<std::string>{"Failed to fetch effective settings: HTTP 404 - {'detail': 'no such machine'}"});
  answer(500, "oops");
  EXPECT_FALSE(get_effective_settings("m"));
  EXPECT_TRUE(cap_.contains("Failed to fetch effective settings: HTTP 500 - oops"));

  fail_ = true;
  EXPECT_FALSE(get_effective_settings("m"));
  EXPECT_TRUE(cap_.contains("Error fetching effective settings: connection refused"));
}

TEST_F(SettingsClientTest, FailureFindingTheMachineIdentifierIsAnErrorLine) {
  Dependencies d = dependencies();
  d.machine_id = []() -> std::string { throw std::runtime_error("no machine_id.json"); };
  set_dependencies(d);
  // This answer would give a document, so the empty result comes from the throwing callback. No
  // GET is recorded, because the identifier is part of the URL and is needed first.
  answer(200, "{}");
  EXPECT_FALSE(get_effective_settings());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(cap_.contains("Error fetching effective settings: no machine_id.json"));
}

TEST_F(SettingsClientTest, BridgeSettingsSection) {
  answer(200, R"({"bridge_settings": {"fido_bridge_enabled": true}})");
  EXPECT_EQ(get_effective_bridge_settings("m"), Json::parse(R"({"fido_bridge_enabled": true})"));
  answer(200, R"({"bridge_settings": [1]})");
  EXPECT_FALSE(get_effective_bridge_settings("m"));
  answer(200, "{}");
  EXPECT_FALSE(get_effective_bridge_settings("m"));
}

// Callers asking while a GET is under way: those with the same address and
// credential wait for it, another credential sends its own, and a GET that
// has finished serves no one after it.
TEST_F(SettingsClientTest, IdenticalFetchesUnderWayAreOneRequest) {
  std::mutex mu;
  std::vector<std::string> auths;  // Authorization of each GET sent
  // Keeps each GET open until the test has all callers in place. It stays true afterwards, so the
  // last GET of the test returns at once.
  std::atomic<bool> released{false};
  Dependencies d = dependencies();
  d.get = [&](std::string_view, const RequestOptions& options) {
    {
      std::lock_guard lock(mu);
      auths.push_back(options.headers.get("Authorization").value_or(""));
    }
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Response r;
    r.status_code = 200;
    r.content = R"({"bridge_settings": {"fido_bridge_enabled": true}})";
    return r;
  };
  d.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  std::atomic<int> token{1};
  d.minted_token = [&] { return std::optional<std::string>("tok-" + std::to_string(token.load())); };
  set_dependencies(d);
  const auto sent = [&] {
    std::lock_guard lock(mu);
    return auths.size();
  };
  // Polls at 1 ms steps for up to 10000 rounds, so a condition that stays false is given up after
  // ten seconds or more.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };

  std::vector<std::optional<Json>> got(4);
  std::thread first([&] { got[0] = get_effective_settings("m"); });
  // The first GET must be open before anyone else asks, or a later caller could become the one
  // that sends it.
  ASSERT_TRUE(eventually([&] { return sent() == 1; }));
  std::thread bridge([&] { got[1] = get_effective_bridge_settings("m"); });
  std::thread hub([&] { got[2] = get_effective_settings("m"); });
  ASSERT_TRUE(eventually([&] { return fetches_waiting() == 2; }));
  // Changed only after both callers are seen waiting; earlier, they might pick up tok-2 and send a
  // GET of their own.
  token = 2;  // a rotated credential is another request
  std::thread rotated([&] { got[3] = get_effective_settings("m"); });
  ASSERT_TRUE(eventually([&] { return sent() == 2; }));
  released = true;
  for (std::thread* t : {&first, &bridge, &hub, &rotated}) t->join();
  EXPECT_EQ(auths, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
  const Json doc = Json::parse(R"({"bridge_settings": {"fido_bridge_enabled": true}})");
  EXPECT_EQ(got[0], doc);
  EXPECT_EQ(got[1], doc["bridge_settings"]);
  EXPECT_EQ(got[2], doc);
  EXPECT_EQ(got[3], doc);
  EXPECT_EQ(fetches_waiting(), 0u);
  // Nothing is kept: the next caller sends its own GET.
  EXPECT_EQ(get_effective_settings("m"), doc);
  EXPECT_EQ(sent(), 3u);
}

// A stop reaches the GET it cancels and every caller waiting on a GET: the
// caller whose stop it is returns at once, without an error line, and a caller
// that only waited on the abandoned GET sends its own and gets the document.
TEST_F(SettingsClientTest, AStopEndsTheFetchOrTheWaitOfTheCallerWhoseStopItIs) {
  const struct {
    const char* what;
    bool maker_stops;  // else the caller that joined it
  } cases[] = {{"the caller that sent the GET", true}, {"a caller waiting on another's GET", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap_.handler().clear();
    std::atomic<int> sent{0};
    std::atomic<bool> released{false};
    Dependencies d = dependencies();
    // Like the client: a stop on the request's token abandons it.
    d.get = [&](std::string_view, const RequestOptions& options) {
      ++sent;
      while (!released.load()) {
        if (options.cancel.stop_requested()) throw core::http::Cancelled("request cancelled (GET x)");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Response r;
      r.status_code = 200;
      r.content = R"({"bridge_settings": {"a": 1}})";
      return r;
    };
    set_dependencies(d);
    const auto eventually = [](const std::function<bool()>& done) {
      for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    std::stop_source stop;
    // Seen true while `released` is still false, this shows that the stopped caller came back
    // without waiting for the GET to complete.
    std::atomic<bool> stopper_back{false};
    std::optional<Json> maker_got, joiner_got;
    std::thread maker([&] {
      // Just one of the two callers holds the token of `stop`; a default `stop_token` can never be
      // stopped.
      maker_got = get_effective_settings("m", c.maker_stops ? stop.get_token() : std::stop_token());
      if (c.maker_stops) stopper_back = true;
    });
    ASSERT_TRUE(eventually([&] { return sent.load() == 1; }));
    std::thread joiner([&] {
      // (The bridge service's form, which takes the token as well.)
      const std::optional<Json> section =
          get_effective_bridge_settings("m", c.maker_stops ? std::stop_token() : stop.get_token());
      joiner_got = section ? std::optional<Json>(Json{{"bridge_settings", *section}}) : std::nullopt;
      if (!c.maker_stops) stopper_back = true;
    });
    // The stop has to come while the joiner is waiting. Before that, the joiner might find no GET
    // to wait on, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return fetches_waiting() == 1; }));
    stop.request_stop();
    EXPECT_TRUE(eventually([&] { return stopper_back.load(); }));
    if (c.maker_stops) {
      EXPECT_TRUE(eventually([&] { return sent.load() == 2; }));
    }
    released = true;
    maker.join();
    joiner.join();
    if (c.maker_stops) {
      // The caller left waiting is not stopped: it asked again.
      EXPECT_EQ(sent.load(), 2);
      EXPECT_FALSE(maker_got);
      EXPECT_EQ(joiner_got, Json::parse(R"({"bridge_settings": {"a": 1}})"));
    } else {
      // Stopping a waiter leaves the shared GET alone: still one request, and the maker gets its
      // document.
      EXPECT_EQ(sent.load(), 1);
      EXPECT_EQ(maker_got, Json::parse(R"({"bridge_settings": {"a": 1}})"));
      EXPECT_FALSE(joiner_got);
    }
    EXPECT_TRUE(cap_.handler().messages_at(core::logging::ERROR).empty());
    const std::vector<std::string> debug = cap_.handler().messages_at(core::logging::DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Settings fetch cancelled."), debug.end());
    EXPECT_EQ(fetches_waiting(), 0u);
  }
}

TEST_F(SettingsClientTest, TokenSourcesInOrder) {
  // Sources are added from the weakest to the strongest and left in place, so each new answer
  // shows that the later source wins over those before it.
  EXPECT_FALSE(_get_auth_token());
  put(DURER_REGISTRY_PATH, platform::RegistryValue::sz("  agent-tok "));
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  // A blank policy value does not hide the agent key, and the next step shows that REG_EXPAND_SZ
  // is not accepted either.
  put(POLICY_REGISTRY_PATH, platform::RegistryValue::sz("   "));
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  put(POLICY_REGISTRY_PATH, platform::RegistryValue::expand_sz("policy-expand"));
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  put(POLICY_REGISTRY_PATH, platform::RegistryValue::sz("policy-tok"));
  EXPECT_EQ(_get_auth_token(), "policy-tok");
  // The minted token comes back as it is, spaces included, while registry and environment values
  // are trimmed.
  minted_ = " minted ";
  EXPECT_EQ(_get_auth_token(), " minted ");
  // An empty variable counts as unset, so TALVENOR_AUTH_TOKEN is tried. A variable of spaces is
  // not empty: it ends the search, and trimming leaves "" as the result.
  env_["TALVENOR_API_TOKEN"] = "";
  env_["TALVENOR_AUTH_TOKEN"] = " auth-tok\t";
  EXPECT_EQ(_get_auth_token(), "auth-tok");
  env_["TALVENOR_API_TOKEN"] = "   ";
  EXPECT_EQ(_get_auth_token(), "");
  EXPECT_EQ(cap_.messages().size(), 0u);
}

TEST_F(SettingsClientTest, BlankEnvironmentTokenMeansNoAuthorization) {
  // The blank variable ends the search with an empty token even though a minted one exists; the
  // request goes out without the header instead of with a bare "Bearer ".
  env_["TALVENOR_API_TOKEN"] = "  ";
  minted_ = "minted";
  answer(200, "{}");
  get_effective_settings("m");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(sent_[0].options.headers.contains("Authorization"));
  EXPECT_TRUE(cap_.contains("No API token configured; request may be unauthorized."));
}

TEST_F(SettingsClientTest, MintedTokenFailureFallsThroughSilently) {
  Dependencies d = dependencies();
  // A throwing source counts as having no token: the search goes on to the registry and nothing is
  // logged.
  d.minted_token = []() -> std::optional<std::string> { throw std::runtime_error("no lock"); };
  set_dependencies(d);
  put(DURER_REGISTRY_PATH, platform::RegistryValue::sz("agent-tok"));
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  EXPECT_EQ(cap_.messages().size(), 0u);
}

TEST_F(SettingsClientTest, ReadRegistryString) {
  // A missing key, a DWORD and an empty string all give nothing, but " \t" gives "": emptiness is
  // tested before trimming.
  EXPECT_FALSE(_read_registry_string("SOFTWARE\\Nowhere", "X"));
  hive_->create_key(platform::HKLM, "SOFTWARE\\T").set_value("V", platform::RegistryValue::dword(3));
  EXPECT_FALSE(_read_registry_string("SOFTWARE\\T", "V"));
  hive_->create_key(platform::HKLM, "SOFTWARE\\T").set_value("V", platform::RegistryValue::sz(""));
  EXPECT_FALSE(_read_registry_string("SOFTWARE\\T", "V"));
  hive_->create_key(platform::HKLM, "SOFTWARE\\T").set_value("V", platform::RegistryValue::sz(" \t"));
  EXPECT_EQ(_read_registry_string("SOFTWARE\\T", "V"), "");
  EXPECT_EQ(cap_.messages().size(), 0u);

  // A registry opened on this directory makes the read itself fail. That gives nothing too, but
  // with one WARNING that names key and value.
  const auto folder = hive_.folder() / "dir-hive";
  std::filesystem::create_directories(folder);
  platform::set_default_registry(std::make_shared<platform::Registry>(folder));
  EXPECT_FALSE(_read_registry_string("SOFTWARE\\T", "V"));
  platform::set_default_registry(hive_.shared());
  ASSERT_EQ(cap_.handler().messages_at(core::logging::WARNING).size(), 1u);
  EXPECT_EQ(cap_.handler().messages_at(core::logging::WARNING)[0].rfind("Error reading registry SOFTWARE\\T\\V: ", 0), 0u);
}

}  // namespace
}  // namespace talvenor::settings::settings_client
