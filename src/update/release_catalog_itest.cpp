// The release catalog against a real TLS server on 127.0.0.1: a firmware
// channel with its database, a package and a redirect off the host.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/http_peers.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/update_hosts.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"
#include "update/update_database.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::TestPki;

// Gives each test its own TLS server on loopback. The transport and the firmware source checks are
// process-wide rather than fixture members, so SetUp installs them and TearDown has to put them
// back, or they would leak into later tests.
class ReleaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = TestPki::shared();
    srv_ = std::make_unique<BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    // Has to come before any fetch: plain and guarded getters alike end in _http_get, which sends
    // through whatever transport is set.
    talvenor::testing::install_test_ca_update_transport();
    FirmwareSourceChecks c;
    // Hosts are matched by name, so the same server addressed as "localhost" counts as off the
    // list. The redirect tests depend on that.
    c.firmware_url_allowed = [](std::optional<std::string_view> u) { return https_url_on_hosts(u, {"127.0.0.1"}); };
    c.require_firmware_url = [](std::string_view u) {
      if (!https_url_on_hosts(u, {"127.0.0.1"})) throw UntrustedFirmwareSource("refused");
      return std::string(u);
    };
    c.plain_relpath = [](std::optional<std::string_view> p) { return std::string(p.value_or("")); };
    // lexically_normal works on the text of the path alone, so the file need not exist yet:
    // "pkg/../fw.zip" becomes "fw.zip" under the root.
    c.confined_path = [](const fs::path& root, std::optional<std::string_view> rel) {
      return fs::absolute(root / std::string(rel.value_or(""))).lexically_normal();
    };
    set_firmware_source_checks(c);
  }
  void TearDown() override {
    // An empty transport brings back the HTTP client with the process's transport guard.
    set_transport({});
    set_firmware_source_checks({});
  }
  std::string base() { return srv_->base_url(); }
  std::unique_ptr<BeastHttpServer> srv_;
};

TEST_F(ReleaseServer, ChannelDatabasePackageAndRefusals) {
  const std::string package = "firmware package";
  talvenor::testing::TempDir tmp("catalog-itest");
  // The expected digest comes from a scratch file holding the same bytes the server sends, so it
  // cannot drift from `package`.
  std::string digest = sha256_of(tmp.write("p", package));
  const std::string db = R"([{"filepath": "pkg/fw.zip", "app_version": "2.1.0", "hw_version": 52}])";
  // The handler captures this by reference and reads it when a request arrives, so it may be
  // filled in after set_handler but must outlive the requests.
  std::string away;
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    if (x.target == "/ch/firmware_database.json") return {200, {}, db};
    if (x.target == "/ch/pkg/fw.zip") return {200, {}, package};
    if (x.target == "/empty/firmware_database.json") return {404, {}, "no"};
    if (x.target == "/forbidden/firmware_database.json") return {403, {}, "no"};
    if (x.target == "/moved/firmware_database.json") return {302, {{"Location", away}}, ""};
    // An unexpected target gets 500 rather than 404, so a wrongly built address cannot pass for a
    // channel with nothing published.
    return {500, {}, "?"};
  });
  // Points at this very server and at a valid database. If the guard followed the redirect, the
  // fetch would succeed and the test would reach FAIL.
  away = "https://localhost:" + std::to_string(srv_->port()) + "/ch/firmware_database.json";

  auto source = channel_source("bridge", {}, base() + "/ch/");
  ASSERT_TRUE(source.custom);
  auto doc = fetch_json(source.database_url(), source.http_get());
  ASSERT_TRUE(doc.is_array());
  // The row's path is relative to the channel root: "pkg/fw.zip" becomes base() +
  // "/ch/pkg/fw.zip", the target the handler serves.
  auto url = source.file_url(doc[0]["filepath"].get<std::string>());
  auto dest = tmp.path() / "cache" / "fw.zip";
  // Nothing here creates the "cache" folder, so the download has to. The stated size is 16, the
  // length of "firmware package".
  download_verified(url, dest, digest, package.size(), {}, source.http_get());
  EXPECT_EQ(sha256_of(dest), digest);
  // A second call uses the copy on disk.
  auto before = srv_->request_count();
  // Digest and size are the same as before; an unchanged request count shows that the server was
  // not asked again.
  download_verified(url, dest, digest, package.size(), {}, source.http_get());
  EXPECT_EQ(srv_->request_count(), before);
  // A wrong digest deletes what came.
  auto other = tmp.path() / "cache" / "other.zip";
  // Sixty-four hex digits have the form of a SHA-256 digest, and no size is passed, so the
  // mismatch of the digest is what must refuse the file.
  EXPECT_THROW(download_verified(url, other, std::string(64, '0'), {}, {}, source.http_get()), CatalogError);
  EXPECT_FALSE(fs::exists(other));

  // The getter made for "/ch/" serves another folder here because the guard goes by release kind
  // and address, not by the source that created it.
  EXPECT_THROW(fetch_json(channel_source("bridge", {}, base() + "/empty/").database_url(), source.http_get()),
               NothingPublished);
  EXPECT_THROW(fetch_json(channel_source("bridge", {}, base() + "/forbidden/").database_url(), source.http_get()),
               NothingPublished);
  try {
    fetch_json(base() + "/moved/firmware_database.json", source.http_get());
    // FAIL records the failure and returns from the test instead of throwing, so the handlers
    // below do not catch it.
    FAIL();
  } catch (const NothingPublished&) {
    // NothingPublished derives from CatalogError and so must be caught first; a refused redirect
    // must not be reported as an empty channel.
    FAIL();
  } catch (const CatalogError& e) {
    // CatalogError texts reach the user unchanged, so the wording itself is checked.
    EXPECT_NE(std::string(e.what()).find("which is not https on an allowed update host"), std::string::npos);
  }

  ::testing::internal::CaptureStdout();
  // The address has no trailing slash here, yet the handler matches only the exact target
  // "/ch/firmware_database.json", so the join must add one.
  auto fdb = FirmwareDatabase::from_remote_endpoint(base() + "/ch");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(fdb.firmware_list.size(), 1u);
  EXPECT_EQ(fdb.firmware_list[0].app_version, "2.1.0");
}

