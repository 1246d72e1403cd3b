/*
 * Checks the catalog from version texts up to files on disk: ordering versions, refusing a change
 * of firmware line, building channel addresses, guarding redirects, reading a database and
 * downloading a package against its digest. No test uses the network; a Table or a lambda plays
 * the server and can record what was asked. Firmware addresses depend on checks shared by the
 * whole process, so tests that need them hold a TestHosts object for their full length. The
 * download tests work in a temporary folder and look at both the target and its ".part" neighbour.
 */
#include "update/release_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "tests/fixtures/scratch.h"
#include "update/firmware_source.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;
namespace http = core::http;

// Firmware hosts for these tests: rel.test and fw.test.
struct TestHosts {
  // Installs the checks for the whole process, so the object has to be a named local that lives
  // until the test ends.
  TestHosts() {
    FirmwareSourceChecks c;
    c.firmware_url_allowed = [](std::optional<std::string_view> u) {
      return https_url_on_hosts(u, {"rel.test", "fw.test"});
    };
    // Stands in for the path check that a custom source's file_url relies on. The text thrown here
    // shows up inside the CatalogError that CustomBridgeSourceFileUrlsStayInTheChannel expects.
    c.plain_relpath = [](std::optional<std::string_view> p) -> std::string {
      if (!p || p->empty() || p->starts_with("/") || p->find("..") != std::string_view::npos)
        throw UntrustedFirmwareSource("firmware database path is not a plain relative path; refusing it");
      return std::string(*p);
    };
    set_firmware_source_checks(c);
  }
  // Goes back to the empty checks, which refuse firmware addresses. As a destructor it also runs
  // when FAIL or ASSERT leaves the test early.
  ~TestHosts() { set_firmware_source_checks({}); }
};

