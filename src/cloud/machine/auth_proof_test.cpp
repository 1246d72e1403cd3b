#include "cloud/machine/auth_proof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/jwt.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::auth_proof {
namespace {

namespace fs = std::filesystem;
using core::logging::ScopedCapture;

// One RSA key for the whole suite: generation is slow under the sanitizers.
const core::pkey::Key& suite_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}
const core::pkey::Key& other_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Json json_part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  return Json::parse(*core::base64url_decode(token.substr(start, end - start)));
}

// A certificate of `key` valid from `not_before` to `not_after` (epoch seconds).
std::string cert_b64(std::int64_t not_before, std::int64_t not_after, const core::pkey::Key& key) {
  core::x509::SelfSignedRequest r;
  r.name = {{"CN", "expiry"}};
  r.not_before = not_before;
  r.not_after = not_after;
  return core::base64_encode(core::x509::build_self_signed(key, r).der());
}

// A token whose header carries `header`; claims and signature are filler.
std::string token_with_header(const Json& header) {
  return _b64url_encode(core::pytext::dumps_compact(header)) + ".e30.c2ln";
}

Json proof(const std::string& type, const std::string& jwt) { return Json{{"cert_type", type}, {"jwt", jwt}}; }

// ---- token format

TEST(AuthProofToken, B64urlEncode) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xfb\xff", "-_8"}, {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "__79_A"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_b64url_encode(in), out);
}

TEST(AuthProofToken, HeaderAndClaimsInTheirOrderWithNullsForMissingMembers) {
  const std::string thumb(64, 'a');
  EXPECT_EQ(core::pytext::dumps_compact(token_header({"QUJD", "REVG"}, thumb)),
            R"({"alg":"RS256","typ":"JWT","x5c":["QUJD","REVG"],"x5t#S256":")" + thumb + R"("})");
  const Json caps = {{"entra_tenant_id", "t-1"}, {"domain_name", "corp/x"}};
  const Json claims = token_claims(CERT_TYPE_ENTRA, "m-1", "h\xc3\xa9", caps, thumb, 1700000000);
  EXPECT_EQ(core::pytext::dumps_compact(claims),
            R"({"sub":"m-1","iss":")" + thumb +
                R"(","iat":1700000000,"exp":1700000300,"machine_id":"m-1","hostname":"h\u00e9",)"
                R"("cert_type":"entra-device","tenant_id":"t-1","device_id":null,"domain_name":"corp/x"})");
  // A capabilities value that is no object has none of the members.
  for (const Json& odd : {Json(nullptr), Json::array({1}), Json("x")}) {
    const Json c = token_claims(CERT_TYPE_ADCS, "m", "h", odd, thumb, 5);
    EXPECT_EQ(c.size(), 10u);
    EXPECT_TRUE(c["tenant_id"].is_null() && c["device_id"].is_null() && c["domain_name"].is_null());
  }
}

TEST(AuthProofToken, SigningInputIsTwoBase64urlPartsAndTheGuardKnowsIt) {
  const std::string input = signing_input(token_header({"QQ=="}, "ab"), Json{{"k", "~~~?"}});
  EXPECT_EQ(input.find_first_of("=+/ "), std::string::npos);
  EXPECT_TRUE(is_signing_input(input));
  const std::pair<std::string, bool> cases[] = {
      {"a.b", true},    {"Zm9v.YmFy-_", true}, {"ab", false},     {"a.b.c", false}, {"a\".b", false},
      {"a.b$x", false}, {"a.b\n", false},      {"a=.b", false},   {".", true},      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_signing_input(text), ok) << text;
}

// ---- certificate notices

struct Notices {
  std::vector<Json> records;
  CertEventCallback hook = [this](const Json& r) { records.push_back(r); };
};

TEST(AuthProofNotices, DaysRemainingDecideTheNotice) {
  core::FakeClock clock;
  const std::int64_t now = static_cast<std::int64_t>(clock.time());
  const core::pkey::Key ec = core::pkey::generate_ec();
  struct Case {
    std::int64_t left;  // seconds from now to notAfter
    std::optional<std::int64_t> days;
  };
  const Case cases[] = {
      {30 * 86400 + 1, std::nullopt},      {29 * 86400 + 23 * 3600, 29}, {-3600, -1}, {3650LL * 86400, std::nullopt},
      {30 * 86400, std::nullopt},          {12 * 3600, 0},               {-86400, -1}, {-86401, -2},
  };
  for (const Case& c : cases) {
    Notices n;
    const std::string leaf = cert_b64(now - 86400 * 400, now + c.left, ec);
    check_cert_expiry(Json::array({proof("entra-device", token_with_header({{"x5c", {leaf, "junk"}}}))}), &n.hook,
                      clock);
    if (!c.days) {
      EXPECT_TRUE(n.records.empty()) << c.left;
      continue;
    }
    ASSERT_EQ(n.records.size(), 1u) << c.left;
    EXPECT_EQ(n.records[0].dump(),
              Json({{"event_type", "cert_rotation"},
                    {"event",
                     {{"change", "CERT_EXPIRING"},
                      {"cert_type", "entra-device"},
                      {"days_remaining", *c.days},
                      {"not_after", iso_utc(now + c.left)}}},
                    {"timestamp", now}})
                  .dump());
  }
}

