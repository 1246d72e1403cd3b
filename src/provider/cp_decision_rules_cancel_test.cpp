#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "provider/cp_decision_rules.h"

namespace talvenor::provider {
namespace {

TEST(TileOwnsCeremony, RunningCeremonyGoesByItsBadgeOtherwiseByWhoArmedIt) {
  // running, ceremony's badge is the tile's, tile armed it
  const struct {
    bool running, badge_is_tiles, armed, owns;
  } cases[] = {
      {true, true, false, true},   {true, true, true, true},    {true, false, true, false},
      {true, false, false, false}, {false, true, false, false}, {false, false, true, true},
      {false, true, true, true},   {false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TileOwnsCeremony(c.running, c.badge_is_tiles, c.armed), c.owns)
        << c.running << c.badge_is_tiles << c.armed;
  }
}

TEST(CancelOnDeselect, CancelsWhenStartedHereOrOwned) {
  EXPECT_FALSE(CancelOnDeselect(false, false));
  EXPECT_TRUE(CancelOnDeselect(true, false));
  EXPECT_TRUE(CancelOnDeselect(false, true));
  EXPECT_TRUE(CancelOnDeselect(true, true));
}

TEST(MarkTileFailure, AnAbortedSignInLeavesNoFailureMarkUnlessForced) {
  EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_OPERATION_ABORTED), 0x800703E3u);
  const struct {
    const char* name;
    platform::HRESULT hr;
    bool forced, mark;
  } cases[] = {
      {"aborted", HRESULT_OPERATION_ABORTED, false, false},
      {"aborted, forced", HRESULT_OPERATION_ABORTED, true, true},
      {"failed", platform::E_FAIL, false, true},
      {"cancelled is not aborted", platform::HRESULT_FROM_WIN32(platform::ERROR_CANCELLED), false, true},
      {"bare win32 code", 995, false, true},
      {"ok", platform::S_OK, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkTileFailure(c.hr, c.forced), c.mark) << c.name;
  EXPECT_EQ(kTileFailureMarkMs, 10000u);
}

TEST(OtherBadgeConnectSince, TrueOnlyForAnotherBadgeAskedForAtOrAfterTheStart) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::u16string_view record_badge;
    std::uint64_t requested;
    std::u16string_view tile_badge;
    std::uint64_t start;
    bool other;
  } cases[] = {
      {"no connect record", u"", 500, u"A", 100, false},
      {"this badge's own connect", u"A", 500, u"A", 100, false},
      {"other badge before the start", u"B", 99, u"A", 100, false},
      {"other badge at the start", u"B", 100, u"A", 100, true},
      {"other badge after the start", u"B", 101, u"A", 100, true},
      {"ids differ only in case", u"a", 100, u"A", 100, true},
      {"tile without a badge id", u"B", 100, u"", 100, true},
      {"both at tick 0", u"B", 0, u"A", 0, true},
      {"far ticks", u"B", kMax, u"A", kMax - 1, true},
      {"far start", u"B", kMax - 1, u"A", kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OtherBadgeConnectSince(c.record_badge, c.requested, c.tile_badge, c.start), c.other) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::provider