// Agent channels on a loopback release server admitted by
// TALVENOR_DURER_UPDATE_HOSTS, and the console's release proxy.
TEST_F(ReleaseServer, AgentListingsByNameAndAddress) {
  platform::TempRegistry hive(true);
  talvenor::testing::ScopedEnv hosts(std::string(UPDATE_HOSTS_ENV), "127.0.0.1");
  // The older version stands first, so finding 1.0.800 at index 0 below proves that the listing
  // sorts.
  const std::string db = R"([{"version": "1.0.700", "filepath": "a.msi"}, {"version": "1.0.800", "filepath": "b.msi"}])";
  std::string away;
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    if (x.target == "/Durer/STABLE/installer_database.json") return {200, {}, db};
    if (x.target == "/api/release/durer/STABLE/installer_database.json") return {200, {}, db};
    if (x.target == "/custom/installer_database.json") return {200, {}, db};
    if (x.target == "/gone/installer_database.json") return {404, {}, "no"};
    if (x.target == "/locked/installer_database.json") return {403, {}, "no"};
    if (x.target == "/moved/installer_database.json") return {302, {{"Location", away}}, ""};
    return {500, {}, "?"};
  });
  away = "https://localhost:" + std::to_string(srv_->port()) + "/custom/installer_database.json";

  ListingRequest named;
  // Replaces RELEASE_BASE for a named channel. "stable" is normalized to "STABLE", which gives the
  // target "/Durer/STABLE/installer_database.json".
  named.base = base();
  const auto listing = list_durer_releases("stable", named);
  EXPECT_EQ(listing["channel"], "STABLE");
  ASSERT_EQ(listing["releases"].size(), 2u);
  EXPECT_EQ(listing["releases"][0]["version"], "1.0.800");

  ListingRequest custom;
  custom.url = base() + "/custom/";
  EXPECT_EQ(list_durer_releases(std::nullopt, custom)["custom"], true);
  const ChannelSource source = channel_source(KIND_DURER, std::nullopt, base() + "/custom/");
  // A bare file name resolves inside the channel folder; `first` is the download address and
  // `second` the file name.
  EXPECT_EQ(source.installer("a.msi").first, base() + "/custom/a.msi");
  for (const char* refused : {"/gone/", "/locked/"}) {
    custom.url = base() + refused;
    EXPECT_THROW(list_durer_releases(std::nullopt, custom), NothingPublished) << refused;
  }
  custom.url = base() + "/moved/";  // a redirect to a host off the list
  EXPECT_THROW(list_durer_releases(std::nullopt, custom), CatalogError);

  // With the console pointed at the server and the host not listed, only the
  // proxy folders are admitted there.
  talvenor::testing::ScopedEnv none(std::string(UPDATE_HOSTS_ENV), std::nullopt);
  // The host variable is cleared by now, so admission can come only from this value: base() +
  // "/api/" followed by "release/durer/STABLE/" is the proxy folder used next.
  hive->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH)
      .set_value("CloudSyncUrl", platform::RegistryValue::sz(base() + "/api/"));
  custom.url = base() + "/api/release/durer/STABLE/";
  EXPECT_EQ(list_durer_releases(std::nullopt, custom)["releases"].size(), 2u);
  // This address listed fine while the host was admitted, and the server would still answer 200,
  // so the refusal comes from the address check.
  custom.url = base() + "/custom/";
  EXPECT_THROW(list_durer_releases(std::nullopt, custom), CatalogError);
}