// Uses sha256_of itself, so it cannot show that function to be right; Sha256OfMatchesAKnownDigest
// does that with a fixed value. The process id in the folder name keeps test processes running at
// the same time apart.
std::string digest_of(const std::string& text) {
  auto dir = fs::temp_directory_path() / ("rc-digest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before it is hashed.
  std::ofstream(dir / "f", std::ios::binary) << text;
  auto d = sha256_of(dir / "f");
  fs::remove_all(dir);
  return d;
}

// The split at dots comes first and each piece is then cut at its "+": "1.2.3+build.5" gives 1, 2,
// 3+build and 5, so the 5 still counts. A piece starting with $( becomes 999999, and one that is
// no number becomes -1. In "1. $(X)" the space comes before the $, so that piece is -1. No version
// at all gives an empty key, unlike "", which gives {-1}.
TEST(ReleaseCatalog, VersionKeyReadsPiecesAfterTheDotSplit) {
  struct C {
    std::optional<std::string> v;
    VersionKey key;
  } cases[] = {
      {std::nullopt, {}},          {"", {-1}},           {"  ", {-1}},
      {" 1.2 ", {1, 2}},           {"1.2.3+abc", {1, 2, 3}}, {"1.2.3+build.5", {1, 2, 3, 5}},
      {"$(BUILD_VERSION).1", {999999, 1}}, {"1.x.3", {1, -1, 3}}, {"2.0-rc1", {2, -1}},
      {"1..2", {1, -1, 2}},       {"+1", {-1}},          {"-3.1", {-3, 1}},
      {"007", {7}},                {"1. 2", {1, 2}},      {"1. $(X)", {1, -1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_key(c.v ? std::optional<std::string_view>(*c.v) : std::nullopt), c.key) << c.v.value_or("<none>");
  }
  // A piece too long for 64 bits still orders above ordinary numbers.
  EXPECT_EQ(compare_versions("99999999999999999999999", "1"), 1);
}

// The shorter key is filled up with zeros. A missing version has an empty key and so equals 0.0.0,
// but "" has {-1} and falls below 0. "1.2-beta" reads as {1,-1}, which puts it under "1.0".
TEST(ReleaseCatalog, CompareVersionsPadsWithZeros) {
  EXPECT_EQ(compare_versions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compare_versions("1.10", "1.9"), 1);
  EXPECT_EQ(compare_versions(std::nullopt, "0.0.0"), 0);
  EXPECT_EQ(compare_versions("", "0"), -1);
  EXPECT_EQ(compare_versions("1.2-beta", "1.0"), -1);
  EXPECT_EQ(compare_versions("$(V).1", "99.0"), 1);
  EXPECT_EQ(compare_versions("1.2.3+7", "1.2.3"), 0);
}

// The line is the first number of the version. A negative one or a $( placeholder gives no line,
// although the placeholder ranks very high when versions are compared.
TEST(ReleaseCatalog, FirmwareLineAndRefusal) {
  EXPECT_FALSE(firmware_line(std::nullopt));
  EXPECT_FALSE(firmware_line("none"));
  EXPECT_EQ(firmware_line("2.4.1"), 2);
  EXPECT_EQ(firmware_line("0.9"), 0);
  EXPECT_FALSE(firmware_line("$(V).1"));
  EXPECT_FALSE(firmware_line("-1.0"));
  EXPECT_EQ(firmware_line("3+x.1"), 3);

  EXPECT_FALSE(firmware_line_refusal("3.1.0", "3.0.2"));
  EXPECT_EQ(firmware_line_refusal("3.1.0", "1.9.0").value(),
            "3.1.0 is on the 3.x firmware line and the bridge runs 1.9.0 on the 1.x line. A bridge never changes "
            "firmware line: there is no way back. Not flashing.");
  EXPECT_EQ(firmware_line_refusal("3.1.0", "").value(),
            "The bridge does not report a firmware version (none), so its firmware line cannot be checked. Not "
            "flashing.");
  // The running version is judged before the offered one: both are unusable here, and the message
  // speaks of the bridge. The next case has a good running version and so reaches the complaint
  // about 'abc'.
  EXPECT_EQ(firmware_line_refusal(std::nullopt, "abc").value(),
            "The bridge does not report a firmware version (abc), so its firmware line cannot be checked. Not "
            "flashing.");
  EXPECT_EQ(firmware_line_refusal("abc", "3.0").value(), "'abc' is not a bridge firmware version.");
}

// Names are trimmed and uppercased for the lookup, but an error quotes the text as it was given,
// spaces included. A missing name reads None, without quotes, so it can be told from ''.
TEST(ReleaseCatalog, ChannelsAndFolderUrls) {
  EXPECT_EQ(normalize_channel(" beta "), "BETA");
  EXPECT_EQ(normalize_channel("Dev"), "DEV");
  auto msg = [](std::optional<std::string_view> c) {
    try {
      normalize_channel(c);
    } catch (const CatalogError& e) {
      return std::string(e.what());
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a text mismatch.
    return std::string("no error");
  };
  EXPECT_EQ(msg(""), "Unknown release channel ''. Choose one of STABLE, BETA, ALPHA, DEV.");
  EXPECT_EQ(msg(std::nullopt), "Unknown release channel None. Choose one of STABLE, BETA, ALPHA, DEV.");
  EXPECT_EQ(msg(" prod "), "Unknown release channel ' prod '. Choose one of STABLE, BETA, ALPHA, DEV.");

  EXPECT_EQ(channel_url("durer", "stable"), std::string(RELEASE_BASE) + "/Durer/STABLE/");
  // Trailing slashes on the base are dropped before joining, so "//" does not end up in the path.
  EXPECT_EQ(channel_url("bridge", "beta", "https://b.test//"), "https://b.test/Firmware/BETA/");
  try {
    // Both arguments are wrong and the message names the kind, so the kind is checked first. It is
    // case-sensitive, unlike the channel.
    channel_url("Durer", "nope");
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_STREQ(e.what(), "Unknown release kind 'Durer'");
  }
  // Slashes and ~ stay as they are, while + and % are escaped. The two UTF-8 bytes of the last
  // letter are escaped one by one, as %C3%A9.
  EXPECT_EQ(file_url("https://r/", "a b/+%?#~\xc3\xa9"), "https://r/a%20b/%2B%25%3F%23~%C3%A9");
  EXPECT_EQ(file_url("https://r/", ""), "https://r/");
}

// Follows one function through its outcomes: a name, an address that turns out to be a named
// channel, a custom address, and the refusals with their exact wording.
TEST(ReleaseCatalog, ChannelSourceFromNamesAndAddresses) {
  TestHosts hosts;
  auto named = channel_source("bridge", "beta");
  EXPECT_EQ(named, (ChannelSource{"bridge", "BETA", std::string(RELEASE_BASE) + "/Firmware/BETA/", "", false}));
  EXPECT_EQ(named.database_url(), std::string(RELEASE_BASE) + "/Firmware/BETA/firmware_database.json");

  // A named channel's own address, given as an address, is that named channel.
  auto same = channel_source("bridge", std::nullopt, "https://rel.test/Firmware/BETA/firmware_database.json",
                             "https://rel.test");
  EXPECT_FALSE(same.custom);
  EXPECT_EQ(same.name, "BETA");

  // A blank channel counts as none, so the address decides. The host is lowercased and the
  // database file name removed to form the root. The query is left out of the root but kept in the
  // name, and database_url puts it back after the file name.
  auto custom = channel_source("bridge", "  ", "https://REL.test/feed/firmware_database.json?k=1");
  EXPECT_TRUE(custom.custom);
  EXPECT_EQ(custom.root, "https://rel.test/feed/");
  EXPECT_EQ(custom.name, "https://rel.test/feed/?k=1");
  EXPECT_EQ(custom.database_url(), "https://rel.test/feed/firmware_database.json?k=1");
  EXPECT_EQ(custom.host(), "rel.test");
  // The root ends in a slash even when the address does not, so a file path can be appended to it
  // directly.
  EXPECT_EQ(channel_source("bridge", {}, "https://rel.test").root, "https://rel.test/");
  EXPECT_EQ(channel_source("bridge", {}, "https://rel.test/feed").root, "https://rel.test/feed/");

  struct Refusal {
    const char* url;
    const char* message;
  } refusals[] = {
      {"http://rel.test/x", "The channel must use https://, not http://: an update channel decides what this PC installs."},
      {"ftp://rel.test/x", "Enter the channel's full address, starting with https://."},
      {"https://u@rel.test/x", "A channel address cannot carry a user name or password."},
      {"https://rel.test/a b", "https://rel.test/a b is not a plain https address (it has a space, a backslash, a "
                               "character outside ASCII or a malformed port)."},
      {"https://rel.test/x#", "A channel address cannot have a #fragment."},
      {"https://rel.test/a/../b", "A channel address cannot contain . or .. folders."},
      {"https://Evil.test/x", "evil.test is not an allowed bridge firmware host. A channel must be on "
                              "releases.talvenor.invalid or on a host a local administrator listed in FirmwareHosts."},
  };
  for (const auto& r : refusals) {
    try {
      channel_source("bridge", {}, r.url);
      // Records the failure and goes on, so one wrongly accepted address does not hide the rest of
      // the table.
      ADD_FAILURE() << r.url;
    } catch (const CatalogError& e) {
      EXPECT_STREQ(e.what(), r.message) << r.url;
    }
  }
  // A name together with an address is refused, as are neither of them and an unknown kind.
  EXPECT_THROW(channel_source("bridge", "BETA", "https://rel.test/x"), CatalogError);
  EXPECT_THROW(channel_source("bridge"), CatalogError);
  EXPECT_THROW(channel_source("nope", "BETA"), CatalogError);
  // Only the start of the text is looked at, after trimming and without regard to case. An http
  // address counts as a channel address too, though channel_source then refuses it for not being
  // https.
  EXPECT_TRUE(is_channel_url("  HTTPS://x"));
  EXPECT_TRUE(is_channel_url("http://x"));
  EXPECT_FALSE(is_channel_url("BETA"));
  EXPECT_FALSE(is_channel_url(std::nullopt));
}

// A custom channel's database must not point outside its own folder, so file_url runs the
// installed path check before it joins anything.
TEST(ReleaseCatalog, CustomBridgeSourceFileUrlsStayInTheChannel) {
  TestHosts hosts;
  auto s = channel_source("bridge", {}, "https://rel.test/feed/?k=1");
  // The channel's ?k=1 belongs to the database request and is not added to package addresses.
  EXPECT_EQ(s.file_url("pkg/a b.zip"), "https://rel.test/feed/pkg/a%20b.zip");
  try {
    s.file_url("../x.zip");
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The channel's database is refused: firmware database path is not a plain relative path; refusing it.");
  }
  // A named source joins whatever it is given.
  EXPECT_EQ(channel_source("bridge", "DEV").file_url("../x"), std::string(RELEASE_BASE) + "/Firmware/DEV/../x");
}

// Clears the checks itself instead of relying on what ran before, so the test order does not
// matter.
TEST(ReleaseCatalog, WithoutInstalledChecksEveryFirmwareAddressIsRefused) {
  set_firmware_source_checks({});
  EXPECT_FALSE(channel_url_allowed("bridge", "https://rel.test/x"));
  EXPECT_THROW(channel_source("bridge", {}, "https://rel.test/x"), CatalogError);
}

// A raw getter that answers from a table and records what was asked.
struct Table {
  // Keyed by the exact address. Anything not listed throws a ConnectionError, which plays an
  // unreachable server rather than a 404.
  std::map<std::string, http::Response> answers;
  std::vector<std::string> asked;
  // The getter holds a pointer to the table, so answers changed later take effect at once, and the
  // table has to outlive the getter. It expects redirects to be off: guarded_get must see to that
  // itself, and tests that skip the guard clear the flag in their own wrapper.
  Getter getter() {
    return [this](const std::string& url, const GetRequest& req) {
      EXPECT_FALSE(req.allow_redirects);
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) throw http::ConnectionError("no route to " + url);
      return it->second;
    };
  }
  // An empty target leaves the Location header out, which makes a redirect that leads nowhere.
  void redirect(const std::string& from, const std::string& to, int status = 302) {
    http::Response r;
    r.status_code = status;
    if (!to.empty()) r.headers.set("Location", to);
    answers[from] = r;
  }
  // Replaces an earlier answer for the same address, so a redirect can be turned into a final page
  // in the middle of a test.
  void ok(const std::string& url, std::string body) {
    http::Response r;
    r.status_code = 200;
    r.content = std::move(body);
    answers[url] = r;
  }
};

// The guard follows redirects itself and checks each address before asking for it. The first chain
// uses the three forms a Location can take: "/b" on the same host, "c" relative to /b, which gives
// /c, and a full address on another allowed host.
TEST(ReleaseCatalog, GuardedGetterChecksEveryHop) {
  TestHosts hosts;
  Table t;
  t.redirect("https://rel.test/a", "/b");
  t.redirect("https://rel.test/b", "c", 307);
  t.redirect("https://rel.test/c", "https://fw.test/d", 308);
  t.ok("https://fw.test/d", "done");
  auto get = guarded_get("bridge", t.getter());
  EXPECT_EQ(get("https://rel.test/a", {}).content, "done");
  EXPECT_EQ(t.asked, (std::vector<std::string>{"https://rel.test/a", "https://rel.test/b", "https://rel.test/c",
                                               "https://fw.test/d"}));

  t.redirect("https://rel.test/off", "http://rel.test/plain");
  auto expect_msg = [&](const std::string& url, const std::string& msg) {
    try {
      get(url, {});
      ADD_FAILURE() << url;
    } catch (const CatalogError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  };
  t.asked.clear();
  expect_msg("https://rel.test/off", "https://rel.test/off redirected to http://rel.test/plain, which is not https "
                                     "on an allowed update host. Not following it.");
  // Only the first address was asked for; the plain http target was refused before any request
  // went out.
  EXPECT_EQ(t.asked.size(), 1u);
  expect_msg("https://evil.test/x", "https://evil.test/x is not on an allowed update host. Not fetching it.");
  t.redirect("https://rel.test/e", "https://rel.test/nowhere");
  t.redirect("https://rel.test/nowhere", "");
  // The message names the hop that had no target, not the address the caller started from.
  expect_msg("https://rel.test/e", "https://rel.test/nowhere redirected with no address to go to.");

  // Each ri points to the next, r0 to r1 and so on up to r5 to r6. With r5 answering, r0 needs
  // exactly five redirects, which is the limit. Turning r5 back into a redirect makes a sixth, and
  // that message names the starting address.
  for (int i = 0; i < 6; ++i) t.redirect("https://rel.test/r" + std::to_string(i), "r" + std::to_string(i + 1));
  t.ok("https://rel.test/r5", "five");
  EXPECT_EQ(get("https://rel.test/r0", {}).content, "five");
  t.redirect("https://rel.test/r5", "r6");
  expect_msg("https://rel.test/r0", "https://rel.test/r0 redirected more than 5 times. Not following it.");

  http::Response not_found;
  not_found.status_code = 404;
  t.answers["https://rel.test/404"] = not_found;
  // A status that is not a redirect goes back to the caller, who decides what a 404 means.
  EXPECT_EQ(get("https://rel.test/404", {}).status_code, 404);
  // An unknown kind has no allowed hosts, so even an address on rel.test is refused.
  EXPECT_THROW(guarded_get("other", t.getter())("https://rel.test/a", {}), CatalogError);
}

// Each kind of failure has its own wording, and an unpublished channel has its own type, so a
// caller can tell it from a broken server.
TEST(ReleaseCatalog, FetchJsonWordsEveryFailure) {
  TestHosts hosts;
  Table t;
  t.ok("https://rel.test/ok", "[1, 2]");
  t.ok("https://rel.test/bad", "not json");
  http::Response r403, r500, none;
  r403.status_code = 403;
  r500.status_code = 500;
  // The status is left unset here, and fetch_json still reads the body as an answer.
  none.content = "{}";
  t.answers["https://rel.test/403"] = r403;
  t.answers["https://rel.test/500"] = r500;
  t.answers["https://rel.test/none"] = none;
  Getter raw = [&t](const std::string& url, const GetRequest& req) {
    // The size cap has to come from fetch_json itself, since the test's getter sets none.
    EXPECT_EQ(req.max_bytes, DATABASE_MAX_BYTES);
    GetRequest r = req;
    // This getter is used without the guard, so the flag that Table checks is cleared here.
    r.allow_redirects = false;
    return t.getter()(url, r);
  };
  EXPECT_EQ(fetch_json("https://rel.test/ok", raw), nlohmann::ordered_json::parse("[1, 2]"));
  EXPECT_TRUE(fetch_json("https://rel.test/none", raw).is_object());
  EXPECT_THROW(fetch_json("https://rel.test/403", raw), NothingPublished);
  try {
    fetch_json("https://rel.test/500", raw);
    FAIL();
  } catch (const NothingPublished&) {
    // A 500 must not be taken for a channel with nothing published; only a plain CatalogError is
    // right.
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_STREQ(e.what(), "The release server answered 500 for https://rel.test/500.");
  }
  try {
    fetch_json("https://rel.test/gone", raw);
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_EQ(std::string(e.what()), "The release server could not be reached (no route to https://rel.test/gone). "
                                     "Check this machine's internet access.");
  }
  try {
    fetch_json("https://rel.test/bad", raw);
    FAIL();
  } catch (const CatalogError& e) {
    // Only the start is compared, because the text in the brackets comes from the JSON parser.
    EXPECT_TRUE(std::string(e.what()).starts_with("The release database at https://rel.test/bad is not readable JSON ("));
  }
  // A guard's refusal passes through unchanged.
  try {
    // A refusal is already worded for the user, so it must not be wrapped as "could not be
    // reached".
    fetch_json("https://evil.test/x", guarded_get("bridge", t.getter()));
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_STREQ(e.what(), "https://evil.test/x is not on an allowed update host. Not fetching it.");
  }
}

class Download : public ::testing::Test {
 protected:
  talvenor::testing::TempDir dir_{"release_catalog"};
  // The "sub" folder does not exist when a test starts, so a download has to create it unless the
  // test did so first.
  fs::path dest() { return dir_.path() / "sub" / "pkg.zip"; }
  // A missing file reads as an empty text, so tests that care about the difference also ask
  // whether the file exists.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Download, WritesAVerifiedFileAndReportsProgressPerChunk) {
  // One full chunk and ten bytes, so progress must be reported twice: after the chunk and after
  // the rest.
  std::string body(DOWNLOAD_CHUNK + 10, 'x');
  std::string digest = digest_of(body);
  Table t;
  t.ok("https://rel.test/p", body);
  t.answers["https://rel.test/p"].headers.set("Content-Length", std::to_string(body.size()));
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  Getter get = [&](const std::string& u, const GetRequest& r) {
    GetRequest x = r;
    x.allow_redirects = false;
    EXPECT_EQ(r.max_bytes, 70000u);
    return t.getter()(u, x);
  };
  download_verified("https://rel.test/p", dest(), digest, 70000,
                    [&](std::uint64_t d, std::optional<std::uint64_t> total) { calls.emplace_back(d, total); }, get);
  EXPECT_EQ(read(dest()), body);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, DOWNLOAD_CHUNK);
  // The total is the size given by the caller, 70000, even though the answer carries a
  // Content-Length with the real length.
  EXPECT_EQ(calls[0].second, 70000u);
  EXPECT_EQ(calls[1].first, body.size());
  EXPECT_FALSE(fs::exists(dest().string() + ".part"));

  // Already there: no request, one progress call with the size twice.
  t.asked.clear();
  calls.clear();
  // The digest is passed in upper case to show that the comparison with the existing file ignores
  // case.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  download_verified("https://rel.test/p", dest(), upper, std::nullopt,
                    [&](std::uint64_t d, std::optional<std::uint64_t> total) { calls.emplace_back(d, total); }, get);
  EXPECT_TRUE(t.asked.empty());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, body.size());
  EXPECT_EQ(calls[0].second, body.size());
}

