/*
 * Drives UpdateChecker through construction, version choice, signature checks, downloads, the
 * attempts ledger and install commands, and compares its results, printed lines, log records and
 * files with exact expected values. CheckerTest replaces the process's stdout with a memory
 * stream, points the ledger into a scratch folder and supplies a fake clock, so printed text and
 * timestamps can be predicted. DownloadTest adds a fake HTTP transport that answers from a map of
 * addresses. A test normally builds a checker, calls clear() to drop the lines the constructor
 * printed, acts, and then reads lines(). Much of the expected text has Python's form: its errno
 * messages, its repr of values and its JSON layout.
 */
#include "update/update_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "core/crypto.h"
#include "core/logging_fake.h"
#include "core/pkey.h"
#include "platform/registry_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/private_download.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;
using nlohmann::ordered_json;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;

// A final newline adds no empty last element, while an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "", "b". Empty text gives an empty vector, which the tests use to show
// that nothing was printed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // Text without a closing newline still yields its last piece; start then becomes size + 1 and
    // the loop ends.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Matches the whole line, so a message with anything added to its end does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For messages whose tail comes from a parser or the system and is not pinned by the test.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class CheckerTest : public ::testing::Test {
 protected:
  // The real stream has to be saved before the swap, or TearDown would have nothing to put back.
  // The clock starts at a round figure from which later tests compute: one hour on is 1700003600.
  void SetUp() override {
    saved_ = platform::std_stream(platform::StdStreamName::Stdout);
    out_ = std::make_shared<platform::MemoryTextStream>();
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    clock_.set_time(1'700'000'000);
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, saved_); }

  // The checker gets a pointer to the fixture's clock, so advancing clock_ is seen by checkers
  // already built, and a checker must not outlive the fixture. Two checkers built from these
  // options share one ledger path.
  UpdateCheckerOptions options() {
    UpdateCheckerOptions o;
    o.install_attempts_file = (tmp_.path() / "attempts.json").string();
    o.clock = &clock_;
    return o;
  }
  std::vector<std::string> lines() const { return split_lines(out_->contents()); }
  // Installs a fresh stream instead of emptying the old one. This works for checkers built earlier
  // because they write to whichever stream is current when they print.
  void clear() {
    out_ = std::make_shared<platform::MemoryTextStream>();
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
  }

  TempDir tmp_{"update-checker"};
  core::FakeClock clock_;
  // Holds the real stdout while a test runs; nothing writes to it in that time.
  std::shared_ptr<platform::TextStream> saved_;
  std::shared_ptr<platform::MemoryTextStream> out_;
};

// ------------------------------------------------------------ versions, base

TEST_F(CheckerTest, VersionTextsBecomeUnpaddedTuples) {
  UpdateChecker c(options());
  // Absent and empty text give 0.0.0 silently, while text with an unreadable part gives 0.0.0 with
  // a warning. Parts may carry spaces and a sign, and the tuple keeps the number of parts given:
  // "2" is {2}, not {2, 0, 0}.
  struct Case {
    std::optional<std::string> text;
    VersionTuple tuple;
    bool warns;
  } cases[] = {
      {"1.0.692", {1, 0, 692}, false}, {"2", {2}, false},          {"1.2.3.4", {1, 2, 3, 4}, false},
      {" 1 . +2 ", {1, 2}, false},     {"1.-2", {1, -2}, false},    {"v1.2", {0, 0, 0}, true},
      {"1.2.3-beta", {0, 0, 0}, true}, {"1..2", {0, 0, 0}, true},  {"abc", {0, 0, 0}, true},
      {"", {0, 0, 0}, false},          {std::nullopt, {0, 0, 0}, false},
  };
  for (const auto& k : cases) {
    // Drops the constructor's lines the first time round and the previous case's warning after
    // that.
    clear();
    EXPECT_EQ(c._parse_version(k.text), k.tuple) << k.text.value_or("<none>");
    // Compares the presence of the warning with the flag, so a warning that should not be there
    // fails the test just as a missing one does.
    EXPECT_EQ(has_line(lines(), "Warning: Could not parse version string '" + k.text.value_or("") + "'"), k.warns)
        << k.text.value_or("<none>");
  }
  // A prefix orders before its extensions.
  EXPECT_LT(c._parse_version("1.2"), c._parse_version("1.2.0"));
  // Parts compare as numbers; as text, "1.10" would sort before "1.9".
  EXPECT_LT(c._parse_version("1.9"), c._parse_version("1.10"));
}

TEST_F(CheckerTest, BaseUrlKeepsTheFolderOfTheDatabase) {
  // What follows the last slash of the path is cut, so an address that ends in a folder name
  // without a slash loses that folder: ".../Durer/STABLE" gives ".../Durer/". A bare host gets a
  // slash, the port stays, and the query and fragment go.
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> base;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"https://h.invalid/Durer/STABLE/installer_database.json", "https://h.invalid/Durer/STABLE/"},
      {"https://h.invalid/Durer/STABLE", "https://h.invalid/Durer/"},
      {"https://h.invalid", "https://h.invalid/"},
      {"https://h.invalid:8443/a/b.json?x=1#f", "https://h.invalid:8443/a/"},
  };
  for (const auto& k : cases) {
    UpdateChecker c(options());
    // Set on the finished object and not in the options, because the constructor loads the
    // database from an address it is given.
    c.database_url = k.url;
    EXPECT_EQ(c.get_base_url(), k.base) << k.url.value_or("<none>");
  }
}

// ------------------------------------------------------------ construction

