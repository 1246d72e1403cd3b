// The pairing audit against a real journal: a private systemd-journald takes
// the records the agent writes to its socket, and journalctl reads them back.
#include <gtest/gtest.h>

#include <unistd.h>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badgelink/protocol/pairing.h"
#include "core/clock_fake.h"
#include "platform/event_log.h"
#include "tests/fixtures/private_journald.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

using talvenor::testing::PrivateJournald;

// Tickets remembered in a scratch folder, sealed by a stand-in for DPAPI.
struct Memory {
  // The scratch folder and the clock are declared before scope, so they outlive the Sources that
  // point at the clock.
  talvenor::testing::TempDir dir{"pairing-journal"};
  core::FakeClock clock;
  badgelink_durer::Anchor anchor;
  // Optional because the Sources it takes are filled in the constructor body. Declared last, it is
  // destroyed before the anchor and clock those Sources point to.
  std::optional<ScopedSources> scope;

  Memory() {
    set_root(dir.path() / "badgelink_pairing");
    Sources s;
    s.effective_settings = [] { return Json{{std::string(SECTION), Json::object()}}; };
    s.getenv = [](const std::string&) { return std::optional<std::string>(); };
    s.anchor = &anchor;
    s.clock = &clock;
    s.has_dpapi = true;
    s.protect = [](std::string_view p) { return "blob:" + std::string(p); };
    s.unprotect = [](std::string_view b) { return std::string(b.substr(5)); };
    scope.emplace(std::move(s));
  }
  ~Memory() { set_root(std::nullopt); }
  Bytes ticket() const {
    badgelink::pairing::Ticket t;
    t.badge_kid = Bytes(8, 1);
    t.durer_kid = Bytes(8, 2);
    t.not_before = 1;
    t.not_after = static_cast<std::uint64_t>(clock.time()) + 86400;
    return t.encode();
  }
};

TEST(PairingJournal, JournalctlReadsBackEveryAuditRecordWithItsFields) {
  // Checked before anything is started, so a machine without these rights skips the test instead
  // of failing it.
  if (!PrivateJournald::available()) GTEST_SKIP() << "systemd-journald, journalctl, unshare or mount rights are missing";
  PrivateJournald journald;
  // Has to be set before the first audit call, or the records would not go to the private daemon's
  // socket.
  talvenor::testing::ScopedEnv socket(std::string(platform::event_log::JOURNAL_SOCKET_ENV), journald.socket_path().string());
  Memory m;
  const Bytes mac{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  ASSERT_TRUE(remember(mac, m.ticket(), Bytes{1}));
  ASSERT_TRUE(forget_ticket(mac));
  // The ticket is stored again because forget_ticket emptied the file, and forget_all writes an
  // audit record only when it removed something. A successful remember writes none, so the
  // expected records start with the first forgetting.
  ASSERT_TRUE(remember(mac, m.ticket(), Bytes{1}));
  ASSERT_EQ(forget_all(), 1);
  // The percent sign and %s must come back unchanged, which shows that the text is not used as a
  // format string. The flag true yields priority 4 and level 3, false yields 6 and 4.
  _audit("badge AA:BB:CC:01:02:03 refused at sign-in: 100% sure, %s kept", true);
  // A line break inside the message must stay within one record.
  _audit("two\nlines", false);

  struct Want {
    std::string message, priority, level;
  };
  const std::vector<Want> want = {
      {"Talvenor badge pairing: this PC forgot its pairing with badge AA:BB:CC:01:02:03", "6", "4"},
      {"Talvenor badge pairing: this PC forgot all 1 of its badge pairings", "6", "4"},
      {"Talvenor badge pairing: badge AA:BB:CC:01:02:03 refused at sign-in: 100% sure, %s kept", "4", "3"},
      {"Talvenor badge pairing: two\nlines", "6", "4"},
  };
  std::vector<PrivateJournald::Record> ours;
  // The daemon may hold records of other processes, so only those carrying this process's id are
  // compared.
  for (auto& r : journald.stop_and_read()) {
    if (r["_PID"] == std::to_string(::getpid())) ours.push_back(std::move(r));
  }
  // Fatal on a mismatch, because the loop below indexes ours up to want.size().
  ASSERT_EQ(ours.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto& r = ours[i];
    EXPECT_EQ(r["MESSAGE"], want[i].message) << i;
    EXPECT_EQ(r["PRIORITY"], want[i].priority) << i;
    EXPECT_EQ(r["SYSLOG_IDENTIFIER"], "Talvenor Durer") << i;
    EXPECT_EQ(r["TALVENOR_EVENT_CHANNEL"], "Application") << i;
    EXPECT_EQ(r["TALVENOR_EVENT_ID"], "1") << i;
    EXPECT_EQ(r["TALVENOR_EVENT_LEVEL"], want[i].level) << i;
    // Came through the native protocol, from this process.
    EXPECT_EQ(r["_TRANSPORT"], "journal") << i;
    // Fields with a leading underscore are added by journald itself, not by the sender.
    EXPECT_EQ(r["_UID"], std::to_string(::getuid())) << i;
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
