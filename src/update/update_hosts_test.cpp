/*
 * Checks the update host decision from the outside: values are written to a temporary hive or the
 * environment, and the next call must judge by them. The first tests cover how the two name lists
 * merge and which addresses and console proxy paths pass. The later ones cover freshness, namely
 * that a reading kept on the thread gives way to a change in the hive, the default hive or the
 * environment, and that an open HostListsReadOnce holds its first readings until it closes.
 */
#include "update/update_hosts.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/logging_fake.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "tests/fixtures/scoped_env.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace {

using testing::ScopedEnv;

// Computed from the same constant as the entry in DEFAULT_UPDATE_HOSTS, so these expectations
// follow RELEASE_BASE.
const std::string kRelease = host_of(RELEASE_BASE);

class UpdateHostsTest : public ::testing::Test {
 protected:
  // May be called again for the same name within a test: the new value replaces the old one and
  // counts as a change to the hive.
  void agent_value(std::string_view name, std::string_view value) {
    hive_->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH)
        .set_value(std::string(name), platform::RegistryValue::sz(std::string(value)));
  }
  void console(std::string_view url) { agent_value("CloudSyncUrl", url); }

  platform::TempRegistry hive_{true};
  // Starts each test with the variable unset, so a value in the environment of whoever runs the
  // tests cannot add names to the expected sets.
  ScopedEnv env_{std::string(UPDATE_HOSTS_ENV), std::nullopt};
};

TEST_F(UpdateHostsTest, NothingListedIsTheReleaseServerAloneAndAMissingKeyLogsNothing) {
  // Opened before the first reading, so anything logged on account of the missing key would be
  // caught.
  core::logging::ScopedCapture cap("");
  EXPECT_EQ(allowed_update_hosts(), DEFAULT_UPDATE_HOSTS());
  EXPECT_EQ(DEFAULT_UPDATE_HOSTS(), std::set<std::string>{kRelease});
  EXPECT_TRUE(cap.messages().empty());
  // The hive has not changed since the last call, so only the comparison of environment values
  // makes the kept reading give way.
  ScopedEnv env(std::string(UPDATE_HOSTS_ENV), "Mirror.Example");
  EXPECT_EQ(allowed_update_hosts(), (std::set<std::string>{kRelease, "mirror.example"}));
}

TEST_F(UpdateHostsTest, BothListsAddTrimmedLowerCasedNamesOnce) {
  ScopedEnv env(std::string(UPDATE_HOSTS_ENV), " A.Example ,,b.example,");
  agent_value(UPDATE_HOSTS_VALUE, "B.EXAMPLE,  c.example , ,");
  // b.example stands in both lists in different case; lower-casing before the insert lets the set
  // hold it once. The blank pieces between commas add nothing.
  EXPECT_EQ(allowed_update_hosts(), (std::set<std::string>{kRelease, "a.example", "b.example", "c.example"}));
  // An administrator's change counts at the next call.
  agent_value(UPDATE_HOSTS_VALUE, "d.example");
  EXPECT_TRUE(allowed_update_hosts().contains("d.example"));
  // The set is rebuilt from the defaults at each fresh reading, so a name taken off the list
  // disappears rather than lingering.
  EXPECT_FALSE(allowed_update_hosts().contains("c.example"));
}

