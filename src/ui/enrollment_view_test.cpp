/*
 * Runs the view rules and both resets against a real key store in a scratch directory, with a
 * fixed clock and time zone so the expected dates are constant. The fixture builds states and
 * views; the rule table then sets pairs of conditions against each other to pin which one wins.
 * Later tests cover the code fields, the fingerprint as the openssl program computes it,
 * unreadable files, address trimming and time formatting. The reset tests read the store back to
 * see what was really written.
 */
#include "ui/enrollment_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "cloud/enrollment/enrollment_lib.h"
#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::ui {
namespace {

using cloud::EnrollmentState;
namespace fs = std::filesystem;

const std::string BASE = "https://qdm.corp";
// 2027-01-15 08:00 in UTC; the expected expiry texts are worked out from it.
constexpr std::int64_t NOW = 1'800'000'000;

class EnrollmentViewTest : public ::testing::Test {
 protected:
  // The TZ member is already set when SetUp runs; tzset makes the C library take it up, which
  // localtime_r need not do by itself.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  EnrollmentState state(std::optional<std::string> code = std::nullopt, std::optional<std::int64_t> exp = std::nullopt,
                        std::optional<std::string> ticket = std::nullopt) {
    EnrollmentState s;
    s.machine_id = "m-1";
    // Present but empty, which build_view must treat like no organization.
    s.org_id = "";
    s.ticket_id = std::move(ticket);
    s.approval_code = std::move(code);
    s.approval_code_expires_at = exp;
    return s;
  }
  View view(const std::optional<EnrollmentState>& s, std::optional<Probe> probe = std::nullopt) {
    return build_view(ks_, s, BASE, probe, NOW);
  }

  testing::TempDir dir_{"enrollment-view"};
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  testing::ScopedEnv tz_{"TZ", std::string("UTC")};
  platform::dpapi::TempMachineProtection dpapi_;
  cloud::KeyStore ks_{dir_.path() / "store"};
};

// Most rows satisfy more than one rule at once, and the expected status says which rule comes
// first.
TEST_F(EnrollmentViewTest, RuleOrder) {
  const Probe tls{"tls", "the connection was refused over its certificate"};
  const Probe unreachable{"unreachable", "no answer within 5 seconds"};
  const Probe html{"html", "web page"};
  // Carries a valid code and a ticket as well, to show that enrolled outranks both.
  EnrollmentState enrolled = state("abcd-efgh", NOW + 60, "t-1");
  enrolled.enrolled = true;
  enrolled.org_id = "acme";
  EnrollmentState enrolled_no_org = enrolled;
  enrolled_no_org.org_id.reset();

  struct Case {
    const char* name;
    std::optional<EnrollmentState> state;
    std::optional<Probe> probe;
    // Whether the store holds a replaced key pair when the view is built.
    bool previous_key;
    const char* status;
    std::string headline;
    std::string detail_part;
    // Whether the view carries a fingerprint text at all; its value is tested elsewhere.
    bool fingerprint;
  } cases[] = {
      {"never ran", std::nullopt, std::nullopt, false, "never_ran", "This machine has not asked to be enrolled yet.",
       "Nothing has been issued yet, which usually means", false},
      {"never ran, tls", std::nullopt, tls, false, "never_ran", "This machine has not asked to be enrolled yet.",
       "This PC cannot reach the QDM at https://qdm.corp right now (" + tls.message +
           "), so the agent cannot ask for a code.",
       false},
      {"enrolled beats a code", enrolled, tls, true, "enrolled", "This machine is already enrolled.",
       "It is managed by Talvenor in organization acme, so", false},
      {"enrolled, no org", enrolled_no_org, std::nullopt, false, "enrolled", "This machine is already enrolled.",
       "It is managed by Talvenor, so there is nothing to enroll and no code is needed. You can close this window.",
       false},
      {"previous key before the probe", state(), unreachable, true, "rotation_pending",
       "Waiting for an administrator to confirm this machine's new key.", "identity key was replaced", true},
      {"ticket, html probe", state(std::nullopt, std::nullopt, "t-1"), html, false, "no_code",
       "The QDM did not issue a code for this request.", "which a QDM older than this agent does", true},
      {"ticket, unreachable probe", state(std::nullopt, std::nullopt, "t-1"), unreachable, false, "no_code",
       "No enrollment code has been issued yet.",
       "The agent has registered its request but has no code to show yet. This PC cannot reach the QDM at "
       "https://qdm.corp right now (no answer within 5 seconds); the code arrives once it can.",
       false},
      {"nothing issued", state(), std::nullopt, false, "no_code", "No enrollment code has been issued yet.",
       "The agent has not been issued a code yet. The QDM hands one out", false},
      {"code beats the previous key", state("abcd-efgh", NOW), std::nullopt, true, "ready", "Enroll this machine",
       "Scan the code", true},
      {"expired by one second", state("abcd-efgh", NOW - 1), std::nullopt, false, "expired",
       "The enrollment code expired on 2027-01-15 07:59.", "Use \"Get a new code\"", false},
      {"no expiry", state("abcd-efgh", 0), std::nullopt, false, "ready", "Enroll this machine", "Scan the code", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.previous_key) {
      // Makes sure there is a current pair for the rotation to move into the previous place.
      ks_.load_or_create_keypair();
      ks_.rotate_keypair();
    } else {
      // All rows share one key store, so a previous pair left by an earlier row would turn a later
      // row without a code into rotation_pending.
      ks_.clear_previous_keypair();
    }
    const View v = view(c.state, c.probe);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.headline, c.headline);
    EXPECT_NE(v.detail.find(c.detail_part), std::string::npos) << v.detail;
    EXPECT_EQ(!v.fingerprint.empty(), c.fingerprint) << v.fingerprint;
    EXPECT_EQ(v.machine_id, c.state ? "m-1" : "");
  }
}