// Whatever goes wrong, the file already in place must stay and the partial file must be gone. Both
// are checked after each failure.
TEST_F(Download, FailuresLeaveTheOldFileAndNoPartialFile) {
  fs::create_directories(dest().parent_path());
  std::ofstream(dest()) << "old";
  Table t;
  t.ok("https://rel.test/p", "new body");
  http::Response r404;
  r404.status_code = 404;
  t.answers["https://rel.test/404"] = r404;
  Getter get = [&](const std::string& u, const GetRequest& r) {
    GetRequest x = r;
    x.allow_redirects = false;
    return t.getter()(u, x);
  };
  auto expect_msg = [&](const std::string& url, std::optional<std::string> digest, const std::string& msg,
                        const Progress& progress = {}) {
    try {
      download_verified(url, dest(), digest, std::nullopt, progress, get);
      ADD_FAILURE() << url;
    } catch (const CatalogError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
    EXPECT_EQ(read(dest()), "old");
    EXPECT_FALSE(fs::exists(dest().string() + ".part"));
  };
  std::string good = digest_of("new body");
  std::string wrong(64, 'a');
  // With no digest to compare against, the download is refused although the server has the file.
  expect_msg("https://rel.test/p", std::nullopt,
             "The release database gives no SHA-256 for https://rel.test/p, so it cannot be verified.");
  expect_msg("https://rel.test/404", good, "Download failed: the server answered 404 for https://rel.test/404.");
  expect_msg("https://rel.test/gone", good, "Download failed: https://rel.test/gone (no route to https://rel.test/gone)");
  // Both digests are shortened to 12 digits in the message, which keeps it readable.
  expect_msg("https://rel.test/p", wrong,
             "The downloaded file does not match the release database (SHA-256 " + good.substr(0, 12) +
                 "..., expected aaaaaaaaaaaa...). It was deleted.");
  // An exception from the caller's progress function ends the download and comes out as a
  // CatalogError, with the same clean-up as a network failure.
  expect_msg("https://rel.test/p", good, "Download interrupted: https://rel.test/p (stop)",
             [](std::uint64_t, std::optional<std::uint64_t>) { throw std::runtime_error("stop"); });
  // An empty body with the digest of nothing: an empty file, no progress.
  t.ok("https://rel.test/empty", "");
  int calls = 0;
  // This one succeeds, so the "old" file is replaced by an empty one. With no bytes there is no
  // chunk, and progress is never called.
  download_verified("https://rel.test/empty", dest(), digest_of(""), std::nullopt,
                    [&](std::uint64_t, std::optional<std::uint64_t> total) { ++calls; }, get);
  EXPECT_EQ(read(dest()), "");
  EXPECT_EQ(calls, 0);
}

// A getter that streams, as the HTTP client does: the body reaches the file
// chunk by chunk, never as one string, and a body past the stated size ends
// the download with no file left behind.
TEST_F(Download, StreamsTheBodyToAPrivateFileWithinTheStatedSize) {
  // Three full chunks and five bytes arrive as four pieces, which is why four progress calls are
  // expected below.
  const std::string body(3 * DOWNLOAD_CHUNK + 5, 'y');
  std::size_t largest_chunk = 0;
  mode_t part_mode = 0;
  Getter streaming = [&](const std::string&, const GetRequest& r) {
    EXPECT_TRUE(static_cast<bool>(r.on_body));
    http::Response resp;
    resp.status_code = 200;
    http::Headers h;
    h.set("Content-Length", std::to_string(body.size()));
    // The head comes before the first piece, so the total is known by the first progress call.
    if (r.on_body_head) r.on_body_head(200, h);
    for (std::size_t off = 0; off < body.size(); off += DOWNLOAD_CHUNK) {
      const std::string_view piece = std::string_view(body).substr(off, DOWNLOAD_CHUNK);
      largest_chunk = std::max(largest_chunk, piece.size());
      r.on_body(piece);
      struct stat st {};
      // Looked at while the download is still running, because the partial file is gone once it
      // has finished.
      if (::stat((dest().string() + ".part").c_str(), &st) == 0) part_mode = st.st_mode & 0777;
    }
    return resp;  // the body went to on_body, none is held here
  };
  std::vector<std::optional<std::uint64_t>> totals;
  download_verified("https://rel.test/s", dest(), digest_of(body), std::nullopt,
                    [&](std::uint64_t, std::optional<std::uint64_t> t) { totals.push_back(t); }, streaming);
  EXPECT_EQ(read(dest()), body);
  EXPECT_EQ(largest_chunk, DOWNLOAD_CHUNK);
  EXPECT_EQ(part_mode, 0600u);
  ASSERT_EQ(totals.size(), 4u);
  EXPECT_EQ(totals.back(), body.size());  // from the streamed answer's Content-Length

  // The catalog says fewer bytes than the server sends: stopped at the bound.
  fs::remove(dest());
  try {
    // The bound is two chunks, so the third piece goes past it and the transfer stops there,
    // before the digest is compared.
    download_verified("https://rel.test/s", dest(), digest_of(body), 2 * DOWNLOAD_CHUNK, {}, streaming);
    ADD_FAILURE() << "a body past its stated size was taken";
  } catch (const CatalogError& e) {
    EXPECT_EQ(std::string(e.what()), "Download interrupted: https://rel.test/s (more than " +
                                         std::to_string(2 * DOWNLOAD_CHUNK) + " bytes)");
  }
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_FALSE(fs::exists(dest().string() + ".part"));
}

// A link left where the partial file goes is replaced, never written through.
TEST_F(Download, PartialFileLinkIsNotFollowed) {
  fs::create_directories(dest().parent_path());
  const fs::path outside = dir_.path() / "outside";
  std::ofstream(outside) << "keep";
  // Puts a link exactly where the download will create its partial file. Opening that path for
  // writing as it stands would overwrite "outside".
  fs::create_symlink(outside, dest().string() + ".part");
  Table t;
  t.ok("https://rel.test/p", "new body");
  Getter get = [&](const std::string& u, const GetRequest& r) {
    GetRequest x = r;
    x.allow_redirects = false;
    return t.getter()(u, x);
  };
  download_verified("https://rel.test/p", dest(), digest_of("new body"), std::nullopt, {}, get);
  EXPECT_EQ(read(dest()), "new body");
  EXPECT_EQ(read(outside), "keep");
}

TEST_F(Download, Sha256OfMatchesAKnownDigest) {
  std::ofstream(dir_.path() / "abc") << "abc";
  // The well-known SHA-256 of "abc". A fixed value is needed because the other tests get their
  // digests from the same function.
  EXPECT_EQ(sha256_of(dir_.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(sha256_of(dir_.path() / "missing"), fs::filesystem_error);
}

// The second call finds an existing folder that has been opened up to 0755 and has to tighten it
// again, so the mode is enforced each time and not only on creation.
TEST_F(Download, EnsurePrivateDirMakesTheFolderOwnerOnly) {
  auto p = dir_.path() / "a" / "b";
  EXPECT_EQ(ensure_private_dir(p), p);
  ::chmod(p.c_str(), 0755);
  ensure_private_dir(p);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask 07777 covers the setuid, setgid and sticky bits too, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A link in the folder's place is not followed.
  fs::create_directory_symlink(dir_.path() / "a", dir_.path() / "link");
  EXPECT_THROW(ensure_private_dir(dir_.path() / "link"), fs::filesystem_error);
}

TEST(ReleaseCatalog, CacheDirJoinsTheProgramDataFolder) {
  const char* old = std::getenv("PROGRAMDATA");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  std::string saved = old ? old : "";
  ::setenv("PROGRAMDATA", "/pd", 1);
  EXPECT_EQ(cache_dir(), fs::path("/pd/TalvenorDurer"));
  EXPECT_EQ(cache_dir({"updates", "x"}), fs::path("/pd/TalvenorDurer/updates/x"));
  // A variable that was not set before is removed again rather than set to "", since the two can
  // mean different things to later code.
  if (old) {
    ::setenv("PROGRAMDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("PROGRAMDATA");
  }
}

}  // namespace
}  // namespace talvenor::update
