// The release catalog against a real TLS server on 127.0.0.1: a firmware
// channel with its database, a package and a redirect off the host.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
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

class ReleaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = TestPki::shared();
    srv_ = std::make_unique<BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    talvenor::testing::install_test_ca_update_transport();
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
    set_firmware_source_checks(c);
  }
  void TearDown() override {
    set_transport({});
    set_firmware_source_checks({});
  }
  std::string base() { return srv_->base_url(); }
  std::unique_ptr<BeastHttpServer> srv_;
};

TEST_F(ReleaseServer, ChannelDatabasePackageAndRefusals) {
  const std::string package = "firmware package";
  talvenor::testing::TempDir tmp("catalog-itest");
  std::string digest = sha256_of(tmp.write("p", package));
  const std::string db = R"([{"filepath": "pkg/fw.zip", "app_version": "2.1.0", "hw_version": 52}])";
  std::string away;
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    if (x.target == "/ch/firmware_database.json") return {200, {}, db};
    if (x.target == "/ch/pkg/fw.zip") return {200, {}, package};
    if (x.target == "/empty/firmware_database.json") return {404, {}, "no"};
    if (x.target == "/forbidden/firmware_database.json") return {403, {}, "no"};
    if (x.target == "/moved/firmware_database.json") return {302, {{"Location", away}}, ""};
    return {500, {}, "?"};
  });
  away = "https://localhost:" + std::to_string(srv_->port()) + "/ch/firmware_database.json";

  auto source = channel_source("bridge", {}, base() + "/ch/");
  ASSERT_TRUE(source.custom);
  auto doc = fetch_json(source.database_url(), source.http_get());
  ASSERT_TRUE(doc.is_array());
  auto url = source.file_url(doc[0]["filepath"].get<std::string>());
  auto dest = tmp.path() / "cache" / "fw.zip";
  download_verified(url, dest, digest, package.size(), {}, source.http_get());
  EXPECT_EQ(sha256_of(dest), digest);
  // A second call uses the copy on disk.
  auto before = srv_->request_count();
  download_verified(url, dest, digest, package.size(), {}, source.http_get());
  EXPECT_EQ(srv_->request_count(), before);
  // A wrong digest deletes what came.
  auto other = tmp.path() / "cache" / "other.zip";
  EXPECT_THROW(download_verified(url, other, std::string(64, '0'), {}, {}, source.http_get()), CatalogError);
  EXPECT_FALSE(fs::exists(other));

  EXPECT_THROW(fetch_json(channel_source("bridge", {}, base() + "/empty/").database_url(), source.http_get()),
               NothingPublished);
  EXPECT_THROW(fetch_json(channel_source("bridge", {}, base() + "/forbidden/").database_url(), source.http_get()),
               NothingPublished);
  try {
    fetch_json(base() + "/moved/firmware_database.json", source.http_get());
    FAIL();
  } catch (const NothingPublished&) {
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_NE(std::string(e.what()).find("which is not https on an allowed update host"), std::string::npos);
  }

  ::testing::internal::CaptureStdout();
  auto fdb = FirmwareDatabase::from_remote_endpoint(base() + "/ch");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(fdb.firmware_list.size(), 1u);
  EXPECT_EQ(fdb.firmware_list[0].app_version, "2.1.0");
}

}  // namespace
}  // namespace talvenor::update