TEST_F(CheckerTest, AttemptsFileAndFoldersChosenAtConstruction) {
  {
    auto o = options();
    // With no explicit path the constructor has to choose one: the cache folder if there is one,
    // otherwise a folder under PROGRAMDATA. The blocks below take these in turn.
    o.install_attempts_file.reset();
    o.cache_dir = (tmp_.path() / "cache" / "deep").string();
    UpdateChecker c(o);
    EXPECT_EQ(c.install_attempts_file, (tmp_.path() / "cache" / "deep" / "install_attempts.json").string());
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "cache" / "deep"));
    const auto l = lines();
    // Guards the indexing below; the order of these first three lines is part of what is checked.
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "Using install attempts file: " + c.install_attempts_file);
    EXPECT_EQ(l[1], "Created cache directory: " + *o.cache_dir);
    EXPECT_EQ(l[2], "Install attempts file does not exist: " + c.install_attempts_file);
  }
  {
    clear();
    // Has to be in force before the checker is built, since the path is chosen in the constructor.
    ScopedEnv pd("PROGRAMDATA", (tmp_.path() / "pd").string());
    auto o = options();
    o.install_attempts_file.reset();
    UpdateChecker c(o);
    EXPECT_EQ(c.install_attempts_file, (tmp_.path() / "pd" / "TalvenorDurer" / "install_attempts.json").string());
    EXPECT_TRUE(has_line(lines(), "Created directory for install attempts file: " +
                                      (tmp_.path() / "pd" / "TalvenorDurer").string()));
  }
  {
    // A cache folder under a plain file cannot be made: cache_dir is dropped,
    // the attempts file keeps its path there, and its folder warns as well.
    clear();
    // A plain file where a folder is needed makes the creation fail with "Not a directory", errno
    // 20 on Linux, whatever rights the test runs with.
    tmp_.write("blocker", "x");
    auto o = options();
    o.install_attempts_file.reset();
    o.cache_dir = (tmp_.path() / "blocker" / "cache").string();
    UpdateChecker c(o);
    EXPECT_FALSE(c.cache_dir);
    // The expected path is built from the option, because the checker's own cache_dir has been
    // cleared by now.
    EXPECT_EQ(c.install_attempts_file, *o.cache_dir + "/install_attempts.json");
    const auto l = lines();
    EXPECT_TRUE(has_line(l, "Warning: Could not create cache directory " + *o.cache_dir +
                                ": [Errno 20] Not a directory: '" + *o.cache_dir + "'"));
    EXPECT_TRUE(has_prefix(l, "Warning: Could not create directory for install attempts file " + *o.cache_dir));
  }
}

TEST_F(CheckerTest, PemTextWinsAndIsPrintedReencoded) {
  const auto ec = core::pkey::generate_ec();
  const std::string pem = core::pkey::public_pem(ec);
  // A second, different key goes into the file, so the comparison of DER bytes below shows which
  // of the two sources was used.
  const auto other = core::pkey::generate_ec();
  const auto key_file = tmp_.write("other.pem", core::pkey::public_pem(other));
  auto o = options();
  o.public_key_pem = pem;
  o.public_key_path = key_file.string();
  UpdateChecker c(o);
  ASSERT_TRUE(c.public_key);
  EXPECT_EQ(core::pkey::public_der(c.public_key), core::pkey::public_der(ec));
  const std::string text = out_->contents();
  // The key is printed twice, first as it was given and then encoded again from the loaded key.
  // Both texts equal pem here because public_pem produced the input.
  EXPECT_NE(text.find("Loading public key from string: " + pem + "\n"), std::string::npos);
  EXPECT_NE(text.find("Loaded public key: " + pem + "\n"), std::string::npos);
  EXPECT_NE(text.find("Public key loaded from string\n"), std::string::npos);
  EXPECT_EQ(text.find("Public key loaded from " + key_file.string()), std::string::npos);

  clear();
  // An explicit load by path replaces the key that came from the string.
  EXPECT_TRUE(c.load_public_key(key_file.string()));
  EXPECT_TRUE(has_line(lines(), "Public key loaded from " + key_file.string()));
  EXPECT_EQ(core::pkey::public_der(c.public_key), core::pkey::public_der(other));

  // Failures keep the key loaded before.
  clear();
  // The header and its newline take 27 characters, so the 100 characters quoted in the message end
  // inside the run of A's. That shows the excerpt is cut and the whole text is not printed.
  const std::string bad = "-----BEGIN PUBLIC KEY-----\n" + std::string(150, 'A') + "\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(c.load_public_key_from_string(bad));
  EXPECT_TRUE(has_prefix(lines(), "Error loading public key from string: "));
  EXPECT_NE(out_->contents().find("\nPEM data (first 100 chars): " + bad.substr(0, 100) + "\n"), std::string::npos);
  clear();
  EXPECT_FALSE(c.load_public_key((tmp_.path() / "missing.pem").string()));
  EXPECT_TRUE(has_line(lines(), "Error loading public key: [Errno 2] No such file or directory: '" +
                                    (tmp_.path() / "missing.pem").string() + "'"));
  // Still the key from other.pem, after two failed loads by different routes.
  EXPECT_EQ(core::pkey::public_der(c.public_key), core::pkey::public_der(other));
}

TEST_F(CheckerTest, DatabaseFileFollowsPythonJson) {
  UpdateChecker c(options());
  // A repeated key is accepted and the last value wins, as in Python's json module.
  EXPECT_TRUE(c.load_database_from_file(tmp_.write("db.json", R"({"a": 1, "a": 2})").string()));
  EXPECT_EQ(*c.database, ordered_json({{"a", 2}}));
  clear();
  // The three leading bytes are the UTF-8 byte order mark. The text after them is valid JSON, so
  // the mark alone causes the refusal.
  EXPECT_FALSE(c.load_database_from_file(tmp_.write("bom.json", "\xEF\xBB\xBF[]").string()));
  EXPECT_TRUE(has_prefix(lines(), "Error loading database from file: "));
  EXPECT_EQ(*c.database, ordered_json({{"a", 2}}));  // a failed load keeps the earlier one
  clear();
  EXPECT_FALSE(c.load_database_from_file((tmp_.path() / "none.json").string()));
  EXPECT_TRUE(has_prefix(lines(), "Error loading database from file: [Errno 2] No such file or directory"));
}

// ------------------------------------------------------------ choice

