// The install cards' release checks end to end: the agent's control pipe
// server in process answers list_releases from a loopback TLS release server
// through the release catalog, the real control client asks it, and the
// cards' status, policy notes and refusals are read from those replies.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
#include "ui/control_link.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_install_status.h"
#include "ui/settings_ui_releases.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

constexpr const char* kDurerDb = "installer_database.json";

// Builds the body of a release listing: a JSON array with one object per version, each with a file
// path made from that version.
std::string rows(std::initializer_list<const char*> versions) {
  Json out = Json::array();
  for (const char* v : versions) out.push_back({{"version", v}, {"filepath", std::string("Durer_") + v + ".msi"}});
  return out.dump();
}

// Runs the release server, the agent's pipe server and the client in one process. A test sets the
// server's answers with serve(), fetches through lister() or link_, and then reads the request
// paths back from asked().
class InstallCardsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // These three hold state for the whole process, so they are cleared both here and in TearDown
    // to keep one test's overrides out of the next.
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    // The organisation's channels may live on this host, as an administrator lists it.
    auto key = hive_->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH);
    // Only the host is listed, without a port, since the loopback server's port is not fixed here.
    // The organisation's channel in the second test lives on this host.
    key.set_value("DurerUpdateHosts", platform::RegistryValue::sz("127.0.0.1"));
    key.set_value("FirmwareHosts", platform::RegistryValue::sz("127.0.0.1"));

    const auto& pki = talvenor::testing::TestPki::shared();
    release_ = std::make_unique<talvenor::testing::BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    // Called by the server while the test thread may be in serve() or asked(), hence the lock. The
    // path is noted before the lookup, so requests that end in 404 are seen by asked() as well.
    // Routes match on the whole target, and a path without one gets 404, which the tests expect to
    // be listed as an empty channel.
    release_->set_handler([this](const HttpExchange& x) -> HttpReply {
      std::lock_guard lock(mu_);
      asked_.push_back(x.target);
      const auto it = routes_.find(x.target);
      return it == routes_.end() ? HttpReply{404, {}, "not here"} : it->second;
    });
    talvenor::testing::install_test_ca_update_transport();

    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    // The pipe name is a full path in the scratch directory, the same one link_ connects to. The
    // caller is a fixed name, whatever the connection.
    local::control_pipe::Options o;
    o.pipe_name = pipe();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    const std::string base = release_->base_url();
    // The service's listing, with the release base on the loopback server.
    o.release_lister = [base](const Json& kind, const Json& channel, const Json& hw,
                              const std::optional<std::string>& url) {
      update::ListingRequest request;
      request.base = base;
      request.url = url;
      // A channel that is not a JSON string, such as null, is passed on as no channel at all.
      const std::optional<std::string> name =
          channel.is_string() ? std::optional<std::string>(channel.get<std::string>()) : std::nullopt;
      // This view points into name, so name has to stay alive until the listing call returns.
      const std::optional<std::string_view> arg = name ? std::optional<std::string_view>(*name) : std::nullopt;
      if (kind == update::KIND_BRIDGE) {
        // The hardware version is passed on for bridge listings only; durer listings are asked
        // without it.
        request.hw_version = hw;
        return update::list_bridge_releases(arg, request);
      }
      return update::list_durer_releases(arg, request);
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    // The server may create its socket a little after start() returns, so this waits for the path
    // to appear, at most 500 times 5 ms, or 2.5 s.
    for (int i = 0; i < 500 && !fs::exists(pipe()); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so server_ may still be null. The pipe server
    // goes first because its lister sends requests to the release server.
    if (server_) server_->stop();
    server_.reset();
    // The handler uses mu_, routes_ and asked_, which are declared after release_ and so destroyed
    // before it. Ending the server here keeps a late request from reaching them after that.
    release_.reset();
    update::set_transport({});
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  std::string pipe() const { return (dir_.path() / "TalvenorDurerControl").string(); }
  // The trailing slash makes this a base to which the database's file name is added, giving the
  // target "/org/installer_database.json".
  std::string org() const { return release_->base_url() + "/org/"; }

  // Swaps in a new set of routes and forgets earlier requests under one lock, so asked() covers
  // only what came after the latest call.
  void serve(std::map<std::string, HttpReply> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
    asked_.clear();
  }
  // Returns a copy made under the lock, which the caller can read while the server goes on adding
  // to the original.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The cards' lister: the real client behind the window's control link.
  Lister lister() {
    // The lambda keeps this, so the returned lister must not outlive the fixture.
    return channel_lister([this](std::string_view kind, const std::optional<std::string>& channel, const Json& hw,
                                 const std::optional<std::string>& url) {
      // Anything but an integer, such as the nullptr the durer tests pass, becomes an absent
      // hardware version.
      std::optional<std::int64_t> hw_version;
      if (hw.is_number_integer()) hw_version = hw.get<std::int64_t>();
      return link_.list_releases(std::string(kind), channel, hw_version, url);
    });
  }

  // Declared first and so destroyed last: the temporary registry outlasts the servers and the
  // link.
  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir dir_{"install-cards"};
  std::unique_ptr<talvenor::testing::BeastHttpServer> release_;
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  // The initialiser reads dir_, so dir_ has to be declared before it. The path must stay equal to
  // pipe(), where the server listens.
  PipeControlLink link_{local::control_client::ControlClient((dir_.path() / "TalvenorDurerControl").string())};
  core::logging::ScopedCapture quiet_{""};
  std::mutex mu_;  // guards routes_ and asked_
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> asked_;
};

// The tests compare these keys with the order of fetching, such as STABLE, BETA, ALPHA, so this
// relies on Json keeping insertion order and not sorting its keys.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items()) out.push_back(k);
  return out;
}
std::vector<std::string> versions(const Json& listed) {
  std::vector<std::string> out;
  // A row without a version shows up as "?" and fails the comparison instead of throwing.
  for (const Json& row : listed) out.push_back(row.value("version", std::string("?")));
  return out;
}
using Texts = std::vector<std::string>;

