/*
 * Exercises the tile art code: colour mixing, the seeded avatar pattern, the choice of a state
 * from its inputs, the pacing of state changes and the pixels drawn for a state. Pure functions
 * are checked against worked values, while most drawing tests go through Rendered, which paints on
 * a fresh Canvas, and read the result back with At and RowUnchanged. The pacer tests pass their
 * own millisecond clock into Step, so nothing waits and the order of the calls is the scenario.
 * Tests build their own buffers and pacers and share no state.
 */
#include "provider/tile_art.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace talvenor::provider {
namespace {

using S = TileArtState;

// A size x size BGRA buffer in one colour, alpha 255, as the caller prepares it.
std::vector<std::uint8_t> Canvas(std::int32_t size, TileArtRgb fill = {200, 210, 220}) {
  // The factors are widened before multiplying, so the byte count is computed in size_t: size 512
  // gives 512 * 512 * 4 = 1048576. A negative size would wrap to a huge count, so it has to be
  // positive.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = fill.b, px[i + 1] = fill.g, px[i + 2] = fill.r, px[i + 3] = 255;
  }
  return px;
}

// Turns a pixel position into a byte offset and swaps the stored blue-first order back to r, g, b.
// At size 192, (2, 1) is pixel 194 and byte 776. There is no range check: x and y must lie in
// 0..size - 1.
TileArtRgb At(const std::vector<std::uint8_t>& px, std::int32_t size, std::int32_t x, std::int32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4;
  return {px[i + 2], px[i + 1], px[i]};
}