TEST_F(CheckerTest, ChoosersPickTheNewestEntryForTheArchitecture) {
  // The x86 entry has the highest version, so a choice that ignored the architecture would show.
  // The entries with an empty or absent version count as 0.0.0 and do not disturb the choice.
  const ordered_json db = ordered_json::parse(R"([
    {"arch": "x64", "version": "1.2.3", "filepath": "a"},
    {"arch": "x64", "version": "1.2.2", "filepath": "b"},
    {"arch": "x86", "version": "9.0", "filepath": "c"},
    {"arch": "x64", "version": "", "filepath": "d"},
    {"arch": "x64", "filepath": "e"}
  ])");
  UpdateChecker c(options());
  c.database = db;
  // The running version equals the newest entry: the call succeeds and reports the latest version,
  // but offers no update and no installer.
  auto r = c.check_for_update("1.2.3", "x64");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->update_available);
  EXPECT_EQ(r->latest_version, "1.2.3");
  EXPECT_FALSE(r->installer);

  c.database->push_back({{"arch", "x64"}, {"version", "1.2.3.1"}, {"filepath", "f"}});
  c.database->push_back({{"arch", "x64"}, {"version", "1.2.3.1"}, {"filepath", "g"}});
  r = c.check_for_update("1.2.3", "x64");
  // Both conditions are asserted because the lines below dereference the result and its installer.
  ASSERT_TRUE(r && r->update_available);
  EXPECT_EQ(r->latest_version, "1.2.3.1");
  EXPECT_EQ((*r->installer)["filepath"], "f");  // the first of equal versions
  // get_best_version takes no running version; it returns the database entry itself.
  EXPECT_EQ((*c.get_best_version("x86"))["filepath"], "c");

  // A running version that does not parse counts as 0.0.0; 1.02.3 reads as 1.2.3.
  c.database = ordered_json::parse(R"([{"arch": "x64", "version": "0.0.0"}])");
  // The running version and the single entry both stand at 0.0.0, so a result comes back with no
  // update to offer.
  r = c.check_for_update("dev", "x64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->latest_version, "0.0.0");
  // Nothing in the database is newer, so the latest version is the running one, written from its
  // parsed numbers and not from the text passed in.
  EXPECT_EQ(c.check_for_update("1.02.3", "x64")->latest_version, "1.2.3");

  // An empty list is treated as no database. The architecture is compared with its letter case, an
  // entry without one does not match, and a database that is an object and not a list has no
  // installers even if it holds a matching "arch".
  struct Refusal {
    ordered_json database;
    std::string arch;
    std::string line;
  } refusals[] = {
      {ordered_json::array(), "x64", "Error: No database loaded"},
      {db, "X64", "No installers found for architecture: X64"},
      {ordered_json::parse(R"([{"version": "2.0"}])"), "x64", "No installers found for architecture: x64"},
      {ordered_json::parse(R"({"arch": "x64"})"), "x64", "No installers found for architecture: x64"},
  };
  for (const auto& k : refusals) {
    c.database = k.database;
    clear();
    EXPECT_FALSE(c.check_for_update("1.0", k.arch));
    EXPECT_FALSE(c.get_best_version(k.arch));
    // The line is expected twice because both choosers print it, once each, and print nothing
    // else.
    EXPECT_EQ(lines(), (std::vector<std::string>{k.line, k.line})) << k.database.dump();
  }
  // Nothing above 0.0.0: none, without a line of its own.
  c.database = ordered_json::parse(R"([{"arch": "x64", "version": "bad"}, {"arch": "x64", "version": "0"}])");
  clear();
  EXPECT_FALSE(c.get_best_version("x64"));
  EXPECT_EQ(lines(), std::vector<std::string>{"Warning: Could not parse version string 'bad'"});
}

// ------------------------------------------------------------ signature

struct SignedFile {
  // The name given to signed_file is kept, extension included, because install commands are chosen
  // by it.
  fs::path path;
  std::string sha256;
  // Base64 text of the signature over the file's bytes, the form an entry's digital_signature
  // takes.
  std::string signature;
};

// The body contains the name, so files with different names differ in digest. As the digest is the
// key of the attempts ledger, each file also gets a count of its own. The key may be EC or RSA.
SignedFile signed_file(const TempDir& tmp, const core::pkey::Key& key, const std::string& name) {
  const std::string body = "installer bytes of " + name;
  SignedFile f;
  f.path = tmp.write(name, body);
  f.sha256 = core::crypto::sha256_hex(body);
  f.signature = core::base64_encode(core::pkey::sign(key, body));
  return f;
}

TEST_F(CheckerTest, SignatureRefusalsInTheirOrder) {
  const auto key = core::pkey::generate_ec();
  const auto f = signed_file(tmp_, key, "a.msi");
  {
    UpdateChecker bare(options());
    // A missing key throws instead of returning false, and it does so even with a null entry, so
    // the key is looked at before the entry.
    EXPECT_THROW(bare.verify_signature(nullptr, f.path.string()), MissingPublicKey);
  }
  auto o = options();
  o.public_key_pem = core::pkey::public_pem(key);
  UpdateChecker c(o);
  std::string upper = f.sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string missing = (tmp_.path() / "missing.msi").string();
  // The cases follow the order of the checks: entry, signature field, digest field, file, digest
  // match, base64, signature. The entry with signature "!!" shows the order, as its path is also
  // missing and the read error is what gets reported. A digest must be exactly 64 hex digits, so
  // 63 digits or a leading space are refused, but upper case is accepted. Base64 is strict: a
  // newline inside it is an error.
  struct Case {
    ordered_json entry;
    std::string path;
    std::string reason;  // empty: verifies
  } cases[] = {
      {"not a map", f.path.string(), "no installer entry to verify against"},
      {{{"filepath", "a.msi"}}, f.path.string(), "the installer entry has no digital_signature"},
      {{{"digital_signature", 5}, {"sha256_digest", f.sha256}}, f.path.string(),
       "the installer entry has no digital_signature"},
      {{{"digital_signature", f.signature}, {"sha256_digest", f.sha256.substr(1)}}, f.path.string(),
       "the installer entry has no valid sha256_digest"},
      {{{"digital_signature", f.signature}, {"sha256_digest", " " + f.sha256}}, f.path.string(),
       "the installer entry has no valid sha256_digest"},
      {{{"digital_signature", "!!"}, {"sha256_digest", f.sha256}}, missing,
       "cannot read the downloaded installer: [Errno 2] No such file or directory: '" + missing + "'"},
      {{{"digital_signature", f.signature}, {"sha256_digest", std::string(64, 'a')}}, f.path.string(),
       "file SHA-256 " + f.sha256 + " does not match the database's " + std::string(64, 'a')},
      {{{"digital_signature", f.signature.substr(0, 8) + "\n" + f.signature.substr(8)}, {"sha256_digest", f.sha256}},
       f.path.string(), "digital_signature is not valid base64"},
      {{{"digital_signature", core::base64_encode(std::string(70, 'x'))}, {"sha256_digest", f.sha256}},
       f.path.string(), "digital_signature does not verify against the pinned release key"},
      {{{"filepath", "a.msi"}, {"digital_signature", f.signature}, {"sha256_digest", upper}}, f.path.string(), ""},
  };
  for (const auto& k : cases) {
    clear();
    // Made anew for each case, so messages() holds this case's record alone.
    core::logging::ScopedCapture cap(UPDATE_CHECKER_LOGGER);
    const bool ok = c.verify_signature(k.entry, k.path);
    EXPECT_EQ(ok, k.reason.empty()) << k.reason;
    if (k.reason.empty()) {
      EXPECT_EQ(lines(), std::vector<std::string>{"Signature verification successful"});
      EXPECT_EQ(cap.messages(), std::vector<std::string>{"MSI signature verified for a.msi"});
    } else {
      EXPECT_EQ(lines(), std::vector<std::string>{"MSI update refused (signature check): " + k.reason});
      // The log record names the entry's filepath when it has one and otherwise the path on disk.
      // The printed line carries no such label, so the two expectations differ by the part in
      // brackets.
      const std::string where =
          k.entry.is_object() && k.entry.contains("filepath") ? std::string("a.msi") : k.path;
      EXPECT_EQ(cap.messages(),
                std::vector<std::string>{"MSI update refused (signature check): " + k.reason + " [" + where + "]"});
    }
  }
}