// The release tool's export served as a channel folder: the database loads
// and every package and the pinned flashing tool download and verify.
TEST_F(ReleaseServer, ReleaseToolExportServesAsAChannel) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  talvenor::testing::TempDir work("fw-e2e");
  fs::create_directories(work.path() / "src");
  // Builds the tool's input: an outer archive holding one firmware package and the flashing tool.
  // The "+" in the package name later exercises percent-encoding.
  const auto py = work.write("make.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/Bridge_3.zip", "w") as z:
    z.writestr("Bridge_APP_3.0.0+cc_HW_52_.zip", b"bridge package")
    z.writestr("nrfutil.exe", b"flashing tool")
)PY");
  using talvenor::testing::shell_quote;
  talvenor::testing::shell_output("python3 " + shell_quote(py.string()) + " " +
                                  shell_quote((work.path() / "src").string()));
  // Taken from the build tree, so the tool must be built before this test runs.
  const std::string tool = (fs::path(TALVENOR_BINARY_DIR) / "src" / "update" / "fw_database_release").string();
  talvenor::testing::shell_output("cd " + shell_quote(work.path().string()) + " && " + shell_quote(tool) +
                                  " create src FW_export >/dev/null");
  const fs::path exported = work.path() / "FW_export";
  // The folder under nrf_util is named by the export, so `ls` finds it. This relies on a single
  // entry: two names would run together into a path that does not exist.
  const std::string tool_digest = sha256_of(exported / "nrf_util" /
                                            talvenor::testing::shell_output(
                                                "ls " + shell_quote((exported / "nrf_util").string()) + " | tr -d '\\n'") /
                                            "nrfutil.exe");
  talvenor::testing::ScopedEnv pin("TALVENOR_NRFUTIL_SHA256", tool_digest);
  // Setting the checks replaces the whole set, so those from SetUp are repeated here with the pin
  // check added.
  FirmwareSourceChecks c;
  c.firmware_url_allowed = [](std::optional<std::string_view> u) { return https_url_on_hosts(u, {"127.0.0.1"}); };
  c.require_firmware_url = [](std::string_view u) {
    if (!https_url_on_hosts(u, {"127.0.0.1"})) throw UntrustedFirmwareSource("refused");
    return std::string(u);
  };
  c.plain_relpath = [](std::optional<std::string_view> p) { return std::string(p.value_or("")); };
  c.confined_path = [](const fs::path& root, std::optional<std::string_view> rel) {
    return fs::absolute(root / std::string(rel.value_or(""))).lexically_normal();
  };
  // Reads the variable at each call. A missing digest, an unset variable and a mismatch are all
  // refused.
  c.require_pinned_nrfutil = [](std::optional<std::string_view> d) {
    const char* pinned = std::getenv("TALVENOR_NRFUTIL_SHA256");
    if (!d || pinned == nullptr || *d != pinned) throw UntrustedFirmwareSource("flashing tool not pinned");
    return std::string(*d);
  };
  set_firmware_source_checks(c);
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    // The package names travel percent-encoded ("+" as %2B).
    std::string rel;
    // Decodes the part after "/fw/". For "%2B", stoi reads "2B" as 43, which is "+", and the extra
    // step of 2 skips both digits.
    for (std::size_t i = std::string("/fw/").size(); i < x.target.size(); ++i) {
      if (x.target[i] == '%' && i + 2 < x.target.size()) {
        rel += static_cast<char>(std::stoi(x.target.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        rel += x.target[i];
      }
    }
    std::ifstream in(exported / rel, std::ios::binary);
    // Decoding skipped the first four characters unseen, so the prefix is checked here, together
    // with whether the file opened.
    if (!x.target.starts_with("/fw/") || !in) return {404, {}, "no"};
    return {200, {}, std::string(std::istreambuf_iterator<char>(in), {})};
  });
  talvenor::testing::FdCapture quiet(1);
  const auto db = FirmwareDatabase::from_remote_endpoint(base() + "/fw/");
  talvenor::testing::TempDir cache("fw-e2e-cache");
  ASSERT_EQ(db.firmware_list.size(), 1u);
  // Must be given the same base address the database was loaded from, since the relative paths in
  // its rows are resolved against it.
  const std::string package = db.firmware_list[0].filepath_local(base() + "/fw/", cache.path().string());
  const std::string flasher = db.firmware_list[0].nrf_util_path_local(base() + "/fw/", cache.path().string());
  (void)quiet.text();
  // Compares the cached package with the digest the release tool wrote into the database, closing
  // the loop from export to download.
  EXPECT_EQ(sha256_of(package), db.firmware_list[0].sha256_digest);
  EXPECT_EQ(sha256_of(flasher), tool_digest);
}

}  // namespace
}  // namespace talvenor::update
