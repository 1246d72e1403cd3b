/*
 * Exercises the record store and the registry lookup with a fake clock, stubbed provider readers
 * and a temporary registry. The store tests feed events in, advance the clock to an exact age and
 * then check the returned tag, the counters or the log messages. Within one test the store keeps
 * its state between steps, so a record claimed by an earlier query can no longer answer a later
 * one, and the order of the calls matters. The last test drives the lookup directly, changing one
 * registry value at a time.
 */
#include "logon/presence/cp_smartcard_logon.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::logon::cp_smartcard_logon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kGuid2 = "1f8fad5b-d9cb-469f-a165-70867728950e";
// Equal to the second entry of OUR_PROVIDERS, in the lower-case form that the exact comparison
// needs.
constexpr const char* kOurs = "{f19dce2c-e00c-482c-8e56-f851a40513bb}";
constexpr const char* kLogger = "talvenor_durer.cp_smartcard_logon";

const Json kSmartcard = {{"method", "smartcard"}};
const Json kFinishedOk = {{"method", "smartcard"}, {"ok", true}};

ProviderReader reader(std::string provider) {
  // Captured by value, so the returned reader owns its text after this function ends.
  return [provider](const Json&) { return provider; };
}

class SmartcardLogonTest : public ::testing::Test {
 protected:
  // A successful smart-card ceremony with a logon result 0.
  void signed_in(const char* corr, const Json& mac = Json()) {
    // The ceremony events come first because a logon result without a record is refused. A failing
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(reg.note_cp_event("ceremony_started", corr, kSmartcard, mac));
    ASSERT_TRUE(reg.note_cp_event("ceremony_finished", corr, kFinishedOk));
    ASSERT_TRUE(reg.note_cp_event("logon_result", corr, {{"ntstatus", 0}}));
  }
  core::FakeClock clock;
  SmartcardLogons reg{clock};
};