TEST(AuthProofNotices, IsoTimeOfTheNotAfter) {
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(1704067199), "2023-12-31T23:59:59+00:00");
  EXPECT_EQ(iso_utc(2524608000), "2050-01-01T00:00:00+00:00");
}

TEST(AuthProofNotices, BadProofsAreSkippedOrEndTheCheck) {
  core::FakeClock clock;
  const std::int64_t now = static_cast<std::int64_t>(clock.time());
  const core::pkey::Key ec = core::pkey::generate_ec();
  const std::string soon = cert_b64(now - 86400, now + 86400, ec);
  const Json expiring = proof("adcs-machine", token_with_header({{"x5c", {soon}}}));

  // Skipped: empty or missing token, no or empty x5c, a first element that is
  // no certificate, a hook that raises once. Counted: the rest.
  {
    int calls = 0;
    CertEventCallback hook = [&](const Json&) {
      if (++calls == 1) throw std::runtime_error("publisher down");
    };
    const Json proofs = Json::array({expiring,
                                     proof("entra-device", ""),
                                     Json{{"cert_type", "x"}},
                                     proof("entra-device", token_with_header({{"alg", "RS256"}})),
                                     proof("entra-device", token_with_header({{"x5c", Json::array()}})),
                                     proof("entra-device", token_with_header({{"x5c", {"bm90IGEgY2VydA=="}}})),
                                     proof("entra-device", token_with_header({{"x5c", {{"a", 1}}}})),
                                     proof("entra-device", token_with_header({{"x5c", "MII"}})),
                                     Json{{"jwt", token_with_header({{"x5c", {soon}}})}},
                                     expiring});
    check_cert_expiry(proofs, &hook, clock);
    EXPECT_EQ(calls, 3);
    Notices n;
    check_cert_expiry(Json::array({Json{{"jwt", token_with_header({{"x5c", {soon}}})}}}), &n.hook, clock);
    ASSERT_EQ(n.records.size(), 1u);
    EXPECT_EQ(n.records[0]["event"]["cert_type"], "");  // no cert_type member
  }
  // Ended: a header that is no base64url JSON object, a proof that is no
  // record, a token that is no text.
  const Json enders[] = {proof("entra-device", "!!!!.e30.c2ln"), proof("entra-device", "WzFd.e30.c2ln"),
                         proof("entra-device", "eyJh.e30"), Json("text"), Json{{"jwt", 5}}};
  for (const Json& bad : enders) {
    Notices n;
    check_cert_expiry(Json::array({bad, expiring}), &n.hook, clock);
    EXPECT_TRUE(n.records.empty()) << bad.dump();
  }
  // No hook, or no sequence: nothing at all.
  Notices n;
  check_cert_expiry(Json::array({expiring}), nullptr, clock);
  check_cert_expiry(Json::object({{"a", expiring}}), &n.hook, clock);
  check_cert_expiry(Json::array(), &n.hook, clock);
  EXPECT_TRUE(n.records.empty());
}

TEST(AuthProofNotices, KeyRotatedRecordAndTheProcessHook) {
  EXPECT_EQ(key_rotated_record("ab", 7).dump(),
            R"({"event_type":"cert_rotation","event":{"change":"KEY_ROTATED","cert_type":"self-signed",)"
            R"("new_fingerprint":"ab"},"timestamp":7})");
  EXPECT_EQ(cert_event_callback(), nullptr);
  std::vector<Json> seen;
  set_cert_event_callback([&](const Json& r) { seen.push_back(r); });
  ASSERT_NE(cert_event_callback(), nullptr);
  (*cert_event_callback())(Json(1));
  set_cert_event_callback(nullptr);
  EXPECT_EQ(cert_event_callback(), nullptr);
  EXPECT_EQ(seen, std::vector<Json>{Json(1)});
}

// ---- self-signed machine key

