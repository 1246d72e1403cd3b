/*
 * Tests the firmware database from version strings and rows, through the choice of the best
 * package, to remote loading with cached copies and limits on nesting and row count. No network is
 * used: Checks and FakeServer install process-wide hooks when built and clear them when destroyed,
 * so a remote test creates both before its first load and keeps them to its end. Printed lines are
 * part of the tested behaviour, so many calls sit between a capture's start and its end. Only one
 * capture can be open at a time, so expected errors are often caught inside it and judged
 * afterwards.
 */
#include "update/update_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "tests/fixtures/scratch.h"
#include "update/firmware_source.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Goes through a scratch file, as sha256_of is given a path; the folder is removed on return.
std::string sha_text(const std::string& text) {
  talvenor::testing::TempDir d("udb");
  return sha256_of(d.write("f", text));
}

// Checks as the bridge's trust module gives them, reduced to what these
// tests need: hosts rel.test, paths under the cache, one pinned tool digest.
struct Checks {
  // The pinned digest is captured by value, so the installed check does not depend on the
  // constructor's argument.
  explicit Checks(std::string pinned) {
    FirmwareSourceChecks c;
    c.firmware_url_allowed = [](std::optional<std::string_view> u) { return https_url_on_hosts(u, {"rel.test"}); };
    // Gives the URL back or throws, unlike the check above, which only answers yes or no.
    c.require_firmware_url = [](std::string_view u) {
      if (!https_url_on_hosts(u, {"rel.test"})) throw UntrustedFirmwareSource("not allowed: " + std::string(u));
      return std::string(u);
    };
    c.confined_path = [](const fs::path& root, std::optional<std::string_view> rel) {
      // A leading "/" must be refused here, as joining an absolute path to the root would replace
      // the root. ".." is refused anywhere in the text, even inside a name.
      if (!rel || rel->empty() || rel->find("..") != std::string_view::npos || rel->starts_with("/"))
        throw UntrustedFirmwareSource("leaves the cache folder");
      // Made absolute and normalized, so the result can be compared as text with a path built from
      // the cache folder.
      return fs::absolute(root / std::string(*rel)).lexically_normal();
    };
    // A missing digest is refused just as a wrong one is.
    c.require_pinned_nrfutil = [pinned](std::optional<std::string_view> d) {
      if (!d || *d != pinned) throw UntrustedFirmwareSource("not a build this agent trusts");
      return std::string(*d);
    };
    set_firmware_source_checks(c);
  }
  // Puts empty checks back, so this test's pin and host do not carry over into the next test.
  ~Checks() { set_firmware_source_checks({}); }
};

// Stands in for the network: answers come from a table of full URLs, and each request is noted.
// The transport holds a pointer to this object, so it must stay in place while loads run; helpers
// take it by reference.
struct FakeServer {
  std::map<std::string, core::http::Response> answers;
  std::vector<std::string> asked;
  FakeServer() {
    set_transport([this](const std::string& url, const GetRequest& req) {
      // Noted before the lookup, so a request that fails counts too, and an empty list proves that
      // none was tried.
      asked.push_back(url);
      auto it = answers.find(url);
      // A URL without an answer behaves like a server that is down, so a wrongly built URL shows
      // up as an error.
      if (it == answers.end()) throw core::http::ConnectionError("unreachable");
      // The fake enforces the caller's size limit itself. A body of exactly max_bytes still
      // passes.
      if (it->second.content.size() > req.max_bytes) throw core::http::RequestError("body too long");
      return it->second;
    });
  }
  ~FakeServer() { set_transport({}); }
  void ok(const std::string& url, const std::string& body, int status = 200) {
    core::http::Response r;
    r.status_code = status;
    r.content = body;
    // Replaces an earlier answer for the same URL, which the tests that loop over bodies rely on.
    answers[url] = r;
  }
};