TEST_F(InstallCardsAgent, StandardChannelsCheckedThroughTheAgent) {
  const std::string db = std::string("/") + kDurerDb;
  // One fetch from start to finish: what the server publishes, the version said to be installed,
  // and the lists, error and status expected. An empty text means that the status must be built
  // from the fetch's error, so such a case needs an error_prefix too.
  struct Case {
    const char* name;
    std::map<std::string, HttpReply> routes;
    const char* current;
    Texts keys;                   // the lists fetched, in order
    std::optional<std::string> error_prefix;
    const char* state;
    std::string text;
  };
  // Paths left out of a case's routes answer 404. In the first case ALPHA is left out yet still
  // among the keys, with an empty list. In the third, BETA is empty in the same way, but the 500
  // from ALPHA ends the fetch and leaves ALPHA out of the keys. In the last, 1.0.9 is above the
  // 1.0.5 on STABLE, so DEV is asked as well, and its 1.0.10 counts as newer than 1.0.9 although
  // it sorts lower as text.
  const std::vector<Case> cases = {
      {"a newer build on a pre-release channel",
       {{"/Durer/STABLE" + db, {200, {}, rows({"1.0.4", "1.0.5"})}}, {"/Durer/BETA" + db, {200, {}, rows({"1.0.6"})}}},
       "1.0.5",
       {"STABLE", "BETA", "ALPHA"},
       std::nullopt,
       "available",
       "1.0.6 is available on BETA, a pre-release channel. The newest on STABLE is 1.0.5 (installed)."},
      {"channels publishing nothing list as empty",
       {{"/Durer/STABLE" + db, {200, {}, rows({"1.0.5"})}}},
       "1.0.5",
       {"STABLE", "BETA", "ALPHA"},
       std::nullopt,
       "current",
       "Up to date: 1.0.5 is the newest release for this durer."},
      {"a server error stops the fetch",
       {{"/Durer/STABLE" + db, {200, {}, rows({"1.0.5"})}}, {"/Durer/ALPHA" + db, {500, {}, "boom"}}},
       "1.0.5",
       {"STABLE", "BETA"},
       std::string("The release server answered 500 for "),
       "error",
       ""},
      {"a build newer than every channel asks DEV",
       {{"/Durer/STABLE" + db, {200, {}, rows({"1.0.5"})}}, {"/Durer/DEV" + db, {200, {}, rows({"1.0.8", "1.0.10"})}}},
       "1.0.9",
       {"STABLE", "BETA", "ALPHA", "DEV"},
       std::nullopt,
       "unreleased",
       "This durer runs 1.0.9, which STABLE, BETA and ALPHA do not list (a DEV build). DEV has 1.0.10: see 'Choose "
       "another version'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.routes);
    // No policy channel is given here, so only the standard channels are asked.
    const FetchResult got = fetch_update_lists("durer", nullptr, lister(), std::string(c.current));
    EXPECT_EQ(keys(got.lists), c.keys);
    if (c.error_prefix) {
      ASSERT_TRUE(got.error.has_value());
      // rfind from position 0 tests for a prefix. Only the start of the message is fixed by the
      // case; the rest is printed on failure.
      EXPECT_EQ(got.error->rfind(*c.error_prefix, 0), 0u) << *got.error;
    } else {
      EXPECT_EQ(got.error, std::nullopt) << got.error.value_or("");
    }
    // Compares each fetched list with its route: no route means an empty array, and a 200 means as
    // many rows as the body holds.
    for (const std::string& channel : c.keys) {
      const std::string path = "/Durer/" + channel + db;
      const auto served = c.routes.find(path);
      if (served == c.routes.end()) {
        EXPECT_EQ(got.lists[channel], Json::array()) << channel;  // 404: nothing published
      } else if (served->second.status == 200) {
        EXPECT_EQ(got.lists[channel].size(), Json::parse(served->second.body).size()) << channel;
      }
    }
    const Json status = update_status("durer", std::string(c.current), got.lists, got.error);
    EXPECT_EQ(status["state"], c.state) << status.dump();
    if (!c.text.empty()) {
      EXPECT_EQ(status["text"], c.text);
    } else {
      // This reads got.error without a check, which holds because the one case with an empty text
      // has asserted its error above.
      EXPECT_EQ(status["text"], "Could not check for updates: " + update_error_reason(*got.error) + ".") << status.dump();
    }
  }
  // serve() clears the record for each case, so this looks at the last case alone, where DEV is
  // asked after the other channels.
  EXPECT_EQ(asked().back(), "/Durer/DEV" + db);
}

TEST_F(InstallCardsAgent, TheOrganisationsChannelFromTheAgentsStateIsAskedFirst) {
  const std::string db = std::string("/") + kDurerDb;
  // The policy as the agent reports it, set by a session override.
  link_.set_overrides(Json{{"durer_update_policy", {{"mode", "latest"}, {"channel_url", org()}}}});
  // The override goes out through the pipe and the state comes back the same way, so the policy
  // read below is the agent's own report and not a local value.
  const Json state = link_.get_state();
  const std::optional<std::string> policy = policy_channel(state, "durer");
  ASSERT_EQ(policy, org()) << state.dump();
  EXPECT_EQ(policy_channel_refusal(state, "durer"), std::nullopt);
  const std::string source = policy_channel_source(state, "durer");
  EXPECT_EQ(source, "set by a session override");

  // A newer build there; a standard channel failing after it leaves no error.
  serve({{"/org" + db, {200, {}, rows({"1.0.7"})}},
         {"/Durer/STABLE" + db, {200, {}, rows({"1.0.5"})}},
         {"/Durer/BETA" + db, {500, {}, "boom"}}});
  // The policy channel is asked before the standard ones. STABLE answers, then the 500 from BETA
  // ends the fetch, so BETA and ALPHA are missing from the keys. With the organisation's list in
  // hand that failure is not reported, unlike the 500 in the test above.
  FetchResult got = fetch_update_lists("durer", nullptr, lister(), std::string("1.0.5"), policy);
  EXPECT_EQ(keys(got.lists), (Texts{org(), "STABLE"}));
  EXPECT_EQ(versions(got.lists[org()]), Texts{"1.0.7"});
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(asked().front(), "/org" + db);
  Json status = update_status("durer", std::string("1.0.5"), got.lists, got.error, nullptr, source);
  EXPECT_EQ(status["state"], "available");
  // The recommendation names the channel by its full address, while the text shows only its host
  // and where the policy came from.
  EXPECT_EQ(status["rec"], (Json{{"version", "1.0.7"}, {"channel", org()}}));
  EXPECT_EQ(status["text"],
            "1.0.7 is available from your organisation's update channel (127.0.0.1, set by a session override).");

  // The organisation's server down: the standard channels stand in, with the caveat.
  const std::string down = "https://127.0.0.1:" + std::to_string(talvenor::testing::free_loopback_port()) + "/org/";
  link_.set_overrides(Json{{"durer_update_policy", {{"mode", "latest"}, {"channel_url", down}}}});
  const std::optional<std::string> down_policy = policy_channel(link_.get_state(), "durer");
  ASSERT_EQ(down_policy, down);
  serve({{"/Durer/STABLE" + db, {200, {}, rows({"1.0.5"})}}});
  got = fetch_update_lists("durer", nullptr, lister(), std::string("1.0.5"), down_policy);
  // A failed policy channel is entered under the POLICY_FAILED key, ahead of the standard lists.
  // Its value is an object with the address and an unreachable flag, not an array of releases, so
  // code that walks the lists has to treat this key apart.
  EXPECT_EQ(keys(got.lists), (Texts{std::string(POLICY_FAILED), "STABLE", "BETA", "ALPHA"}));
  EXPECT_EQ(got.lists[std::string(POLICY_FAILED)]["channel"], down);
  EXPECT_EQ(got.lists[std::string(POLICY_FAILED)]["unreachable"], true) << got.lists.dump();
  // No source is passed this time, so the caveat names the host without saying where the policy
  // was set.
  status = update_status("durer", std::string("1.0.5"), got.lists, got.error);
  EXPECT_EQ(status["caveat"],
            "Could not reach your organisation's update channel (127.0.0.1). Check this PC's internet or proxy access. "
            "STABLE, BETA and ALPHA were checked instead.");

  // A pin in the agent's state, and an address the catalog refuses.
  link_.set_overrides(Json{{"durer_update_policy", {{"mode", "pinned"}, {"target_version", "1.0.5"}}}});
  // The note is asked for 1.0.7 while the pin is 1.0.5, so it has to name both versions.
  EXPECT_EQ(update_policy_note(link_.get_state(), "durer", "1.0.7"),
            "Durer updates on this machine are pinned to 1.0.5 by a session override. Installing 1.0.7 here does not "
            "change the pin.");
  // This host is not in DurerUpdateHosts, and .invalid is a reserved ending that does not resolve.
  // The refusal is read from the agent's state, with no listing requested.
  const std::string off_list = "https://mirror.example.invalid/durer/";
  link_.set_overrides(Json{{"durer_update_policy", {{"mode", "latest"}, {"channel_url", off_list}}}});
  const Json refused_state = link_.get_state();
  const auto refused = policy_channel_refusal(refused_state, "durer");
  ASSERT_TRUE(refused.has_value());
  // The pair holds the address first and the reason second.
  EXPECT_EQ(refused->first, off_list);
  // The reason in the state must be the one channel_refusal gives for the same address. Should
  // that give none, "?" stands in and the comparison fails.
  EXPECT_EQ(refused->second, channel_refusal("durer", Json(off_list)).value_or("?"));
  const std::string text = refused_policy_text("durer", *refused, policy_channel_source(refused_state, "durer"));
  // Checks only that the address and the policy's source appear in the text, leaving its other
  // wording free.
  EXPECT_NE(text.find(off_list), std::string::npos) << text;
  EXPECT_NE(text.find("set by a session override"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