struct KeyRig {
  testing::TempDir dir{"auth-proof"};
  core::FakeClock clock;
  std::vector<Json> notices;
  std::atomic<int> generated{0};
  std::function<bool(const fs::path&, std::string_view)> apply = apply_sddl_posix;
  std::vector<std::pair<std::string, std::string>> applied;  // (path, sddl)
  bool api = true;
  std::vector<std::vector<std::string>> icacls_runs;
  std::vector<bool> icacls_answers;
  std::shared_ptr<const CertEventCallback> hook =
      std::make_shared<const CertEventCallback>([this](const Json& r) { notices.push_back(r); });
  const core::pkey::Key* key = &suite_key();

  fs::path key_dir() const { return dir.path() / "TalvenorDurer" / "auth"; }

  SelfSignedDeps deps() {
    SelfSignedDeps d;
    d.key_dir = key_dir();
    d.clock = &clock;
    d.security_api_available = [this] { return api; };
    d.apply_sddl = [this](const fs::path& p, std::string_view sddl) {
      applied.emplace_back(p.string(), std::string(sddl));
      return apply(p, sddl);
    };
    d.icacls = [this](const std::vector<std::string>& args) {
      icacls_runs.push_back(args);
      if (icacls_answers.empty()) return true;
      const bool b = icacls_answers.front();
      icacls_answers.erase(icacls_answers.begin());
      return b;
    };
    d.hook = [this] { return hook; };
    d.generate_key = [this] {
      ++generated;
      return *key;
    };
    return d;
  }
};