TEST(UpdateDatabase, VersionStringToTuple) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(version_string_to_tuple(json("1.2.3")), (VersionTuple{1, 2, 3}));
  // A build placeholder counts as 999999, so an unfilled part ranks above ordinary numbers.
  EXPECT_EQ(version_string_to_tuple(json("2.$(BUILD).0")), (VersionTuple{2, 999999, 0}));
  EXPECT_EQ(version_string_to_tuple(json(" 7 ")), (VersionTuple{7}));
  EXPECT_EQ(version_string_to_tuple(json("$(VERSION)")), (VersionTuple{999999}));
  // Lists and plain numbers are taken as they are, without parsing text.
  EXPECT_EQ(version_string_to_tuple(json::array({1, 2})), (VersionTuple{1, 2}));
  EXPECT_EQ(version_string_to_tuple(json(5)), (VersionTuple{5}));
  // Null means no version was given: no value, and no line printed, as the empty capture below
  // shows.
  EXPECT_FALSE(version_string_to_tuple(json(nullptr)));
  std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  ::testing::internal::CaptureStdout();
  // Text that is present but malformed also gives no value, but reports it in a printed line.
  EXPECT_FALSE(version_string_to_tuple(json("1..2")));
  EXPECT_FALSE(version_string_to_tuple(json("1.2.3+abc")));
  EXPECT_FALSE(version_string_to_tuple(json("")));
  // Twenty digits, more than a 64-bit integer holds: overflow is treated as malformed text and
  // does not wrap.
  EXPECT_FALSE(version_string_to_tuple(json("99999999999999999999")));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Error while decoding version string 1..2: "));
  EXPECT_THAT(out, HasSubstr("Error while decoding version string 1.2.3+abc: "));
}

TEST(UpdateDatabase, RowsTextFormAndDictRoundTrip) {
  auto f = FirmwareInfo::from_row(json{{"root_package_name", "bridge_a"}, {"app_version", "1.4.0"},
                                       {"bl_downgradable", false}, {"sha256_digest", "ab"}});
  // Unset columns are left out, and so is the digest, though it was set. False is written as
  // Python writes it.
  EXPECT_EQ(f.str(), "FirmwareInfo(root_package_name=bridge_a, app_version=1.4.0, bl_downgradable=False)");
  EXPECT_EQ(FirmwareInfo{}.str(), "FirmwareInfo()");
  // An unknown column is refused, not ignored; a row that is not an object is refused as well.
  EXPECT_THROW(FirmwareInfo::from_row(json{{"version", "1"}}), std::invalid_argument);
  EXPECT_THROW(FirmwareInfo::from_row(json::array()), std::invalid_argument);

  FirmwareInfo g;
  // An empty string is stored as null, but the number 0 is kept: zero is a value here, not an
  // absence.
  g.sd_version = "";
  g.hw_version = 0;
  auto row = g.as_row();
  EXPECT_TRUE(row["sd_version"].is_null());
  EXPECT_EQ(row["hw_version"], 0);
  // A row has all twelve columns even though only two fields were assigned, and they keep a fixed
  // order beginning with filepath.
  EXPECT_EQ(row.size(), 12u);
  EXPECT_EQ(row.begin().key(), "filepath");

  auto db = FirmwareDatabase::from_dict(json::array({json{{"app_version", "1.0.0"}}, json{{"bl_version", 3}}}));
  ASSERT_EQ(db.firmware_list.size(), 2u);
  // Only a database loaded from a server has a root endpoint to fetch its files from.
  EXPECT_FALSE(db.remote_root_endpoint);
  EXPECT_EQ(db.as_dict()[1]["bl_version"], 3);
  // An empty list is a valid database; one bad row, or a value that is not a list, refuses the
  // whole of it.
  EXPECT_TRUE(FirmwareDatabase::from_dict(json::array()).firmware_list.empty());
  EXPECT_THROW(FirmwareDatabase::from_dict(json::array({json{{"version", 1}}})), std::invalid_argument);
  EXPECT_THROW(FirmwareDatabase::from_dict(json(5)), std::invalid_argument);
}

