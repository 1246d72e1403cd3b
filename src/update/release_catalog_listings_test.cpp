/*
 * Checks how database entries become listing rows, how a whole listing is fetched and labelled,
 * and how installer signatures are judged. The row tests feed JSON literals straight to the
 * builders. The listing tests go through a getter that answers from a table, with the allowed
 * hosts set by an environment variable or by installed firmware checks. The signature tests make
 * keys and signatures with the openssl command line, so verify_msi_signature is measured against
 * another tool's output. The last test pins the form of the built-in release key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/logging_fake.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"
#include "update/security_keys.h"
#include "update/update_hosts.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace {
using Json = nlohmann::ordered_json;
using talvenor::testing::shell_output;
using talvenor::testing::shell_quote;

// Floats are cut toward zero, so 1024.7 gives 1024 and -2.9 gives -2. Text must be an integer as a
// whole, apart from outer spaces and a sign: "1.5" gives nothing, though the float 1.5 would give
// 1.
TEST(ReleaseListings, IntOrNone) {
  struct C {
    Json in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {5, 5},           {-3, -3},         {1024.7, 1024},       {-2.9, -2},       {true, 1},
      {false, 0},       {"1024", 1024},   {" -12 ", -12},       {"+7", 7},        {"1024 kB", std::nullopt},
      {"1.5", std::nullopt}, {nullptr, std::nullopt}, {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt}, {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt}, {1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_int_or_none(c.in), c.out) << c.in.dump();
}

// Nine elements make four rows: the two 1.2.3 entries merge, and four drop out, namely app_x by
// its prefix, none.zip for lack of a version, and the two that are not objects.
TEST(ReleaseListings, BridgeRowsGroupByVersionNewestFirst) {
  const Json db = Json::parse(R"([
    {"filepath": "Dongle_X/1.2.3/hw3.zip", "root_package_name": "Dongle_X", "app_version": "1.2.3",
     "hw_version": 3, "commit_hash": "abc"},
    {"filepath": "Dongle_X/1.2.3/hw2.zip", "root_package_name": "Dongle_Y", "app_version": "1.2.3",
     "hw_version": 2, "commit_hash": "def"},
    {"filepath": "bridge_fw/2.1.0/app.zip", "app_version": "2.1.0"},
    {"filepath": "app_x/1.0.0/a.zip", "app_version": "9.9.9"},
    {"filepath": "bridge_a/1.9.0/z.zip", "app_version": "1.9.0", "hw_version": "2"},
    {"filepath": "bridge_a/1.10.0/y.zip", "app_version": "1.10.0", "hw_version": 2.0},
    {"filepath": "bridge_a/none.zip"},
    "not an object", 7
  ])");
  const Json rows = bridge_releases(db);
  ASSERT_EQ(rows.size(), 4u);
  // Comparing the dump pins the key order as well. This entry has no root name, commit or hardware
  // version, so the package comes from the path and the others are "" and [].
  EXPECT_EQ(rows[0].dump(),
            R"({"version":"2.1.0","commit":"","package":"bridge_fw","hw_versions":[],"files":["app.zip"]})");
  // Versions compare as numbers: as text, "1.9.0" would sort above "1.10.0".
  EXPECT_EQ(rows[1]["version"], "1.10.0");
  EXPECT_EQ(rows[2]["version"], "1.9.0");
  // The hw 3 entry comes first in the database, so its commit and package win over "def" and
  // Dongle_Y, while both lists come out sorted.
  EXPECT_EQ(rows[3].dump(),
            R"({"version":"1.2.3","commit":"abc","package":"Dongle_X","hw_versions":[2,3],"files":["hw2.zip","hw3.zip"]})");

  // The filter as an integer, text or float picks the same rows; packages
  // without a hardware version are left out.
  for (const Json& hw : {Json(2), Json("2"), Json(2.0)}) {
    const Json filtered = bridge_releases(db, hw);
    // The entries store the version as 2, "2" and 2.0, and all three read as the integer 2. The
    // 1.2.3 row now holds only the hw2 file, because its hw 3 entry is filtered out before
    // grouping.
    ASSERT_EQ(filtered.size(), 3u) << hw.dump();
    EXPECT_EQ(filtered[0]["version"], "1.10.0");
    EXPECT_EQ(filtered[2]["files"].dump(), R"(["hw2.zip"])");
  }
  EXPECT_EQ(bridge_releases(db, "two").size(), 4u);  // no integer: no filter
  EXPECT_TRUE(bridge_releases(Json::array()).empty());
  EXPECT_THROW(bridge_releases(Json::object()), CatalogError);
}

// The default architecture keeps a, c and d: a matches as "X64" in any case, and c and d name
// none. The others lack a version or a usable filepath, are for x86, or are not objects.
TEST(ReleaseListings, InstallerRows) {
  const Json db = Json::parse(R"([
    {"arch": "X64", "version": "1.0.700", "filepath": "a.msi", "sha256_digest": "ABCDEF", "size": "1024",
     "digital_signature": "c2ln", "signature_timestamp": "2026-01-01", "extra": 1},
    {"arch": "x86", "version": "1.0.800", "filepath": "b.msi"},
    {"version": 2, "filepath": "c.msi", "size": 1024.7},
    {"version": "1.0.750", "filepath": "d.msi", "size": "12 MB"},
    {"version": "1.0.760"},
    {"filepath": "e.msi"},
    {"version": "1.0.770", "filepath": ""},
    []
  ])");
  const Json rows = durer_releases(db);
  ASSERT_EQ(rows.size(), 3u);
  // The number 2 becomes the text "2" with key {2}, which sorts above {1,0,750} on its first
  // piece.
  EXPECT_EQ(rows[0].dump(),
            R"({"version":"2","filepath":"c.msi","sha256":"","size":1024,"signature":"","signed_at":""})");
  EXPECT_EQ(rows[1]["size"].dump(), "null");
  // The digest is lowercased, the size text becomes a number, and the unknown "extra" member is
  // not carried over.
  EXPECT_EQ(rows[2].dump(), R"({"version":"1.0.700","filepath":"a.msi","sha256":"abcdef","size":1024,)"
                            R"("signature":"c2ln","signed_at":"2026-01-01"})");
  EXPECT_EQ(durer_releases(db, "x86").size(), 3u);  // b plus the two rows without "arch"
  EXPECT_EQ(durer_releases(db, "").size(), 4u);     // no architecture wanted: every complete row
  EXPECT_THROW(durer_releases(Json("x")), CatalogError);
}

// Runs the listing calls without a network. The members are built before each test body, so the
// allowed host list is in place before the first request.
class ListingTest : public ::testing::Test {
 protected:
  // The getter keeps a pointer to the fixture to record addresses, so it must not outlive the
  // test. An address outside the table gets a 404 with an empty body.
  Getter serve(std::map<std::string, std::pair<int, std::string>> answers) {
    return [this, answers = std::move(answers)](const std::string& url, const GetRequest&) {
      asked_.push_back(url);
      core::http::Response r;
      auto it = answers.find(url);
      r.status_code = it == answers.end() ? 404 : it->second.first;
      r.content = it == answers.end() ? "" : it->second.second;
      r.url = url;
      return r;
    };
  }
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), "mirror.example"};
  std::vector<std::string> asked_;
};

// A named channel's listing ends at "releases", while a custom one also carries channel_url and
// custom.
TEST_F(ListingTest, NamedAndCustomAgentChannels) {
  ListingRequest request;
  request.get = serve({{"https://releases.talvenor.invalid/Durer/BETA/installer_database.json",
                        {200, R"([{"version": "1.0.1", "filepath": "a.msi"}])"}},
                       {"https://mirror.example/ours/installer_database.json?k=1",
                        {200, R"([{"version": "1.0.2", "filepath": "b.msi"}])"}}});
  const Json named = list_durer_releases("beta", request);
  EXPECT_EQ(named.dump(), R"({"kind":"durer","channel":"BETA","url":"https://releases.talvenor.invalid/Durer/BETA/",)"
                          R"("releases":[{"version":"1.0.1","filepath":"a.msi","sha256":"","size":null,)"
                          R"("signature":"","signed_at":""}]})");
  request.url = "https://mirror.example/ours/installer_database.json?k=1";
  const Json custom = list_durer_releases(std::nullopt, request);
  // The database file name is dropped from the address and the query is kept, so the name still
  // tells apart two feeds that differ only in ?k=.
  EXPECT_EQ(custom["channel"], "https://mirror.example/ours/?k=1");
  EXPECT_EQ(custom["channel_url"], custom["channel"]);
  EXPECT_EQ(custom["custom"], true);
  EXPECT_EQ(custom["releases"][0]["version"], "1.0.2");

  // This host is not the one listed in hosts_, so the listing is refused.
  request.url = "https://elsewhere.example/x/";
  EXPECT_THROW(list_durer_releases(std::nullopt, request), CatalogError);
  // The address must go before a name is used, since the two together are refused. ALPHA is not in
  // the table, and its 404 comes out as NothingPublished.
  request.url.reset();
  EXPECT_THROW(list_durer_releases("ALPHA", request), NothingPublished);
}

// The filter is given as text and must come back as text, while still matching the entry's integer
// 2.
TEST_F(ListingTest, BridgeListingEchoesTheHardwareArgument) {
  FirmwareSourceChecks checks;
  checks.firmware_url_allowed = [](std::optional<std::string_view> u) {
    return https_url_on_hosts(u, {"releases.talvenor.invalid"});
  };
  // Without installed checks no firmware address is allowed, and the installed ones are shared by
  // the whole process.
  set_firmware_source_checks(checks);
  ListingRequest request;
  request.hw_version = "2";
  request.get = serve({{"https://releases.talvenor.invalid/Firmware/STABLE/firmware_database.json",
                        {200, R"([{"filepath": "bridge_a/x.zip", "app_version": "3.0.0", "hw_version": 2},
                                  {"filepath": "bridge_a/y.zip", "app_version": "3.0.1", "hw_version": 5}])"}}});
  const Json listing = list_bridge_releases("stable", request);
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the
  // checks set for later tests.
  set_firmware_source_checks({});
  EXPECT_EQ(listing["hw_version"], "2");
  ASSERT_EQ(listing["releases"].size(), 1u);
  EXPECT_EQ(listing["releases"][0]["version"], "3.0.0");
  EXPECT_FALSE(listing.contains("custom"));
}

// ---------------------------------------------------------------- installer signature

class SignatureTest : public ::testing::Test {
 protected:
  // Order matters: the public half is read from the key file, and the digest from the installer
  // once it is written. The digest is cut to its 64 hex digits with the newline removed.
  void SetUp() override {
    key_ = dir_.path() / "key.pem";
    shell_output("openssl ecparam -name prime256v1 -genkey -noout -out " + shell_quote(key_.string()) + " 2>/dev/null");
    pub_ = shell_output("openssl pkey -in " + shell_quote(key_.string()) + " -pubout");
    installer_ = dir_.write("setup.msi", std::string(100000, 'm'));
    digest_ = shell_output("sha256sum " + shell_quote(installer_.string()) + " | cut -c1-64 | tr -d '\\n'");
  }
  // openssl dgst -sha256 -sign over the installer, base64 by `encoder`.
  std::string sign(const std::filesystem::path& key, const std::string& encoder) {
    return shell_output("openssl dgst -sha256 -sign " + shell_quote(key.string()) + " " +
                        shell_quote(installer_.string()) + " | " + encoder);
  }
  talvenor::testing::TempDir dir_{"msi-sig"};
  std::filesystem::path key_;
  std::filesystem::path installer_;
  std::string pub_;
  std::string digest_;
};

// A P-256 signature is about 71 bytes, or 96 base64 characters. openssl base64 breaks lines at 64,
// so its form holds a newline inside, which the ASSERT makes sure of before the check relies on
// it.
TEST_F(SignatureTest, OpensslSignaturesVerifyInEitherBase64Form) {
  const std::string one_line = sign(key_, "base64 -w0");
  const std::string wrapped = sign(key_, "openssl base64");
  ASSERT_NE(wrapped.find('\n'), std::string::npos);
  EXPECT_TRUE(verify_msi_signature(digest_, one_line, pub_));
  EXPECT_TRUE(verify_msi_signature(digest_, wrapped, pub_));
  std::string spaced;
  // Turns "abcd..." into "ab cd ...", so the digest check has to accept spaces as well as upper
  // case.
  for (std::size_t i = 0; i < digest_.size(); i += 2) spaced += digest_.substr(i, 2) + " ";
  EXPECT_TRUE(verify_msi_signature(core::pytext::upper(spaced), one_line, pub_));
}

// A missing digest or signature is refused silently, while a check that was really tried and
// failed leaves exactly one log line.
TEST_F(SignatureTest, RefusalsAreFalseAndOnlyRealChecksLog) {
  core::logging::ScopedCapture cap("talvenor_durer.release_catalog");
  const std::string good = sign(key_, "base64 -w0");
  EXPECT_FALSE(verify_msi_signature(digest_, "", pub_));
  EXPECT_FALSE(verify_msi_signature("", good, pub_));
  EXPECT_FALSE(verify_msi_signature(std::nullopt, good, pub_));
  EXPECT_TRUE(cap.messages().empty());

  const auto other = dir_.path() / "other.pem";
  shell_output("openssl ecparam -name prime256v1 -genkey -noout -out " + shell_quote(other.string()) + " 2>/dev/null");
  const auto rsa = dir_.path() / "rsa.pem";
  shell_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + shell_quote(rsa.string()) +
               " 2>/dev/null");
  // The RSA signature is paired with its own public key, so the key type is what makes this case
  // fail.
  const std::string rsa_pub = shell_output("openssl pkey -in " + shell_quote(rsa.string()) + " -pubout");
  struct C {
    std::string digest, signature, key;
  } cases[] = {
      {digest_, sign(other, "base64 -w0"), pub_},         // another key's signature
      {digest_, sign(rsa, "base64 -w0"), rsa_pub},         // an RSA key
      {digest_.substr(0, 63), good, pub_},                // 63 digits
      {digest_.substr(0, 62), good, pub_},                // 31 bytes
      {digest_ + "00", good, pub_},                       // 33 bytes
      {digest_, good.substr(0, good.size() - 1), pub_},   // broken padding
      {digest_, good, ""},                                // an empty key text is not the release key
      {digest_, good, "not a key"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of one below covers only this call.
    cap.clear();
    EXPECT_FALSE(verify_msi_signature(c.digest, c.signature, c.key)) << c.digest;
    ASSERT_EQ(cap.messages().size(), 1u) << c.digest;
    EXPECT_TRUE(cap.messages()[0].starts_with("release_catalog: signature check failed")) << cap.messages()[0];
  }
  // No key given: the release key, whose private half nobody holds.
  EXPECT_FALSE(verify_msi_signature(digest_, good));
}

// The lengths fit together: 91 bytes of DER make 124 base64 characters, split 64 + 60. With the 26
// and 24 character marker lines and three newlines that is 177, with no newline at the end.
TEST(SecurityKeys, ReleaseKeyForm) {
  const std::string_view pem = MSI_UPDATE_PUBLIC_KEY_PEM;
  EXPECT_EQ(pem.size(), 177u);
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 3);
  EXPECT_NE(pem.back(), '\n');
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----"));
  // Plain char may be signed, and a byte above 0x7F would then be negative and pass the comparison
  // without the cast.
  for (char c : pem) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  const auto key = core::pkey::load_public_pem(pem);
  EXPECT_EQ(key.curve_name(), "prime256v1");
  const std::string der = core::pkey::public_der(key);
  ASSERT_EQ(der.size(), 91u);
  // A P-256 public key in DER has 26 bytes of header, then a 65 byte point: 0x04 and two 32 byte
  // coordinates, 91 in all.
  EXPECT_EQ(static_cast<unsigned char>(der[26]), 0x04);  // uncompressed point
}

}  // namespace
}  // namespace talvenor::update