TEST_F(UpdateHostsTest, AddressesOnAllowedHosts) {
  agent_value(UPDATE_HOSTS_VALUE, "mirror.example");
  struct C {
    const char* url;
    // The rows with http and with a space use the listed host, so their refusal comes from
    // strict_https and not from the host lookup.
    bool allowed;
  } cases[] = {
      {"https://mirror.example/any/path?q=1", true},
      {"https://MIRROR.example:8443/x", true},
      {"https://releases.talvenor.invalid/Durer/STABLE/", true},
      {"http://mirror.example/x", false},
      {"https://user@mirror.example/x", false},
      {"https://mirror.example/a b", false},
      {"https://other.example/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_url_allowed(std::string_view(c.url)), c.allowed) << c.url;
  EXPECT_FALSE(update_url_allowed(std::nullopt));
}

// The console's host is not on any list here, so an address can pass only by its path. Only the
// host and path of the console address count, which is why a console in http still admits an https
// address. A console path of "/tenant/api" opens its own folder and "/api/release/durer/" alike,
// and an empty one opens "/release/durer/".
TEST_F(UpdateHostsTest, ConsoleProxyPaths) {
  struct C {
    const char* console;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/STABLE/installer_database.json", true},
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/BETA", true},
      {"https://qdm.example/api/", "https://qdm.example:9443/api/release/durer/BETA/", true},  // port not compared
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/", false},          // anchor alone
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer//x", false},
      {"https://qdm.example/api/", "https://qdm.example/other/file.msi", false},
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/%41/", false},
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/a~b/", false},
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/a:b/", false},
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/./x", false},
      {"https://qdm.example/api/", "https://qdm.example/api/release/durer/x/../y", false},
      {"https://qdm.example/tenant/api", "https://qdm.example/tenant/api/release/durer/DEV/", true},
      {"https://qdm.example/tenant/api", "https://qdm.example/api/release/durer/DEV/", true},
      {"https://qdm.example", "https://qdm.example/release/durer/DEV/", true},
      {"https://qdm.example/", "https://qdm.example/api/release/durer/DEV/", true},
      {"http://qdm.example/api/", "https://qdm.example/api/release/durer/DEV/", true},  // console in http
      {"http://qdm.example/api/", "http://qdm.example/api/release/durer/DEV/", false},  // the address is not
      {"https://qdm.example/api/", "https://elsewhere.example/api/release/durer/DEV/", false},
  };
  for (const auto& c : cases) {
    // Set before each judgement; the write moves the hive's change token, so the row is not judged
    // by the previous row's console.
    console(c.console);
    EXPECT_EQ(update_url_allowed(std::string_view(c.url)), c.allowed) << c.console << " " << c.url;
  }
}

TEST_F(UpdateHostsTest, ConsoleHostListedAllowsEveryPath) {
  console("https://qdm.example/api/");
  // Right host but no release folder in the path: refused until the host is listed below, after
  // which the path is no longer looked at.
  EXPECT_FALSE(update_url_allowed(std::string_view("https://qdm.example/file.msi")));
  agent_value(UPDATE_HOSTS_VALUE, "QDM.example");
  EXPECT_TRUE(update_url_allowed(std::string_view("https://qdm.example/file.msi")));
}

TEST_F(UpdateHostsTest, ConsoleHostAndPathParts) {
  // The port is left out of the host and the host is lower-cased, but the path keeps its case and
  // loses both closing slashes.
  console("https://QDM.Example:444/Tenant/api//");
  EXPECT_EQ(_qdm_host(), "qdm.example");
  EXPECT_EQ(_qdm_path(), "/Tenant/api");
  console("https://qdm.example/");
  EXPECT_EQ(_qdm_path(), "");
  EXPECT_TRUE(_is_proxy_path("/api/release/durer/STABLE"));
  EXPECT_FALSE(_is_proxy_path(""));
  // With the default prefix "/api" both anchors begin with "/api/", so this path fits neither; the
  // empty prefix below makes "/release/durer/" an anchor.
  EXPECT_FALSE(_is_proxy_path("/release/durer/STABLE"));
  EXPECT_TRUE(_is_proxy_path("/release/durer/STABLE", ""));
}

// Whatever a call keeps from the last one, a change committed by another connection, a hive put
// in place of the default or a new environment value counts at the next call.
TEST_F(UpdateHostsTest, ChangesByAnotherConnectionAnotherHiveOrTheEnvironmentCountAtTheNextCall) {
  agent_value(UPDATE_HOSTS_VALUE, "a.example");
  console("https://qdm.example/api/");
  EXPECT_TRUE(allowed_update_hosts().contains("a.example"));
  EXPECT_EQ(_qdm_host(), "qdm.example");
  // The second pair of calls can be answered from the readings kept on this thread, which the
  // write below must then outdate.
  EXPECT_TRUE(allowed_update_hosts().contains("a.example"));
  EXPECT_EQ(_qdm_host(), "qdm.example");
  {
    platform::Registry other(hive_.path());  // as another process writes the same file
    auto key = other.create_key(platform::HKLM, settings::DURER_REGISTRY_PATH);
    key.set_value(std::string(UPDATE_HOSTS_VALUE), platform::RegistryValue::sz("b.example"));
    key.set_value("CloudSyncUrl", platform::RegistryValue::sz("https://qdm2.example/api/"));
  }
  EXPECT_FALSE(allowed_update_hosts().contains("a.example"));
  EXPECT_TRUE(allowed_update_hosts().contains("b.example"));
  EXPECT_EQ(_qdm_host(), "qdm2.example");
  {
    platform::TempRegistry second;
    second->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH)
        .set_value(std::string(UPDATE_HOSTS_VALUE), platform::RegistryValue::sz("c.example"));
    // The kept readings belong to the first hive; comparing hive pointers as well as tokens is
    // what makes them miss here.
    platform::set_default_registry(second.shared());
    EXPECT_TRUE(allowed_update_hosts().contains("c.example"));
    EXPECT_FALSE(allowed_update_hosts().contains("b.example"));
    // No console address was written to this hive, so the test asks only that the first hive's one
    // is gone.
    EXPECT_NE(_qdm_host(), "qdm2.example");
    // Put back before `second` goes out of scope, as the checks after the block read hive_ again.
    platform::set_default_registry(hive_.shared());
  }
  EXPECT_TRUE(allowed_update_hosts().contains("b.example"));
  EXPECT_EQ(_qdm_host(), "qdm2.example");
  ScopedEnv env(std::string(UPDATE_HOSTS_ENV), "d.example");
  EXPECT_TRUE(allowed_update_hosts().contains("d.example"));
  EXPECT_TRUE(allowed_update_hosts().contains("b.example"));
}

TEST_F(UpdateHostsTest, AnOpenReadOnceScopeKeepsItsFirstReadingsOnItsOwnThread) {
  agent_value(UPDATE_HOSTS_VALUE, "a.example");
  console("https://qdm.example/api/");
  {
    // Needs a name: an unnamed temporary would close at the end of its own statement and keep
    // nothing.
    const HostListsReadOnce once;
    // This call fills the scope's host list and the next one its console address; the writes that
    // follow come too late for either.
    EXPECT_TRUE(update_url_allowed(std::string_view("https://a.example/x")));
    EXPECT_EQ(_qdm_host(), "qdm.example");
    agent_value(UPDATE_HOSTS_VALUE, "b.example");
    console("https://other.example/api/");
    { const HostListsReadOnce inner; }  // a nested scope closing keeps the outer readings
    EXPECT_TRUE(update_url_allowed(std::string_view("https://a.example/x")));
    EXPECT_FALSE(update_url_allowed(std::string_view("https://b.example/x")));
    EXPECT_EQ(_qdm_host(), "qdm.example");
    EXPECT_EQ(_qdm_path(), "/api");
    bool other_thread_sees_b = false;
    // A new thread has no open scope and no kept readings, so it reads the hive as it stands.
    // join() comes before the flag is read, so the two threads do not race on it.
    std::thread([&] { other_thread_sees_b = update_url_allowed(std::string_view("https://b.example/x")); }).join();
    EXPECT_TRUE(other_thread_sees_b);
  }
  // With the scope closed its maps are gone, and the writes made meanwhile have moved the token,
  // so the hive is read again.
  EXPECT_TRUE(update_url_allowed(std::string_view("https://b.example/x")));
  EXPECT_FALSE(update_url_allowed(std::string_view("https://a.example/x")));
  EXPECT_EQ(_qdm_host(), "other.example");
}

TEST_F(UpdateHostsTest, AReadOnceScopeReadsEachListOnceAndKeepsNoReadingThatThrew) {
  const HostListsReadOnce once;
  int reads = 0;
  const auto read = [&] {
    ++reads;
    // The count goes into the value, so a result shows which read made it: "l" stays "x1" when
    // asked twice, and "m" gets "x2" from the second read.
    return std::set<std::string>{"x" + std::to_string(reads)};
  };
  EXPECT_EQ(HostListsReadOnce::list("l", read), std::set<std::string>{"x1"});
  EXPECT_EQ(HostListsReadOnce::list("l", read), std::set<std::string>{"x1"});
  EXPECT_EQ(HostListsReadOnce::list("m", read), std::set<std::string>{"x2"});
  EXPECT_EQ(reads, 2);
  int tries = 0;
  const auto failing_once = [&]() -> std::string {
    // Only the first try throws. The second is kept and answers the third call, so three calls
    // make two tries.
    if (++tries == 1) throw std::runtime_error("unreadable");
    return "read";
  };
  EXPECT_THROW(HostListsReadOnce::text("t", failing_once), std::runtime_error);
  EXPECT_EQ(HostListsReadOnce::text("t", failing_once), "read");
  EXPECT_EQ(HostListsReadOnce::text("t", failing_once), "read");
  EXPECT_EQ(tries, 2);
}

}  // namespace
}  // namespace talvenor::update