// Builds a package record for the selection test. A null app or sd pointer must become JSON null
// explicitly, as building a JSON string from a null pointer is undefined.
FirmwareInfo pkg(const char* app, json bl, const char* sd = "7.0.0", json hw = 52) {
  FirmwareInfo f;
  f.app_version = app ? json(app) : json(nullptr);
  f.bl_version = bl;
  f.sd_version = sd ? json(sd) : json(nullptr);
  f.hw_version = hw;
  f.root_package_name = std::string("p-") + (app ? app : "none");
  return f;
}

TEST(UpdateDatabase, SelectionTestsAndBestKey) {
  FirmwareDatabase db;
  db.add_firmware(pkg("2.1.0", 4));
  db.add_firmware(pkg("2.2.0", 4));
  db.add_firmware(pkg("2.2.0", 5));
  db.add_firmware(pkg("2.2.0", 5));  // equal key: the first one wins
  // The highest application version, but for hardware 53, so a search for 52 must pass over it.
  db.add_firmware(pkg("3.0.0", 4, "7.0.0", 53));
  // A package with a bootloader only, and the newest bootloader of all.
  db.add_firmware(pkg(nullptr, 6, nullptr));
  FirmwareSearch s;
  // Given as text, while the records hold the number 52: both sides are brought to the same form
  // before comparing.
  s.hw_version = "52";
  s.app_version = "2.0.1";
  FirmwareSearch exact = s;
  // Asks for the older 2.1.0, so the best version must not win here.
  exact.exact_app_version = "2.1.0";
  FirmwareSearch bl;
  // Bootloaders 5 and 6 are both newer than 4, but the packages with 5 also carry an application,
  // so bl_only leaves just the one with 6.
  bl.hw_version = 52;
  bl.bl_version = 4;
  bl.bl_only = true;
  FirmwareSearch none;
  // No record is for hardware 0, so this search produces the "Candidates: []" line checked below.
  none.hw_version = 0;
  FirmwareSearch sd;
  sd.hw_version = 52;
  sd.sd_version = "7.0.0";  // equal soft device is no candidate
  ::testing::internal::CaptureStdout();
  auto best = db.search_best_firmware(s);
  auto exact_list = db.applicable_firmwares(exact);
  auto bl_list = db.applicable_firmwares(bl);
  auto none_list = db.applicable_firmwares(none);
  auto sd_list = db.applicable_firmwares(sd);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(best);
  // The application version ranks before the bootloader: 2.2.0 beats 2.1.0, and bootloader 5 beats
  // 4 among the 2.2.0 packages. The package with bootloader 6 has no application version and so
  // does not win.
  EXPECT_EQ(best->app_version, "2.2.0");
  EXPECT_EQ(best->bl_version, 5);
  EXPECT_EQ(best->root_package_name, "p-2.2.0");
  ASSERT_EQ(exact_list.size(), 1u);
  EXPECT_EQ(exact_list[0].app_version, "2.1.0");
  ASSERT_EQ(bl_list.size(), 1u);
  EXPECT_EQ(bl_list[0].bl_version, 6);
  EXPECT_TRUE(none_list.empty());
  ASSERT_EQ(sd_list.size(), 1u);  // only the package without a soft device
  EXPECT_TRUE(sd_list[0].sd_version.is_null());
  // The first line shows the search as it was given, with '52' as text; the next shows the parsed
  // form, (52,).
  EXPECT_THAT(out, HasSubstr("Searching for best FW hw_version='52' sd_version=None app_version='2.0.1' "
                             "bl_version=None bl_only=False no_bl=False exact_app_version=None\n"));
  EXPECT_THAT(out, HasSubstr("Searching for appl FW hw_version=(52,) sd_version=None app_version=(2, 0, 1)"));
  EXPECT_THAT(out, HasSubstr("Candidates: []\n"));

  // A record whose version cannot be compared ends the call with an error.
  FirmwareDatabase bad;
  bad.add_firmware(pkg("x.y", 4));
  // A flag instead of EXPECT_THROW, so that the capture is closed before the result is judged.
  bool threw = false;
  ::testing::internal::CaptureStdout();
  try {
    bad.applicable_firmwares(s);
  } catch (const std::runtime_error&) {
    threw = true;
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(threw);
  // Missing versions rank as zeros, so a record with any real version in their place sorts above
  // them.
  EXPECT_EQ(best_firmware_key(pkg(nullptr, nullptr, nullptr)),
            (FirmwareKey{{0, 0, 0}, {0}, {0, 0, 0}}));
}

TEST(UpdateDatabase, RemoteDatabaseAndLocalCopies) {
  std::string zip = "package bytes";
  std::string tool = "#!/bin/sh\n";
  // The tool's own digest is the pinned one, so its download is accepted.
  Checks checks(sha_text(tool));
  FakeServer srv;
  json rows = json::array({json{{"filepath", "pkgs/a b.zip"},
                                {"sha256_digest", sha_text(zip)},
                                {"size", zip.size()},
                                {"nrf_util_path", "tools/nrfutil"},
                                {"nrf_util_sha256_digest", sha_text(tool)},
                                {"app_version", "2.1.0"},
                                {"hw_version", 52}}});
  srv.ok("https://rel.test/ch/firmware_database.json", rows.dump());
  // The space in the package's name is percent-encoded in the request, while the cached file keeps
  // it.
  srv.ok("https://rel.test/ch/pkgs/a%20b.zip", zip);
  srv.ok("https://rel.test/ch/tools/nrfutil", tool);
  talvenor::testing::TempDir cache("udb-cache");

  ::testing::internal::CaptureStdout();
  auto db = FirmwareDatabase::from_remote_endpoint("https://rel.test/ch");
  // A copy, which the cases below copy again and alter one field at a time.
  const auto f = db.firmware_list.at(0);
  auto local = f.filepath_local(*db.remote_root_endpoint, cache.path());
  auto tool_path = f.nrf_util_path_local(*db.remote_root_endpoint, cache.path());
  std::string out = ::testing::internal::GetCapturedStdout();
  // The endpoint was given without its final slash; the stored form has one, so relative paths can
  // be appended.
  EXPECT_EQ(db.remote_root_endpoint, "https://rel.test/ch/");
  EXPECT_EQ(db.firmware_list.size(), 1u);
  EXPECT_EQ(local, (cache.path() / "pkgs" / "a b.zip").string());
  EXPECT_EQ(tool_path, (cache.path() / "tools" / "nrfutil").string());
  EXPECT_THAT(out, HasSubstr("Downloading from enpoint https://rel.test/ch\n"));
  EXPECT_THAT(out, HasSubstr("Downloading https://rel.test/ch/pkgs/a%20b.zip to "));

  // A cached copy is reused without a request or a line.
  srv.asked.clear();
  ::testing::internal::CaptureStdout();
  auto again = f.filepath_local(*db.remote_root_endpoint, cache.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again, local);
  EXPECT_TRUE(srv.asked.empty());

  // A wrong body never lands under the package's name.
  FirmwareInfo wrong = f;
  // The record keeps the digest of the real package, which the body "tampered" cannot match. The
  // new name makes sure that no cached copy answers first.
  wrong.filepath = "pkgs/other.zip";
  srv.ok("https://rel.test/ch/pkgs/other.zip", "tampered");
  ::testing::internal::CaptureStdout();
  std::string wrong_error;
  try {
    wrong.filepath_local("https://rel.test/ch/", cache.path());
  } catch (const std::runtime_error& e) {
    wrong_error = e.what();
  }
  // The mismatch is both printed and thrown.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Error: sha256 digest of downloaded file "));
  EXPECT_THAT(wrong_error, HasSubstr("does not match expected sha256 digest"));
  EXPECT_FALSE(fs::exists(cache.path() / "pkgs" / "other.zip"));

  // A body longer than the stated size is not read.
  FirmwareInfo big = f;
  big.filepath = "pkgs/big.zip";
  // The body has 13 bytes against a stated 3. The stated size must reach the transport as its
  // limit for the fake server to raise this error.
  big.size = 3;
  srv.ok("https://rel.test/ch/pkgs/big.zip", zip);
  bool big_failed = false;
  ::testing::internal::CaptureStdout();
  try {
    big.filepath_local("https://rel.test/ch/", cache.path());
  } catch (const core::http::RequestError&) {
    big_failed = true;
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(big_failed);

  // Refusals come before any request.
  srv.asked.clear();
  FirmwareInfo unpinned = f;
  // The tool is already in the cache from above, yet it is refused: the pin is checked before a
  // cached copy is used.
  unpinned.nrf_util_sha256_digest = std::string(64, 'b');
  EXPECT_THROW(unpinned.nrf_util_path_local("https://rel.test/ch/", cache.path()), UntrustedFirmwareSource);
  FirmwareInfo escape = f;
  escape.filepath = "../../etc/passwd";
  EXPECT_THROW(escape.filepath_local("https://rel.test/ch/", cache.path()), UntrustedFirmwareSource);
  // This package is cached as well, so the refusal comes from the endpoint's host alone.
  EXPECT_THROW(f.filepath_local("https://evil.test/ch/", cache.path()), UntrustedFirmwareSource);
  EXPECT_THROW(FirmwareDatabase::from_remote_endpoint("https://evil.test/"), UntrustedFirmwareSource);
  EXPECT_TRUE(srv.asked.empty());
}

// A package row whose extra member nests `depth` arrays deep.
std::string nested_row_database(std::size_t depth) {
  // The list and the row add two levels of their own, so a depth of 200 nests 202 deep.
  return R"([{"filepath": "a.zip", "app_version": "2.1.0", "hw_version": 52, "extra": )" + std::string(depth, '[') +
         std::string(depth, ']') + "}]";
}

TEST(UpdateDatabase, ADatabaseNestedPastTheBoundIsRefusedAsAWrongShapeIs) {
  Checks checks(std::string(64, 'a'));
  FakeServer srv;
  const std::string url = "https://rel.test/ch/firmware_database.json";
  struct Case {
    const char* what;
    std::string body;
    const char* refusal;  // nullptr: loads
  };
  // The first body is the control that must load. The 100000 brackets are never closed, so getting
  // the nesting message for them shows that the bound acts before the end of the text is reached.
  const std::vector<Case> cases = {
      {"a package row", R"([{"filepath": "a.zip", "app_version": "2.1.0", "hw_version": 52}])", nullptr},
      {"a row nested past the bound", nested_row_database(200), "Nesting deeper than 128 levels"},
      {"a document of nested arrays", std::string(100000, '['), "Nesting deeper than 128 levels"},
      {"no JSON at all", "<html>", "not readable JSON"},
      {"JSON of the wrong shape", R"({"packages": 1})", "not a list of packages"},
  };
  for (const Case& c : cases) {
    srv.ok(url, c.body);
    ::testing::internal::CaptureStdout();
    std::string refused;
    std::size_t loaded = 0;
    try {
      loaded = FirmwareDatabase::from_remote_endpoint("https://rel.test/ch").firmware_list.size();
    } catch (const std::invalid_argument& e) {
      refused = e.what();
    }
    ::testing::internal::GetCapturedStdout();
    if (c.refusal) {
      EXPECT_THAT(refused, HasSubstr(c.refusal)) << c.what;
    } else {
      EXPECT_EQ(refused, "") << c.what;
      EXPECT_EQ(loaded, 1u) << c.what;
    }
  }
}

// A list of `rows` empty rows, as text.
std::string empty_rows(std::size_t rows) {
  // Row count n gives 3n + 1 bytes: two rows make "[{},{}]", 7 bytes.
  std::string body = "[";
  body.reserve(rows * 3 + 2);
  for (std::size_t i = 0; i < rows; ++i) body += i ? ",{}" : "{}";
  return body + "]";
}

// "<n> rows" for what a load of `body` made, else its refusal (the text of the invalid_argument).
std::string load_remote(FakeServer& srv, const std::string& body, DatabaseVariant variant) {
  // The two variants are given the endpoint in different spellings, yet both must ask for the one
  // URL that has an answer.
  const std::string endpoint = variant == DatabaseVariant::bridge ? "https://rel.test/ch" : "https://rel.test/ch/";
  srv.ok("https://rel.test/ch/firmware_database.json", body);
  ::testing::internal::CaptureStdout();
  std::string out;
  try {
    out = std::to_string(FirmwareDatabase::from_remote_endpoint(endpoint, variant).firmware_list.size()) + " rows";
  } catch (const std::invalid_argument& e) {
    out = e.what();
  }
  ::testing::internal::GetCapturedStdout();
  return out;
}

// Compared as a whole, so both ways of loading must refuse with exactly the same words.
const char* const kTooManyRows = "the firmware database is not a list of packages: it has more than 10000 rows";

TEST(UpdateDatabase, ALongerListThanTenThousandRowsIsRefusedAsAWrongShapeIs) {
  Checks checks(std::string(64, 'a'));
  FakeServer srv;
  for (const DatabaseVariant variant : {DatabaseVariant::bridge, DatabaseVariant::badge}) {
    // The last accepted count and the first refused one.
    for (const std::size_t rows : {std::size_t{10000}, std::size_t{10001}}) {
      SCOPED_TRACE(std::to_string(rows) + (variant == DatabaseVariant::bridge ? " bridge rows" : " badge rows"));
      const bool refused = rows > 10000;
      // Read from the network, counted as it is read...
      EXPECT_EQ(load_remote(srv, empty_rows(rows), variant), refused ? kTooManyRows : std::to_string(rows) + " rows");
      // ... and given whole, as the bridge's install builds its rows.
      const json list = json::parse(empty_rows(rows));
      if (refused) {
        try {
          FirmwareDatabase::from_dict(list, variant);
          // Reached only if nothing was thrown.
          ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
          EXPECT_EQ(std::string(e.what()), kTooManyRows);
        }
      } else {
        EXPECT_EQ(FirmwareDatabase::from_dict(list, variant).firmware_list.size(), rows);
      }
    }
  }
}

// The process's resident set, in bytes.
std::size_t resident_bytes() {
  // Linux gives these figures in pages: the first is the total size, the second the resident part,
  // hence the multiplication by the page size.
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Two million empty rows fit the body bound (6 MB): refused before they are
// built, they cost what a one-row list of the same length does. (Memory the
// sanitizer's allocator holds back after a free stays resident, so a list that
// was built shows even once it is gone.)
TEST(UpdateDatabase, TwoMillionEmptyRowsAreRefusedWithoutTheirMemory) {
  Checks checks(std::string(64, 'a'));
  FakeServer srv;
  const std::string flood = empty_rows(2'000'000);
  // 6,000,001 bytes must stay under the body limit; otherwise that limit would refuse the list and
  // the row count would go untested.
  ASSERT_LT(flood.size(), DATABASE_MAX_BYTES);
  std::string control = R"([{"filepath": "a.zip", "app_version": "2.1.0", "hw_version": 52}])";
  // JSON allows spaces after the value, so the one-row body can be padded to the flood's length
  // and both loads pay the same for the text.
  control.append(flood.size() - control.size(), ' ');
  // Measures how much the resident set grows over one load and hands the outcome back through
  // `got`.
  const auto grows_by = [&](const std::string& body, std::string& got) {
    const std::size_t before = resident_bytes();
    got = load_remote(srv, body, DatabaseVariant::bridge);
    // Drops the server's own copy of the body, so it is not counted as memory kept by the load.
    srv.answers.clear();
    const std::size_t after = resident_bytes();
    // Memory may also shrink, and the unsigned difference would then wrap to a huge number.
    return after > before ? after - before : 0;
  };
  std::string got;
  const std::size_t control_growth = grows_by(control, got);
  EXPECT_EQ(got, "1 rows");
  const std::size_t flood_growth = grows_by(flood, got);
  EXPECT_EQ(got, kTooManyRows);
  // The 10 MB of slack covers allocator noise, yet is less than two million rows would need even
  // at 8 bytes each, 16 MB.
  EXPECT_LE(flood_growth, control_growth + 10u * 1024u * 1024u)
      << "control grew " << control_growth << " bytes, the flood " << flood_growth;
}

}  // namespace
}  // namespace talvenor::update
