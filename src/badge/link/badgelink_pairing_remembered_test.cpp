#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include "badge/link/badgelink_durer.h"
#include "badgelink/protocol/pairing.h"
#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/event_log_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

using namespace std::chrono_literals;
namespace logging = core::logging;
using badgelink_transport::MacArg;

const Bytes MAC{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
// The same address read from the other end. Both orders must lead to the one key 030201ccbbaa.
const Bytes REVERSED(MAC.rbegin(), MAC.rend());
constexpr std::int64_t DAY = 86400;

struct Memory {
  talvenor::testing::TempDir dir{"pairing-remembered"};
  core::FakeClock clock;  // 2024-01-01T00:00:00Z
  Json section = Json::object();
  // Switched to false, protect throws although has_dpapi stays true, so sealing fails at the call
  // itself.
  bool dpapi = true;
  // Switched to false, unprotect throws, as for a file sealed on another machine.
  bool opens = true;
  badgelink_durer::Anchor anchor;
  std::optional<ScopedSources> scope;
  // Records the audit reports for inspection, and can be told to refuse them.
  platform::event_log::ScopedReportRecorder audit;

  Memory() {
    set_root(dir.path() / "badgelink_pairing");
    Sources s;
    // Reads section at each call, so a test may change the mode or max_days after a ticket was
    // stored.
    s.effective_settings = [this] { return Json{{std::string(SECTION), section}}; };
    s.getenv = [](const std::string&) { return std::optional<std::string>(); };
    s.anchor = &anchor;
    s.clock = &clock;
    s.has_dpapi = true;
    s.protect = [this](std::string_view p) {
      if (!dpapi) throw std::runtime_error("no DPAPI");
      return "blob:" + std::string(p);
    };
    s.unprotect = [this](std::string_view b) {
      if (!opens) throw std::runtime_error("the blob does not open on this machine");
      return std::string(b.substr(5));
    };
    scope.emplace(std::move(s));
  }
  ~Memory() { set_root(std::nullopt); }
  double now() const { return clock.time(); }
  // Takes seconds as a double to match now(); the cast drops any fraction.
  Bytes ticket(double not_after) const {
    badgelink::pairing::Ticket t;
    t.badge_kid = Bytes(8, 1);
    t.durer_kid = Bytes(8, 2);
    t.not_before = 1;
    t.not_after = static_cast<std::uint64_t>(not_after);
    return t.encode();
  }
  std::vector<std::string> warnings(logging::ScopedCapture& cap) const {
    return cap.handler().messages_at(logging::WARNING);
  }
};

TEST(Remembered, RememberedInEitherByteOrderAndReadBack) {
  Memory m;
  const Bytes t = m.ticket(m.now() + 30 * DAY);
  ASSERT_TRUE(remember(MAC, t, Bytes{7, 7}));
  const Json file = _load();
  ASSERT_TRUE(file.contains("030201ccbbaa"));
  const Json e = file["030201ccbbaa"];
  EXPECT_EQ(e["mac"], "AA:BB:CC:01:02:03");
  EXPECT_EQ(e["paired_at"], static_cast<std::int64_t>(m.now()));
  EXPECT_EQ(e["not_after"], static_cast<std::int64_t>(m.now() + 30 * DAY));
  // rfind with position 0 tests for a prefix: the sealed key must begin with "dpapi:".
  EXPECT_EQ(e["k_ticket"].get<std::string>().rfind("dpapi:", 0), 0u);
  // Raw bytes, reversed bytes and lower-case text with dashes must all find the same entry.
  for (const MacArg& mac : {MacArg(MAC), MacArg(REVERSED), MacArg(std::string("aa-bb-cc-01-02-03"))}) {
    const auto pair = ticket_for(mac);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, t);
    EXPECT_EQ(pair->second, (Bytes{7, 7}));
  }
  // Again a day later: replaced whole, paired_at restarts.
  m.clock.advance(24h);
  ASSERT_TRUE(remember(REVERSED, t, Bytes{8}));
  EXPECT_EQ(_load()["030201ccbbaa"]["paired_at"], static_cast<std::int64_t>(m.now()));
  // The mac text follows the byte order of the latest call, while the key stays the same, which is
  // why the file still holds one entry.
  EXPECT_EQ(_load()["030201ccbbaa"]["mac"], "03:02:01:CC:BB:AA");
  EXPECT_EQ(_load().size(), 1u);
}