TEST_F(SmartcardLogonTest, TagsTheNewestSuccessfulCeremonyOnce) {
  // The id goes in upper-case with braces and the MAC in lower-case; the tag below shows the id
  // lower-cased and the MAC upper-cased.
  signed_in("{0F8FAD5B-D9CB-469F-A165-70867728950E}", "aa:bb:cc:dd:ee:ff");
  const Json tag = reg.recent_logon(3, VERDICT_MAX_AGE_SEC, reader(kOurs));
  // The JSON type keeps insertion order, so comparing the dump also fixes the order of the fields.
  EXPECT_EQ(tag.dump(),
            R"({"auth_method":"smartcard","transaction_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}",)"
            R"("provider":"TalvenorCredentialProvider","initiator":"cp_ceremony","cp_badge_mac":"AA:BB:CC:DD:EE:FF"})");
  EXPECT_TRUE(reg.recent_logon(3, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());
  // The claim belongs to the ceremony, not to the session, so another session gets nothing either.
  EXPECT_TRUE(reg.recent_logon(4, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());
  EXPECT_EQ(reg.state().dump(), R"({"records":1,"with_verdict":1,"used":1})");
}

TEST_F(SmartcardLogonTest, EventsThatAreNotRecorded) {
  const struct {
    std::string kind;
    Json corr;
    Json data;
  } cases[] = {
      {"ceremony_started", kGuid, {{"method", "fido"}}},
      {"ceremony_started", kGuid, Json::object()},
      {"ceremony_started", kGuid, {{"method", 1}}},
      {"ceremony_started", kGuid, Json::array()},
      {"ceremony_started", "not-a-guid", kSmartcard},
      {"ceremony_started", 42, kSmartcard},
      {"tile_selected", kGuid, kSmartcard},
      {"logon_result", kGuid, {{"ntstatus", 0}}},  // no ceremony yet
  };
  for (const auto& c : cases) EXPECT_FALSE(reg.note_cp_event(c.kind, c.corr, c.data)) << c.kind << c.corr << c.data;
  // Refused events must not leave an empty record behind.
  EXPECT_EQ(reg.state()["records"], 0);
}

TEST_F(SmartcardLogonTest, OkAndNtstatusRules) {
  // ok must be the boolean true.
  for (const Json& ok : {Json(1), Json("true"), Json(false), Json()}) {
    // A fresh store for each value, so no result depends on the one before. The event itself is
    // recorded; only its ok stays false.
    SmartcardLogons r(clock);
    r.note_cp_event("ceremony_finished", kGuid, {{"method", "smartcard"}, {"ok", ok}});
    EXPECT_TRUE(r.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null()) << ok;
  }
  // ntstatus must be an integer; a bad one leaves the record as it was.
  ASSERT_TRUE(reg.note_cp_event("ceremony_finished", kGuid, kFinishedOk));
  // 0.0 is refused although it equals zero, because JSON floating-point numbers do not count as
  // integers here.
  for (const Json& nt : {Json(true), Json(false), Json("0"), Json(0.0), Json(1e300)}) {
    EXPECT_FALSE(reg.note_cp_event("logon_result", kGuid, {{"ntstatus", nt}})) << nt;
  }
  EXPECT_FALSE(reg.note_cp_event("logon_result", kGuid, Json::object()));
  EXPECT_EQ(reg.state()["with_verdict"], 0);
  // A non-zero status is a valid result and is recorded, but it blocks the tag. The record stays
  // unclaimed, which lets the later 0 make it qualify.
  EXPECT_TRUE(reg.note_cp_event("logon_result", kGuid, {{"ntstatus", 0xC000006D}}));
  EXPECT_TRUE(reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());
  EXPECT_TRUE(reg.note_cp_event("logon_result", kGuid, {{"ntstatus", 0}}));  // a later result replaces it
  EXPECT_FALSE(reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());
}

TEST_F(SmartcardLogonTest, WindowsAndTheReferenceTime) {
  ASSERT_TRUE(reg.note_cp_event("ceremony_finished", kGuid, kFinishedOk));
  clock.advance(15s);  // no result yet: the finish counts, exactly 15 s old
  const Json tag = reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs));
  EXPECT_FALSE(tag.is_null());
  EXPECT_FALSE(tag.contains("cp_badge_mac"));

  ASSERT_TRUE(reg.note_cp_event("ceremony_finished", kGuid2, kFinishedOk));
  clock.advance(10s);
  ASSERT_TRUE(reg.note_cp_event("logon_result", kGuid2, {{"ntstatus", 0}}));  // moves the reference
  // The finish is now 25 s old and the result exactly 15 s. Only the result's time is within the
  // limit, so a tag proves that it is the one used.
  clock.advance(15s);
  EXPECT_FALSE(reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());

  ASSERT_TRUE(reg.note_cp_event("ceremony_finished", "2f8fad5b-d9cb-469f-a165-70867728950e", kFinishedOk));
  // One millisecond over the limit: 15.001 s is greater than 15 s, while exactly 15 s passed
  // above.
  clock.advance(15001ms);
  EXPECT_TRUE(reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());
}

TEST_F(SmartcardLogonTest, TwoQualifyingTheLaterFirst) {
  signed_in(kGuid, "11:11:11:11:11:11");
  clock.advance(1s);
  signed_in(kGuid2, "22:22:22:22:22:22");
  EXPECT_EQ(reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs))["cp_badge_mac"], "22:22:22:22:22:22");
  // The newest record is already claimed, so the second query falls back to the older one, which
  // is 1 s old and still within the limit.
  EXPECT_EQ(reg.recent_logon(2, VERDICT_MAX_AGE_SEC, reader(kOurs))["cp_badge_mac"], "11:11:11:11:11:11");
}

TEST_F(SmartcardLogonTest, ForeignOrUnreadableProviderKeepsTheRecord) {
  core::logging::ScopedCapture cap(kLogger);
  signed_in(kGuid, "aa:aa:aa:aa:aa:aa");
  EXPECT_TRUE(reg.recent_logon(7, VERDICT_MAX_AGE_SEC, reader("{f8a1793b-7873-4046-b2a7-1f318747f427}")).is_null());
  // One of our ids, but upper-case. A reader's text is compared as it is; only
  // last_logged_on_provider lower-cases.
  EXPECT_TRUE(reg.recent_logon(7, VERDICT_MAX_AGE_SEC, reader("{F19DCE2C-E00C-482C-8E56-F851A40513BB}")).is_null());
  EXPECT_TRUE(reg.recent_logon(7, VERDICT_MAX_AGE_SEC, [](const Json&) -> std::string {
                   throw std::runtime_error("hive gone");
                 }).is_null());
  const auto msgs = cap.messages();
  // One message for each of the two refused ids, and two for the throwing reader: the failed read,
  // then the refusal that names nothing.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0],
            "sc_logon: the provider reports a smartcard sign-in, but Windows names "
            "{f8a1793b-7873-4046-b2a7-1f318747f427} as session 7's logon provider - not tagging it");
  EXPECT_EQ(msgs[2], "sc_logon: provider read failed");
  EXPECT_EQ(cap.records()[2].level, core::logging::DEBUG);
  EXPECT_EQ(msgs[3],
            "sc_logon: the provider reports a smartcard sign-in, but Windows names nothing as session 7's logon "
            "provider - not tagging it");
  // None of the three refusals claimed the record, so the right provider still gets the tag.
  EXPECT_FALSE(reg.recent_logon(7, VERDICT_MAX_AGE_SEC, reader(kOurs)).is_null());
}

