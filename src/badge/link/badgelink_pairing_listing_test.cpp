/*
 * Writes ticket files by hand and checks what the listing makes of them: the status, the order and
 * the end of each pairing, and the two questions answered from that list. A fixture points the
 * module at a scratch folder, a fake clock and settings that a test can change after construction.
 * Tests save entries through _save and then call pairings, remembers_any and remembered_until,
 * which read the file afresh. The fixture must exist before the first save, because it sets the
 * root.
 */
#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include "badge/link/badgelink_durer.h"
#include "core/clock_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

struct Listing {
  talvenor::testing::TempDir dir{"pairing-listing"};
  core::FakeClock clock;
  Json section = Json::object();
  std::optional<std::string> local_pairing;
  badgelink_durer::Anchor anchor;
  std::optional<ScopedSources> scope;
  std::int64_t now;

  // now can be read from clock here because clock is declared earlier and is therefore already
  // built.
  Listing() : now(static_cast<std::int64_t>(clock.time())) {
    set_root(dir.path() / "badgelink_pairing");
    Sources s;
    // Captures this, so a test that assigns section or local_pairing later changes what the next
    // call sees.
    s.effective_settings = [this] { return Json{{std::string(SECTION), section}}; };
    s.getenv = [this](const std::string& n) { return n == LOCAL_PAIRING_ENV ? local_pairing : std::nullopt; };
    s.anchor = &anchor;
    s.clock = &clock;
    scope.emplace(std::move(s));
  }
  ~Listing() { set_root(std::nullopt); }
};

// A missing mac or paired_at is left out of the entry altogether, not stored as null. The sealed
// key is a dummy, as the listing does not open it.
Json entry(std::optional<std::string> mac, std::int64_t not_after, std::optional<std::int64_t> paired_at) {
  Json e{{"k_ticket", "dpapi:x"}, {"not_after", not_after}, {"ticket", "QQ=="}};
  if (mac) e["mac"] = *mac;
  if (paired_at) e["paired_at"] = *paired_at;
  return e;
}

TEST(Listing, RecordsStatusesAndOrder) {
  Listing l;
  Json d = Json::object();
  d["000000000001"] = entry("00:00:00:00:00:01", l.now + 100, l.now - 10);
  d["000000000002"] = entry("00:00:00:00:00:02", l.now, l.now - 5);       // ends this second
  d["000000000003"] = entry("00:00:00:00:00:00", l.now + 1, l.now - 10);  // same second as ...01, sorts first
  d["000000000004"] = entry(std::nullopt, l.now + 50, std::nullopt);      // no mac, no paired_at
  _save(d);
  const std::vector<Json> got = pairings();
  ASSERT_EQ(got.size(), 4u);
  // Comparing the dump also pins the member order, which follows insertion: until stands before
  // status.
  EXPECT_EQ(got[0].dump(), R"({"badge":"00:00:00:00:00:02","key":"000000000002","not_after":)" +
                               std::to_string(l.now) + R"(,"paired_at":)" + std::to_string(l.now - 5) +
                               R"(,"until":)" + std::to_string(l.now) + R"(,"status":"ended"})");
  EXPECT_EQ(got[1]["badge"], "00:00:00:00:00:00");
  EXPECT_EQ(got[1]["status"], "active");
  EXPECT_EQ(got[2]["badge"], "00:00:00:00:00:01");
  // Without a mac the key serves as the badge text, and the absent paired_at reads as 0, which
  // puts the entry last.
  EXPECT_EQ(got[3]["badge"], "000000000004");
  EXPECT_EQ(got[3]["paired_at"], 0);
  EXPECT_EQ(got[3]["until"], l.now + 50);
  EXPECT_TRUE(remembers_any());
  EXPECT_EQ(remembered_until(std::string("00:00:00:00:00:01")), l.now + 100);
  EXPECT_EQ(remembered_until(std::string("00:00:00:00:00:02")), std::nullopt);  // ended
  EXPECT_EQ(remembered_until(std::string("not a mac")), std::nullopt);
}

TEST(Listing, UnusedWhenThisPcKeepsNoTickets) {
  struct Row {
    const char* name;
    Json section;
    std::optional<std::string> env;
  };
  // The first two rows are decided by the mode alone. The third leaves the default mode in place,
  // so it depends on enabled() seeing the variable.
  const Row rows[] = {{"mode session", Json{{"mode", "session"}}, std::nullopt},
                      {"mode off", Json{{"mode", "off"}}, std::nullopt},
                      {"pairing switched off", Json::object(), "0"}};
  for (const Row& row : rows) {
    Listing l;
    l.section = row.section;
    l.local_pairing = row.env;
    _save(Json{{"000000000001", entry("00:00:00:00:00:01", l.now + 100, l.now)}});
    EXPECT_EQ(pairings().at(0)["status"], "unused") << row.name;
    EXPECT_FALSE(remembers_any()) << row.name;
    EXPECT_EQ(remembered_until(std::string("000000000001")), std::nullopt) << row.name;
  }
}

TEST(Listing, EmptyAndMalformedFiles) {
  Listing l;
  // Nothing has been saved yet, and that reads as an empty list, not as an error.
  EXPECT_TRUE(pairings().empty());
  EXPECT_FALSE(remembers_any());
  _save(Json{{"x", 5}});
  EXPECT_THROW(pairings(), std::invalid_argument);
  _save(Json{{"x", Json{{"not_after", "soon"}}}});
  // remembers_any does not catch, so the listing's exception reaches its caller.
  EXPECT_THROW(remembers_any(), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