TEST_F(CheckerTest, RsaKeysVerifyAndOtherKeyTypesAreNamed) {
  const auto rsa = core::pkey::generate_rsa(2048);
  const auto f = signed_file(tmp_, rsa, "r.msi");
  const ordered_json entry = {{"digital_signature", f.signature}, {"sha256_digest", f.sha256}};
  auto o = options();
  o.public_key_pem = core::pkey::public_pem(rsa);
  UpdateChecker c(o);
  EXPECT_TRUE(c.verify_signature(entry, f.path.string()));
  // An ECDSA signature under an RSA key does not verify.
  const auto ec_file = signed_file(tmp_, core::pkey::generate_ec(), "e.msi");
  // The entry's digest matches its file, so the refusal can come from the signature step alone.
  EXPECT_FALSE(c.verify_signature({{"digital_signature", ec_file.signature}, {"sha256_digest", ec_file.sha256}},
                                  ec_file.path.string()));

  const std::string ed_pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                             "-----END PUBLIC KEY-----\n";
  // An Ed25519 key loads without complaint; its type is refused when a signature is checked.
  ASSERT_TRUE(c.load_public_key_from_string(ed_pem));
  clear();
  // The same entry and file passed under the RSA key above, so the key type is the one thing that
  // changed.
  EXPECT_FALSE(c.verify_signature(entry, f.path.string()));
  EXPECT_EQ(lines(), std::vector<std::string>{"MSI update refused (signature check): unsupported public key type ED25519"});
}

// ------------------------------------------------------------ download

// A release channel on an allowed https host, served by a fake transport
// that streams its bodies as the HTTP client does.
class DownloadTest : public CheckerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first and is taken down last, so stdout is captured for the whole life
    // of hive_.
    CheckerTest::SetUp();
    hive_ = std::make_unique<platform::TempRegistry>(true);
  }
  void TearDown() override {
    hive_.reset();
    CheckerTest::TearDown();
  }
  // What the fake transport answers for one address. A default Reply is a 200 with an empty body.
  struct Reply {
    int status = 200;
    std::string body;
    // When false the Content-Length header is left out, so the receiver cannot know the total
    // size.
    bool content_length = true;
    // Size of the pieces passed to on_body, a quarter of a 64 KiB block.
    std::size_t chunk = 16384;
    // Throws a timeout at the first piece that starts at or beyond half of the body.
    bool fail_midway = false;
  };
  // The callback captures the fixture and looks in replies_ on each request. A test may therefore
  // add or change replies after the checker is built, as long as those needed by the constructor
  // are there before it runs.
  UpdateCheckerOptions channel_options() {
    auto o = options();
    o.http_get = [this](const std::string& url, const http::RequestOptions& ro) {
      requested_.push_back(url);
      http::Response r;
      auto it = replies_.find(url);
      // An address without a reply is a 404, so a test need not prepare addresses whose failure
      // does not matter.
      if (it == replies_.end()) {
        r.status_code = 404;
        r.reason = "Not Found";
        return r;
      }
      const Reply& rep = it->second;
      r.status_code = rep.status;
      r.reason = rep.status == 200 ? "OK" : rep.status == 404 ? "Not Found" : "Internal Server Error";
      if (rep.content_length) r.headers.add("Content-Length", std::to_string(rep.body.size()));
      // Error statuses, and callers without a body callback, get the body whole in content. A
      // streamed reply leaves content empty.
      if (rep.status >= 300 || !ro.on_body) {
        r.content = rep.body;
        return r;
      }
      // Sent once, before the first piece, so the receiver knows the status and headers when data
      // arrives. An empty body has no first piece and so no head call.
      if (!rep.body.empty() && ro.on_body_head) ro.on_body_head(r.status_code, r.headers);
      for (std::size_t off = 0; off < rep.body.size(); off += rep.chunk) {
        // With 200000 bytes in pieces of 16384, the piece at 98304 is still sent and the one at
        // 114688 throws, so the receiver has seven pieces by then.
        if (rep.fail_midway && off >= rep.body.size() / 2) throw http::Timeout("Operation timed out");
        // substr shortens the last piece when less than a full chunk is left.
        ro.on_body(std::string_view(rep.body).substr(off, rep.chunk));
      }
      return r;
    };
    return o;
  }
  // With the error code passed in, a base folder that does not exist gives an empty iteration, so
  // the count is 0 rather than an exception.
  std::size_t private_folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_, ec)) n += e.path().filename().string().starts_with("upd-");
    return n;
  }

  std::unique_ptr<platform::TempRegistry> hive_;
  // Lists the one host these tests may download from. As a member it is set before the test body
  // builds a checker and stays for the whole test.
  ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), "releases.example.invalid"};
  // Uses tmp_ of the base class, which is constructed before any member here. base_ below names
  // the folder under this one where downloads are expected.
  ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  fs::path base_ = tmp_.path() / "local" / "TalvenorDurer" / "updates";
  std::map<std::string, Reply> replies_;
  // Addresses in the order they were requested, including those answered with 404.
  std::vector<std::string> requested_;
  const std::string db_url_ = "https://releases.example.invalid/Durer/STABLE/installer_database.json";
};