TEST_F(SmartcardLogonTest, MacAndBounds) {
  ASSERT_TRUE(reg.note_cp_event("ceremony_started", kGuid, kSmartcard, "aa:bb"));
  ASSERT_TRUE(reg.note_cp_event("ceremony_finished", kGuid, kFinishedOk));  // keeps the MAC
  ASSERT_TRUE(reg.note_cp_event("logon_result", kGuid, {{"ntstatus", 0}}, "cc:dd"));  // never changes it
  EXPECT_EQ(reg.recent_logon(1, VERDICT_MAX_AGE_SEC, reader(kOurs))["cp_badge_mac"], "AA:BB");

  reg.reset();
  for (int i = 0; i < 17; ++i) {
    char guid[40];
    // Zero-padding to eight digits keeps each id at 36 characters, which fits the buffer with its
    // terminator.
    std::snprintf(guid, sizeof guid, "%08d-d9cb-469f-a165-70867728950e", i);
    ASSERT_TRUE(reg.note_cp_event("ceremony_started", std::string(guid), kSmartcard));
  }
  // Seventeen records went in and the limit is 16, so the last insertion pushed one out. All share
  // one time, so the first inserted goes.
  EXPECT_EQ(reg.state()["records"], 16);
  clock.advance(180s);
  // Reading the state does not refresh seen_at, so the next millisecond makes the age 180.001 s
  // and empties the store.
  EXPECT_EQ(reg.state()["records"], 16);  // exactly 180 s: kept
  clock.advance(1ms);
  EXPECT_EQ(reg.state().dump(), R"({"records":0,"with_verdict":0,"used":0})");
}

TEST(LastLoggedOnProviderTest, SessionKeyThenLogonUiKey) {
  platform::TempRegistry reg;
  const std::string logonui(LOGONUI_KEY);
  EXPECT_EQ(last_logged_on_provider(2, reg.hive()), "");
  // Expandable text is accepted like plain text. The padding and capitals check that the result is
  // trimmed and lower-cased.
  reg->create_key(platform::HKLM, logonui).set_value("LastLoggedOnProvider",
                                                      platform::RegistryValue::expand_sz("  {F19DCE2C-E00C-482C-8E56-F851A40513BB} "));
  EXPECT_EQ(last_logged_on_provider(2, reg.hive()), kOurs);  // no SessionData key
  EXPECT_EQ(last_logged_on_provider(Json(), reg.hive()), kOurs);
  auto session = reg->create_key(platform::HKLM, logonui + "\\SessionData\\2");
  session.set_dword("LastLoggedOnProvider", 1);  // wrong type: skipped
  EXPECT_EQ(last_logged_on_provider(2, reg.hive()), kOurs);
  session.set_string("LastLoggedOnProvider", "   ");  // blank: skipped
  EXPECT_EQ(last_logged_on_provider(2, reg.hive()), kOurs);
  // With a usable text the session's own key wins, although LogonUI still holds the other id.
  session.set_string("LastLoggedOnProvider", "{35D77108-7DD2-42C9-89F1-74A0D222542A}");
  EXPECT_EQ(last_logged_on_provider(2, reg.hive()), "{35d77108-7dd2-42c9-89f1-74a0d222542a}");
  EXPECT_EQ(last_logged_on_provider(Json(), reg.hive()), kOurs);  // no session: LogonUI only

  // Every read is refused here. The lookup must answer with the empty text instead of letting the
  // registry error out.
  platform::Registry denied(reg.path(), {.read_only = true, .vfs = platform::access_denied_vfs()});
  EXPECT_EQ(last_logged_on_provider(2, denied), "");
}

}  // namespace
}  // namespace talvenor::logon::cp_smartcard_logon
