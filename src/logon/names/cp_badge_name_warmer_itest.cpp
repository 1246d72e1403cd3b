// The warmer's console call against the console stub over TLS on loopback,
// through the gated console POST; the cache file it fills, read back by
// python3.
#include <gtest/gtest.h>

#include <thread>

#include "core/atomic_file.h"
#include "core/logging_fake.h"
#include "logon/names/cp_badge_name_warmer.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::logon::cp_badge_name_warmer {
namespace {

namespace lg = core::logging;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;
using cp_badge_names::BadgeNameCache;

class WarmerConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_unique<settings::QdmGate>(settings::QdmGate::Options{
        .read = [] { return settings::CloudSyncState{true, "test switch"}; },
        .base_url = [this] { return console_.base_url(); }});
    settings::set_gate_for_testing(gate_.get());
    tls_ = platform::tls::TlsContext::create_client();
    tls_->load_verify_locations({.cafile = console_.ca_file()});
    BadgeNameCache::Options o;
    o.path = (dir_.path() / "TalvenorDurer" / "cp_badge_names.json").string();
    o.clock = [] { return 1'700'000'000.5; };
    cache_ = std::make_unique<BadgeNameCache>(o);
  }
  void TearDown() override { settings::set_gate_for_testing(nullptr); }

  ApiCall api(std::optional<std::string> token = "tok-1") {
    ConsoleAccess access;
    access.post = [this](std::string_view url, const core::http::RequestOptions& options) {
      core::http::RequestOptions o = options;
      o.tls_context = tls_;
      o.proxy = "";
      return settings::qdm_http::post(url, o);
    };
    return make_qdm_api_call("machine-7", console_.base_url() + "//", token, 5.0, access);
  }

  ConsoleStub console_;
  std::unique_ptr<settings::QdmGate> gate_;
  platform::tls::TlsContextPtr tls_;
  talvenor::testing::TempDir dir_{"warm-itest"};
  std::unique_ptr<BadgeNameCache> cache_;
};

TEST_F(WarmerConsoleTest, WarmerFillsTheCacheFromTheConsole) {
  console_.set_reply(Route::ResolveBadges,
                     {200, R"({"badges": [
                       {"mac": "AA:BB:CC:DD:EE:01", "known": true, "name": "Badge 1",
                        "owner_display": "\u017dofia Nov\u00e1kov\u00e1", "owner_upn": "zofia@example.sk",
                        "owner_sid": "S-1-5-21-1-2-3-1001"},
                       {"mac": "AA:BB:CC:DD:EE:02", "known": true}]})"});
  BadgeNameWarmer::Options wo;
  wo.cloud_sync_on = [] { return true; };
  BadgeNameWarmer warmer(*cache_, api(), wo);
  EXPECT_EQ(warmer.note_macs({"aa-bb-cc-dd-ee-01", "AA:BB:CC:DD:EE:02"}), 2);
  EXPECT_EQ(warmer.warm_once(), 2);

  const auto requests = console_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/machines/machine-7/resolve-badges");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(console_.bodies(Route::ResolveBadges).at(0),
            nlohmann::ordered_json::parse(R"({"macs": ["AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"]})"));

  const auto entry = cache_->lookup("AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(entry);
  EXPECT_EQ(cp_badge_names::apply_name_display("first_initial", *entry),
            (Json{{"display", "Badge 1"}, {"subtitle", "\xc5\xbd" "ofia N."}, {"sid", "S-1-5-21-1-2-3-1001"}}));
  EXPECT_EQ(cp_badge_names::apply_name_display("full", *entry)["subtitle"], "\xc5\xbd" "ofia Nov\xc3\xa1kov\xc3\xa1");
  EXPECT_FALSE(cache_->lookup("AA:BB:CC:DD:EE:02"));  // known, nameless: nothing to show
  EXPECT_EQ(cp_badge_names::friendly_name_for("AA:BB:CC:DD:EE:02", "en").empty(), false);

  if (talvenor::testing::python3_available()) {
    EXPECT_EQ(talvenor::testing::python_json_dumps_indent2(cache_->path()), core::read_file(cache_->path()));
  }
}

TEST_F(WarmerConsoleTest, ConsoleAnswersTheCallTurnsIntoErrors) {
  struct Case {
    ConsoleStub::Reply reply;
    const char* error;  // nullptr: an empty list
    bool auth;
  } cases[] = {
      {{200, R"({"badges": {"mac": "AA"}})"}, nullptr, false},
      {{200, R"([{"mac": "AA"}])"}, nullptr, false},
      {{401, "{}"}, "resolve-badges HTTP 401 -- the token was rejected or missing", true},
      {{403, "{}"}, "resolve-badges HTTP 403 -- the token was rejected or missing", true},
      {{500, "{}"}, "resolve-badges HTTP 500", false},
      {{200, "<html>"}, "", false},
  };
  for (const auto& c : cases) {
    console_.set_reply(Route::ResolveBadges, c.reply);
    try {
      const Json rows = api()({"AA:01"});
      EXPECT_EQ(c.error, nullptr) << c.reply.body;
      EXPECT_EQ(rows, Json::array());
    } catch (const cp_badge_names::NameResolveAuthError& e) {
      EXPECT_TRUE(c.auth);
      EXPECT_STREQ(e.what(), c.error);
    } catch (const std::exception& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_FALSE(c.auth);
      if (*c.error) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  // The stub checks the request: no bearer is a 400, which the call reports.
  console_.set_reply(Route::ResolveBadges, {200, R"({"badges": []})"});
  ConsoleAccess access;
  access.post = [this](std::string_view url, const core::http::RequestOptions& options) {
    core::http::RequestOptions o = options;
    o.tls_context = tls_;
    o.proxy = "";
    o.headers.erase("Authorization");
    return settings::qdm_http::post(url, o);
  };
  EXPECT_THROW(make_qdm_api_call("m", console_.base_url(), "t", 5.0, access)({"AA"}), std::runtime_error);
  // Cloud sync off: the gated POST refuses, the refresh serves the cache.
  auto off = std::make_unique<settings::QdmGate>(settings::QdmGate::Options{
      .read = [] { return settings::CloudSyncState{false, "test switch"}; },
      .base_url = [this] { return console_.base_url(); }});
  settings::set_gate_for_testing(off.get());
  gate_ = std::move(off);
  const std::size_t before = console_.requests().size();
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  EXPECT_EQ(cache_->refresh_from_qdm({"AA:01"}, api()), 0);
  EXPECT_TRUE(cap.contains("cp_names: QDM resolve failed; serving cache as-is"));
  EXPECT_EQ(console_.requests().size(), before);
}

}  // namespace
}  // namespace talvenor::logon::cp_badge_name_warmer
