// A smart-card sign-in through our provider, end to end in process: the
// provider's ceremony records into the tagging store, Windows' logon provider
// value in the hive, then the session logon through the pipeline's user
// handler with its production smart-card lookup and presence-lock arming.
#include <gtest/gtest.h>

#include <mutex>

#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "platform/registry_fake.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;
namespace scl = logon::cp_smartcard_logon;
namespace pl = logon::cp_presence_lock;

class UnknownMethod : public WebAuthnMonitorView {
 public:
  Json get_recent_auth_method(double, const Json&) override { return Json{{"auth_method", "unknown"}}; }
  std::size_t buffer_size() override { return 0; }
  std::size_t subscription_count() override { return 1; }
  bool is_fido_in_progress() override { return false; }
};

struct Armed {
  std::mutex mu;
  std::vector<Json> calls;  // [mac, session, transaction_id, method]
};

TEST(SmartcardTaggingPipeline, CeremonyThenSessionLogonArmsThePresenceLock) {
  platform::TempRegistry hive(/*install_as_default=*/true);
  hive->create_key(platform::HKLM, scl::LOGONUI_KEY)
      .set_string("LastLoggedOnProvider", "{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
  scl::reset_for_testing();

  Armed armed;
  const auto token = pl::set_session_sink(
      [&](const Json& mac, const Json& session, const Json& tx, const std::string& method) {
        std::lock_guard lk(armed.mu);
        armed.calls.push_back(Json::array({mac, session, tx, method}));
        return true;
      });

  // What the logon pipe server hands on from the credential provider.
  const std::string corr = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  ASSERT_TRUE(scl::note_cp_event("ceremony_started", corr, {{"method", "smartcard"}}, "a1:b2:c3:d4:e5:f6"));
  ASSERT_TRUE(scl::note_cp_event("ceremony_finished", corr, {{"method", "smartcard"}, {"ok", true}}));
  ASSERT_TRUE(scl::note_cp_event("logon_result", corr, {{"ntstatus", 0}}));

  PipelineRig rig;
  Dependencies d = rig.dependencies();
  const Dependencies production = Dependencies::production();
  d.smartcard_recent_logon = production.smartcard_recent_logon;
  d.note_session_badge_logon = production.note_session_badge_logon;
  ASSERT_TRUE(d.smartcard_recent_logon && d.note_session_badge_logon);
  auto hub = rig.make_hub(d);
  hub->set_webauthn_monitor(std::make_shared<UnknownMethod>());

  const Json users = Json::parse(R"({"sessions": {"3": {"UserName": "alice", "Sid": "S-1-5-21-9"},
                                                  "4": {"UserName": "bob", "Sid": "S-1-5-21-8"}}})");
  hub->event_handler_user(users, Json::parse(R"({"session": 3, "change": "WTS_SESSION_LOGON"})"));
  hub->event_handler_user(users, Json::parse(R"({"session": 4, "change": "WTS_SESSION_LOGON"})"));

  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 2u);
  const Json first = (*rows[0].data)["event"];
  ASSERT_TRUE(first.contains("auth_method")) << first.dump();
  const Json& tag = first["auth_method"];
  EXPECT_EQ(tag["auth_method"], "smartcard");
  EXPECT_EQ(tag["cp_badge_mac"], "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(tag["initiator"], "cp_ceremony");
  EXPECT_EQ(tag["transaction_id"], "{6b29fc40-ca47-1067-b31d-00dd010662da}");
  EXPECT_EQ(tag["provider"], "TalvenorCredentialProvider");
  EXPECT_TRUE(tag.contains("detection_latency_sec"));
  EXPECT_FALSE((*rows[1].data)["event"].contains("auth_method"));  // the second session gets no tag

  {
    std::lock_guard lk(armed.mu);
    ASSERT_EQ(armed.calls.size(), 1u);
    EXPECT_EQ(armed.calls[0].dump(),
              R"(["A1:B2:C3:D4:E5:F6",3,"{6b29fc40-ca47-1067-b31d-00dd010662da}","smartcard"])");
  }
  EXPECT_EQ(scl::state().dump(), R"({"records":1,"with_verdict":1,"used":1})");
  pl::clear_session_sink(token);
  scl::reset_for_testing();
}

}  // namespace
}  // namespace talvenor::events