TEST(Remembered, OnlyModeRememberUsesTickets) {
  for (const char* mode : {"session", "off"}) {
    Memory m;
    ASSERT_TRUE(remember(MAC, m.ticket(m.now() + DAY), Bytes{1}));
    m.section["mode"] = mode;
    EXPECT_FALSE(ticket_for(MAC)) << mode;
    EXPECT_EQ(plugin_for(MAC), nullptr) << mode;
    // ticket_for returns on the mode before it loads the file, so the entry survives and is usable
    // once the mode is remember again.
    EXPECT_TRUE(_load().contains("030201ccbbaa")) << mode;
  }
}

TEST(Remembered, EndedEntriesAreRemovedAtTheirLookUp) {
  struct Row {
    const char* name;
    double not_after_from_now;
    std::int64_t max_days;
    double paired_days_ago;
    std::string suffix;
  };
  // The first two rows are over by the ticket's own end, one second past and exactly now. In the
  // third the ticket has 30 days left, but 8 days have passed since pairing against a cap of 7, so
  // the warning carries the suffix.
  const Row rows[] = {
      {"its own end passed", -1, 0, 0, ""},
      {"its end is this second", 0, 0, 0, ""},
      {"this PC's cap ended it", 30.0 * DAY, 7, 8, " (this PC keeps badges 7 days at most)"},
  };
  for (const Row& row : rows) {
    Memory m;
    const double stored_at = m.now();
    // The end is set relative to the time of the look-up, not of the pairing: in the last row 8 +
    // 30 = 38 days after storing. remember does not check the end, so a ticket that is already
    // over can be stored.
    ASSERT_TRUE(remember(MAC, m.ticket(stored_at + row.paired_days_ago * DAY + row.not_after_from_now), Bytes{1}));
    m.clock.advance(std::chrono::seconds(static_cast<std::int64_t>(row.paired_days_ago * DAY)));
    m.section["max_days"] = row.max_days;
    // Capturing starts after remember, so only what the look-up logs is compared.
    logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_FALSE(ticket_for(MAC)) << row.name;
    EXPECT_EQ(m.warnings(cap), std::vector<std::string>{"badgelink pairing: the ticket for AA:BB:CC:01:02:03 ended" +
                                                       row.suffix + "; the code is needed again"})
        << row.name;
    EXPECT_EQ(core::read_file(_tickets_path()), "{}");
    cap.clear();
    // The first look-up erased the entry, so the second finds nothing and stays silent.
    EXPECT_FALSE(ticket_for(MAC));
    EXPECT_TRUE(cap.messages().empty());
  }
}

TEST(Remembered, AnUnreadableTicketKeyKeepsTheEntryAndWarnsEachTime) {
  Memory m;
  ASSERT_TRUE(remember(MAC, m.ticket(m.now() + DAY), Bytes{1}));
  m.opens = false;
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_FALSE(ticket_for(MAC));
  EXPECT_FALSE(ticket_for(REVERSED));
  // This warning names the file key, not the mac text, and so reads the same for both byte orders.
  EXPECT_EQ(m.warnings(cap), (std::vector<std::string>{"badgelink pairing: the ticket for 030201ccbbaa cannot be read",
                                                       "badgelink pairing: the ticket for 030201ccbbaa cannot be read"}));
  EXPECT_TRUE(_load().contains("030201ccbbaa"));
}