TEST(AuthProofSelfSigned, FirstCallMakesTheFilesOneNoticeAndAToken) {
  KeyRig rig;
  SelfSignedKey k(rig.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  const Json caps = {{"entra_tenant_id", "tenant"}, {"entra_device_id", "dev"}, {"domain_name", nullptr}};
  const std::optional<std::string> token = k.generate_proof("machine-1", "HOST", caps);
  ASSERT_TRUE(token);
  EXPECT_EQ(rig.generated, 1);
  EXPECT_EQ(mode_of(rig.key_dir()), 0700u);
  EXPECT_EQ(mode_of(k.key_file()), 0400u);
  EXPECT_EQ(mode_of(k.cert_file()), 0644u);
  EXPECT_TRUE(cap.contains("Generating new self-signed machine keypair..."));
  EXPECT_TRUE(cap.contains("Self-signed key generated and saved to " + k.key_file().string()));

  const core::x509::Certificate cert = core::x509::from_pem(core::read_file(k.cert_file()));
  EXPECT_EQ(cert.subject_values("CN"), std::vector<std::string>{"machine-1"});
  EXPECT_EQ(cert.subject_values("O"), std::vector<std::string>{"Talvenor Durer Self-Signed"});
  const std::int64_t now = static_cast<std::int64_t>(rig.clock.time());
  EXPECT_EQ(cert.not_before(), now);
  EXPECT_EQ(cert.not_after(), now + 3650 * 86400);
  EXPECT_EQ(core::pkey::private_pkcs8_der(core::pkey::load_private_pem(core::read_file(k.key_file()))),
            core::pkey::private_pkcs8_der(suite_key()));

  ASSERT_EQ(rig.notices.size(), 1u);
  EXPECT_EQ(rig.notices[0], key_rotated_record(cert.sha256_hex(), now));

  // The token: the encoder's header order, eleven claims, the leaf's signature.
  const Json header = json_part(*token, 0);
  EXPECT_EQ(core::pytext::dumps_compact(header),
            core::pytext::dumps_compact(token_header({core::base64_encode(cert.der())}, cert.sha256_hex())));
  core::jwt::DecodeArgs args;
  args.now = now;
  const Json claims = core::jwt::decode(*token, cert.public_key(), {"RS256"}, args);
  Json expected = token_claims(CERT_TYPE_SELF_SIGNED, "machine-1", "HOST", caps, cert.sha256_hex(), now);
  expected["public_key_pem"] = core::pkey::public_pem(suite_key());
  EXPECT_EQ(claims.dump(), expected.dump());
  EXPECT_TRUE(claims["public_key_pem"].get<std::string>().ends_with("-----END PUBLIC KEY-----\n"));
}

TEST(AuthProofSelfSigned, RestartLoadsTheSameKeyAndRestrictsOnce) {
  KeyRig rig;
  std::string first_thumb;
  {
    SelfSignedKey k(rig.deps());
    ASSERT_TRUE(k.ensure("machine-1"));
    first_thumb = k.values()->thumbprint;
  }
  rig.notices.clear();
  rig.applied.clear();
  fs::permissions(rig.key_dir(), fs::perms(0755));
  SelfSignedKey again(rig.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  ASSERT_TRUE(again.ensure("another-id"));  // the id does not change the certificate
  ASSERT_TRUE(again.ensure("another-id"));
  EXPECT_EQ(again.values()->thumbprint, first_thumb);
  EXPECT_EQ(again.values()->cert.subject_values("CN"), std::vector<std::string>{"machine-1"});
  EXPECT_TRUE(cap.contains("Self-signed key loaded from " + again.key_file().string()));
  EXPECT_FALSE(cap.contains("Failed to load"));
  EXPECT_TRUE(rig.notices.empty());
  EXPECT_EQ(rig.generated, 1);
  EXPECT_EQ(rig.applied.size(), 2u);  // both lists, once
  EXPECT_EQ(mode_of(rig.key_dir()), 0700u);
}

TEST(AuthProofSelfSigned, ACertificateOfAnotherKeyIsRegenerated) {
  KeyRig rig;
  {
    SelfSignedKey k(rig.deps());
    ASSERT_TRUE(k.ensure("machine-1"));
  }
  // A crash between the two writes of a former generation leaves this pair.
  const fs::path cert_file = rig.key_dir() / "machine_cert.pem";
  core::x509::SelfSignedRequest r;
  r.name = {{"CN", "machine-1"}};
  r.not_before = 1;
  r.not_after = 2000000000;
  core::atomic_write(cert_file, core::x509::build_self_signed(other_key(), r).pem(), 0644);
  rig.notices.clear();
  rig.key = &other_key();  // the regeneration makes a new key
  SelfSignedKey k(rig.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  const std::optional<std::string> token = k.generate_proof("machine-1", "h", Json::object());
  ASSERT_TRUE(token);
  EXPECT_TRUE(cap.contains("Failed to load existing self-signed key, regenerating: certificate does not match the key"));
  const core::x509::Certificate cert = core::x509::from_pem(core::read_file(cert_file));
  EXPECT_EQ(core::pkey::public_der(cert.public_key()), core::pkey::public_der(other_key()));
  ASSERT_EQ(rig.notices.size(), 1u);
  EXPECT_EQ(rig.notices[0]["event"]["new_fingerprint"], cert.sha256_hex());
  core::jwt::DecodeArgs args;
  args.now = static_cast<std::int64_t>(rig.clock.time());
  EXPECT_NO_THROW(core::jwt::decode(*token, cert.public_key(), {"RS256"}, args));
}

TEST(AuthProofSelfSigned, UnreadableOrMissingFilesLeadToAGeneration) {
  struct Case {
    const char* name;
    std::optional<std::string> key_text, cert_text;  // nullopt: file missing
    bool warns;
  };
  const std::string key_pem = core::pkey::private_pkcs8_pem(suite_key());
  const Case cases[] = {
      {"cert unparsable", key_pem, std::string("not a certificate"), true},
      {"key unparsable", std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       std::string("x"), true},
      {"cert missing", key_pem, std::nullopt, false},
      {"key missing", std::nullopt, std::string("x"), false},
  };
  for (const Case& c : cases) {
    KeyRig rig;
    fs::create_directories(rig.key_dir());
    // A read-only key file from a former run is replaced all the same.
    if (c.key_text) core::atomic_write(rig.key_dir() / "machine_key.pem", *c.key_text, 0400);
    if (c.cert_text) core::atomic_write(rig.key_dir() / "machine_cert.pem", *c.cert_text, 0644);
    SelfSignedKey k(rig.deps());
    ScopedCapture cap("talvenor_durer.auth_proof");
    EXPECT_TRUE(k.ensure("m")) << c.name;
    EXPECT_EQ(cap.contains("Failed to load existing self-signed key, regenerating: "), c.warns) << c.name;
    EXPECT_EQ(rig.generated, 1) << c.name;
    EXPECT_EQ(rig.notices.size(), 1u) << c.name;
    EXPECT_NO_THROW(core::x509::from_pem(core::read_file(k.cert_file()))) << c.name;
  }
}

TEST(AuthProofSelfSigned, AFolderListThatFailsWritesNothingAndTheNextCallRetries) {
  KeyRig rig;
  int dir_failures = 1;
  rig.apply = [&](const fs::path& p, std::string_view sddl) {
    if (sddl == KEY_DIR_SDDL && dir_failures-- > 0) return false;
    return apply_sddl_posix(p, sddl);
  };
  SelfSignedKey k(rig.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  EXPECT_FALSE(k.generate_proof("m", "h", Json::object()));
  EXPECT_TRUE(cap.contains("Self-signed key setup failed: "));
  EXPECT_FALSE(fs::exists(k.key_file()));
  EXPECT_FALSE(fs::exists(k.cert_file()));
  EXPECT_EQ(k.values(), nullptr);
  EXPECT_TRUE(rig.notices.empty());
  EXPECT_TRUE(k.generate_proof("m", "h", Json::object()));
  EXPECT_EQ(rig.notices.size(), 1u);
}

TEST(AuthProofSelfSigned, APartlyFailedRestrictionWarnsAndIsNotRetriedAfterALoad) {
  KeyRig rig;
  {
    SelfSignedKey k(rig.deps());
    ASSERT_TRUE(k.ensure("m"));
  }
  rig.apply = [](const fs::path& p, std::string_view sddl) { return sddl == KEY_DIR_SDDL && apply_sddl_posix(p, sddl); };
  rig.applied.clear();
  SelfSignedKey k(rig.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  EXPECT_TRUE(k.generate_proof("m", "h", Json::object()));
  EXPECT_TRUE(cap.contains("Could not restrict the machine key ACL (dir=True key=False)"));
  EXPECT_TRUE(k.generate_proof("m", "h", Json::object()));
  EXPECT_EQ(rig.applied.size(), 2u);
}

TEST(AuthProofSelfSigned, WithoutTheSecurityApiTheListsGoThroughIcacls) {
  KeyRig rig;
  rig.api = false;
  SelfSignedKey k(rig.deps());
  const fs::path dir = rig.key_dir();
  fs::create_directories(dir);
  EXPECT_TRUE(k.set_protected_dacl(dir, KEY_DIR_SDDL));
  EXPECT_TRUE(k.set_protected_dacl(k.key_file(), KEY_FILE_SDDL));
  using Args = std::vector<std::string>;
  const std::vector<Args> want = {
      {dir.string(), "/reset"},
      {dir.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"},
      {k.key_file().string(), "/reset"},
      {k.key_file().string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(R)", "/grant:r", "*S-1-5-32-544:(R)"},
  };
  EXPECT_EQ(rig.icacls_runs, want);
  rig.icacls_runs.clear();
  rig.icacls_answers = {false};
  EXPECT_FALSE(k.set_protected_dacl(dir, KEY_DIR_SDDL));
  EXPECT_EQ(rig.icacls_runs.size(), 1u);  // no grant after a failed reset
  rig.icacls_answers = {true, false};
  EXPECT_FALSE(k.set_protected_dacl(dir, KEY_DIR_SDDL));
  EXPECT_TRUE(rig.applied.empty());
}

TEST(AuthProofSelfSigned, KeyFolderFollowsProgramData) {
  {
    const testing::ScopedEnv unset("PROGRAMDATA", std::nullopt);
    EXPECT_EQ(default_key_dir(), fs::path("/var/lib/TalvenorDurer/auth"));
  }
  const testing::ScopedEnv set("PROGRAMDATA", "/srv/pd");
  EXPECT_EQ(default_key_dir(), fs::path("/srv/pd/TalvenorDurer/auth"));
  EXPECT_EQ(SelfSignedKey().key_file(), fs::path("/srv/pd/TalvenorDurer/auth/machine_key.pem"));
}

TEST(AuthProofSelfSigned, PosixListsAndUnknownLists) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "d";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  const fs::path file = dir.write("f", "x");
  EXPECT_TRUE(apply_sddl_posix(folder, KEY_DIR_SDDL));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(apply_sddl_posix(file, KEY_FILE_SDDL));
  EXPECT_EQ(mode_of(file), 0400u);
  EXPECT_FALSE(apply_sddl_posix(file, "D:P(A;;FA;;;WD)"));
  EXPECT_FALSE(apply_sddl_posix(dir.path() / "missing", KEY_FILE_SDDL));
}

TEST(AuthProofSelfSigned, NoHookOrARaisingHookStillSucceeds) {
  for (const bool raising : {false, true}) {
    KeyRig rig;
    rig.hook = raising ? std::make_shared<const CertEventCallback>([](const Json&) { throw std::runtime_error("x"); })
                       : nullptr;
    SelfSignedKey k(rig.deps());
    EXPECT_TRUE(k.ensure("m"));
    EXPECT_NE(k.values(), nullptr);
  }
}

TEST(AuthProofSelfSigned, TwoFirstCallsTogetherMakeOneKey) {
  KeyRig rig;
  std::mutex notices_mu;
  rig.hook = std::make_shared<const CertEventCallback>([&](const Json& r) {
    std::lock_guard<std::mutex> lock(notices_mu);
    rig.notices.push_back(r);
  });
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(rig.key_dir());
    rig.notices.clear();
    rig.generated = 0;
    SelfSignedKey k(rig.deps());
    std::optional<std::string> a, b;
    std::thread t1([&] { a = k.generate_proof("m", "h", Json::object()); });
    std::thread t2([&] { b = k.generate_proof("m", "h", Json::object()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rig.generated, 1);
    EXPECT_EQ(rig.notices.size(), 1u);
    EXPECT_EQ(json_part(*a, 0)["x5t#S256"], json_part(*b, 0)["x5t#S256"]);
  }
}

// ---- proof generation

struct GenRig {
  core::FakeClock clock;
  std::vector<std::pair<std::string, int>> ps_runs;  // (script, timeout)
  std::function<std::optional<std::string>(const std::string&)> ps = [](const std::string&) { return std::nullopt; };
  int self_signed_calls = 0;
  std::function<std::optional<std::string>()> self_signed = [] { return std::optional<std::string>("s.s.s"); };
  std::vector<Json> checked;

  ProofDeps deps() {
    ProofDeps d;
    d.clock = &clock;
    d.run_ps = [this](const std::string& script, int timeout) {
      ps_runs.emplace_back(script, timeout);
      return ps(script);
    };
    d.self_signed_proof = [this](const std::string&, const std::string&, const Json&) {
      ++self_signed_calls;
      return self_signed();
    };
    d.check_expiry = [this](const Json& p) { checked.push_back(p); };
    return d;
  }
};

// PowerShell that has both certificates: collections give a thumbprint and a
// chain, signing scripts a signature with "+", "/" and padding.
std::optional<std::string> both_certificates(const std::string& script) {
  if (script == ENTRA_COLLECT_SCRIPT) return std::string("e1|RU5UUkE=|Q0E=");
  if (script == ADCS_COLLECT_SCRIPT) return std::string("a1|QURDUw==");
  if (script.find("GetRSAPrivateKey") != std::string::npos) return std::string("ab+/cd==");
  return std::nullopt;
}

TEST(AuthProofGenerate, AbsentOrEmptyCapabilitiesStartNoPowerShell) {
  for (const Json& caps : {Json(nullptr), Json::object(), Json::array(), Json{{"is_entra_joined", false}}}) {
    GenRig rig;
    rig.ps = both_certificates;
    ProofGenerator g(rig.deps());
    EXPECT_EQ(g.generate("m", "h", caps), Json::array({proof("self-signed", "s.s.s")})) << caps.dump();
    EXPECT_TRUE(rig.ps_runs.empty());
    EXPECT_EQ(rig.checked.size(), 1u);
  }
}

TEST(AuthProofGenerate, CapabilitiesChooseTheCertificateTypes) {
  struct Case {
    Json caps;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {{{"is_hybrid_joined", true}}, {"entra-device", "self-signed"}},
      {{{"is_entra_joined", true}}, {"entra-device", "self-signed"}},
      {{{"has_machine_cert", true}}, {"adcs-machine", "self-signed"}},
      {{{"is_entra_joined", true}, {"has_machine_cert", true}}, {"entra-device", "adcs-machine", "self-signed"}},
  };
  for (const Case& c : cases) {
    GenRig rig;
    rig.ps = both_certificates;
    ProofGenerator g(rig.deps());
    ScopedCapture cap("talvenor_durer.auth_proof");
    const Json proofs = g.generate("m", "h", c.caps);
    std::vector<std::string> types;
    for (const Json& p : proofs) types.push_back(p["cert_type"]);
    EXPECT_EQ(types, c.types) << c.caps.dump();
    std::string listed;
    for (const std::string& t : types) listed += (listed.empty() ? "'" : ", '") + t + "'";
    EXPECT_TRUE(cap.contains("Auth proofs generated: [" + listed + "]"));
    // A collection (15 s) then a signing (10 s) per certificate type.
    ASSERT_EQ(rig.ps_runs.size(), 2 * (types.size() - 1));
    for (std::size_t i = 0; i < rig.ps_runs.size(); ++i) EXPECT_EQ(rig.ps_runs[i].second, i % 2 ? 10 : 15);
  }
}

TEST(AuthProofGenerate, CertificateTokenCarriesTheChainAndTheConvertedSignature) {
  GenRig rig;
  rig.ps = both_certificates;
  ProofGenerator g(rig.deps());
  const Json caps = {{"is_entra_joined", true}, {"entra_tenant_id", "T"}};
  const Json proofs = g.generate("m", "h", caps);
  const std::string token = proofs[0]["jwt"];
  EXPECT_EQ(token.substr(token.rfind('.') + 1), "ab-_cd");
  const std::int64_t now = static_cast<std::int64_t>(rig.clock.time());
  const std::string input = signing_input(token_header({"RU5UUkE=", "Q0E="}, "e1"),
                                          token_claims(CERT_TYPE_ENTRA, "m", "h", caps, "e1", now));
  EXPECT_EQ(token, input + ".ab-_cd");
  EXPECT_EQ(rig.ps_runs[1].first, *signing_script(CERT_TYPE_ENTRA, input));
}

TEST(AuthProofGenerate, CacheLasts240SecondsFromTheStartAndKeepsAClockSetBack) {
  GenRig rig;
  rig.ps = both_certificates;
  ProofGenerator g(rig.deps());
  const Json first = g.generate("m", "h", {{"has_machine_cert", true}});
  const auto start = rig.clock.now();
  const std::size_t runs = rig.ps_runs.size();
  rig.clock.set_now(start + std::chrono::milliseconds(239999));
  EXPECT_EQ(g.generate("other", "x", Json::object()), first);
  rig.clock.set_now(start - std::chrono::hours(5));
  EXPECT_EQ(g.generate("other", "x", Json::object()), first);
  EXPECT_EQ(rig.ps_runs.size(), runs);
  EXPECT_EQ(rig.checked.size(), 1u);  // served from the cache: no expiry check
  rig.clock.set_now(start + std::chrono::seconds(240));
  EXPECT_EQ(g.generate("other", "x", Json::object()).size(), 1u);
  EXPECT_EQ(rig.checked.size(), 2u);

  // An empty sequence is cached like any other.
  GenRig empty;
  empty.self_signed = [] { return std::nullopt; };
  ProofGenerator e(empty.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  EXPECT_EQ(e.generate("m", "h", Json::object()), Json::array());
  EXPECT_TRUE(cap.contains("No auth proofs available (no usable certificates found)"));
  EXPECT_EQ(e.generate("m", "h", Json::object()), Json::array());
  EXPECT_EQ(empty.self_signed_calls, 1);
}

TEST(AuthProofGenerate, FailuresOfOneTypeLeaveTheOthers) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> ps;
    std::vector<std::string> types;
    std::string logged;
  };
  const Case cases[] = {
      {"entra collection without bar",
       [](const std::string& s) {
         return s == ENTRA_COLLECT_SCRIPT ? std::optional<std::string>("abc") : both_certificates(s);
       },
       {"adcs-machine", "self-signed"},
       ""},
      {"entra signing gives nothing",
       [](const std::string& s) -> std::optional<std::string> {
         if (s.find("GetRSAPrivateKey") != std::string::npos && s.find("MS-Organization") != std::string::npos)
           return std::string();
         return both_certificates(s);
       },
       {"adcs-machine", "self-signed"},
       "JWT signing failed for entra-device"},
      {"entra raises",
       [](const std::string& s) -> std::optional<std::string> {
         if (s == ENTRA_COLLECT_SCRIPT) throw std::runtime_error("boom");
         return both_certificates(s);
       },
       {"adcs-machine", "self-signed"},
       "Auth proof 'entra-device' failed (skipped): boom"},
  };
  for (const Case& c : cases) {
    GenRig rig;
    rig.ps = c.ps;
    ProofGenerator g(rig.deps());
    ScopedCapture cap("talvenor_durer.auth_proof");
    std::vector<std::string> types;
    for (const Json& p : g.generate("m", "h", {{"is_entra_joined", true}, {"has_machine_cert", true}}))
      types.push_back(p["cert_type"]);
    EXPECT_EQ(types, c.types) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(cap.contains(c.logged)) << c.name;
    }
  }
  GenRig rig;
  rig.ps = both_certificates;
  rig.self_signed = []() -> std::optional<std::string> { throw std::runtime_error("sign refused"); };
  ProofGenerator g(rig.deps());
  ScopedCapture cap("talvenor_durer.auth_proof");
  EXPECT_EQ(g.generate("m", "h", {{"has_machine_cert", true}}).size(), 1u);
  EXPECT_TRUE(cap.contains("Auth proof 'self-signed' failed (skipped): sign refused"));
}

// The scripts, line by line as PowerShell gets them.
std::string lines(std::initializer_list<std::string_view> l) {
  std::string out;
  for (const std::string_view s : l) {
    if (!out.empty()) out.push_back('\n');
    out += s;
  }
  return out;
}

TEST(AuthProofScripts, CollectionAndSigningScriptsAreExact) {
  const std::string head_open = lines({"$cert = Get-ChildItem Cert:\\LocalMachine\\My |", "Where-Object {",
                                       "$_.HasPrivateKey -and", "$_.NotAfter -gt (Get-Date) -and"}) +
                                "\n";
  const std::string head_close =
      "\n" + lines({"} | Sort-Object NotAfter -Descending | Select-Object -First 1", "if (-not $cert) { exit 1 }"}) +
      "\n";
  EXPECT_EQ(SELECTION_HEAD_OPEN, head_open);
  EXPECT_EQ(SELECTION_HEAD_CLOSE, head_close);
  const std::string collect_start =
      lines({"$certs = @([Convert]::ToBase64String($cert.RawData))",
             "$chain = New-Object System.Security.Cryptography.X509Certificates.X509Chain",
             "$chain.ChainPolicy.RevocationMode = "
             "[System.Security.Cryptography.X509Certificates.X509RevocationMode]::NoCheck",
             "$chainBuilt = $chain.Build($cert)", "if ($chain.ChainElements.Count -gt 1) {", "$certs = @()",
             "foreach ($element in $chain.ChainElements) {",
             "$certs += [Convert]::ToBase64String($element.Certificate.RawData)", "}", "} else {"}) +
      "\n";
  const std::string collect_end = lines({"}", "$chain.Dispose()", "$sha256 = [System.Security.Cryptography.SHA256]::Create()",
                                         "$hash = $sha256.ComputeHash($cert.RawData)",
                                         "$thumbSha256 = [BitConverter]::ToString($hash).Replace('-','').ToLower()",
                                         "Write-Output ($thumbSha256 + '|' + ($certs -join '|'))"});
  EXPECT_EQ(ENTRA_COLLECT_SCRIPT,
            head_open + "$_.Issuer -match 'MS-Organization-Access'" + head_close + collect_start +
                lines({"$issuerCAs = Get-ChildItem Cert:\\LocalMachine\\CA |",
                       "Where-Object { $_.Subject -eq $cert.Issuer }", "foreach ($ca in $issuerCAs) {",
                       "$certs += [Convert]::ToBase64String($ca.RawData)", "if ($ca.Issuer -ne $ca.Subject) {",
                       "$rootCAs = @()", "$rootCAs += Get-ChildItem Cert:\\LocalMachine\\Root |",
                       "Where-Object { $_.Subject -eq $ca.Issuer }",
                       "$rootCAs += Get-ChildItem Cert:\\LocalMachine\\CA |",
                       "Where-Object { $_.Subject -eq $ca.Issuer }", "foreach ($root in $rootCAs) {",
                       "$certs += [Convert]::ToBase64String($root.RawData)", "}", "}", "}"}) +
                "\n" + collect_end);
  EXPECT_EQ(ADCS_COLLECT_SCRIPT,
            head_open +
                lines({"$_.Subject -match $env:COMPUTERNAME -and", "$_.Issuer -ne $_.Subject -and",
                       "($_.EnhancedKeyUsageList.ObjectId -contains '1.3.6.1.5.5.7.3.2')"}) +
                head_close + collect_start +
                lines({"$current = $cert", "for ($i = 0; $i -lt 5; $i++) {",
                       "if ($current.Issuer -eq $current.Subject) { break }", "$parent = $null",
                       "$parent = Get-ChildItem Cert:\\LocalMachine\\CA |",
                       "Where-Object { $_.Subject -eq $current.Issuer } |", "Select-Object -First 1",
                       "if (-not $parent) {", "$parent = Get-ChildItem Cert:\\LocalMachine\\Root |",
                       "Where-Object { $_.Subject -eq $current.Issuer } |", "Select-Object -First 1", "}",
                       "if (-not $parent) { break }", "$certs += [Convert]::ToBase64String($parent.RawData)",
                       "$current = $parent", "}"}) +
                "\n" + collect_end);
  const std::string sign_tail =
      lines({"$dataBytes = [System.Text.Encoding]::UTF8.GetBytes(\"aGk.dGhlcmU\")",
             "$rsa = [System.Security.Cryptography.X509Certificates.RSACertificateExtensions]::GetRSAPrivateKey($cert)",
             "$sig = $rsa.SignData(", "$dataBytes,", "[System.Security.Cryptography.HashAlgorithmName]::SHA256,",
             "[System.Security.Cryptography.RSASignaturePadding]::Pkcs1", ")",
             "Write-Output ([Convert]::ToBase64String($sig))"});
  EXPECT_EQ(signing_script(CERT_TYPE_ENTRA, "aGk.dGhlcmU"),
            head_open + "$_.Issuer -match 'MS-Organization-Access'" + head_close + sign_tail);
  EXPECT_EQ(signing_script(CERT_TYPE_ADCS, "aGk.dGhlcmU"),
            head_open +
                "$_.Subject -match $env:COMPUTERNAME -and $_.Issuer -ne $_.Subject -and "
                "($_.EnhancedKeyUsageList.ObjectId -contains '1.3.6.1.5.5.7.3.2')" +
                head_close + sign_tail);
  // Another type, or an input that could leave its quotes, gives no script.
  EXPECT_EQ(signing_script(CERT_TYPE_SELF_SIGNED, "a.b"), std::nullopt);
  for (const char* bad : {"a\".b", "a.b\"); Remove-Item x; (\"", "a.b.c", "a$(x).b", "ab"})
    EXPECT_EQ(signing_script(CERT_TYPE_ENTRA, bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace talvenor::cloud::auth_proof