// Compares size * 4 bytes, so a changed alpha byte counts as a change too. Only a's range has an
// end, so b must be at least as large as a.
bool RowUnchanged(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::int32_t size,
                  std::int32_t y) {
  const std::size_t from = static_cast<std::size_t>(y) * static_cast<std::size_t>(size) * 4;
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                    a.begin() + static_cast<std::ptrdiff_t>(from + static_cast<std::size_t>(size) * 4),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

// Draws on a fresh default canvas, so two results differ only through the arguments. A refused
// draw is recorded as a failure but the untouched canvas is still returned; use it for
// combinations that are meant to draw.
std::vector<std::uint8_t> Rendered(std::int32_t size, S state, std::uint32_t step, std::uint32_t mode,
                                   std::int32_t hold) {
  auto px = Canvas(size);
  EXPECT_TRUE(RenderTileArt(px.data(), size, state, step, mode, hold));
  return px;
}

TEST(TileArtColour, MixClampsAndRoundsHalfUp) {
  // Halfway between 0 and 255 is 127.5, which has to become 128. The next two lines push the
  // weight out of 0..1: -1 counts as 0 and gives the first colour, 7 counts as 1 and gives the
  // second.
  EXPECT_EQ(Mix({0, 0, 0}, {255, 255, 255}, 0.5f), (TileArtRgb{128, 128, 128}));
  EXPECT_EQ(Mix({10, 20, 30}, {255, 255, 255}, -1.0f), (TileArtRgb{10, 20, 30}));
  EXPECT_EQ(Mix({10, 20, 30}, {0, 0, 0}, 7.0f), (TileArtRgb{0, 0, 0}));
  // Weight 0.3 towards black leaves 70 % of each blue channel, rounded. The ready band's top edge
  // is checked against this same mix further down.
  EXPECT_EQ(Mix(tile_art_colour::kBlue, tile_art_colour::kBlack, 0.3f), (TileArtRgb{33, 90, 166}));
  EXPECT_EQ(TileArtStateColour(2), tile_art_colour::kGrey);
  EXPECT_EQ(TileArtStateColour(7), tile_art_colour::kRed);
  EXPECT_EQ(TileArtStateColour(9), tile_art_colour::kBlue);
  // Black is the answer both for state 0 and for a number outside the 0 to 10 that the busy check
  // below runs through.
  EXPECT_EQ(TileArtStateColour(0), tile_art_colour::kBlack);
  EXPECT_EQ(TileArtStateColour(42), tile_art_colour::kBlack);
}

TEST(TileArtAvatar, XorShiftAndHueFollowTheirFormulas) {
  // Worked by hand: 1 ^ (1 << 13) = 8193, the right shift by 17 changes nothing, and 8193 ^ (8193
  // << 5) = 270369.
  EXPECT_EQ(XorShift32(1), 270369u);
  // Zero is a fixed point, as shifts and XORs of 0 stay 0. A generator seeded with 0 would
  // therefore repeat itself for ever.
  EXPECT_EQ(XorShift32(0), 0u);
  for (std::uint32_t seed : {0u, 1u, 77u, 0xFFFFFFFFu}) EXPECT_LT(AvatarHue(seed), 360u);
  EXPECT_EQ(AvatarHue(0x9E3779B9u), 0u);  // XorShift32(0) = 0
}

TEST(TileArtAvatar, SeedsZeroAndOneShareThePatternButNotTheHue) {
  TileArtCells a{}, b{};
  AvatarCells(0, a);
  AvatarCells(1, b);
  EXPECT_EQ(a, b);
  EXPECT_NE(AvatarHue(0), AvatarHue(1));
}

TEST(TileArtAvatar, PatternsVaryAndKeepTheirFixedCore) {
  std::set<TileArtCells> patterns;
  // Takes the 200 odd seeds from 1 to 399. Seeds 0 and 1 are known to share a pattern, so
  // neighbouring even seeds are left out of the variety count below.
  for (std::uint32_t seed = 1; seed < 400; seed += 2) {
    TileArtCells cells{};
    AvatarCells(seed, cells);
    patterns.insert(cells);
    // (3, 3) is set first and nothing turns it off; (2, 2) is off unless the two-bit pick after the legs is 2.
    EXPECT_TRUE(cells[3 * 4 + 3]) << seed;
    // Counts cells in the stored half only; what is seen on the tile is twice that because of the
    // mirroring.
    int on = 0;
    for (bool c : cells) on += c ? 1 : 0;
    EXPECT_GE(on, 5) << seed;
  }
  // More than 150 different patterns out of 200 seeds: some collisions are allowed, a generator
  // that ignores most of its seed is not.
  EXPECT_GT(patterns.size(), 150u);
}

TEST(TileArtAvatar, CellAtMirrorsAndHonoursMarginAndCellSize) {
  // Four columns by eight rows are stored, indexed row * 4 + column; column c is also shown at
  // column 7 - c.
  TileArtCells cells{};
  cells[0 * 4 + 0] = true;  // top-left cell, mirrored to column 7
  cells[7 * 4 + 3] = true;  // bottom middle
  // 192: margin 16, cell 20.
  EXPECT_FALSE(AvatarCellAt(cells, 192, 15, 16));
  EXPECT_FALSE(AvatarCellAt(cells, 192, 16, 15));
  EXPECT_TRUE(AvatarCellAt(cells, 192, 16, 16));
  // The first cell covers pixels 16 to 35 in both directions, so 35 is its last pixel and 36
  // already belongs to the next column, which is off.
  EXPECT_TRUE(AvatarCellAt(cells, 192, 35, 35));
  EXPECT_FALSE(AvatarCellAt(cells, 192, 36, 35));
  // 191 - 16 = 175 is the last pixel of column 7, because eight cells of 20 starting at 16 end
  // there. 176 on the next line is in the right margin.
  EXPECT_TRUE(AvatarCellAt(cells, 192, 191 - 16, 16));  // mirror of (16, 16)
  EXPECT_FALSE(AvatarCellAt(cells, 192, 176, 16));       // right of column 7
  // Column 3 starts at 76 and its mirror, column 4, at 96, so the one stored cell in row 7 lights
  // two adjacent cells in the middle.
  EXPECT_TRUE(AvatarCellAt(cells, 192, 16 + 3 * 20, 16 + 7 * 20));
  EXPECT_TRUE(AvatarCellAt(cells, 192, 16 + 4 * 20, 16 + 7 * 20));
  EXPECT_FALSE(AvatarCellAt(cells, 192, 16 + 3 * 20, 176));  // below row 7
  // Mirror symmetry over a whole random avatar.
  TileArtCells avatar{};
  AvatarCells(0xC0FFEEu, avatar);
  for (std::int32_t size : {12, 128, 192, 512}) {
    // Both divisions drop their remainder. Size 128 gives margin 10 and cell 13, so the grid
    // covers 10 to 113 and the right margin is wider than the left one.
    const std::int32_t m = size / 12, k = (size - 2 * m) / 8;
    for (std::int32_t y = 0; y < size; y += 3) {
      for (std::int32_t x = m; x < m + 8 * k; ++x) {
        // The mirror axis is that of the grid, not of the canvas. At size 128 the two positions
        // add up to 2 * 10 + 8 * 13 - 1 = 123, which pairs 10 with 113; size - 1 - x would be off.
        ASSERT_EQ(AvatarCellAt(avatar, size, x, y), AvatarCellAt(avatar, size, 2 * m + 8 * k - 1 - x, y))
            << size << " " << x << "," << y;
      }
    }
  }
  // 12: margin 1, cell 1; 7: cell 0, all off.
  TileArtCells all{};
  all.fill(true);
  EXPECT_FALSE(AvatarCellAt(all, 12, 0, 5));
  EXPECT_TRUE(AvatarCellAt(all, 12, 1, 1));
  EXPECT_TRUE(AvatarCellAt(all, 12, 8, 8));
  EXPECT_FALSE(AvatarCellAt(all, 12, 9, 8));
  // With a cell size of 0 the position cannot be divided by the cell size, so a lookup has to
  // answer false before it gets that far.
  for (std::int32_t x = 0; x < 7; ++x) EXPECT_FALSE(AvatarCellAt(all, 7, x, x));
}

TEST(TileArtStateRule, PhaseThenPendingThenFailureThenReady) {
  struct Case {
    TileArtInputs in;
    S want;
  };
  // The rows fix the precedence. Phases 1 to 5 beat a pending connect and phase 6 beats a recent
  // failure, while phase 7 has no state of its own and falls through to ready. The two kinds of
  // failure rank differently: recent_failure overrides ready, but a connect that finished without
  // success shows as Failed only while ready is false.
  const Case cases[] = {
      {{}, S::Idle},
      {{.ready = true}, S::Ready},
      {{.connect_pending = true, .signin_phase = 3}, S::UserVerify},
      {{.signin_phase = 1}, S::SessionOpen},
      {{.signin_phase = 2}, S::AssertionRequested},
      {{.signin_phase = 4}, S::Verified},
      {{.signin_phase = 5}, S::Verified},
      {{.signin_phase = 6, .recent_failure = true}, S::Busy},
      {{.ready = true, .signin_phase = 7}, S::Ready},
      {{.connect_pending = true}, S::Connecting},
      {{.connect_pending = true, .pending_is_release = true}, S::Releasing},
      {{.connect_pending = true, .recent_failure = true}, S::Connecting},
      {{.connect_finished = true}, S::Failed},
      {{.ready = true, .connect_finished = true}, S::Ready},
      {{.connect_finished = true, .connect_succeeded = true}, S::Idle},
      {{.ready = true, .recent_failure = true}, S::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TileArtStateFor(c.in), c.want) << "phase " << c.in.signin_phase << " ready " << c.in.ready;
  }
}

TEST(TileArtPacer, ZeroStepTimeShowsEveryChangeAtOnce) {
  TileArtPacer p;
  EXPECT_EQ(p.Step(S::Connecting, 1000, 0), S::Connecting);
  // With pacing on, this jump would pass through the states in between; with a step time of 0 it
  // is shown directly and nothing is queued.
  EXPECT_EQ(p.Step(S::Verified, 1001, 0), S::Verified);
  EXPECT_EQ(p.Step(S::Failed, 1001, 0), S::Failed);
  EXPECT_EQ(p.queue_len, 0);
}

TEST(TileArtPacer, FastSignInShowsEachStepInOrderSkippingThePrompt) {
  TileArtPacer p;
  EXPECT_EQ(p.Step(S::Connecting, 10'000, 500), S::Connecting);
  EXPECT_EQ(p.Step(S::Verified, 10'100, 500), S::Connecting);  // 100 ms since the last advance
  std::vector<S> shown;
  // The same state is requested every 50 ms, as a polling caller would do, and must not be queued
  // again. The advances fall at 10500, 11000, 11500 and 12000, so the loop's end at 13000 leaves
  // room to spare.
  for (std::uint64_t now = 10'100; now <= 13'000; now += 50) {
    const S s = p.Step(S::Verified, now, 500);
    // Collapses repeats, so the expected list holds the order of the states and not how long each
    // was shown.
    if (shown.empty() || shown.back() != s) shown.push_back(s);
  }
  EXPECT_EQ(shown, (std::vector<S>{S::Connecting, S::Ready, S::SessionOpen, S::AssertionRequested, S::Verified}));
  // Each advance waited the minimum time.
  TileArtPacer q;
  q.Step(S::Connecting, 0, 500);
  // The minimum time is inclusive: 499 ms after the last advance is too early, 500 ms is enough.
  // The next wait counts from that advance, so 999 still shows Ready and 1000 moves on.
  EXPECT_EQ(q.Step(S::Verified, 499, 500), S::Connecting);
  EXPECT_EQ(q.Step(S::Verified, 500, 500), S::Ready);
  EXPECT_EQ(q.Step(S::Verified, 999, 500), S::Ready);
  EXPECT_EQ(q.Step(S::Verified, 1000, 500), S::SessionOpen);
}

TEST(TileArtPacer, StepTimeAboveOneSecondWaitsOneSecond) {
  TileArtPacer p;
  p.Step(S::Ready, 0, 1500);
  // 1000 ms are enough although 1500 were asked for; 999 are not.
  EXPECT_EQ(p.Step(S::SessionOpen, 999, 1500), S::Ready);
  EXPECT_EQ(p.Step(S::SessionOpen, 1000, 1500), S::SessionOpen);
}

TEST(TileArtPacer, GoingBackDownQueuesOnlyTheNewState) {
  TileArtPacer p;
  p.Step(S::Verified, 0, 500);
  // Connecting lies before Verified in the sequence, so no steps in between are filled in: the
  // queue holds that one state and shows it when the 500 ms are over.
  EXPECT_EQ(p.Step(S::Connecting, 100, 500), S::Verified);
  ASSERT_EQ(p.queue_len, 1);
  EXPECT_EQ(p.queue[0], S::Connecting);
  EXPECT_EQ(p.Step(S::Connecting, 500, 500), S::Connecting);
  // A state outside the sequence is queued alone too.
  EXPECT_EQ(p.Step(S::Failed, 600, 500), S::Connecting);
  EXPECT_EQ(p.queue_len, 1);
}

TEST(TileArtPacer, QueueDropsRepeatsAndKeepsTheNewestEight) {
  TileArtPacer p;
  // Shows Idle at time 0. The requests that follow all come at 1 ms with a step time of 1000, so
  // none of them can be shown and they pile up.
  p.Step(S::Idle, 0, 1000);
  // Back and forth without time passing: Failed, Idle, Failed, ... twelve requests.
  for (int i = 0; i < 12; ++i) p.Step(i % 2 == 0 ? S::Failed : S::Busy, 1, 1000);
  // Of the requests numbered 0 to 11, the eight newest are 4 to 11. Number 4 is even, so Failed is
  // at the front; number 11 is odd, so Busy is at the back.
  EXPECT_EQ(p.queue_len, TileArtPacer::kQueueMax);
  EXPECT_EQ(p.queue[7], S::Busy);
  EXPECT_EQ(p.queue[0], S::Failed);
  // Requesting what is already last requested queues nothing.
  p.Step(S::Busy, 2, 1000);
  EXPECT_EQ(p.queue_len, TileArtPacer::kQueueMax);
  // A request equal to the shown state with an empty queue adds nothing.
  TileArtPacer q;
  q.Step(S::Ready, 0, 500);
  q.Step(S::Failed, 10, 500);
  q.Step(S::Ready, 20, 500);  // queue: Failed, Ready
  // The second Ready equals the shown state but is queued all the same, because a request is
  // compared with the last one queued, here Failed.
  EXPECT_EQ(q.queue_len, 2);
  q.Reset();
  EXPECT_FALSE(q.initialised);
  EXPECT_EQ(q.queue_len, 0);
  // After a reset the first request is shown at once, although only 30 ms have gone by on a 500 ms
  // step.
  EXPECT_EQ(q.Step(S::Busy, 30, 500), S::Busy);
}

TEST(TileArtDecisions, ShouldRedrawHoldLevelAndBusy) {
  // Mode 0 refuses even when the third argument is true, while mode 1 redraws on that flag alone
  // and not on elapsed time.
  EXPECT_FALSE(TileArtShouldRedraw(0, S::Connecting, true, 1000, 125));
  EXPECT_TRUE(TileArtShouldRedraw(1, S::Ready, true, 0, 0));
  EXPECT_FALSE(TileArtShouldRedraw(1, S::Connecting, false, 1000, 125));
  // In mode 2 a busy state also redraws once the interval has passed: 125 of 125 ms will do, 124
  // will not. An interval of 0 turns this off, and Ready and Failed stay still however long ago
  // the last draw was.
  EXPECT_TRUE(TileArtShouldRedraw(2, S::Connecting, false, 125, 125));
  EXPECT_FALSE(TileArtShouldRedraw(2, S::Connecting, false, 124, 125));
  EXPECT_FALSE(TileArtShouldRedraw(2, S::Connecting, false, 1000, 0));
  EXPECT_FALSE(TileArtShouldRedraw(2, S::Ready, false, 1000, 125));
  EXPECT_FALSE(TileArtShouldRedraw(2, S::Failed, false, 1000, 125));

  struct Case {
    bool same;
    S prev, state;
    std::int32_t prev_level, want;
  };
  // 4 is the full band. Entering a sign-in state from Ready or Connecting on the same tile starts
  // at 0, and later draws add one up to 4: 0 to 1, 3 to 4, 4 stays 4. Another tile, or coming from
  // Idle or Failed, starts full, and so does a state outside the sign-in.
  const Case cases[] = {
      {true, S::Ready, S::Ready, 0, 4},          {false, S::SessionOpen, S::SessionOpen, 1, 4},
      {true, S::Connecting, S::SessionOpen, 4, 0}, {true, S::Ready, S::Busy, 4, 0},
      {true, S::SessionOpen, S::UserVerify, 0, 1}, {true, S::UserVerify, S::UserVerify, 3, 4},
      {true, S::Verified, S::Verified, 4, 4},    {true, S::Idle, S::SessionOpen, 0, 4},
      {true, S::Failed, S::AssertionRequested, 1, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TileArtHoldLevel(c.same, c.prev, c.state, c.prev_level), c.want)
        << static_cast<int>(c.prev) << "->" << static_cast<int>(c.state) << " level " << c.prev_level;
  }
  // Runs through the state values 0 to 10; the ones that are not busy are 0, 3, 7 and 10.
  for (int s = 0; s <= 10; ++s) {
    EXPECT_EQ(TileArtIsBusy(static_cast<S>(s)), s == 1 || s == 2 || s == 4 || s == 5 || s == 6 || s == 8 || s == 9) << s;
  }
}

TEST(TileArtRender, DrawsNothingForNullSmallIdleOrModeZero) {
  auto px = Canvas(64);
  const auto before = px;
  EXPECT_FALSE(RenderTileArt(nullptr, 64, S::Ready, 0, 1, 4));
  // 15 is one below the smallest size that is drawn; 16 is accepted at the end of this test.
  EXPECT_FALSE(RenderTileArt(px.data(), 15, S::Ready, 0, 1, 4));
  EXPECT_FALSE(RenderTileArt(px.data(), -64, S::Ready, 0, 1, 4));
  EXPECT_FALSE(RenderTileArt(px.data(), 64, S::Idle, 0, 1, 4));
  EXPECT_FALSE(RenderTileArt(px.data(), 64, S::Ready, 0, 0, 4));
  // Compared after all the refused calls, so a partial draw before any of the refusals would show
  // up here.
  EXPECT_EQ(px, before);
  auto small = Canvas(16);
  EXPECT_TRUE(RenderTileArt(small.data(), 16, S::UserVerify, 7, 2, 0));
}

TEST(TileArtRender, EveryStateLeavesAlphaAloneAndStaysInsideTheBuffer) {
  for (std::int32_t size : {16, 17, 128, 191}) {
    for (int s = 1; s <= 10; ++s) {
      for (std::uint32_t mode : {1u, 2u, 7u}) {
        // Guard bytes around the canvas catch any write outside it.
        std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4 + 64, 0xA5);
        // Only the alpha bytes between the guards are set to 255. The colour bytes keep 0xA5, as
        // they are free to change.
        for (std::size_t i = 32; i < px.size() - 32; i += 4) px[i + 3] = 255;
        // The canvas starts 32 bytes into the buffer, which leaves 32 guard bytes on either side.
        // Mode 7 stands for a number above the two modes used elsewhere and has to draw as well.
        EXPECT_TRUE(RenderTileArt(px.data() + 32, size, static_cast<S>(s), 13, mode, 2));
        for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(px[i], 0xA5) << size << " state " << s;
        for (std::size_t i = px.size() - 32; i < px.size(); ++i) ASSERT_EQ(px[i], 0xA5) << size << " state " << s;
        for (std::size_t i = 32; i < px.size() - 32; i += 4) ASSERT_EQ(px[i + 3], 255) << size << " state " << s;
      }
    }
  }
}

TEST(TileArtRender, ReadyIsAThinPlainBandWithADarkerTopEdge) {
  const std::int32_t size = 200;
  const auto before = Canvas(size);
  const auto px = Rendered(size, S::Ready, 5, 2, 0);
  const std::int32_t top = static_cast<std::int32_t>(std::floor(0.905f * size));  // 181
  // RowUnchanged covers alpha too, so the rows above the band must be the same byte for byte.
  for (std::int32_t y = 0; y < top; ++y) ASSERT_TRUE(RowUnchanged(px, before, size, y)) << y;
  const TileArtRgb edge = Mix(tile_art_colour::kBlue, tile_art_colour::kBlack, 0.3f);
  // Edge height 0.01 S = 2 rows from 181; the band below is the state colour everywhere.
  for (std::int32_t x = 0; x < size; ++x) {
    EXPECT_EQ(At(px, size, x, 181), edge) << x;
    EXPECT_EQ(At(px, size, x, 182), edge) << x;
    for (std::int32_t y = 183; y < size; ++y) ASSERT_EQ(At(px, size, x, y), tile_art_colour::kBlue) << x << "," << y;
  }
}

TEST(TileArtRender, ConnectingStripesMoveWithTheStepAndReleasingLeansTheOtherWay) {
  const std::int32_t size = 192;
  const TileArtRgb stripe = Mix(tile_art_colour::kBlue, tile_art_colour::kWhite, 0.3f);
  // Steps 0, 4 and 16 are compared: a quarter of a period has to differ, a whole one has to look
  // the same.
  const auto a = Rendered(size, S::Connecting, 0, 2, 0);
  const auto b = Rendered(size, S::Connecting, 4, 2, 0);
  const auto c = Rendered(size, S::Connecting, 16, 2, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);  // one period per 16 steps
  int stripe_pixels = 0;
  // Counts exact matches on a row near the bottom. At size 192 the stripes must take between 39
  // and 114 of the 192 pixels.
  for (std::int32_t x = 0; x < size; ++x) stripe_pixels += At(a, size, x, 188) == stripe ? 1 : 0;
  EXPECT_GT(stripe_pixels, size / 5);
  EXPECT_LT(stripe_pixels, size * 3 / 5);
  // Static mode ignores the step; releasing is grey and mirrors the lean.
  EXPECT_EQ(Rendered(size, S::Connecting, 0, 1, 0), Rendered(size, S::Connecting, 9, 1, 0));
  const auto r = Rendered(size, S::Releasing, 0, 1, 0);
  const TileArtRgb grey_stripe = Mix(tile_art_colour::kGrey, tile_art_colour::kWhite, 0.3f);
  // Find a stripe's left edge on two rows: it moves right going up for +1, left for -1.
  auto first_stripe = [&](const std::vector<std::uint8_t>& px, std::int32_t y, TileArtRgb want) {
    // A match needs a different colour to its left, so a stripe already under way at x = 20 is not
    // taken for a left edge.
    for (std::int32_t x = 20; x < size; ++x) {
      if (At(px, size, x, y) == want && At(px, size, x - 1, y) != want) return x;
    }
    return -1;
  };
  const auto s1 = Rendered(size, S::Connecting, 0, 1, 0);
  const std::int32_t lo1 = first_stripe(s1, 190, stripe), hi1 = first_stripe(s1, 180, stripe);
  const std::int32_t lo2 = first_stripe(r, 190, grey_stripe), hi2 = first_stripe(r, 180, grey_stripe);
  // first_stripe returns -1 when it finds nothing, and -1 for lo1 would let the comparison below
  // pass without any stripe, so this is asserted first.
  ASSERT_GT(lo1, 0);
  ASSERT_GT(lo2, 0);
  EXPECT_GT(hi1, lo1);
  EXPECT_LT(hi2, lo2);
}

TEST(TileArtRender, FailedIgnoresHoldAndStepAndDrawsAWhiteCross) {
  const std::int32_t size = 256;
  const auto a = Rendered(size, S::Failed, 0, 2, 0);
  EXPECT_EQ(a, Rendered(size, S::Failed, 11, 2, 4));
  EXPECT_EQ(a, Rendered(size, S::Failed, 3, 1, -7));
  const auto before = Canvas(size);
  for (std::int32_t y = 0; y < 188; ++y) ASSERT_TRUE(RowUnchanged(a, before, size, y)) << y;  // 0.735 S = 188.16
  // 0.8675 S is halfway between the band's top at 0.735 S and the bottom edge, where the arms of
  // the cross meet. At size 256 that is row 222.
  EXPECT_EQ(At(a, size, 128, static_cast<std::int32_t>(0.8675f * size)), tile_art_colour::kWhite);
  EXPECT_EQ(At(a, size, 5, 189), Mix(tile_art_colour::kRed, tile_art_colour::kBlack, 0.34f));
}

TEST(TileArtRender, SignInBandGrowsWithTheHoldLevelWhileAnimated) {
  const std::int32_t size = 300;
  const auto before = Canvas(size);
  auto first_changed_row = [&](const std::vector<std::uint8_t>& px) {
    // Finds the top of the band; a smaller row means a taller band. An untouched canvas gives
    // size, 300 here.
    for (std::int32_t y = 0; y < size; ++y) {
      if (!RowUnchanged(px, before, size, y)) return y;
    }
    return size;
  };
  const std::int32_t h0 = first_changed_row(Rendered(size, S::SessionOpen, 0, 2, 0));
  const std::int32_t h2 = first_changed_row(Rendered(size, S::SessionOpen, 0, 2, 2));
  const std::int32_t h3 = first_changed_row(Rendered(size, S::SessionOpen, 0, 2, 3));
  const std::int32_t h9 = first_changed_row(Rendered(size, S::SessionOpen, 0, 2, 9));
  EXPECT_GT(h0, h2);
  EXPECT_GT(h2, h3);
  // Level 3 already reaches the full height, 0.735 * 300 = 220.5 and so row 220; level 9 adds
  // nothing.
  EXPECT_EQ(h3, h9);
  EXPECT_EQ(h3, static_cast<std::int32_t>(std::floor(0.735f * size)));
  // Drawn mode is always the full band.
  EXPECT_EQ(first_changed_row(Rendered(size, S::SessionOpen, 0, 1, 0)), h3);
}

TEST(TileArtRender, VerifiedCheckMarkGrowsOverSevenSteps) {
  const std::int32_t size = 192;
  const auto s0 = Rendered(size, S::Verified, 0, 2, 4);
  const auto s3 = Rendered(size, S::Verified, 3, 2, 4);
  const auto s6 = Rendered(size, S::Verified, 6, 2, 4);
  // Counts pure white pixels as a measure of how much of the check mark is drawn.
  auto white = [&](const std::vector<std::uint8_t>& px) {
    int n = 0;
    for (std::int32_t y = 0; y < size; ++y)
      for (std::int32_t x = 0; x < size; ++x) n += At(px, size, x, y) == tile_art_colour::kWhite ? 1 : 0;
    return n;
  };
  EXPECT_LT(white(s0), white(s3));
  EXPECT_LT(white(s3), white(s6));
  // From step 6 on the mark is complete and stays so. Mode 1 draws it complete at step 0 as well.
  EXPECT_EQ(s6, Rendered(size, S::Verified, 40, 2, 4));
  EXPECT_EQ(s6, Rendered(size, S::Verified, 0, 1, 4));
}

TEST(TileArtRender, UserVerifyStaticIgnoresStepAndAnimatedStepsDiffer) {
  const std::int32_t size = 192;
  const auto a = Rendered(size, S::UserVerify, 0, 1, 0);
  EXPECT_EQ(a, Rendered(size, S::UserVerify, 13, 1, 3));
  // Static: two digits in the PIN field, key 4 (centre of the pad) pressed in the state colour.
  const std::int32_t field_y = static_cast<std::int32_t>(0.105f * size);
  auto field_dot = [&](const std::vector<std::uint8_t>& px, int i) {
    // Dots are 0.06 S apart. At size 192 the first is sampled at x = 133 and the second at x =
    // 144, both on row 20.
    return At(px, size, static_cast<std::int32_t>(0.785f * size - 0.15f * size + 0.06f * size * static_cast<float>(i + 1)), field_y);
  };
  EXPECT_EQ(field_dot(a, 0), tile_art_colour::kBlue);
  EXPECT_EQ(field_dot(a, 1), tile_art_colour::kBlue);
  EXPECT_NE(field_dot(a, 2), tile_art_colour::kBlue);
  EXPECT_EQ(At(a, size, static_cast<std::int32_t>(0.785f * size), static_cast<std::int32_t>(0.395f * size - 0.5f * 0.0846f * size)),
            tile_art_colour::kBlue);
  // Animated: the digit count follows step / 4.
  const auto d4 = Rendered(size, S::UserVerify, 12, 2, 4);  // n = 3: four digits
  for (int i = 0; i < 4; ++i) EXPECT_EQ(field_dot(d4, i), tile_art_colour::kBlue) << i;
  const auto d1 = Rendered(size, S::UserVerify, 0, 2, 4);  // n = 0: one digit
  EXPECT_EQ(field_dot(d1, 0), tile_art_colour::kBlue);
  EXPECT_NE(field_dot(d1, 1), tile_art_colour::kBlue);
  // Steps 1 and 2 both give n = 0 and the same digit count, so something besides the digits has to
  // move within the four steps.
  EXPECT_NE(Rendered(size, S::UserVerify, 1, 2, 4), Rendered(size, S::UserVerify, 2, 2, 4));
  // The result picks one of nine keys, so it has to stay within 0 to 8.
  for (std::uint32_t n = 0; n < 1000; ++n) EXPECT_LT(KeypadHash(n), 9u);
}

TEST(TileArtRender, BusyPulsesItsOverlayAndDrawsPauseBars) {
  const std::int32_t size = 192;
  const auto a = Rendered(size, S::Busy, 0, 2, 4);
  const auto b = Rendered(size, S::Busy, 8, 2, 4);
  EXPECT_NE(a, b);
  // Row 166 at size 192, the middle of the band; the bars are sampled at x = 124 and x = 135.
  const std::int32_t yc = static_cast<std::int32_t>(0.8675f * size);
  EXPECT_EQ(At(a, size, static_cast<std::int32_t>(0.65f * size), yc), tile_art_colour::kWhite);
  EXPECT_EQ(At(a, size, static_cast<std::int32_t>(0.705f * size), yc), tile_art_colour::kWhite);
}

}  // namespace
}  // namespace talvenor::provider