TEST_F(EnrollmentViewTest, CodeFieldsAndLinks) {
  const View v = view(state("abcd-efgh", NOW));
  EXPECT_EQ(v.raw, "ABCDEFGH");
  EXPECT_EQ(v.pretty, cloud::enrollment_lib::format_approval_code("ABCDEFGH"));
  EXPECT_EQ(v.pretty, "ABCD-EFGH");
  EXPECT_EQ(v.url, "https://qdm.corp/enroll#ABCDEFGH");
  EXPECT_EQ(v.expires_at, NOW);
  EXPECT_EQ(v.expires_str, "2027-01-15 08:00");
  // An expiry of 0 gives the placeholder text and not a date in 1970.
  EXPECT_EQ(view(state("ab-cd", 0)).expires_str, "(unknown)");
  // Each slash at the end of the base goes, so the path does not start with a doubled one.
  EXPECT_EQ(_enroll_url("https://q//", "X"), "https://q/enroll#X");
}

// Compares against a separate implementation: the fingerprint is the first six bytes of the
// SHA-256 over the public key in DER form.
TEST_F(EnrollmentViewTest, FingerprintMatchesOpensslOverTheStoredKey) {
  const std::string fp = _safe_fingerprint(ks_);
  // Six pairs of hex digits and five colons: 6 * 2 + 5 = 17.
  ASSERT_EQ(fp.size(), 17u);
  const std::string pem = cloud::enrollment_lib::crypto::serialize_public_key_pem(ks_.load_or_create_keypair().public_key);
  const fs::path pub = dir_.path() / "pub.pem";
  std::ofstream(pub) << pem;
  // The first command turns the PEM text into DER, the second hashes it; -r puts the digest at the
  // start of the line.
  const std::string cmd = "openssl pkey -pubin -in " + pub.string() + " -outform DER | openssl dgst -sha256 -r";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  const std::string hex(buf, n);
  // The loop below cuts 12 digits out of the text, so a failed command must stop the test here.
  ASSERT_GE(hex.size(), 12u);
  std::string want;
  // Puts a colon before each pair but the first: "ab12cd..." starts as "ab:12:cd".
  for (int i = 0; i < 6; ++i) want += (i ? ":" : "") + hex.substr(i * 2, 2);
  EXPECT_EQ(fp, want);
}

// A key that cannot be read must not take the view down: the status stays ready and only the
// fingerprint is replaced.
TEST_F(EnrollmentViewTest, UnreadableKeyShowsUnavailable) {
  fs::create_directories(ks_.root);
  {
    std::ofstream(ks_.key_path_dpapi) << "not a sealed key";
    std::ofstream(ks_.key_path_pem) << "-----BEGIN nonsense";
  }
  // Takes away write permission on the directory, so a new key cannot be put in place of the
  // unreadable files.
  fs::permissions(ks_.root, fs::perms::owner_read | fs::perms::owner_exec);
  const View v = view(state("abcd-efgh", NOW));
  // Given back before the checks, so the directory can be written to and removed again whatever
  // they find.
  fs::permissions(ks_.root, fs::perms::owner_all);
  EXPECT_EQ(v.status, "ready");
  EXPECT_EQ(v.fingerprint, "(unavailable)");
}

TEST(EnrollmentViewFlagsTest, ActionableAndResettable) {
  for (const char* s : {"never_ran", "enrolled", "rotation_pending", "no_code", "expired", "ready"}) {
    View v{s, "", ""};
    const std::string st = s;
    EXPECT_EQ(v.actionable(), st == "expired" || st == "no_code" || st == "never_ran") << s;
    EXPECT_EQ(v.resettable(), st != "rotation_pending") << s;
  }
}