TEST_F(DownloadTest, BareNameIsFetchedBesideTheDatabaseAndRegistered) {
  // Ten blocks of 64 KiB, so each block is exactly 10% and the lines run 0.0%, 10.0% up to 100.0%.
  const std::string body(65536 * 10, 'm');
  // The plus sign in the entry's name is escaped as %2B in the address, while the file on disk
  // keeps the name as written.
  replies_["https://releases.example.invalid/Durer/STABLE/durer%2Bx64.msi"] = {200, body};
  auto o = channel_options();
  o.database_url = db_url_;
  // Has to be in place before the checker is built, since the constructor fetches the database.
  replies_[db_url_] = {200, R"([{"arch": "x64", "version": "1.0.900", "filepath": "durer+x64.msi"}])"};
  UpdateChecker c(o);
  ASSERT_TRUE(c.database);
  clear();
  const ordered_json entry = {{"filepath", "durer+x64.msi"}, {"sha256_digest", core::crypto::sha256_hex(body)}};
  const auto path = c.download_installer(entry);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "durer+x64.msi");
  // The file lies one folder below the base, in a folder of its own.
  EXPECT_EQ(path->parent_path().parent_path(), base_);
  EXPECT_TRUE(is_own(*path));
  // Read and write for the owner and nothing for anyone else, compared exactly and not as a
  // minimum.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> want = {
      "Downloading https://releases.example.invalid/Durer/STABLE/durer%2Bx64.msi to " + path->string()};
  for (int p = 0; p <= 100; p += 10) want.push_back("Download progress: " + std::to_string(p) + ".0%");
  EXPECT_EQ(lines(), want);
}

TEST_F(DownloadTest, ProgressLinesOnlyOnMultiplesOfTen) {
  // 3 blocks of 64 KiB, the last one short: 0%, then 100% at and past the end.
  const std::string body(65536 * 2 + 100, 'q');
  auto o = channel_options();
  o.database_url = db_url_;
  replies_["https://releases.example.invalid/Durer/STABLE/a.msi"] = {200, body};
  UpdateChecker c(o);
  clear();
  // One full block is 49.96% of the 131172 bytes and two are 99.92%. Neither is a multiple of ten,
  // so no line appears between 0.0% and 100.0%.
  ASSERT_TRUE(c.download_installer({{"filepath", "a.msi"}, {"sha256_digest", core::crypto::sha256_hex(body)}}));
  auto l = lines();
  // Leaves out the first line, "Downloading ... to ...", which contains the generated path.
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()),
            (std::vector<std::string>{"Download progress: 0.0%", "Download progress: 100.0%"}));
  // Without Content-Length no progress line at all.
  replies_["https://releases.example.invalid/Durer/STABLE/a.msi"].content_length = false;
  clear();
  ASSERT_TRUE(c.download_installer({{"filepath", "a.msi"}, {"sha256_digest", core::crypto::sha256_hex(body)}}));
  // The one line left is "Downloading ... to ...".
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(DownloadTest, RefusalsAndFailuresLeaveNoFolderBehind) {
  const std::string body = "installer";
  const std::string url = "https://releases.example.invalid/Durer/STABLE/a.msi";
  auto o = channel_options();
  o.database_url = db_url_;
  // No reply is set for the database, so its load fails with a 404. The address is kept all the
  // same, and the bare names below are resolved against it.
  UpdateChecker c(o);
  const std::string sha = core::crypto::sha256_hex(body);
  // The first cases are refused for what the entry says, the last three fail in the transfer or
  // after it. A digest that is one digit short still goes through the download and ends as a
  // mismatch, unlike in verify_signature, which rejects its form. Backslashes in a refused path
  // are printed doubled.
  struct Case {
    ordered_json entry;
    Reply reply;
    std::string line;  // prefix of the last line
  } cases[] = {
      {ordered_json::object(), {}, "Error: No installer information provided"},
      {{{"filepath", ""}}, {}, "Error: No filepath in installer information"},
      {{{"filepath", "sub/a.msi"}, {"sha256_digest", sha}},
       {},
       "Error: installer filepath 'sub/a.msi' is neither a bare file name nor an https URL on an allowed update "
       "host; refusing it"},
      {{{"filepath", "http://releases.example.invalid/a.msi"}, {"sha256_digest", sha}}, {}, "Error: installer filepath"},
      {{{"filepath", "C:\\x\\a.msi"}, {"sha256_digest", sha}}, {}, "Error: installer filepath 'C:\\\\x\\\\a.msi'"},
      {{{"filepath", "a.msi"}}, {}, "Error: the installer entry has no sha256_digest; refusing it"},
      {{{"filepath", "a.msi"}, {"sha256_digest", sha}}, {500, "boom"},
       "HTTP Error downloading " + url + ": 500 Internal Server Error"},
      {{{"filepath", "a.msi"}, {"sha256_digest", sha.substr(1)}}, {200, body},
       "Downloaded installer hash mismatch. Expected: " + sha.substr(1) + ", Got: " + sha},
      {{{"filepath", "a.msi"}, {"sha256_digest", sha}}, {200, std::string(200000, 'z'), true, 16384, true},
       "URL Error downloading " + url + ": Operation timed out"},
  };
  for (const auto& k : cases) {
    replies_[url] = k.reply;
    clear();
    core::logging::ScopedCapture cap(UPDATE_CHECKER_LOGGER);
    EXPECT_FALSE(c.download_installer(k.entry)) << k.line;
    ASSERT_FALSE(lines().empty());
    // The last line is compared because an attempt that gets as far as the transfer prints
    // "Downloading" and perhaps progress lines first.
    EXPECT_TRUE(lines().back().starts_with(k.line)) << lines().back();
    EXPECT_EQ(private_folders(), 0u) << k.line;
    // A refused address is also logged, under the same wording without the "Error: " in front.
    if (k.line.starts_with("Error: installer filepath")) {
      ASSERT_EQ(cap.messages().size(), 1u);
      EXPECT_TRUE(cap.messages()[0].starts_with("installer filepath '"));
    }
  }
  // A bare name needs an allowed database address.
  c.database_url.reset();
  clear();
  EXPECT_FALSE(c.download_installer({{"filepath", "a.msi"}, {"sha256_digest", sha}}));
  EXPECT_TRUE(lines().back().starts_with("Error: installer filepath 'a.msi'"));
  // The constructor's database request and at least one download reached the transport.
  EXPECT_TRUE(requested_.size() >= 2u);
}