TEST(Remembered, WithoutSealingTheBadgeIsPairedForTheSessionOnly) {
  Memory m;
  m.dpapi = false;
  logging::ScopedCapture cap(LOGGER_NAME);
  // The failed seal makes remember return before it touches the file, so no ticket file comes into
  // being.
  EXPECT_FALSE(remember(MAC, m.ticket(m.now() + DAY), Bytes{1}));
  EXPECT_TRUE(cap.contains("badgelink pairing: no DPAPI to seal the ticket's key; AA:BB:CC:01:02:03 is paired for this "
                           "session only"));
  EXPECT_FALSE(std::filesystem::exists(_tickets_path()));
  m.dpapi = true;
  // Sealing works again here, so the call gets as far as decoding and throws there, still ahead of
  // any write.
  EXPECT_THROW(remember(MAC, Bytes{1, 2, 3}, Bytes{1}), std::exception);  // a ticket that does not decode
  EXPECT_FALSE(std::filesystem::exists(_tickets_path()));
}

TEST(Remembered, ForgettingOneOrAll) {
  Memory m;
  logging::ScopedCapture cap(LOGGER_NAME);
  // Forgetting with nothing stored must leave no trace: no log line, no audit report and no new
  // file.
  EXPECT_FALSE(forget_ticket(MAC));
  EXPECT_EQ(forget_all(), 0);
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_TRUE(m.audit.reports().empty());
  EXPECT_FALSE(std::filesystem::exists(_tickets_path()));

  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(remember(Bytes{i, 0, 0, 0, 0, 9}, m.ticket(m.now() + DAY), Bytes{i}));
  // Matches the badge stored as 01:00:00:00:00:09. The messages show the order passed in here,
  // hence 09:00:00:00:00:01 below.
  EXPECT_TRUE(forget_ticket(Bytes{9, 0, 0, 0, 0, 1}));  // the other byte order
  // Three were stored and one is gone, so 2 remain to be counted.
  EXPECT_EQ(forget_all(), 2);
  EXPECT_EQ(core::read_file(_tickets_path()), "{}");
  EXPECT_EQ(m.warnings(cap), (std::vector<std::string>{"badgelink pairing: this PC forgot its pairing with 09:00:00:00:00:01",
                                                       "badgelink pairing: this PC forgot all 2 of its badge pairings"}));
  const auto audits = m.audit.reports();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].text, "Talvenor badge pairing: this PC forgot its pairing with badge 09:00:00:00:00:01");
  EXPECT_EQ(audits[1].text, "Talvenor badge pairing: this PC forgot all 2 of its badge pairings");
  EXPECT_EQ(audits[1].type, platform::event_log::ReportType::Information);

  // The audit refused: the ticket is still forgotten.
  ASSERT_TRUE(remember(MAC, m.ticket(m.now() + DAY), Bytes{1}));
  m.audit.set_refuse(true);
  // The removal is saved before the audit is attempted, so a refused report costs only a warning
  // and the result is still true.
  EXPECT_TRUE(forget_ticket(MAC));
  EXPECT_TRUE(cap.contains("badgelink pairing: event log unavailable"));
  EXPECT_EQ(_load(), Json::object());
}

TEST(Remembered, PluginForARememberedBadge) {
  Memory m;
  EXPECT_EQ(plugin_for(MAC), nullptr);  // not remembered
  const Bytes t = m.ticket(m.now() + DAY);
  ASSERT_TRUE(remember(MAC, t, Bytes(16, 5)));
  // Looked up by the reversed address, so the plug-in path accepts either byte order as well.
  const auto plugin = plugin_for(REVERSED);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->ticket(), t);
  // A second machine_key call must give the same public point the plug-in was built with.
  EXPECT_EQ(plugin->machine_pub(), machine_key().public_point);
  EXPECT_EQ(plugin->machine_pub().size(), 65u);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