TEST(DashboardBaseTest, OverrideAndConfiguredAddress) {
  // Copies the address into the returned function, which therefore does not depend on the argument
  // staying alive.
  auto cfg = [](std::string u) { return [u] { return u; }; };
  // The override keeps "/api", while the same ending is cut from the configured address in the
  // next check.
  EXPECT_EQ(_dashboard_base_url("https://x/api//"), "https://x/api");
  EXPECT_EQ(_dashboard_base_url(std::nullopt, cfg("https://q.corp/API/")), "https://q.corp");
  EXPECT_EQ(_dashboard_base_url(std::nullopt, cfg("https://q.corp/api/api")), "https://q.corp/api");
  EXPECT_EQ(_dashboard_base_url(std::nullopt, cfg("https://q.corp/x")), "https://q.corp/x");
  EXPECT_EQ(_dashboard_base_url(std::nullopt, cfg("")), std::string(DEFAULT_BASE_URL));
  // Covers two fallbacks at once: the empty override is passed over, and the exception from the
  // configured source leads to the default.
  EXPECT_EQ(_dashboard_base_url("", [] () -> std::string { throw std::runtime_error("no config"); }),
            std::string(DEFAULT_BASE_URL));
  EXPECT_EQ(DEFAULT_BASE_URL, "https://qdm.talvenor.invalid");
}

TEST(FormatTimestampTest, LocalTimeAndRange) {
  {
    // Helsinki is two hours ahead of UTC in January, so 08:00 becomes 10:00. The block ends the
    // override before the last tzset, which then reads the restored zone for later tests.
    testing::ScopedEnv tz("TZ", std::string("Europe/Helsinki"));
    tzset();
    EXPECT_EQ(_fmt_ts(NOW), "2027-01-15 10:00");
    EXPECT_EQ(_fmt_ts(std::nullopt), "(unknown)");
    EXPECT_EQ(_fmt_ts(0), "(unknown)");
    // The year of this value does not fit the broken-down time.
    EXPECT_THROW(_fmt_ts(INT64_MAX), std::out_of_range);
  }
  tzset();
}

class EnrollmentActionsTest : public EnrollmentViewTest {};

TEST_F(EnrollmentActionsTest, NewCode) {
  // Nothing has been saved yet, so there is no state to reset.
  EXPECT_EQ(request_new_code(ks_, std::nullopt),
            (ActionResult{false, "There is no enrollment state to reset yet."}));
  EnrollmentState s = state("abcd-efgh", NOW, "t-1");
  s.org_id = "acme";
  ks_.save_state(s);
  const ActionResult r = request_new_code(ks_, s);
  EXPECT_TRUE(r.first) << r.second;
  // Organization, ticket, code and expiry must all be gone; comparing whole states catches a field
  // left behind.
  EnrollmentState want;
  want.machine_id = "m-1";
  EXPECT_EQ(ks_.load_state(), want);
}

// The window's reading says not enrolled; the service stored enrolled since:
// the fresh reading refuses, and the enrolled state stays.
TEST_F(EnrollmentActionsTest, ARefusalTestsTheStateReadUnderTheLock) {
  const EnrollmentState seen = state("abcd-efgh", NOW);
  EnrollmentState now = seen;
  now.enrolled = true;
  ks_.save_state(now);
  EXPECT_EQ(request_new_code(ks_, seen),
            (ActionResult{false, "This machine is already enrolled. Resetting would un-enroll it, so it is not allowed "
                                 "here."}));
  const ActionResult r = reset_identity(ks_, seen);
  EXPECT_FALSE(r.first);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(r.second.rfind("This machine is enrolled and working.", 0), 0u);
  EXPECT_EQ(ks_.load_state(), now);
  // The refusal has to come before the rotation, so no previous pair may exist.
  EXPECT_FALSE(ks_.load_previous_keypair());
}

TEST_F(EnrollmentActionsTest, ResetIdentityRotatesAndSaves) {
  // Also creates the first key pair, so the reset has one to replace.
  const std::string before = _safe_fingerprint(ks_);
  const ActionResult r = reset_identity(ks_, std::nullopt);
  EXPECT_TRUE(r.first) << r.second;
  EXPECT_TRUE(ks_.load_previous_keypair());
  EXPECT_NE(_safe_fingerprint(ks_), before);
  ASSERT_TRUE(ks_.load_state());
  // There was no stored state to take a machine id from.
  EXPECT_EQ(ks_.load_state()->machine_id, "");
  // The saved state has no code and a previous pair exists, which is the rotation_pending rule.
  EXPECT_EQ(view(ks_.load_state()).status, "rotation_pending");
}

// The exception from reading the state must come back as a failed result that starts with the
// action's own text. What follows the prefix is left open.
TEST_F(EnrollmentActionsTest, UnreadableStateFailsWithThePrefix) {
  fs::create_directories(ks_.root);
  std::ofstream(ks_.state_path) << "{ not json";
  EXPECT_EQ(request_new_code(ks_, state()).second.rfind("Could not reset the enrollment state: ", 0), 0u);
  EXPECT_EQ(reset_identity(ks_, state()).second.rfind("Could not reset this machine's identity: ", 0), 0u);
}

}  // namespace
}  // namespace talvenor::ui