TEST_F(DownloadTest, DatabaseUrlIsCompletedAndFailuresKeepTheFirstLoad) {
  auto o = channel_options();
  UpdateChecker c(o);
  // Valid JSON of any shape loads. An object is used here so that it can be told apart from the
  // arrays in the failing replies below.
  replies_[db_url_] = {200, R"({"not": "a list"})"};
  clear();
  EXPECT_TRUE(c.load_database_from_url("https://releases.example.invalid/Durer/STABLE"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Adjusted URL to: " + db_url_,
                                               "Attempting to download database from: " + db_url_,
                                               "Database loaded successfully from " + db_url_}));
  EXPECT_EQ(c.database_url, db_url_);
  EXPECT_TRUE(c.database->is_object());

  // One failure each for the HTTP status, the JSON text (a byte order mark in front) and the
  // decoding (0xFF cannot occur in UTF-8). Each kind has its own message.
  struct Case {
    std::string url;
    Reply reply;
    std::string line;
  } cases[] = {
      {db_url_, {404, "no"}, "HTTP Error loading database from " + db_url_ + ": 404 Not Found"},
      {db_url_, {200, "\xEF\xBB\xBF[]"}, "Error parsing JSON from " + db_url_ + ": "},
      {db_url_, {200, "[\xff]"}, "Error loading database from URL " + db_url_ + ": "},
  };
  for (const auto& k : cases) {
    replies_[k.url] = k.reply;
    clear();
    EXPECT_FALSE(c.load_database_from_url(k.url));
    EXPECT_TRUE(has_prefix(lines(), k.line)) << k.line;
    // The address is the one from the successful load, and the database is still the object loaded
    // with it.
    EXPECT_EQ(c.database_url, db_url_);
    EXPECT_TRUE(c.database->is_object());
  }
  EXPECT_TRUE(has_line(lines(), "First 100 characters of response: \xEF\xBB\xBF[]...") ||
              has_prefix(lines(), "Error loading database from URL"));
  // Another letter case gets the file name appended again; a query stays in front.
  clear();
  // The result is ignored: no reply exists for the address, and the test looks at the completed
  // form, which is printed before the request.
  c.load_database_from_url("https://releases.example.invalid/x?q=1");
  EXPECT_EQ(lines()[0], "Adjusted URL to: https://releases.example.invalid/x?q=1/installer_database.json");
  clear();
  c.load_database_from_url("https://releases.example.invalid/Installer_Database.json");
  EXPECT_EQ(lines()[0],
            "Adjusted URL to: https://releases.example.invalid/Installer_Database.json/installer_database.json");
}

// ------------------------------------------------------------ attempts

TEST_F(CheckerTest, AttemptsFilesLoadIntoTheTable) {
  // The fixture's clock value as a double, the form in which timestamps are stored.
  const double now = 1'700'000'000.0;
  // A bare number is the old format and becomes a record stamped with the current time. A missing,
  // negative or non-numeric timestamp is replaced by now, while a bad count drops the entry: 2.0
  // and true are not integers here. Dropped entries do not make the load fail; a top level that is
  // not an object does. Unknown fields such as "note" are kept, and values in warnings have
  // Python's spelling, as in {'count': True}.
  struct Case {
    std::string file;
    bool loaded;
    ordered_json table;
    std::vector<std::string> lines;  // after "Using install attempts file: ..."
  } cases[] = {
      {R"({"k": {"count": 2, "timestamp": 1699999999.5, "note": "x"}})", true,
       {{"k", {{"count", 2}, {"timestamp", 1699999999.5}, {"note", "x"}}}},
       {"Loaded 1 install attempts from @"}},
      {R"({"old": 2})", true, {{"old", {{"count", 2}, {"timestamp", now}}}},
       {"Migrated key 'old' from old format to new format with current timestamp", "Loaded 1 install attempts from @"}},
      {R"({"a": {"count": 2}, "b": {"count": 1, "timestamp": -1}, "c": {"count": 1, "timestamp": "x"}})", true,
       {{"a", {{"count", 2}, {"timestamp", now}}},
        {"b", {{"count", 1}, {"timestamp", now}}},
        {"c", {{"count", 1}, {"timestamp", now}}}},
       {"Added missing timestamp for key 'a'", "Added missing timestamp for key 'b'",
        "Added missing timestamp for key 'c'", "Loaded 3 install attempts from @"}},
      {R"({"n": {"count": -1}, "s": {"count": "2"}, "f": {"count": 2.0}, "b": {"count": true}, "m": {}})", true,
       ordered_json::object(),
       {"Warning: Invalid count for key 'n' in install attempts file: {'count': -1}. Expected non-negative integer.",
        "Warning: Invalid count for key 's' in install attempts file: {'count': '2'}. Expected non-negative integer.",
        "Warning: Invalid count for key 'f' in install attempts file: {'count': 2.0}. Expected non-negative integer.",
        "Warning: Invalid count for key 'b' in install attempts file: {'count': True}. Expected non-negative integer.",
        "Warning: Invalid count for key 'm' in install attempts file: {}. Expected non-negative integer.",
        "Loaded 0 install attempts from @"}},
      {R"({"n": -1, "s": "2", "l": [1]})", true, ordered_json::object(),
       {"Warning: Invalid value for key 'n' in install attempts file: -1. Expected dict or non-negative integer.",
        "Warning: Invalid value for key 's' in install attempts file: 2. Expected dict or non-negative integer.",
        "Warning: Invalid value for key 'l' in install attempts file: [1]. Expected dict or non-negative integer.",
        "Loaded 0 install attempts from @"}},
      {"[1, 2]", false, ordered_json::object(),
       {"Warning: Invalid format in install attempts file. Expected dictionary, got list. Resetting."}},
      {R"("text")", false, ordered_json::object(),
       {"Warning: Invalid format in install attempts file. Expected dictionary, got str. Resetting."}},
  };
  for (const auto& k : cases) {
    // Written before the checker is built, because the constructor loads the ledger.
    const auto file = tmp_.write("attempts.json", k.file);
    clear();
    UpdateChecker c(options());
    EXPECT_EQ(c.attempts_snapshot(), k.table) << k.file;
    auto l = lines();
    ASSERT_FALSE(l.empty());
    // Removes "Using install attempts file: ...", which comes first in each case.
    l.erase(l.begin());
    std::vector<std::string> want;
    for (auto w : k.lines) {
      // Puts the real path in place of the mark; each expected line has at most one.
      if (auto at = w.find('@'); at != std::string::npos) w.replace(at, 1, file.string());
      want.push_back(w);
    }
    EXPECT_EQ(l, want) << k.file;
    // A second load of the same file gives the expected return value, which the constructor could
    // not show.
    EXPECT_EQ(c.load_install_attempts(), k.loaded);
    // Loading never rewrites the file.
    EXPECT_EQ(core::read_file(file), k.file);
  }
}

