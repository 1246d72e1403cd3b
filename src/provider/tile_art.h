// Tile art: the picture of a badge tile on the logon screen.
//
// A badge's avatar (an 8x8 mirrored cell pattern and a hue, both derived from
// the hint's avatar seed) with the tile's sign-in state drawn over it: a
// coloured status band at the bottom, moving stripes, progress dots, a check
// mark, a cross, pause bars and, while the badge asks for PIN or fingerprint,
// a picture of the badge with a finger and a PIN pad. The pacer keeps every
// step of a fast sign-in on screen for a minimum time, in order.
//
// The caller owns the bitmap, the TileArt / TileArtStepMs knobs, the timer and
// the hand-over to LogonUI; nothing here keeps state between calls except the
// caller's own TileArtPacer. All drawing arithmetic is single precision.
#pragma once

#include <array>
#include <cstdint>

namespace talvenor::provider {

enum class TileArtState : std::int32_t {
  Idle = 0,                // nothing to show: the plain avatar
  Connecting = 1,          // a connect request for this badge is pending
  Releasing = 2,           // a release request for this badge is pending
  Ready = 3,               // connected, offers sign-in, no ceremony running
  SessionOpen = 4,         // sign-in phase 1
  UserVerify = 5,          // sign-in phase 3: the badge asks for PIN or fingerprint
  Verified = 6,            // sign-in phases 4 and 5
  Failed = 7,              // last connect failed, or a recent failure mark
  AssertionRequested = 8,  // sign-in phase 2
  Busy = 9,                // sign-in phase 6: busy with another sign-in
};

// Inputs of the state rule; all false / 0 when cleared.
struct TileArtInputs {
  bool ready = false;               // hint action is "fido" or "disconnect"
  bool connect_pending = false;
  bool pending_is_release = false;  // the pending request is a release
  bool connect_finished = false;
  bool connect_succeeded = false;
  std::int32_t signin_phase = 0;    // 0..6, see TileArtStateFor
  bool recent_failure = false;
};

struct TileArtRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const TileArtRgb&) const = default;
};

namespace tile_art_colour {
inline constexpr TileArtRgb kBlue{47, 128, 237};
inline constexpr TileArtRgb kGrey{122, 122, 122};
inline constexpr TileArtRgb kRed{235, 87, 87};
inline constexpr TileArtRgb kBlack{0, 0, 0};
inline constexpr TileArtRgb kWhite{255, 255, 255};
inline constexpr TileArtRgb kOrange{243, 124, 32};
inline constexpr TileArtRgb kInk{27, 28, 32};
inline constexpr TileArtRgb kSlate{60, 62, 70};
inline constexpr TileArtRgb kPadInk{38, 40, 50};
inline constexpr TileArtRgb kSkin{233, 182, 143};
inline constexpr TileArtRgb kSkinShadow{185, 132, 94};
}  // namespace tile_art_colour

// Per channel a + (b - a) * clamp(t, 0, 1), rounded half up.
TileArtRgb Mix(TileArtRgb a, TileArtRgb b, float t);
// Blue, grey or red by state; black for any other state number.
TileArtRgb TileArtStateColour(std::int32_t state);

// A square, top-down, 32-bit BGRA pixel buffer (a DIB section with a negative
// height). Rows above clip_row are never touched. Alpha is never written.
struct TileArtCanvas {
  std::uint8_t* pixels = nullptr;
  std::int32_t size = 0;
  std::int32_t clip_row = 0;
};

std::uint32_t XorShift32(std::uint32_t x);

// Hue in degrees, 0..359.
std::uint32_t AvatarHue(std::uint32_t seed);

// The left half of the 8x8 pattern: 8 rows x 4 columns, index row * 4 + column.
using TileArtCells = std::array<bool, 32>;
void AvatarCells(std::uint32_t seed, TileArtCells& cells);
// Whether pixel (x, y) of a size x size picture lies in an "on" cell.
bool AvatarCellAt(const TileArtCells& cells, std::int32_t size, std::int32_t x, std::int32_t y);

TileArtState TileArtStateFor(const TileArtInputs& inputs);

// Draws the state over the avatar already in `pixels` (size x size BGRA).
// Returns false, drawing nothing, for a null buffer, a size of 15 or less,
// state Idle or mode 0. Mode is the TileArt knob (1 drawn, 2 animated); step
// counts consecutive redraws of the same state; hold is TileArtHoldLevel's.
bool RenderTileArt(std::uint8_t* pixels, std::int32_t size, TileArtState state, std::uint32_t step,
                   std::uint32_t mode, std::int32_t hold);

// Keeps each step of a quick sign-in visible for a minimum time, in order.
struct TileArtPacer {
  static constexpr int kQueueMax = 8;
  static constexpr std::uint32_t kStepCapMs = 1000;

  bool initialised = false;
  TileArtState shown = TileArtState::Idle;
  TileArtState last_requested = TileArtState::Idle;
  std::uint64_t last_advance_ms = 0;
  std::array<TileArtState, kQueueMax> queue{};
  std::int32_t queue_len = 0;

  // The state to show now. A step time of 0 shows every change at once; above
  // 1000 ms it counts as 1000.
  TileArtState Step(TileArtState requested, std::uint64_t now_ms, std::uint32_t min_step_ms);
  void Reset();

private:
  void Enqueue(TileArtState s);
};

bool TileArtShouldRedraw(std::uint32_t mode, TileArtState state, bool changed, std::uint64_t elapsed_ms,
                         std::uint64_t interval_ms);

std::int32_t TileArtHoldLevel(bool same_tile, TileArtState previous_state, TileArtState state,
                              std::int32_t previous_level);

// States during which the caller clears the tile's recent-failure mark.
bool TileArtIsBusy(TileArtState state);

// Key pressed on the PIN pad at animation group n (0..8).
std::uint32_t KeypadHash(std::uint32_t n);

}  // namespace talvenor::provider