TEST_F(CheckerTest, CorruptedAttemptsFileIsCopiedAside) {
  const auto file = tmp_.write("attempts.json", "{not json");
  // Dated three hours back so that a copy with the same time must have had it carried over; a copy
  // stamped when it was made would differ.
  const auto when = fs::last_write_time(file) - std::chrono::hours(3);
  fs::last_write_time(file, when);
  UpdateChecker c(options());
  EXPECT_TRUE(c.attempts_snapshot().empty());
  const auto l = lines();
  // The position is just after the opening brace: column 2 counted from one, char 1 counted from
  // zero.
  EXPECT_TRUE(has_prefix(l, "Error decoding JSON in install attempts file: Expecting property name enclosed in "
                            "double quotes: line 1 column 2 (char 1)"));
  EXPECT_TRUE(has_line(l, "Resetting installation attempts due to corrupted file."));
  EXPECT_TRUE(has_line(l, "Backed up corrupted file to " + file.string() + ".corrupted"));
  fs::path copy = file;
  copy += ".corrupted";
  // The unreadable file is copied and not moved: it stays at its path until the next save, which
  // is why that save can still keep it as ".bak".
  EXPECT_EQ(core::read_file(copy), "{not json");
  EXPECT_EQ(fs::last_write_time(copy), when);
  // The next save keeps the unreadable text as ".bak".
  c.increment_install_attempt("x", {{"sha256_digest", "k"}});
  fs::path bak = file;
  bak += ".bak";
  EXPECT_EQ(core::read_file(bak), "{not json");
}

TEST_F(CheckerTest, CountingExpiresAndSavesInPythonForm) {
  UpdateChecker c(options());
  const ordered_json info = {{"sha256_digest", "ABC"}};
  // With nothing to expire no save takes place, so the file is not created.
  EXPECT_EQ(c.clear_old_attempts(), 0);
  EXPECT_FALSE(fs::exists(c.install_attempts_file));
  EXPECT_EQ(c.increment_install_attempt("/d/durer.msi", info), 1);
  EXPECT_TRUE(has_line(lines(), "Installation attempt 1 for durer.msi"));
  // Moves the clock to 1700003600, the timestamp expected in the saved file below.
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(c.increment_install_attempt("/d/durer.msi", info), 2);
  // The count is kept under the entry's digest and not the path, so another path with the same
  // entry finds it.
  EXPECT_EQ(c.get_install_attempts("/elsewhere", info), 2);
  // Replaces the whole table, one record in the current form and one as a bare count.
  c.set_install_attempts(ordered_json::parse(R"({"ABC": {"count": 2, "timestamp": 1700003000.5}, "old": 4})"));
  EXPECT_EQ(c.increment_install_attempt("/d/durer.msi", info), 3);
  EXPECT_TRUE(c.save_install_attempts());
  // The increment gave "ABC" the current time. "old" is written as a full record stamped with the
  // time of the save, and whole seconds keep their ".0".
  EXPECT_EQ(core::read_file(c.install_attempts_file),
            "{\n  \"ABC\": {\n    \"count\": 3,\n    \"timestamp\": 1700003600.0\n  },\n  \"old\": {\n"
            "    \"count\": 4,\n    \"timestamp\": 1700003600.0\n  }\n}");
  // The bare count stays bare in memory.
  EXPECT_EQ(c.attempts_snapshot()["old"], 4);

  // Exactly at the limit a record stays; a moment later it goes, and the file is saved.
  c.set_install_attempts(ordered_json::parse(R"({"ABC": {"count": 3, "timestamp": 1700003600.0}})"));
  clock_.advance(std::chrono::hours(24));
  EXPECT_EQ(c.clear_old_attempts(), 0);
  clock_.advance(std::chrono::milliseconds(1));
  clear();
  // The age is now 24 hours and one millisecond, which is over the limit; at exactly 24 hours the
  // call above removed nothing.
  EXPECT_EQ(c.clear_old_attempts(), 1);
  EXPECT_TRUE(has_line(lines(), "Cleared 1 expired installation attempts (older than 24 hours)"));
  EXPECT_EQ(core::read_file(c.install_attempts_file), "{}");
  // With its record expired, the same installer starts again at 1.
  EXPECT_EQ(c.increment_install_attempt("/d/durer.msi", info), 1);
}

TEST_F(CheckerTest, InstallerKeyRules) {
  UpdateChecker c(options());
  const auto file = tmp_.write("i.msi", "abc");
  // A digest in the entry is returned as written, letter case included, and the file need not
  // exist.
  EXPECT_EQ(c.get_installer_hash("/missing", {{"sha256_digest", "AbC"}}), "AbC");
  // An empty digest is returned as it is and not replaced by the file's own hash. Such a key is
  // not counted, as the increment below shows.
  EXPECT_EQ(c.get_installer_hash(file.string(), {{"sha256_digest", ""}}), "");
  // Without an entry, or with one that has no digest, the key is the SHA-256 of the file itself.
  EXPECT_EQ(c.get_installer_hash(file.string()), core::crypto::sha256_hex("abc"));
  EXPECT_EQ(c.get_installer_hash(file.string(), ordered_json::object()), core::crypto::sha256_hex("abc"));
  clear();
  // No digest and no readable file means no key. The count is then 0, an increment does nothing,
  // and neither a line nor a ledger file results.
  EXPECT_EQ(c.get_installer_hash("/missing"), std::nullopt);
  EXPECT_EQ(c.get_install_attempts("/missing"), 0);
  EXPECT_EQ(c.increment_install_attempt("/missing"), 0);
  EXPECT_EQ(c.increment_install_attempt(file.string(), {{"sha256_digest", ""}}), 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(fs::exists(c.install_attempts_file));
}

TEST_F(CheckerTest, SavesWaitForTheLedgerLockAndNeverLoseTheFile) {
  auto o = options();
  UpdateChecker a(o);
  UpdateChecker b(o);
  // Two writers (each with its own lock descriptor, as two processes have)
  // counting at once always leave a file that loads.
  std::thread ta([&] {
    // Each pass uses a new key, so this checker's table ends with 40 records, and the other thread
    // does the same with keys of its own.
    for (int i = 0; i < 40; ++i) a.increment_install_attempt("x", {{"sha256_digest", "a" + std::to_string(i)}});
  });
  std::thread tb([&] {
    for (int i = 0; i < 40; ++i) b.increment_install_attempt("x", {{"sha256_digest", "b" + std::to_string(i)}});
  });
  // Both threads must finish before the file is read, and they use a and b by reference.
  ta.join();
  tb.join();
  UpdateChecker reader(o);
  const auto table = reader.attempts_snapshot();
  // A save writes the table of the checker that makes it, so the file ends with the 40 keys of
  // whichever saved last and not with 80.
  EXPECT_TRUE(table.size() == 40u) << table.size();
  fs::path lock = a.install_attempts_file;
  lock += ".lock";
  // The lock file lies beside the ledger, named with ".lock" added, and is open to its owner
  // alone.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// ------------------------------------------------------------ install command

TEST_F(CheckerTest, InstallCommandsByTypeAndFlags) {
  const auto key = core::pkey::generate_ec();
  auto o = options();
  o.public_key_pem = core::pkey::public_pem(key);
  // Keeps the limit out of this test; each file is used once.
  o.max_install_attempts = 100;
  UpdateChecker c(o);
  // The extension is matched without regard to letter case. Quiet adds /qn for an msi and /S for
  // an exe; debug adds a log for an msi and nothing for an exe.
  struct Case {
    std::string name;
    bool quiet, debug;
    std::string command;  // @ = path, # = log
  } cases[] = {
      {"a.msi", false, false, "msiexec /i \"@\" /norestart"},
      {"b.msi", true, false, "msiexec /i \"@\" /qn /norestart"},
      {"c.MSI", false, true, "msiexec /i \"@\" /norestart /L*vx \"#\""},
      {"d.msi", true, true, "msiexec /i \"@\" /qn /norestart /L*vx \"#\""},
      {"e.exe", true, true, "\"@\" /S"},
      {"f.EXE", false, true, "\"@\""},
      {"g.zip", true, false, "Error: Unsupported file type: @"},
  };
  for (const auto& k : cases) {
    const auto f = signed_file(tmp_, key, k.name);
    const ordered_json entry = {{"digital_signature", f.signature}, {"sha256_digest", f.sha256}};
    std::string want = k.command;
    // Fills in the marks, which stand for paths known only once the file is written.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, f.path.string());
    if (auto h = want.find('#'); h != std::string::npos)
      want.replace(h, 1, (tmp_.path() / ("install_log_" + k.name + ".txt")).string());
    // The log is named after the full file name, extension included: "c.MSI" gives
    // "install_log_c.MSI.txt".
    EXPECT_EQ(c.prepare_install_command(f.path.string(), k.quiet, k.debug, entry), want);
    EXPECT_EQ(c.get_install_attempts(f.path.string(), entry), 1) << k.name;  // the zip used one too
  }
}

TEST_F(CheckerTest, InstallCommandRefusalsCountNothing) {
  const auto key = core::pkey::generate_ec();
  const auto f = signed_file(tmp_, key, "d.msi");
  const ordered_json entry = {{"digital_signature", f.signature}, {"sha256_digest", f.sha256}};
  {
    UpdateChecker bare(options());
    // The missing key that makes verify_signature throw comes back here as error text, so callers
    // get a string in this case as well.
    EXPECT_EQ(bare.prepare_install_command(f.path.string(), false, false, entry),
              "Error: MSI signature verification requires a public key; no public_key_pem/public_key_path was "
              "supplied to UpdateChecker.");
    EXPECT_EQ(bare.get_install_attempts(f.path.string(), entry), 0);
  }
  auto o = options();
  o.public_key_pem = core::pkey::public_pem(key);
  UpdateChecker c(o);
  EXPECT_EQ(c.prepare_install_command("", false), "Error: Invalid installer path");
  EXPECT_EQ(c.prepare_install_command("/missing.msi"), "Error: Invalid installer path");
  EXPECT_EQ(c.prepare_install_command(f.path.string()),
            "Error: No installer information to verify the signature against");
  ordered_json forged = entry;
  // Well-formed base64 beside the correct digest, so the entry passes the earlier checks and fails
  // at the signature itself.
  forged["digital_signature"] = core::base64_encode(std::string(64, 'x'));
  EXPECT_EQ(c.prepare_install_command(f.path.string(), false, false, forged),
            "Error: Signature verification failed. Installation aborted for security reasons.");
  // The forged entry has the same digest and therefore the same ledger key, so a count made by any
  // refused call above would show here.
  EXPECT_EQ(c.get_install_attempts(f.path.string(), entry), 0);
  // Uses up the default limit of three, since options() sets none.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.prepare_install_command(f.path.string(), true, false, entry).starts_with("msiexec"));
  EXPECT_EQ(c.prepare_install_command(f.path.string(), true, false, entry),
            "Error: Maximum installation attempts (3) reached for d.msi");
  // The refused fourth call did not add to the count.
  EXPECT_EQ(c.get_install_attempts(f.path.string(), entry), 3);
  // Without the check no entry is needed; the key is then the file's own
  // digest, which is the entry's: the same count.
  EXPECT_EQ(c.prepare_install_command(f.path.string(), false, false, nullptr, false),
            "Error: Maximum installation attempts (3) reached for d.msi");
  // Another name means other bytes and another digest, so this file starts with no attempts and
  // the command is returned.
  const auto g = signed_file(tmp_, key, "e.exe");
  EXPECT_EQ(c.prepare_install_command(g.path.string(), true, true, nullptr, false), "\"" + g.path.string() + "\" /S");
  // The limit is read at each call and can be changed on a live checker. At 0 it refuses whatever
  // the count is.
  c.max_install_attempts = 0;
  EXPECT_EQ(c.prepare_install_command(g.path.string(), false, false, nullptr, false),
            "Error: Maximum installation attempts (0) reached for e.exe");
}

TEST_F(CheckerTest, SavedLedgerIsPythonsJsonDumpsByteForByte) {
  UpdateChecker c(options());
  // Chosen where JSON writers tend to differ: escapes for non-ASCII text and quotes, nested values
  // of several types, a fraction of a second, and exponents, which Python writes as 1e-07 and
  // 1e+22.
  c.set_install_attempts(ordered_json::parse(
      R"({"\u00e9t\u00e9 \"q\"": {"count": 7, "timestamp": 1700000123.123456, "extra": [1, "\u2603", null, true]},
          "e": {"count": 0, "timestamp": 1e-7}, "big": {"count": 3, "timestamp": 1e22}})"));
  ASSERT_TRUE(c.save_install_attempts());
  const std::string saved = core::read_file(c.install_attempts_file);
  // Python reads the saved file and writes it again with a two-space indent. If the output equals
  // the file, the file already had exactly the form Python would give it. sys.stdout.write adds no
  // newline, so the comparison can be exact. The test needs python3 on the path.
  const auto r = core::run_process({"python3", "-c",
                            "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=2))",
                            c.install_attempts_file});
  // Stops here with the interpreter's output if Python could not run or could not parse the file,
  // since comparing texts would then say little.
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(saved, r.output);
}

}  // namespace
}  // namespace talvenor::update
